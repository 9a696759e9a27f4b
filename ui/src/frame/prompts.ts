// Answers to the logic's questions while it connects; the dialogs that ask them are in PromptDialogs.
import { commandApi } from '../api/commands';
import type { PromptRequest } from '../api/types';
import { setState } from '../state/store';

/** Removes the request at once and sends the answer; the answer's outcome does not matter any more. */
export function answerPrompt(request: PromptRequest, accept: boolean, values: string[] = [], remember = false): void {
  setState((s) => ({ prompts: s.prompts.filter((p) => p.id !== request.id) }));
  commandApi.promptAnswer(request.id, { accept, values, remember }).catch(() => {});
}

/** The host, with ":" and the port only when it is not the kind's usual port (22 for SSH, 21 for FTPS). */
export function promptAddress(kind: 'hostKey' | 'certificate', host: string, port: number): string {
  const usual = kind === 'hostKey' ? 22 : 21;
  return port === usual ? host : `${host}:${port}`;
}
