// Saved tunnels: a local port forwarded to a fixed destination, or a SOCKS5 proxy, through one server.
import { Cable, Pencil, Trash2 } from 'lucide-react';
import { useState } from 'react';
import type { TunnelDef } from '../../../api/types';
import { classNames } from '../../../components/classNames';
import { FormDialog } from '../../../components/Dialog';
import { DeadChoice, EmptyState, Field, Spinner } from '../../../components/bits';
import { commandApi } from '../../../api/commands';
import { showError } from '../../../state/actions';
import { useAppState } from '../../../state/store';
import { useTexts } from '../../../texts';
import { PortField } from '../PortField';
import { startTunnel, storeTunnels } from './lists';
import { EntryCard, ToolIntro } from './ToolIntro';
import { newTunnel, parseTargetKey, targetKey, tunnelName, tunnelTargets, withEntry } from './toolsRules';

function useTunnelTargets() {
  const hosts = useAppState((s) => s.hosts);
  const machines = useAppState((s) => s.account.machines);
  return tunnelTargets(hosts, machines);
}

function TunnelEditor({ initial, onClose }: { initial: TunnelDef; onClose: () => void }) {
  const { t } = useTexts();
  const targets = useTunnelTargets();
  const tunnels = useAppState((s) => s.tunnels);
  const [tunnel, setTunnel] = useState(initial);
  const change = (fields: Partial<TunnelDef>) => setTunnel((d) => ({ ...d, ...fields }));
  const key = targetKey(tunnel.target);
  return (
    <FormDialog title={initial.id === '' ? t.tunnelNew : t.edit} action={t.save} disabled={key === ''} onClose={onClose} onSubmit={() => {
        onClose();
        storeTunnels(withEntry(tunnels, { ...tunnel, name: tunnelName(tunnel) }));
      }}>
        <Field label={t.name}>
          <input className="input" data-autofocus="" placeholder="MariaDB" value={tunnel.name} onChange={(e) => change({ name: e.target.value })} />
        </Field>
        <Field label={t.viaServer}>
          <select className="input" required value={key} onChange={(e) => change({ target: parseTargetKey(e.target.value) })}>
            {key === '' && <option value="" />}
            <DeadChoice value={key} known={targets.some(([k]) => k === key)} />
            {targets.map(([k, name]) => (
              <option key={k} value={k}>
                {name}
              </option>
            ))}
          </select>
        </Field>
        <Field label={t.tunnelKind}>
          <select className="input" value={tunnel.kind} onChange={(e) => change({ kind: e.target.value as TunnelDef['kind'] })}>
            <option value="local">{t.tunnelLocal}</option>
            <option value="socks">{t.tunnelSocks}</option>
          </select>
        </Field>
        <PortField label={t.localPort} value={tunnel.localPort} onChange={(localPort) => change({ localPort })} />
        {tunnel.kind === 'local' && (
          <div className="form-row">
            <Field label={t.remoteHost}>
              <input
                className="input"
                required
                spellCheck={false}
                value={tunnel.remoteHost}
                onChange={(e) => change({ remoteHost: e.target.value.trim() })}
              />
            </Field>
            <PortField label={t.remotePort} narrow value={tunnel.remotePort} onChange={(remotePort) => change({ remotePort })} />
          </div>
        )}
    </FormDialog>
  );
}

function TunnelCard({ tunnel, onEdit }: { tunnel: TunnelDef; onEdit: () => void }) {
  const { t } = useTexts();
  const port = useAppState((s) => s.running[tunnel.id]);
  const tunnels = useAppState((s) => s.tunnels);
  const targets = useTunnelTargets();
  const [starting, setStarting] = useState(false);
  const running = port !== undefined;
  const local = running ? t.tunnelOn(port) : `127.0.0.1:${tunnel.localPort}`;
  const far = tunnel.kind === 'socks' ? 'SOCKS5' : `${tunnel.remoteHost}:${tunnel.remotePort}`;
  const server = targets.find(([k]) => k === targetKey(tunnel.target))?.[1] ?? t.unknown;
  const start = () => {
    setStarting(true);
    startTunnel(tunnel.id)
      .catch(showError)
      .finally(() => setStarting(false));
  };
  return (
    <EntryCard
      buttons={
        <>
          {running ? (
            <button
              type="button"
              className="btn btn-secondary"
              aria-label={`${t.stop}: ${tunnel.name}`}
              onClick={() => void commandApi.stopTunnel(tunnel.id).catch(() => {})}
            >
              {t.stop}
            </button>
          ) : (
            <button
              type="button"
              className="btn btn-primary"
              aria-label={`${t.start}: ${tunnel.name}`}
              disabled={starting}
              onClick={start}
            >
              {starting && <Spinner size={14} />}
              {t.start}
            </button>
          )}
          <button type="button" className="btn-icon" title={t.edit} aria-label={`${t.edit}: ${tunnel.name}`} disabled={running} onClick={onEdit}>
            <Pencil size={16} />
          </button>
          <button
            type="button"
            className="btn-icon"
            title={t.remove}
            aria-label={`${t.remove}: ${tunnel.name}`}
            disabled={running}
            onClick={() => storeTunnels(tunnels.filter((x) => x.id !== tunnel.id))}
          >
            <Trash2 size={16} />
          </button>
        </>
      }
    >
      <span className="entry-title">
        <span className={classNames('status-dot', running ? 'ok' : 'neutral')} aria-hidden="true" />
        {tunnel.name}
      </span>
      <span className="entry-detail text-caption muted">{`${local} → ${far} · ${server}`}</span>
    </EntryCard>
  );
}

export function TunnelsTab() {
  const { t } = useTexts();
  const tunnels = useAppState((s) => s.tunnels);
  const targets = useTunnelTargets();
  const [editing, setEditing] = useState<TunnelDef | null>(null);
  return (
    <>
      <ToolIntro lead={t.tunnelsLead}>
        <button type="button" className="btn btn-primary" onClick={() => setEditing(newTunnel(targets))}>
          {t.tunnelNew}
        </button>
      </ToolIntro>
      {tunnels.length === 0 && <EmptyState icon={<Cable size={28} />}>{t.noTunnels}</EmptyState>}
      {tunnels.map((tunnel) => (
        <TunnelCard key={tunnel.id} tunnel={tunnel} onEdit={() => setEditing(tunnel)} />
      ))}
      {editing && <TunnelEditor initial={editing} onClose={() => setEditing(null)} />}
    </>
  );
}
