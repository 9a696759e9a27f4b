// The machine's overview: traffic, the last day's charts, addresses, hardware and the root password on request.
import { Copy } from 'lucide-react';
import { useState } from 'react';
import { commandApi } from '../../api/commands';
import { copyText, showError } from '../../state/actions';
import { usePolling } from '../../state/polling';
import type { ApiRecord } from '../../state/store';
import { useTexts } from '../../texts';
import { formatBytes, formatDate, formatPercent, formatTime } from '../../texts/format';
import { useHardwareText } from './MachineHeader';
import { InfoRow, LineChart, Meter } from '../../components/display';
import { seriesPoints } from './usagePoints';

const MIB = 1_048_576;
const GIB = 1024 ** 3;

interface MachineUsage {
  traffic?: { limit_bytes?: number; used_bytes?: number; rx_bytes?: number; tx_bytes?: number };
  metrics?: { series?: unknown };
}

export function MachineInfo({ machine, active }: { machine: ApiRecord; active: boolean }) {
  const { t, lang } = useTexts();
  const id = String(machine.id);
  const usage = usePolling(
    () => commandApi.api('GET', `/kvm/${id}/usage`, null, { range: '24h' }) as Promise<MachineUsage>,
    [id],
    { every: 60_000, active: active && machine.provider === 'orbekhost' },
  );
  const [password, setPassword] = useState<string | null>(null);
  const hardware = useHardwareText(machine);
  const answer = usage.data && typeof usage.data === 'object' ? usage.data : null;
  const series = answer?.metrics?.series;
  const traffic = answer?.traffic;
  const bytes = (v: number) => formatBytes(v, lang);
  const rate = (v: number) => `${formatBytes(v, lang)}/s`;
  const time = (at: number) => formatTime(at, lang);

  const showPassword = () =>
    commandApi.api('GET', `/kvm/${id}/credentials`).then(
      (c) => setPassword(String((c as { password?: unknown } | null)?.password ?? '')),
      showError,
    );

  const text = (value: unknown) => (typeof value === 'string' && value ? value : null);
  const template = text(machine.os_code)?.replace(/^ob-/, '');

  return (
    <div className="panel-scroll machine-info">
      {answer && traffic && (
        <div className="card traffic-card">
          {traffic.limit_bytes ? (
            <Meter
              label={t.traffic}
              value={traffic.used_bytes ?? 0}
              max={traffic.limit_bytes}
              text={t.trafficOf(bytes(traffic.used_bytes ?? 0), bytes(traffic.limit_bytes))}
            />
          ) : (
            <div className="meter-head">
              <span className="muted">{t.traffic}</span>
              <span>{bytes(traffic.used_bytes ?? 0)}</span>
            </div>
          )}
          <span className="text-label muted">
            {`${t.received} ${bytes(traffic.rx_bytes ?? 0)} · ${t.sent} ${bytes(traffic.tx_bytes ?? 0)}`}
          </span>
        </div>
      )}
      {answer && (
        <div className="chart-grid">
          <div className="card">
            <LineChart title={`${t.cpu} · ${t.last24h}`} points={seriesPoints(series, 'cpu_pct')} max={100} format={(v) => formatPercent(v, lang)} formatTime={time} />
          </div>
          <div className="card">
            <LineChart
              title={`${t.memory} · ${t.last24h}`}
              points={seriesPoints(series, 'ram_used_mb', MIB).filter((p) => p.v > 0)}
              max={Number(machine.ram_gb ?? 0) * GIB}
              format={bytes}
              formatTime={time}
            />
          </div>
          <div className="card">
            <LineChart title={`${t.network}: ${t.received}`} points={seriesPoints(series, 'net_rx_bps')} format={rate} formatTime={time} />
          </div>
          <div className="card">
            <LineChart title={`${t.network}: ${t.sent}`} points={seriesPoints(series, 'net_tx_bps')} format={rate} formatTime={time} />
          </div>
        </div>
      )}
      <dl className="info-list card">
        {text(machine.ipv4_address) && <InfoRow label={t.ipv4} value={text(machine.ipv4_address)} />}
        {text(machine.ipv6_address) && <InfoRow label={t.ipv6} value={text(machine.ipv6_address)} />}
        {text(machine.hostname) && <InfoRow label={t.hostname} value={text(machine.hostname)} />}
        <InfoRow label={t.hardware} value={hardware} />
        {template && <InfoRow label={t.template} value={template} />}
        {text(machine.renews_at) && <InfoRow label={t.expires} value={formatDate(machine.renews_at, lang)} />}
        {machine.has_password === true && (
          <InfoRow
            label={t.rootPassword}
            value={
              password === null ? (
                <button type="button" className="link-button" onClick={() => void showPassword()}>
                  {t.showPassword}
                </button>
              ) : (
                <span className="password-value">
                  <span className="mono">{password}</span>
                  <button type="button" className="btn-icon" title={t.copy} aria-label={t.copy} onClick={() => void copyText(password)}>
                    <Copy size={13} />
                  </button>
                </span>
              )
            }
          />
        )}
      </dl>
    </div>
  );
}
