// The tab of an own connection: its header and menu, and the console, files and server panels, each made on first showing.
import { Ellipsis, FolderTree, Server, SquareTerminal } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import type { TabViewProps } from '../shared/tabView';
import { EmptyState, ChipTabs, LazyPanel } from '../../components/bits';
import { MenuButton } from '../../components/ContextMenu';
import { ConsolePanel } from '../../components/terminal';
import { useAppState } from '../../state/store';
import { FileManager, fileSources } from '../shared/files';
import { useTexts } from '../../texts';
import { hostMenuItems } from './hostMenu';
import { ServerPanel } from '../shared/server/ServerPanel';
import { connectionKey, hostLine } from './hostRules';

type Chip = 'console' | 'files' | 'server';

export function HostView({ id, tabKey, active }: TabViewProps) {
  const { t } = useTexts();
  const hosts = useAppState((s) => s.hosts);
  const instances = useAppState((s) => s.account.instances);
  const machines = useAppState((s) => s.account.machines);
  const host = hosts.find((h) => h.id === id);
  const ssh = host?.protocol !== 'ftp';
  const first: Chip = ssh ? 'console' : 'files';
  const [chip, setChip] = useState<Chip>(first);
  const [shown, setShown] = useState<ReadonlySet<Chip>>(new Set([first]));
  const sources = useMemo(() => fileSources({ type: 'host', id }, instances, machines, hosts), [id, instances, machines, hosts]);

  // A host that became FTP has only files.
  useEffect(() => {
    if (!ssh && chip !== 'files') {
      setChip('files');
      setShown((before) => new Set([...before, 'files']));
    }
  }, [ssh, chip]);

  if (!host) {
    return (
      <section className="screen host-view" data-view={tabKey}>
        <EmptyState>{t.unknown}</EmptyState>
      </section>
    );
  }

  const choose = (next: Chip) => {
    setChip(next);
    setShown((before) => (before.has(next) ? before : new Set([...before, next])));
  };
  const target = { type: 'host' as const, id: host.id };
  const panelKey = connectionKey(host);

  return (
    <section className="screen host-view" data-view={tabKey}>
      <header className="host-head">
        <div className="host-title">
          <h1 className="screen-title">{host.name}</h1>
          <p className="host-line text-caption muted selectable">{hostLine(host)}</p>
        </div>
        <MenuButton label={t.more} icon={<Ellipsis size={18} />} items={hostMenuItems(host, t)} />
      </header>
      <ChipTabs
        tabs={[
          ...(ssh ? [{ value: 'console' as Chip, label: t.tabConsole, icon: <SquareTerminal size={15} /> }] : []),
          { value: 'files' as Chip, label: t.tabFiles, icon: <FolderTree size={15} /> },
          ...(ssh ? [{ value: 'server' as Chip, label: t.tabServer, icon: <Server size={15} /> }] : []),
        ]}
        value={chip}
        onChange={choose}
      />
      <div className="host-panels" key={panelKey}>
        {ssh && (
          <LazyPanel show={chip === 'console'} mounted={shown.has('console')}>
            <ConsolePanel target={target} label={host.name} tabKey={tabKey} active={active && chip === 'console'} />
          </LazyPanel>
        )}
        <LazyPanel show={chip === 'files'} mounted={shown.has('files')}>
          <FileManager target={target} label={host.name} sources={sources} active={active && chip === 'files'} />
        </LazyPanel>
        {ssh && (
          <LazyPanel show={chip === 'server'} mounted={shown.has('server')}>
            <ServerPanel target={target} active={active && chip === 'server'} />
          </LazyPanel>
        )}
      </div>
    </section>
  );
}
