// Live meters, the last day's CPU and memory charts and the instance's facts.
import { commandApi } from '../../api/commands';
import { ErrorBanner } from '../../components/bits';
import { usePolling } from '../../state/polling';
import type { ApiRecord } from '../../state/store';
import { useTexts } from '../../texts';
import { formatBytes, formatDate, formatPercent, formatTime } from '../../texts/format';
import { InfoRow, LineChart, Meter } from '../../components/display';
import { ramLimit } from '../../components/serviceCards';
import { historyPoints } from './usagePoints';

const MIB = 1_048_576;

interface Port {
  port?: number;
  is_primary?: boolean;
  note?: string | null;
}

function num(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

/** The ports that are not the primary one, as "{port} ({note})" or the port alone. */
export function otherPorts(ports: Port[]): string {
  return ports
    .filter((p) => !p.is_primary)
    .map((p) => (p.note ? `${p.port} (${p.note})` : String(p.port)))
    .join(', ');
}

export function InstanceUsage({ instance, active }: { instance: ApiRecord; active: boolean }) {
  const { t, lang } = useTexts();
  const id = String(instance.id);
  const history = usePolling(() => commandApi.api('GET', `/instances/${id}/usage/history`), [id], {
    every: 60_000,
    active,
  });
  const points = historyPoints(history.data);
  const usage = (instance.usage ?? null) as { cpu_percent?: number; ram_mb?: number; disk_mb?: number } | null;
  const ram = ramLimit(instance);
  const ports = Array.isArray(instance.ports) ? (instance.ports as Port[]) : [];
  const primary = ports.find((p) => p.is_primary);
  const egg = instance.egg as { name?: string } | undefined;
  const plan = instance.plan as { name?: string } | undefined;
  const bytes = (mib: number) => formatBytes(mib * MIB, lang);

  return (
    <div className="panel-scroll instance-usage">
      {usage && (
        <div className="meter-row card">
          <Meter
            label={t.cpu}
            value={num(usage.cpu_percent)}
            max={num(instance.cpu_percent)}
            text={`${formatPercent(num(usage.cpu_percent), lang)} / ${num(instance.cpu_percent)} %`}
          />
          {ram !== null && ram > 0 && (
            <Meter label={t.memory} value={num(usage.ram_mb)} max={ram} text={`${bytes(num(usage.ram_mb))} / ${bytes(ram)}`} />
          )}
          <Meter
            label={t.disk}
            value={num(usage.disk_mb)}
            max={num(instance.disk_mb)}
            text={`${bytes(num(usage.disk_mb))} / ${bytes(num(instance.disk_mb))}`}
          />
        </div>
      )}
      {history.error ? <ErrorBanner error={history.error} onRetry={history.reload} /> : null}
      <div className="chart-grid">
        <div className="card">
          <LineChart
            title={`${t.cpu} · ${t.last24h}`}
            points={points.map((p) => ({ at: p.at, v: p.cpu }))}
            format={(v) => formatPercent(v, lang)}
            formatTime={(at) => formatTime(at, lang)}
          />
        </div>
        <div className="card">
          <LineChart
            title={`${t.memory} · ${t.last24h}`}
            points={points.map((p) => ({ at: p.at, v: p.ram * MIB }))}
            max={(ram ?? 0) * MIB}
            format={(v) => formatBytes(v, lang)}
            formatTime={(at) => formatTime(at, lang)}
          />
        </div>
      </div>
      <dl className="info-list card">
        <InfoRow label={t.address} value={String(instance.address ?? '')} />
        {primary && <InfoRow label={t.mainPort} value={String(primary.port)} />}
        {ports.length > 1 && <InfoRow label={t.ports} value={otherPorts(ports)} />}
        {egg && <InfoRow label={t.template} value={egg.name ?? ''} />}
        {plan && <InfoRow label={t.plan} value={plan.name ?? ''} />}
        <InfoRow label={t.expires} value={formatDate(instance.expires_at, lang)} />
      </dl>
    </div>
  );
}
