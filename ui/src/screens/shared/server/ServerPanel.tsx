// The server tools of an SSH host or KVM machine: the monitor, and the services and containers lists.
import { Boxes, Gauge, Layers, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { commandApi } from '../../../api/commands';
import type { MonitorSample, Target } from '../../../api/types';
import { ChipTabs, EmptyState, ErrorBanner, Spinner } from '../../../components/bits';
import { confirmAction } from '../../../state/actions';
import { usePolling } from '../../../state/polling';
import { useTexts } from '../../../texts';
import { formatBytes, formatDuration, formatPercent, formatTime, localeFor } from '../../../texts/format';
import { LineChart, Meter } from '../../../components/display';
import { ContainerList, ServiceList } from './lists';
import { runServerAction } from './actions';
import { emptyHistory, formatLoad, serverCommands, withSample, type History } from './serverRules';
import './server.css';

export const SAMPLE_PERIOD = 3000;

type Chip = 'load' | 'services' | 'containers';

function timeOfDay(at: number, lang: string): string {
  return new Intl.DateTimeFormat(localeFor(lang), { hour: '2-digit', minute: '2-digit', second: '2-digit' }).format(at);
}

function Monitor({ target, sample, error, history, onRetry }: {
  target: Target;
  sample: MonitorSample;
  error: unknown;
  history: History;
  onRetry: () => void;
}) {
  const { t, lang } = useTexts();
  const time = (at: number) => timeOfDay(at, lang);
  const bytes = (v: number) => formatBytes(v, lang);
  const kill = async (name: string, pid: number) => {
    if (!(await confirmAction(t.killProcess(name, pid), t.kill, { danger: true }))) return;
    await runServerAction(target, serverCommands.kill(pid), t.done);
    onRetry();
  };
  const { points } = history;
  return (
    <div className="monitor">
      {error ? <ErrorBanner error={error} onRetry={onRetry} /> : null}
      <div className="card monitor-host">
        <div>
          <h2 className="monitor-name">{sample.hostname}</h2>
          <p className="text-caption muted">{`${sample.os} · ${sample.kernel} · ${t.cores(sample.cores)}`}</p>
        </div>
        <dl className="monitor-facts">
          <div>
            <dt className="muted">{t.uptime}</dt>
            <dd className="tnum">{formatDuration(sample.uptime, lang)}</dd>
          </div>
          <div>
            <dt className="muted">{t.load}</dt>
            <dd className="tnum monitor-load">{formatLoad(sample.load, localeFor(lang))}</dd>
          </div>
        </dl>
      </div>
      <div className="chart-grid">
        <div className="card chart">
          <LineChart title={t.cpu} points={points.map((p) => ({ at: p.at, v: p.cpu }))} max={100} format={(v) => formatPercent(v, lang)} formatTime={time} />
        </div>
        <div className="card chart">
          <LineChart
            title={t.memory}
            points={points.map((p) => ({ at: p.at, v: p.mem }))}
            max={sample.memTotal}
            format={(v) => `${bytes(v)} / ${bytes(sample.memTotal)}`}
            formatTime={time}
          />
        </div>
        <div className="card chart">
          <LineChart title={`${t.network}: ${t.received}`} points={points.map((p) => ({ at: p.at, v: p.rx }))} format={(v) => `${bytes(v)}/s`} formatTime={time} />
        </div>
        <div className="card chart">
          <LineChart title={`${t.network}: ${t.sent}`} points={points.map((p) => ({ at: p.at, v: p.tx }))} format={(v) => `${bytes(v)}/s`} formatTime={time} />
        </div>
      </div>
      <div className="card monitor-card">
        <h3 className="card-title">{t.disk}</h3>
        {sample.disks.map((d) => (
          <Meter key={d.mount} label={d.mount} value={d.used} max={d.total} text={`${bytes(d.used)} / ${bytes(d.total)}`} />
        ))}
        {sample.swapTotal > 0 && (
          <Meter
            label={t.swap}
            value={sample.swapTotal - sample.swapFree}
            max={sample.swapTotal}
            text={`${bytes(sample.swapTotal - sample.swapFree)} / ${bytes(sample.swapTotal)}`}
          />
        )}
      </div>
      <div className="card monitor-card">
        <h3 className="card-title">{t.processes}</h3>
        <table className="process-table">
          <thead>
            <tr>
              <th className="left">{t.process}</th>
              <th className="left">{t.user}</th>
              <th className="right">{t.cpu}</th>
              <th className="right">{t.ram}</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {sample.processes.map((p) => (
              <tr key={p.pid}>
                <td className="process-name" title={`${p.name} (${p.pid})`}>
                  {p.name}
                </td>
                <td>{p.user}</td>
                <td className="right tnum">{formatPercent(p.cpu, lang)}</td>
                <td className="right tnum">{bytes(p.rss)}</td>
                <td className="process-kill">
                  {p.pid > 1 && (
                    <button
                      type="button"
                      className="btn-icon"
                      title={t.kill}
                      aria-label={`${t.kill}: ${p.name}`}
                      onClick={() => void kill(p.name, p.pid)}
                    >
                      <X size={14} />
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      <span className="visually-hidden" aria-live="polite">
        {formatTime(Date.now(), lang)}
      </span>
    </div>
  );
}

export function ServerPanel({ target, active }: { target: Target; active: boolean }) {
  const { t } = useTexts();
  const [chip, setChip] = useState<Chip>('load');
  const [history, setHistory] = useState<History>(emptyHistory);
  const targetText = JSON.stringify(target);
  const sampling = usePolling(() => commandApi.sample(target), [targetText], { every: SAMPLE_PERIOD, active });
  const seen = useRef<MonitorSample | undefined>(undefined);

  useEffect(() => {
    const sample = sampling.data;
    if (!sample || sample === seen.current) return;
    seen.current = sample;
    setHistory((h) => withSample(h, sample, Date.now()));
  }, [sampling.data]);

  let load;
  if (sampling.data) {
    load = <Monitor target={target} sample={sampling.data} error={sampling.error} history={history} onRetry={sampling.reload} />;
  } else if (sampling.error) {
    load = <ErrorBanner error={sampling.error} onRetry={sampling.reload} />;
  } else {
    load = (
      <EmptyState icon={<Spinner />}>{t.loading}</EmptyState>
    );
  }

  return (
    <div className="server-panel">
      <ChipTabs
        tabs={[
          { value: 'load', label: t.tabUsage, icon: <Gauge size={15} /> },
          { value: 'services', label: t.services, icon: <Layers size={15} /> },
          { value: 'containers', label: t.containers, icon: <Boxes size={15} /> },
        ]}
        value={chip}
        onChange={setChip}
      />
      <div className="server-content">
        {chip === 'load' && load}
        {chip === 'services' && <ServiceList target={target} active={active} />}
        {chip === 'containers' && <ContainerList target={target} active={active} />}
      </div>
    </div>
  );
}
