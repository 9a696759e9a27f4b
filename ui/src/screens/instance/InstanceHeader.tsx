// The instance's name, state, address and power buttons.
import { Copy } from 'lucide-react';
import { copyText } from '../../state/actions';
import type { ApiRecord } from '../../state/store';
import { useTexts } from '../../texts';
import { daysUntil, formatDuration } from '../../texts/format';
import { StatusBadge } from '../../components/display';
import { PowerBar } from './PowerBar';

const BUSY = new Set(['starting', 'stopping', 'installing', 'deleting']);

/** The warning pill of an expiry within seven days; nothing otherwise. */
export function ExpiryPill({ at }: { at: unknown }) {
  const { t } = useTexts();
  const days = daysUntil(at);
  if (!at || !Number.isFinite(days) || days > 7) return null;
  return <span className="pill tone-warning">{t.expiresIn(days)}</span>;
}

export function InstanceHeader({ instance, canPower }: { instance: ApiRecord; canPower: boolean }) {
  const { t, lang } = useTexts();
  const id = String(instance.id);
  const name = String(instance.name ?? '');
  const status = instance.status;
  const running = status === 'running';
  const busy = typeof status === 'string' && BUSY.has(status);
  const usage = (instance.usage ?? null) as { query?: { players?: number; max_players?: number }; uptime_seconds?: number } | null;
  const egg = instance.egg as { name?: string } | undefined;
  const address = typeof instance.address === 'string' ? instance.address : '';

  return (
    <header className="detail-header">
      <div className="detail-title">
        <h1 className="text-body-lg">{name}</h1>
        <StatusBadge status={status} />
        <ExpiryPill at={instance.expires_at} />
        {canPower && (
          <PowerBar
            kind="instances"
            id={id}
            name={name}
            running={running}
            stop={{ choice: 'stop', disabled: busy }}
            startDisabled={busy || status === 'suspended'}
            hard={{ choice: 'kill', disabled: status === 'offline' }}
            sitePath={`/dashboard/instanzen/${id}`}
          />
        )}
      </div>
      <div className="detail-line text-caption muted">
        {address && (
          <button type="button" className="link-button mono" title={t.copy} onClick={() => void copyText(address)}>
            {address}
            <Copy size={12} />
          </button>
        )}
        {egg?.name && <span>{egg.name}</span>}
        {running && usage?.query && <span>{t.players(usage.query.players ?? 0, usage.query.max_players ?? 0)}</span>}
        {running && usage?.uptime_seconds ? <span>{formatDuration(usage.uptime_seconds, lang)}</span> : null}
      </div>
    </header>
  );
}
