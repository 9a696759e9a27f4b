// Shared actions behind toasts, the error toast, confirmations and copying.
import { commandApi, isAppError } from '../api/commands';
import { errorSentence } from '../errors';
import { currentLanguage, currentTexts } from '../texts';
import { withToast } from './reducers';
import { appState, setState } from './store';

let toastCounter = 0;

export function showToast(text: string, bad = false): void {
  const id = toastCounter++;
  setState((s) => ({ toasts: withToast(s.toasts, { id, text, bad }) }));
  setTimeout(() => dismissToast(id), bad ? 7000 : 3000);
}

export function dismissToast(id: number): void {
  setState((s) => (s.toasts.some((t) => t.id === id) ? { toasts: s.toasts.filter((t) => t.id !== id) } : {}));
}

/** The common failure handler: nothing for "cancelled", else the error sentence as a bad toast. */
export function showError(error: unknown): void {
  if (isAppError(error) && error.code === 'cancelled') return;
  showToast(errorSentence(error, currentLanguage()), true);
}

export function confirmAction(title: string, action: string, options: { text?: string; danger?: boolean } = {}): Promise<boolean> {
  appState().confirm?.resolve(false);
  return new Promise<boolean>((resolve) => {
    const answer = (value: boolean) => {
      setState((s) => (s.confirm && s.confirm.resolve === answer ? { confirm: null } : {}));
      resolve(value);
    };
    setState({ confirm: { title, action, text: options.text, danger: options.danger, resolve: answer } });
  });
}

/** "Copied" only after the clipboard took the text; a failure shows its sentence. */
export async function copyText(text: string): Promise<void> {
  try {
    await commandApi.clipboardWrite(text);
  } catch (error) {
    showError(error);
    return;
  }
  showToast(currentTexts().copied);
}
