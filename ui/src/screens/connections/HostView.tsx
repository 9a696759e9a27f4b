// The tab of an own connection: its header and menu, and the console and server panels, each made on first showing.
import { Ellipsis, Server, SquareTerminal } from 'lucide-react';
import { useState } from 'react';
import type { TabViewProps } from '..';
import { EmptyState, ChipTabs, LazyPanel } from '../../components/bits';
import { MenuButton } from '../../components/ContextMenu';
import { ConsolePanel } from '../../components/terminal';
import { useAppState } from '../../state/store';
import { useTexts } from '../../texts';
import { hostMenuItems } from './hostMenu';
import { connectionKey, hostLine } from './hostRules';
import { ServerPanel } from './server/ServerPanel';

type Chip = 'console' | 'server';

export function HostView({ id, tabKey, active }: TabViewProps) {
  const { t } = useTexts();
  const host = useAppState((s) => s.hosts.find((h) => h.id === id));
  const [chip, setChip] = useState<Chip>('console');
  const [shown, setShown] = useState<ReadonlySet<Chip>>(new Set(['console']));

  if (!host) {
    return (
      <section className="screen host-view" data-view={tabKey}>
        <EmptyState>{t.unknown}</EmptyState>
      </section>
    );
  }

  const ssh = host.protocol === 'ssh';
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
      {ssh && (
        <>
          <ChipTabs
            tabs={[
              { value: 'console', label: t.tabConsole, icon: <SquareTerminal size={15} /> },
              { value: 'server', label: t.tabServer, icon: <Server size={15} /> },
            ]}
            value={chip}
            onChange={choose}
          />
          <div className="host-panels" key={panelKey}>
            <LazyPanel show={chip === 'console'} mounted={shown.has('console')}>
              <ConsolePanel target={target} label={host.name} tabKey={tabKey} active={active && chip === 'console'} />
            </LazyPanel>
            <LazyPanel show={chip === 'server'} mounted={shown.has('server')}>
              <ServerPanel target={target} active={active && chip === 'server'} />
            </LazyPanel>
          </div>
        </>
      )}
    </section>
  );
}
