// Starting copies into a pane: one conflict question over a fresh listing of the target folder, then one job per path,
// all started by one call.
import { commandApi } from '../../../api/commands';
import type { Conflict, Entry, FsInfo } from '../../../api/types';
import { showError } from '../../../state/actions';
import { startingTransfers } from '../../../state/transfers';
import { conflictCount } from './transferModel';

/** What a pane publishes to its file manager. */
export interface PaneApi {
  fs: FsInfo | null;
  path: string;
  entries: Entry[];
  reload: () => void;
}

export type AskConflict = (count: number) => Promise<Conflict | null>;

export async function startTransfers(
  fromFs: string,
  paths: string[],
  target: PaneApi | undefined,
  toDir: string | null,
  ask: AskConflict,
): Promise<void> {
  const fs = target?.fs;
  if (!target || !fs || paths.length === 0) return;
  const dir = toDir ?? target.path;
  if (fs.kind === 'local' && dir === '') return;
  let conflict: Conflict = 'overwrite';
  try {
    // The pane's own rows may be older than the folder; the question looks at what is there now.
    const existing = await commandApi.fsList(fs.id, dir);
    const count = conflictCount(
      paths,
      existing.map((e) => e.name),
    );
    if (count > 0) {
      const choice = await ask(count);
      if (choice === null) return;
      conflict = choice;
    }
    // One call for all: a folder's thousands of files, started one call each, cost the window more than the copies.
    await startingTransfers(async () => {
      await commandApi.transferMany(paths.map((path) => ({ fromFs, path, toFs: fs.id, toDir: dir, conflict })));
    });
  } catch (error) {
    showError(error);
  }
}
