// One server action: the command with a minute to run, then "done" or the command's own last error line.
import { commandApi } from '../../../api/commands';
import type { Target } from '../../../api/types';
import { showError, showToast } from '../../../state/actions';
import { actionOutcome } from './serverRules';

export const ACTION_TIMEOUT = 60;

export async function runServerAction(target: Target, command: string, doneText: string): Promise<void> {
  try {
    const outcome = actionOutcome(await commandApi.exec(target, command, ACTION_TIMEOUT));
    if (outcome.ok) showToast(doneText);
    else showToast(outcome.text, true);
  } catch (error) {
    showError(error);
  }
}
