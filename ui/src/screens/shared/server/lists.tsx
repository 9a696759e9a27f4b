// The services and containers of a server with start, stop, restart and logs, and the log dialog.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { commandApi } from '../../../api/commands';
import type { Target } from '../../../api/types';
import { classNames } from '../../../components/classNames';
import { Dialog } from '../../../components/Dialog';
import { EmptyState, ErrorBanner, Spinner } from '../../../components/bits';
import { confirmAction } from '../../../state/actions';
import { usePolling } from '../../../state/polling';
import { currentTexts, useTexts } from '../../../texts';
import { runServerAction } from './actions';
import {
  parseContainers,
  parseServices,
  serverCommands,
  serviceMatches,
  type Action,
  type ContainerRow,
  type ServiceRow,
} from './serverRules';

export const SERVICES_PERIOD = 20_000;
export const CONTAINERS_PERIOD = 15_000;

export function LogDialog(props: { target: Target; title: string; command: string; onClose: () => void }) {
  const { t } = useTexts();
  const { data, error } = usePolling(() => commandApi.exec(props.target, props.command, 30), [props.command]);
  const block = useRef<HTMLPreElement>(null);
  const text = data ? `${data.stdout}${data.stderr}`.trim() : '';
  useEffect(() => {
    if (block.current) block.current.scrollTop = block.current.scrollHeight;
  }, [data]);
  // Lines once shown stay; a later failure shows under them.
  return (
    <Dialog title={props.title} wide onClose={props.onClose}>
      {data ? (
        <pre ref={block} className="log-block selectable">
          {text || t.noData}
        </pre>
      ) : (
        !error && <EmptyState icon={<Spinner />} />
      )}
      {error ? <ErrorBanner error={error} /> : null}
    </Dialog>
  );
}

/** Stop and restart ask first (stop in the danger style); then the action runs and the list reloads. */
async function serverAction(target: Target, name: string, action: Action, command: string, reload: () => void) {
  const t = currentTexts();
  const label = action === 'start' ? t.start : action === 'stop' ? t.stop : t.restart;
  if (action !== 'start' && !(await confirmAction(t.serviceAction(label, name), label, { danger: action === 'stop' }))) return;
  await runServerAction(target, command, t.done);
  reload();
}

function ItemRow(props: {
  dot: 'ok' | 'bad' | 'neutral';
  name: string;
  detail: ReactNode;
  running: boolean;
  onLogs: () => void;
  onAction: (action: Action) => void;
}) {
  const { t } = useTexts();
  const button = (label: string, onClick: () => void, className = 'btn btn-secondary') => (
    <button type="button" className={className} aria-label={`${label}: ${props.name}`} onClick={onClick}>
      {label}
    </button>
  );
  return (
    <div className="item-row">
      <span className={classNames('status-dot', props.dot)} aria-hidden="true" />
      <div className="item-text">
        <span className="item-name">{props.name}</span>
        <span className="item-detail text-label muted">{props.detail}</span>
      </div>
      <div className="item-buttons">
        {button(t.logs, props.onLogs, 'btn btn-ghost')}
        {props.running ? button(t.stop, () => props.onAction('stop')) : button(t.start, () => props.onAction('start'))}
        {button(t.restart, () => props.onAction('restart'))}
      </div>
    </div>
  );
}

function ListState({ error, data, empty, onRetry }: { error: unknown; data: unknown; empty: string; onRetry: () => void }) {
  const { t } = useTexts();
  if (error) return <ErrorBanner error={error} onRetry={onRetry} />;
  if (data === undefined) return <EmptyState icon={<Spinner />}>{t.loading}</EmptyState>;
  return <EmptyState>{empty}</EmptyState>;
}

