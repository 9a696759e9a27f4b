// The program's SSH keys: copy the public part or its install command, generate, import and delete.
import { Key, Trash2 } from 'lucide-react';
import { useRef, useState } from 'react';
import { commandApi } from '../../../api/commands';
import type { AppKey } from '../../../api/types';
import { FormDialog } from '../../../components/Dialog';
import { InputDialog } from '../../../components/InputDialog';
import { EmptyState, Field } from '../../../components/bits';
import { confirmAction, copyText, showError, showToast } from '../../../state/actions';
import { setState, useAppState } from '../../../state/store';
import { currentTexts, useTexts } from '../../../texts';
import { EntryCard, ToolIntro } from './ToolIntro';
import { fileName, keyInstallCommand, withKey } from './toolsRules';

const addKey = (key: AppKey) => setState((s) => ({ keys: withKey(s.keys, key) }));

function ImportDialog({ path, onClose }: { path: string; onClose: () => void }) {
  const { t } = useTexts();
  const [name, setName] = useState(() => fileName(path));
  const [passphrase, setPassphrase] = useState('');
  const [running, setRunning] = useState(false);
  const runningNow = useRef(false);
  const submit = () => {
    // One import at a time: a second Enter while the first runs would store the key twice.
    if (runningNow.current) return;
    runningNow.current = true;
    setRunning(true);
    commandApi.importKey(name, path, passphrase).then(
      (key) => {
        addKey(key);
        onClose();
        showToast(currentTexts().saved);
      },
      (error) => {
        runningNow.current = false;
        setRunning(false);
        showError(error);
      },
    );
  };
  return (
    <FormDialog title={t.keyImport} action={t.keyImport} busy={running} onClose={onClose} onSubmit={submit}>
        <p className="dialog-text form-lead text-caption muted">{t.keyImportHint}</p>
        <Field label={t.name}>
          <input className="input" data-autofocus="" value={name} onChange={(e) => setName(e.target.value)} />
        </Field>
        <Field label={t.passphrase}>
          <input className="input" type="password" autoComplete="off" value={passphrase} onChange={(e) => setPassphrase(e.target.value)} />
        </Field>
    </FormDialog>
  );
}

function KeyCard({ appKey }: { appKey: AppKey }) {
  const { t } = useTexts();
  const remove = async () => {
    const texts = currentTexts();
    if (!(await confirmAction(texts.keyRemove(appKey.name), texts.delete, { danger: true }))) return;
    try {
      await commandApi.removeKey(appKey.id);
    } catch (error) {
      showError(error);
      return;
    }
    setState((s) => ({ keys: s.keys.filter((k) => k.id !== appKey.id) }));
  };
  return (
    <EntryCard
      buttons={
        <>
          <button type="button" className="btn btn-secondary" onClick={() => void copyText(appKey.publicKey)}>
            {t.publicKey}
          </button>
          <button type="button" className="btn btn-secondary" title={t.keyCopyCommand} onClick={() => void copyText(keyInstallCommand(appKey.publicKey))}>
            {t.command}
          </button>
          <button type="button" className="btn-icon" title={t.delete} aria-label={`${t.delete}: ${appKey.name}`} onClick={() => void remove()}>
            <Trash2 size={16} />
          </button>
        </>
      }
    >
      <span className="entry-title">
        <Key size={16} aria-hidden="true" />
        {appKey.name}
      </span>
      <code className="entry-code selectable">{`${appKey.algorithm} · ${appKey.fingerprint}`}</code>
    </EntryCard>
  );
}

export function KeysTab() {
  const { t } = useTexts();
  const keys = useAppState((s) => s.keys);
  const [creating, setCreating] = useState(false);
  const [importing, setImporting] = useState<string | null>(null);
  const pick = () =>
    commandApi.pickFile(null).then(
      (path) => {
        if (path) setImporting(path);
      },
      () => {},
    );
  return (
    <>
      <ToolIntro lead={t.keysLead}>
        <button type="button" className="btn btn-secondary" onClick={() => void pick()}>
          {t.keyImport}
        </button>
        <button type="button" className="btn btn-primary" onClick={() => setCreating(true)}>
          {t.keyCreate}
        </button>
      </ToolIntro>
      {keys.length === 0 && <EmptyState icon={<Key size={28} />}>{t.noKeysYet}</EmptyState>}
      {keys.map((k) => (
        <KeyCard key={k.id} appKey={k} />
      ))}
      {creating && (
        <InputDialog
          title={t.keyCreate}
          label={t.name}
          action={t.keyCreate}
          onClose={() => setCreating(false)}
          onSubmit={(name) => commandApi.createKey(name).then(addKey, showError)}
        />
      )}
      {importing !== null && <ImportDialog path={importing} onClose={() => setImporting(null)} />}
    </>
  );
}
