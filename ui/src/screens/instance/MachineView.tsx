// One KVM machine in its tab: header, and the chip tabs overview, console, files, server tools and screen.
import { FolderOpen, Gauge, KeyRound, LayoutDashboard, Monitor, SquareTerminal } from 'lucide-react';
import type { TabViewProps } from '../shared/tabView';
import { ChipTabs, type ChipTab } from '../../components/bits';
import { newHostDefaults } from '../../state/startup';
import { appState, setState, useAppState, type ApiRecord } from '../../state/store';
import { useTexts } from '../../texts';
import { MissingRecord, useChipTabs } from './InstanceView';
import { MachineHeader } from './MachineHeader';
import { MachineInfo } from './MachineInfo';
import { ConsolePanel } from '../../components/terminal/ConsolePanel';
import { FileManager, fileSources } from '../shared/files';
import { ServerPanel } from '../shared/server/ServerPanel';
import { PARTNER_PROVIDER } from './siteLinks';
import { VncScreen } from './VncScreen';

type MachineTab = 'info' | 'console' | 'files' | 'server' | 'screen';

export function hasAddress(machine: ApiRecord): boolean {
  return !machine.demo && Boolean(machine.ipv4_address || machine.ipv6_address);
}

/** The tabs a machine shows, in order. */
export function machineTabs(machine: ApiRecord): MachineTab[] {
  const ssh = hasAddress(machine);
  const screen = !machine.demo && machine.series !== 'cloud' && machine.provider !== PARTNER_PROVIDER;
  const shown: [MachineTab, boolean][] = [
    ['info', true],
    ['console', ssh],
    ['files', ssh],
    ['server', ssh],
    ['screen', screen],
  ];
  return shown.filter(([, show]) => show).map(([key]) => key);
}

/** Opens the host editor on the machine's saved SSH settings, or on fresh ones for it. */
export function editSshAccess(machine: ApiRecord): void {
  const id = `kvm:${machine.id}`;
  const saved = appState().hosts.find((h) => h.id === id);
  setState({ editing: saved ?? { ...newHostDefaults(), id, port: 0, user: '', name: String(machine.name ?? '') } });
}

export function MachineView({ id, active, tabKey }: TabViewProps) {
  const machine = useAppState((s) => s.account.machines.find((m) => String(m.id) === id));
  if (!machine) return <MissingRecord />;
  return <MachineDetail machine={machine} active={active} tabKey={tabKey} />;
}

function MachineDetail({ machine, active, tabKey }: { machine: ApiRecord; active: boolean; tabKey: string }) {
  const { t } = useTexts();
  const id = String(machine.id);
  const tabs = machineTabs(machine);
  const { current, choose, panel } = useChipTabs<MachineTab>('info');
  const target = { type: 'kvm' as const, id };
  const label = String(machine.name ?? '');
  const instances = useAppState((s) => s.account.instances);
  const machines = useAppState((s) => s.account.machines);
  const hosts = useAppState((s) => s.hosts);
  const sources = fileSources(target, instances, machines, hosts);

  const labels: Record<MachineTab, ChipTab<MachineTab>> = {
    info: { value: 'info', label: t.tabInfo, icon: <LayoutDashboard size={14} /> },
    console: { value: 'console', label: t.tabConsole, icon: <SquareTerminal size={14} /> },
    files: { value: 'files', label: t.tabFiles, icon: <FolderOpen size={14} /> },
    server: { value: 'server', label: t.tabServer, icon: <Gauge size={14} /> },
    screen: { value: 'screen', label: t.tabScreen, icon: <Monitor size={14} /> },
  };

  return (
    <section className="screen detail-view machine-view" data-view={`machine:${id}`}>
      <MachineHeader machine={machine} />
      <ChipTabs tabs={tabs.map((k) => labels[k])} value={current} onChange={choose}>
        {hasAddress(machine) && (
          <button type="button" className="chip" onClick={() => editSshAccess(machine)}>
            <KeyRound size={14} />
            {t.sshSettings}
          </button>
        )}
      </ChipTabs>
      <div className="detail-panels">
        {panel('info', active, (a) => <MachineInfo machine={machine} active={a} />)}
        {tabs.includes('console') &&
          panel('console', active, (a) => <ConsolePanel target={target} label={label} tabKey={tabKey} active={a} />)}
        {tabs.includes('files') &&
          panel('files', active, (a) => <FileManager target={target} label={label} active={a} sources={sources} />)}
        {tabs.includes('server') && panel('server', active, (a) => <ServerPanel target={target} active={a} />)}
        {tabs.includes('screen') &&
          panel('screen', active, (a) => <VncScreen machineId={id} tabKey={tabKey} active={a} />)}
      </div>
    </section>
  );
}