export function ServiceList({ target, active }: { target: Target; active: boolean }) {
  const { t, lang } = useTexts();
  const [filter, setFilter] = useState('');
  const [log, setLog] = useState<string | null>(null);
  const list = usePolling(
    () => commandApi.exec(target, serverCommands.listServices).then((out) => parseServices(out, lang)),
    [JSON.stringify(target)],
    { every: SERVICES_PERIOD, active },
  );
  const logDialog = log !== null && (
    <LogDialog target={target} title={`${t.logs}: ${log}`} command={serverCommands.serviceLog(log)} onClose={() => setLog(null)} />
  );
  return (
    <WithLog log={logDialog}>
      {list.error || !list.data ? (
        <ListState error={list.error} data={list.data} empty={t.noSystemd} onRetry={list.reload} />
      ) : (
        <ServiceRows services={list.data} target={target} reload={list.reload} onLogs={setLog} filter={filter} onFilter={setFilter} />
      )}
    </WithLog>
  );
}

function ServiceRows(props: {
  services: ServiceRow[];
  target: Target;
  reload: () => void;
  onLogs: (name: string) => void;
  filter: string;
  onFilter: (filter: string) => void;
}) {
  const { t } = useTexts();
  const { target, filter } = props;
  return (
    <div className="card item-list">
      <input
        className="input list-filter"
        type="search"
        placeholder={t.filter}
        aria-label={t.filter}
        value={filter}
        onChange={(e) => props.onFilter(e.target.value)}
      />
      {props.services
        .filter((s) => serviceMatches(s, filter))
        .map((s) => {
          const failed = s.active === 'failed' || s.sub === 'failed';
          return (
            <ItemRow
              key={s.name}
              dot={failed ? 'bad' : s.sub === 'running' ? 'ok' : 'neutral'}
              name={s.name}
              detail={`${s.text} · ${s.active} (${s.sub})`}
              running={s.sub === 'running'}
              onLogs={() => props.onLogs(s.name)}
              onAction={(action) =>
                void serverAction(target, s.name, action, serverCommands.serviceAction(action, s.name), props.reload)
              }
            />
          );
        })}
    </div>
  );
}

export function ContainerList({ target, active }: { target: Target; active: boolean }) {
  const { t } = useTexts();
  const [log, setLog] = useState<ContainerRow | null>(null);
  const list = usePolling(
    () => commandApi.exec(target, serverCommands.listContainers).then(parseContainers),
    [JSON.stringify(target)],
    { every: CONTAINERS_PERIOD, active },
  );
  const logDialog = log && (
    <LogDialog
      target={target}
      title={`${t.logs}: ${String(log.Names ?? '')}`}
      command={serverCommands.containerLog(String(log.ID ?? ''))}
      onClose={() => setLog(null)}
    />
  );
  let rows: ReactNode;
  if (list.error || !list.data) rows = <ListState error={list.error} data={list.data} empty={t.noDocker} onRetry={list.reload} />;
  else if (list.data.length === 0) rows = <EmptyState>{t.noData}</EmptyState>;
  else rows = (
    <div className="card item-list">
      {list.data.map((c) => {
        const name = String(c.Names ?? '');
        const id = String(c.ID ?? '');
        const running = c.State === 'running';
        const detail = [c.Image, c.Status, c.Ports].filter((v) => typeof v === 'string' && v !== '').join(' · ');
        return (
          <ItemRow
            key={id}
            dot={running ? 'ok' : 'neutral'}
            name={name}
            detail={<span className="selectable">{detail}</span>}
            running={running}
            onLogs={() => setLog(c)}
            onAction={(action) => void serverAction(target, name, action, serverCommands.containerAction(action, id), list.reload)}
          />
        );
      })}
    </div>
  );
  return <WithLog log={logDialog}>{rows}</WithLog>;
}

/** The list and its log dialog side by side: the dialog keeps its place whatever the list's next load shows. */
function WithLog({ log, children }: { log: ReactNode; children: ReactNode }) {
  return (
    <>
      {children}
      {log}
    </>
  );
}
