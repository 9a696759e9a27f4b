// The instance's backups: create, download, restore and delete; each row runs one action at a time.
import { Archive, Download, Plus, RotateCcw, Trash2 } from 'lucide-react';
import { useRef, useState } from 'react';
import { commandApi } from '../../api/commands';
import { EmptyState, ErrorBanner, Spinner } from '../../components/bits';
import { InputDialog } from '../../components/InputDialog';
import { confirmAction, showError, showToast } from '../../state/actions';
import { usePolling } from '../../state/polling';
import { useTexts } from '../../texts';
import { formatBytes, formatDateTime } from '../../texts/format';
import { backupFileName, backupReady, defaultBackupName, type Backup } from './backupRules';

const NEW = 'new';

export function BackupList({ id, active }: { id: string; active: boolean }) {
  const { t, lang } = useTexts();
  const list = usePolling(() => commandApi.api('GET', `/instances/${id}/backups`), [id], { every: 15_000, active });
  // Rows whose action runs, each with its own mark, so that one row finishing never frees another.
  const [running, setRunning] = useState<ReadonlySet<string>>(new Set());
  const marks = useRef(new Set<string>());
  const [creating, setCreating] = useState(false);
  const backups = list.data === undefined ? undefined : Array.isArray(list.data) ? (list.data as Backup[]) : [];
  const base = `/instances/${id}/backups`;

  const runBackupAction = async (row: string, request: () => Promise<unknown>, toast?: string) => {
    if (marks.current.has(row)) return;
    marks.current.add(row);
    setRunning(new Set(marks.current));
    try {
      await request();
      if (toast) showToast(toast);
    } catch (error) {
      showError(error);
    }
    marks.current.delete(row);
    setRunning(new Set(marks.current));
    list.reload();
  };

  const displayName = (b: Backup) => b.name || formatDateTime(b.created_at, lang);

  const download = async (b: Backup) => {
    const target = await commandApi.pickSave(backupFileName(displayName(b))).catch((e) => (showError(e), null));
    if (!target) return;
    await runBackupAction(b.id, () => commandApi.apiDownload(`${base}/${b.id}/download`, target), t.downloaded);
  };

  const restore = async (b: Backup) => {
    if (!(await confirmAction(t.backupRestoreConfirm(displayName(b)), t.backupRestore, { danger: true }))) return;
    await runBackupAction(b.id, () => commandApi.api('POST', `${base}/${b.id}/restore`), t.backupRestored);
  };

  const remove = async (b: Backup) => {
    if (!(await confirmAction(t.backupDeleteConfirm(displayName(b)), t.delete, { danger: true }))) return;
    await runBackupAction(b.id, () => commandApi.api('DELETE', `${base}/${b.id}`));
  };

  return (
    <div className="panel-scroll backup-list">
      <div className="panel-toolbar">
        <span className="chip-gap" />
        <button type="button" className="btn btn-primary" disabled={running.size > 0} onClick={() => setCreating(true)}>
          <Plus size={14} />
          {t.backupCreate}
        </button>
      </div>
      {list.error ? <ErrorBanner error={list.error} onRetry={list.reload} /> : null}
      {backups === undefined && !list.error && (
        <EmptyState icon={<Spinner />}>{t.loading}</EmptyState>
      )}
      {backups?.length === 0 && <EmptyState icon={<Archive size={28} />}>{t.backupNone}</EmptyState>}
      {backups && backups.length > 0 && (
        <ul className="backup-rows card">
          {backups.map((b) => {
            const ready = backupReady(b.status);
            // A row whose action runs offers nothing: a second restore or delete cannot start.
            const blocked = running.has(b.id);
            return (
              <li key={b.id} className="backup-row" data-backup={b.id}>
                <div className="backup-text">
                  <span className="backup-name">{displayName(b)}</span>
                  <span className="text-label muted">
                    {formatDateTime(b.created_at, lang)}
                    {b.size_bytes ? ` · ${formatBytes(b.size_bytes, lang)}` : ''}
                    {b.error ? ` · ${b.error}` : ''}
                  </span>
                </div>
                <span
                  className={`backup-state text-label tone-${ready ? 'good' : b.status === 'failed' ? 'bad' : 'warning'}`}
                >
                  {ready ? t.backupReady : b.status === 'failed' ? t.failed : t.backupPending}
                </span>
                {blocked ? (
                  <Spinner />
                ) : (
                  <div className="backup-actions">
                    <button type="button" className="btn-icon" title={t.download} aria-label={t.download} disabled={!ready} onClick={() => void download(b)}>
                      <Download size={15} />
                    </button>
                    <button type="button" className="btn-icon" title={t.backupRestore} aria-label={t.backupRestore} disabled={!ready} onClick={() => void restore(b)}>
                      <RotateCcw size={15} />
                    </button>
                    <button type="button" className="btn-icon" title={t.delete} aria-label={t.delete} onClick={() => void remove(b)}>
                      <Trash2 size={15} />
                    </button>
                  </div>
                )}
              </li>
            );
          })}
        </ul>
      )}
      {creating && (
        <InputDialog
          title={t.backupCreate}
          label={t.backupName}
          initial={defaultBackupName(lang)}
          action={t.backupCreate}
          onClose={() => setCreating(false)}
          onSubmit={(name) =>
            void runBackupAction(NEW, () => commandApi.api('POST', base, { name: name.trim() }), t.backupCreated)
          }
        />
      )}
    </div>
  );
}
