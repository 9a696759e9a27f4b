// The sidebar: brand, search, navigation, the account's services, own connections, running tunnels, account foot.
import { Cable, Ellipsis, FolderTree, Gamepad2, House, Plus, Search, Server, Settings as Gear, SquareTerminal, Wrench } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import type { Host } from '../api/types';
import { BrandLine } from '../components/Brand';
import { classNames } from '../components/classNames';
import { ContextMenu, MenuButton } from '../components/ContextMenu';
import { modalDialogOpen } from '../components/Dialog';
import { hostMenuItems } from '../screens/connections/hostMenu';
import { newHostDefaults } from '../state/startup';
import { showError } from '../state/actions';
import { startSignIn } from '../state/startup';
import { setState, useAppState, type ApiRecord } from '../state/store';
import { activate, openTab } from '../state/tabs';
import { useTexts } from '../texts';
import { groupHosts, hostMatches, instanceMatches, machineMatches } from './hosts';

const STATUS_COLOURS: Record<string, string> = {
  running: 'ok',
  online: 'ok',
  starting: 'warn',
  stopping: 'warn',
  installing: 'warn',
  failed: 'bad',
  suspended: 'bad',
};

function StatusDot({ status }: { status: unknown }) {
  return <span className={classNames('status-dot', STATUS_COLOURS[String(status ?? '')] ?? 'neutral')} aria-hidden="true" />;
}

function NavEntry(props: { icon: ReactNode; label: string; active: boolean; onClick: () => void; children?: ReactNode }) {
  return (
    <button
      type="button"
      className={classNames('nav-entry', props.active && 'active')}
      aria-current={props.active ? 'page' : undefined}
      onClick={props.onClick}
    >
      {props.icon}
      <span className="nav-label">{props.label}</span>
      {props.children}
    </button>
  );
}

export function TunnelBadge() {
  const { t } = useTexts();
  const count = useAppState((s) => Object.keys(s.running).length);
  if (count === 0) return null;
  return (
    <button type="button" className="tunnel-badge chip" onClick={() => activate('tools')}>
      <Cable size={16} />
      {`${t.tunnels}: ${count}`}
    </button>
  );
}

function AccountFoot() {
  const { t } = useTexts();
  const signedIn = useAppState((s) => s.signedIn);
  const me = useAppState((s) => s.account.me);
  if (!signedIn) {
    return (
      <button
        type="button"
        className="btn btn-primary account-signin"
        onClick={() => {
          activate('home');
          startSignIn().catch(showError);
        }}
      >
        {t.signIn}
      </button>
    );
  }
  const name = String(me?.display_name ?? '');
  const email = String(me?.email ?? '');
  const letter = (name || email || '?').charAt(0).toUpperCase();
  return (
    <button type="button" className="account-foot" onClick={() => activate('settings')}>
      <span className="account-badge">{letter}</span>
      <span className="account-names">
        <span className="account-name">{name}</span>
        <span className="account-mail text-label muted">{email}</span>
      </span>
    </button>
  );
}

function HostRow({ host, active }: { host: Host; active: boolean }) {
  const { t } = useTexts();
  const [menuAt, setMenuAt] = useState<{ x: number; y: number } | null>(null);
  const items = hostMenuItems(host, t);
  return (
    <div
      className="host-row"
      onContextMenu={(e) => {
        e.preventDefault();
        setMenuAt({ x: e.clientX, y: e.clientY });
      }}
    >
      <NavEntry
        icon={host.protocol === 'ftp' ? <FolderTree size={16} /> : <SquareTerminal size={16} />}
        label={host.name}
        active={active}
        onClick={() => openTab({ kind: 'host', id: host.id, title: host.name })}
      />
      <MenuButton className="btn-icon host-more" label={`${t.more}: ${host.name}`} icon={<Ellipsis size={15} />} items={items} />
      {menuAt && <ContextMenu x={menuAt.x} y={menuAt.y} items={items} onClose={() => setMenuAt(null)} />}
    </div>
  );
}

