// A text file of any file session in a modal editor; saves keep the line endings and never overwrite others' changes unasked.
import { Compartment, EditorState, type Text } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { commandApi, isAppError } from '../../../api/commands';
import { ErrorBanner, Spinner } from '../../../components/bits';
import { useDialogFocus } from '../../../components/Dialog';
import { useTabKey } from '../../../components/tabKey';
import { confirmAction, showError, showToast } from '../../../state/actions';
import { holdUnsaved, requestTabClose } from '../../../state/tabs';
import { useTexts } from '../../../texts';
import { editorExtensions, editorLanguageFor, lineEndingOf } from './editorSetup';

export interface TextEditorProps {
  fsId: string;
  path: string;
  onClose: () => void;
  onSaved: () => void;
}

export const fileTitle = (path: string): string => path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1) || path;

export function TextEditor({ fsId, path, onClose, onSaved }: TextEditorProps) {
  const { t } = useTexts();
  const dialogRef = useRef<HTMLDialogElement>(null);
  const hostRef = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const expected = useRef<number | null>(null);
  const lineEnding = useRef('\n');
  // The saved document as the editor's own text tree: comparing against it skips every shared subtree,
  // so a keystroke in a large file costs no whole-document comparison.
  const savedDoc = useRef<Text | null>(null);
  const [dirty, setDirty] = useState(false);
  const [busy, setBusy] = useState(true);
  const [hasEditor, setHasEditor] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const busyRef = useRef(true);
  const title = fileTitle(path);
  useDialogFocus(dialogRef);

  // Closing the tab that holds the editor asks first while the text is unsaved.
  const tabKey = useTabKey();
  useEffect(() => (dirty && tabKey !== null ? holdUnsaved(tabKey) : undefined), [dirty, tabKey]);

  const setBusyBoth = (on: boolean) => {
    busyRef.current = on;
    setBusy(on);
  };

  useEffect(() => {
    let open = true;
    const slot = new Compartment();
    setBusyBoth(true);
    setError(null);
    commandApi
      .fsRead(fsId, path)
      .then((file) => {
        if (!open || !hostRef.current) return;
        expected.current = file.modified;
        lineEnding.current = lineEndingOf(file.text);
        const state = EditorState.create({
          doc: file.text,
          extensions: editorExtensions(slot, (doc) => setDirty(!savedDoc.current || !doc.eq(savedDoc.current))),
        });
        savedDoc.current = state.doc;
        const editor = new EditorView({ state, parent: hostRef.current });
        view.current = editor;
        setHasEditor(true);
        setDirty(false);
        editor.focus();
        const language = editorLanguageFor(title);
        language?.load().then(
          (support) => {
            if (open && view.current === editor) editor.dispatch({ effects: slot.reconfigure(support) });
          },
          () => {},
        );
      })
      .catch((failure) => {
        if (open) setError(failure);
      })
      .finally(() => {
        if (open) setBusyBoth(false);
      });
    return () => {
      open = false;
      view.current?.destroy();
      view.current = null;
      setHasEditor(false);
    };
  }, [fsId, path, title]);

  const save = useCallback(
    async (force = false): Promise<void> => {
      const editor = view.current;
      if (!editor || busyRef.current) return;
      const doc = editor.state.doc;
      setBusyBoth(true);
      let askOverwrite = false;
      try {
        const modified = await commandApi.fsWrite(fsId, path, doc.sliceString(0, doc.length, lineEnding.current), expected.current, force);
        // The write is reported and the folder refreshed even when the editor was closed meanwhile.
        if (view.current === editor) {
          expected.current = modified;
          savedDoc.current = doc;
          setDirty(!editor.state.doc.eq(doc));
        }
        showToast(t.saved);
        onSaved();
      } catch (failure) {
        // A closed editor has nothing left to overwrite with: the conflict is reported as it is.
        if (isAppError(failure) && failure.code === 'changed' && view.current === editor) askOverwrite = true;
        else showError(failure);
      } finally {
        if (view.current === editor) setBusyBoth(false);
      }
      if (askOverwrite && (await confirmAction(t.fileChanged, t.overwrite, { danger: true }))) await save(true);
    },
    [fsId, path, onSaved, t],
  );

  const close = async () => {
    if (dirty && !(await confirmAction(t.unsavedClose, t.close, { danger: true }))) return;
    onClose();
  };

  return (
    <dialog
      ref={dialogRef}
      className="dialog text-editor"
      aria-label={title}
      onCancel={(e) => {
        e.preventDefault();
        void close();
      }}
      onKeyDown={(e) => {
        if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 's') {
          e.preventDefault();
          void save();
        } else if (e.ctrlKey && !e.altKey && !e.shiftKey && e.key.toLowerCase() === 'w' && tabKey !== null) {
          // The tab's own Ctrl+W, which asks about the unsaved text first; the frame's keys rest behind dialogs.
          e.preventDefault();
          e.stopPropagation();
          void requestTabClose(tabKey);
        }
      }}
    >
      <header className="editor-head">
        <div className="editor-names">
          <div className="editor-title">
            {title}
            {dirty && <span className="editor-dirty">•</span>}
          </div>
          <div className="text-label muted editor-path selectable">{path}</div>
        </div>
        <button type="button" className="btn btn-primary" disabled={!dirty || busy} onClick={() => void save()}>
          {busy && hasEditor && <Spinner size={14} />}
          {t.save} <span className="editor-shortcut">{t.saveShortcut}</span>
        </button>
        <button type="button" className="btn-icon" aria-label={t.close} title={t.close} onClick={() => void close()}>
          <X size={18} />
        </button>
      </header>
      <div className="editor-body">
        {busy && !hasEditor && error === null && (
          <div className="editor-center">
            <Spinner size={24} />
          </div>
        )}
        {error !== null && <ErrorBanner error={error} />}
        <div ref={hostRef} className="editor-area selectable" hidden={error !== null} />
      </div>
    </dialog>
  );
}
