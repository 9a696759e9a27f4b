// Language choice and how screens and other code reach the current text table.
import { createContext, useContext } from 'react';
import type { Lang } from '../api/types';
import { appState } from '../state/store';
import { textsDe, type Texts } from './de';
import { textsEn } from './en';

export { textsDe, textsEn };
export type { Texts, TextKey } from './de';

function browserLanguage(): string {
  return typeof navigator === 'undefined' ? '' : navigator.language ?? '';
}

/** "de" or "en" from the language setting; "system" follows the web view's language. */
export function pickLanguage(setting: string, browser: string = browserLanguage()): Lang {
  if (setting === 'de' || setting === 'en') return setting;
  return browser.toLowerCase().startsWith('de') ? 'de' : 'en';
}

export function textsFor(lang: string): Texts {
  return lang === 'de' ? textsDe : textsEn;
}

export interface TextContextValue {
  t: Texts;
  lang: Lang;
}

export const TextContext = createContext<TextContextValue>({ t: textsDe, lang: 'de' });

export function useTexts(): TextContextValue {
  return useContext(TextContext);
}

/** The language at this moment, for code outside a screen (toasts, confirmations, sign-in). */
export function currentLanguage(): Lang {
  return pickLanguage(appState().settings.language);
}

export function currentTexts(): Texts {
  return textsFor(currentLanguage());
}
