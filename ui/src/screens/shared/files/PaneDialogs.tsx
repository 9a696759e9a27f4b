// The pane's dialogs: new folder, new file, rename, permissions and the text editor.
import { lazy, Suspense } from 'react';
import { commandApi } from '../../../api/commands';
import type { Entry, FsInfo } from '../../../api/types';
import { InputDialog } from '../../../components/InputDialog';
import { showError } from '../../../state/actions';
import { useTexts } from '../../../texts';
import { chmodGroups } from './model';
import { ModeDialog } from './ModeDialog';

const TextEditor = lazy(() => import('./TextEditor').then((m) => ({ default: m.TextEditor })));

export type PaneDialog = { kind: 'mkdir' } | { kind: 'create' } | { kind: 'rename'; entry: Entry } | { kind: 'chmod'; entries: Entry[] } | null;

export interface PaneDialogsProps {
  fs: FsInfo | null;
  path: string;
  dialog: PaneDialog;
  closeDialog: () => void;
  editing: string | null;
  setEditing: (path: string | null) => void;
  refresh: () => void;
}

export function PaneDialogs(props: PaneDialogsProps) {
  const { fs, path, dialog, closeDialog, editing, setEditing, refresh } = props;
  const { t } = useTexts();

  // Each change refreshes afterwards, failed or not, so the rows show what the file system holds.
  const thenRefresh = (work: Promise<unknown>) => {
    work.catch(showError).finally(refresh);
  };

  return (
    <>
      {dialog?.kind === 'mkdir' && fs && (
        <InputDialog title={t.newFolder} label={t.name} action={t.create} onClose={closeDialog} onSubmit={(name) => thenRefresh(commandApi.fsMkdir(fs.id, path, name.trim()))} />
      )}
      {dialog?.kind === 'create' && fs && (
        <InputDialog title={t.newFile} label={t.name} action={t.create} onClose={closeDialog} onSubmit={(name) => thenRefresh(commandApi.fsCreate(fs.id, path, name.trim()))} />
      )}
      {dialog?.kind === 'rename' && fs && (
        <InputDialog
          title={t.rename}
          label={t.name}
          action={t.rename}
          initial={dialog.entry.name}
          onClose={closeDialog}
          onSubmit={(name) => {
            const entry = dialog.entry;
            if (name.trim() === entry.name) return;
            thenRefresh(commandApi.fsRename(fs.id, entry.path, path, name.trim()));
          }}
        />
      )}
      {dialog?.kind === 'chmod' && fs && (
        <ModeDialog
          entries={dialog.entries}
          onClose={closeDialog}
          onSave={(mode) =>
            thenRefresh(
              (async () => {
                for (const group of chmodGroups(dialog.entries, mode)) await commandApi.fsChmod(fs.id, group.paths, group.mode);
              })(),
            )
          }
        />
      )}
      {editing !== null && fs && (
        <Suspense fallback={null}>
          <TextEditor fsId={fs.id} path={editing} onClose={() => setEditing(null)} onSaved={refresh} />
        </Suspense>
      )}
    </>
  );
}
