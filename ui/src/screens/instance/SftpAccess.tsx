// SFTP with the application's key: installing the key on the instance and the login details.
import { KeyRound } from 'lucide-react';
import { useState } from 'react';
import { commandApi, isAppError } from '../../api/commands';
import { EmptyState, ErrorBanner, Spinner } from '../../components/bits';
import { confirmAction, showError, showToast } from '../../state/actions';
import { usePolling } from '../../state/polling';
import { useTexts } from '../../texts';
import { InfoRow } from '../../components/display';

const KEY_NAME = 'Orbekhost Manager';

/** Makes sure the application key may log in to the instance's SFTP access; false when declined or failed. */
export async function ensureAppKeyOnInstance(id: string, title: string, lead: string, action: string): Promise<boolean> {
  try {
    const key = await commandApi.appKey();
    const keys = await commandApi.api('GET', `/instances/${id}/ssh-keys`);
    const listed = Array.isArray(keys) ? (keys as { fingerprint?: unknown }[]) : [];
    if (listed.some((k) => k.fingerprint === key.fingerprint)) return true;
    if (!(await confirmAction(title, action, { text: lead }))) return false;
    await commandApi.api('POST', `/instances/${id}/ssh-keys`, { name: KEY_NAME, public_key: key.publicKey });
    return true;
  } catch (error) {
    // The provider already holding this key is what we wanted.
    if (isAppError(error) && error.code === 'conflict') return true;
    showError(error);
    return false;
  }
}

interface Access {
  available?: boolean;
  host?: string;
  port?: number;
  username?: string;
}

export function SftpAccess({ id, active }: { id: string; active: boolean }) {
  const { t } = useTexts();
  const access = usePolling(() => commandApi.api('GET', `/instances/${id}/sftp`) as Promise<Access>, [id], { active });
  const [ready, setReady] = useState(false);

  if (access.error) return <ErrorBanner error={access.error} onRetry={access.reload} />;
  if (!access.data) return <EmptyState icon={<Spinner />}>{t.loading}</EmptyState>;
  if (!access.data.available) return <EmptyState icon={<KeyRound size={28} />}>{t.sftpUnavailable}</EmptyState>;

  const enable = async () => {
    if (await ensureAppKeyOnInstance(id, t.sftpTitle, t.sftpLead, t.sftpEnable)) {
      setReady(true);
      showToast(t.sftpReady);
    }
  };

  return (
    <div className="panel-scroll sftp-access">
      <section className="card">
        <h2 className="card-title">{t.sftpTitle}</h2>
        <p className="text-caption muted">{t.sftpLead}</p>
        <button type="button" className="btn btn-primary" disabled={ready} onClick={() => void enable()}>
          {ready ? t.sftpReady : t.sftpEnable}
        </button>
      </section>
      <section className="card">
        <h2 className="card-title">{t.sftpData}</h2>
        <dl className="info-list">
          <InfoRow label={t.server} value={access.data.host ?? ''} />
          <InfoRow label={t.port} value={String(access.data.port ?? '')} />
          <InfoRow label={t.user} value={access.data.username ?? ''} />
        </dl>
      </section>
    </div>
  );
}
