// One instance in its tab: header, and the chip tabs console, files, usage, backups and access.
import { Archive, Activity, FolderOpen, KeyRound, SquareTerminal } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import type { TabViewProps } from '../shared/tabView';
import { ChipTabs, EmptyState, LazyPanel, Spinner, type ChipTab } from '../../components/bits';
import { classNames } from '../../components/classNames';
import { useAppState, type ApiRecord } from '../../state/store';
import { useTexts } from '../../texts';
import { BackupList } from './BackupList';
import { InstanceConsole } from './InstanceConsole';
import { InstanceHeader } from './InstanceHeader';
import { InstanceUsage } from './InstanceUsage';
import { hasRight } from '../../components/serviceCards';
import { FileManager, fileSources } from '../shared/files';
import { ensureAppKeyOnInstance, SftpAccess } from './SftpAccess';

type InstanceTab = 'console' | 'files' | 'usage' | 'backups' | 'access';
type FileMode = 'instance' | 'instanceSftp';

/** The tabs an instance shows, in order, for the rights the user holds. */
export function instanceTabs(instance: ApiRecord): InstanceTab[] {
  const owner = instance.my_rights === undefined || instance.my_rights === null;
  const shown: [InstanceTab, boolean][] = [
    ['console', hasRight(instance, 'console')],
    ['files', hasRight(instance, 'files')],
    ['usage', true],
    ['backups', hasRight(instance, 'backups')],
    ['access', owner],
  ];
  return shown.filter(([, show]) => show).map(([key]) => key);
}

/** The view's loading or unknown state while the record is missing. */
export function MissingRecord() {
  const { t } = useTexts();
  const loaded = useAppState((s) => s.account.loaded);
  return loaded ? <EmptyState>{t.unknown}</EmptyState> : <EmptyState icon={<Spinner />}>{t.loading}</EmptyState>;
}

/** Chosen tab and the tabs built so far; a panel is built the first time its tab is chosen and kept afterwards. */
export function useChipTabs<K extends string>(first: K) {
  const [chosen, setChosen] = useState<K | null>(null);
  const [built, setBuilt] = useState<ReadonlySet<K>>(() => new Set([first]));
  const current = chosen ?? first;
  const choose = (key: K) => {
    setChosen(key);
    setBuilt((b) => new Set(b).add(key));
  };
  const panel = (key: K, active: boolean, render: (panelActive: boolean) => ReactNode) => (
    <LazyPanel key={key} show={current === key} mounted={built.has(key) || current === key}>
      {render(active && current === key)}
    </LazyPanel>
  );
  return { current, choose, panel };
}

export function InstanceView({ id, active }: TabViewProps) {
  const instance = useAppState((s) => s.account.instances.find((i) => String(i.id) === id));
  if (!instance) return <MissingRecord />;
  return <InstanceDetail instance={instance} active={active} />;
}

function InstanceDetail({ instance, active }: { instance: ApiRecord; active: boolean }) {
  const { t } = useTexts();
  const id = String(instance.id);
  const tabs = instanceTabs(instance);
  const { current, choose, panel } = useChipTabs<InstanceTab>(tabs.includes('console') ? 'console' : tabs[0]);
  const [mode, setMode] = useState<FileMode>('instance');
  const instances = useAppState((s) => s.account.instances);
  const machines = useAppState((s) => s.account.machines);
  const hosts = useAppState((s) => s.hosts);
  const sources = fileSources({ type: 'instance', id }, instances, machines, hosts);
  const owner = tabs.includes('access');

  const labels: Record<InstanceTab, ChipTab<InstanceTab>> = {
    console: { value: 'console', label: t.tabConsole, icon: <SquareTerminal size={14} /> },
    files: { value: 'files', label: t.tabFiles, icon: <FolderOpen size={14} /> },
    usage: { value: 'usage', label: t.tabUsage, icon: <Activity size={14} /> },
    backups: { value: 'backups', label: t.tabBackups, icon: <Archive size={14} /> },
    access: { value: 'access', label: t.tabAccess, icon: <KeyRound size={14} /> },
  };

  const switchFiles = async () => {
    if (mode === 'instanceSftp') return setMode('instance');
    if (await ensureAppKeyOnInstance(id, t.sftpTitle, t.sftpLead, t.sftpEnable)) setMode('instanceSftp');
  };

  const sftpSwitch = owner ? (
    <button
      type="button"
      className={classNames('chip', mode === 'instanceSftp' && 'chip-on')}
      title={t.tabAccess}
      onClick={() => void switchFiles()}
    >
      {mode === 'instance' ? t.useSftp : t.useApi}
    </button>
  ) : null;

  return (
    <section className="screen detail-view instance-view" data-view={`instance:${id}`}>
      <InstanceHeader instance={instance} canPower={hasRight(instance, 'power')} />
      <ChipTabs tabs={tabs.map((k) => labels[k])} value={current} onChange={choose} />
      <div className="detail-panels">
        {tabs.includes('console') && panel('console', active, (a) => <InstanceConsole instance={instance} active={a} />)}
        {tabs.includes('files') &&
          panel('files', active, (a) => (
            <FileManager
              key={mode}
              target={{ type: mode, id }}
              label={String(instance.name ?? '')}
              active={a}
              sources={sources}
              headerExtra={sftpSwitch}
            />
          ))}
        {panel('usage', active, (a) => <InstanceUsage instance={instance} active={a} />)}
        {tabs.includes('backups') && panel('backups', active, (a) => <BackupList id={id} active={a} />)}
        {owner && panel('access', active, (a) => <SftpAccess id={id} active={a} />)}
      </div>
    </section>
  );
}