function ConnectionsSection({ query }: { query: string }) {
  const { t } = useTexts();
  const hosts = useAppState((s) => s.hosts);
  const active = useAppState((s) => s.active);
  const groups = groupHosts(hosts, query);
  return (
    <section className="side-section" aria-label={t.connections}>
      <div className="side-heading-row">
        <h2 className="side-heading">{t.connections}</h2>
        <button
          type="button"
          className="btn-icon side-add"
          title={t.newConnection}
          aria-label={t.newConnection}
          onClick={() => setState({ editing: newHostDefaults() })}
        >
          <Plus size={15} />
        </button>
      </div>
      {groups.length === 0 && query === '' && <p className="side-empty text-caption muted">{t.noConnections}</p>}
      {groups.map(([group, members]) => (
        <div key={group} className="host-group" data-group={group}>
          {group !== '' && <h3 className="group-heading text-label">{group}</h3>}
          {members.map((h) => (
            <HostRow key={h.id} host={h} active={active === `host:${h.id}`} />
          ))}
        </div>
      ))}
    </section>
  );
}

function ServiceSection(props: { title: string; items: ApiRecord[]; kind: 'instance' | 'machine'; icon: ReactNode }) {
  const active = useAppState((s) => s.active);
  if (props.items.length === 0) return null;
  return (
    <section className="side-section" aria-label={props.title}>
      <h2 className="side-heading">{props.title}</h2>
      {props.items.map((item) => {
        const id = String(item.id);
        const title = String(item.name ?? '');
        return (
          <NavEntry
            key={id}
            icon={props.icon}
            label={title}
            active={active === `${props.kind}:${id}`}
            onClick={() => openTab({ kind: props.kind, id, title })}
          >
            <StatusDot status={item.status} />
          </NavEntry>
        );
      })}
    </section>
  );
}

export function Sidebar() {
  const { t } = useTexts();
  const active = useAppState((s) => s.active);
  const instances = useAppState((s) => s.account.instances);
  const machines = useAppState((s) => s.account.machines);
  const hosts = useAppState((s) => s.hosts);
  const [query, setQuery] = useState('');
  const search = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.ctrlKey && !e.altKey && (e.key === 'k' || e.key === 'K') && !modalDialogOpen()) {
        e.preventDefault();
        search.current?.focus();
      }
    };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, []);

  const shownInstances = instances.filter((i) => instanceMatches(query, i));
  const shownMachines = machines.filter((m) => machineMatches(query, m));

  const openFirst = () => {
    const instance = shownInstances[0];
    const machine = shownMachines[0];
    const host = hosts.find((h) => hostMatches(query, h));
    if (instance) openTab({ kind: 'instance', id: String(instance.id), title: String(instance.name ?? '') });
    else if (machine) openTab({ kind: 'machine', id: String(machine.id), title: String(machine.name ?? '') });
    else if (host) openTab({ kind: 'host', id: host.id, title: host.name });
    else return;
    setQuery('');
  };

  const keyHint = typeof navigator !== 'undefined' && navigator.language.toLowerCase().startsWith('de') ? 'Strg K' : 'Ctrl K';

  return (
    <nav className="sidebar">
      <BrandLine />
      <label className="side-search">
        <Search size={16} aria-hidden="true" />
        <input
          ref={search}
          type="search"
          placeholder={t.search}
          aria-label={t.search}
          spellCheck={false}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Escape') {
              e.preventDefault();
              setQuery('');
            } else if (e.key === 'Enter' && query !== '') {
              e.preventDefault();
              openFirst();
            }
          }}
        />
        <span className="kbd">{keyHint}</span>
      </label>
      <div className="side-scroll">
        <div className="side-nav">
          <NavEntry icon={<House size={16} />} label={t.overview} active={active === 'home'} onClick={() => activate('home')} />
          <NavEntry icon={<Wrench size={16} />} label={t.tools} active={active === 'tools'} onClick={() => activate('tools')} />
          <NavEntry icon={<Gear size={16} />} label={t.settings} active={active === 'settings'} onClick={() => activate('settings')} />
        </div>
        <ServiceSection title={t.gameservers} items={shownInstances} kind="instance" icon={<Gamepad2 size={16} />} />
        <ServiceSection title={t.vservers} items={shownMachines} kind="machine" icon={<Server size={16} />} />
        <ConnectionsSection query={query} />
      </div>
      <TunnelBadge />
      <AccountFoot />
    </nav>
  );
}
