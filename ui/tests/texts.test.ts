import { describe, expect, it, vi } from 'vitest';
import { frameworkModule } from './fake-framework';

vi.mock('@framework', () => frameworkModule);
const { pickLanguage, textsDe, textsEn, textsFor } = await import('../src/texts');
const { coreDe } = await import('../src/texts/de');

describe('text tables', () => {
  it('have the same keys in the same order, and functions with the same arguments', () => {
    const core = Object.keys(coreDe);
    expect(core).toHaveLength(310);
    expect(core.filter((k) => typeof coreDe[k as keyof typeof coreDe] === 'function')).toHaveLength(34);
    expect(core[0]).toBe('cancel');
    expect(core[306]).toBe('updateSearchFailed');
    expect(core.slice(307)).toEqual(['removedChoice', 'viewFailed', 'reloadView']);
    const de = Object.keys(textsDe);
    expect(Object.keys(textsEn)).toEqual(de);
    for (const key of de) {
      const a = textsDe[key as keyof typeof textsDe];
      const b = textsEn[key as keyof typeof textsEn];
      expect(typeof b, key).toBe(typeof a);
      if (typeof a === 'function' && typeof b === 'function') {
        expect(b.toString().split('=>')[0], key).toBe(a.toString().split('=>')[0]);
      } else {
        expect(String(b), key).not.toBe('');
      }
    }
  });

  it('keep the ellipsis and quotation conventions', () => {
    expect(textsDe.loading).toBe('Lädt …');
    expect(textsEn.loading).toBe('Loading …');
    expect(textsDe.removeConnection('web')).toBe('Verbindung „web“ entfernen? Auf dem Server ändert sich nichts.');
    expect(textsEn.removeConnection('web')).toBe('Remove connection “web”? Nothing changes on the server.');
  });

  it.each([
    ['servicesCount', [0], '0 Dienste', '0 services'],
    ['servicesCount', [1], '1 Dienst', '1 service'],
    ['expiresIn', [-3], 'läuft heute ab', 'expires today'],
    ['expiresIn', [1], 'läuft morgen ab', 'expires tomorrow'],
    ['expiresIn', [3], 'noch 3 Tage', '3 days left'],
    ['cores', [1], '1 vCPU', '1 vCPU'],
    ['cores', [4], '4 vCPU', '4 vCPUs'],
    ['ended', [null], 'Verbindung beendet.', 'Connection closed.'],
    ['ended', [0], 'Beendet (Code 0).', 'Exited (code 0).'],
    ['itemCount', [1], '1 Eintrag', '1 item'],
    ['deleteConfirm', [1, 'a.txt'], '„a.txt“ endgültig löschen?', 'Delete “a.txt” permanently?'],
    ['deleteConfirm', [3, 'a.txt'], '3 Einträge endgültig löschen?', 'Delete 3 items permanently?'],
    ['conflictTitle', [2], '2 Einträge gibt es schon', '2 items already exist'],
    ['serviceAction', ['Stoppen', 'nginx'], 'nginx: Stoppen?', 'nginx: Stoppen?'],
    ['hello', [''], 'Hallo ', 'Hello '],
    ['version', ['1.0.0-beta.1'], 'Installiert ist Version 1.0.0-beta.1.', 'Version 1.0.0-beta.1 is installed.'],
    ['updateInstalling', [42], 'Wird geladen … 42 %', 'Downloading … 42 %'],
  ])('%s(%j)', (key, args, de, en) => {
    const call = (table: Record<string, unknown>) => (table[key] as (...a: unknown[]) => string)(...args);
    expect(call(textsDe)).toBe(de);
    expect(call(textsEn)).toBe(en);
  });

  it.each([
    ['system', 'de-AT', 'de'],
    ['system', 'de', 'de'],
    ['system', 'fr-FR', 'en'],
    ['system', 'en-US', 'en'],
    ['system', 'DE-de', 'de'],
    ['en', 'de-DE', 'en'],
    ['de', 'en-US', 'de'],
    ['other', 'de-CH', 'de'],
  ])('pickLanguage(%s) with the browser in %s is %s', (setting, browser, want) => {
    expect(pickLanguage(setting, browser)).toBe(want);
  });

  it('chooses the German table only for "de"', () => {
    expect(textsFor('de')).toBe(textsDe);
    expect(textsFor('en')).toBe(textsEn);
    expect(textsFor('fr')).toBe(textsEn);
  });
});
