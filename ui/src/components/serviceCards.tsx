// The account's service cards (instances, KVM machines, TeamSpeak servers) with their power menus.
import { Copy, Ellipsis, ExternalLink, Gamepad2, Headphones, Play, Power, RotateCw, Server, Square } from 'lucide-react';
import { commandApi } from '../api/commands';
import { confirmAction, copyText, showError } from '../state/actions';
import { sendPower, type PowerKind } from '../state/startup';
import type { ApiRecord } from '../state/store';
import { openTab } from '../state/tabs';
import { currentTexts, useTexts } from '../texts';
import { formatBytes } from '../texts/format';
import { ExpiryLabel, Meter } from './display';
import type { MenuEntry } from './ContextMenu';
import { MenuButton } from './ContextMenu';
import { ServiceCard } from './sections';

/** The provider's web site; the login page and the "manage in browser" links live there. */
export const SITE_URL = 'https://www.orbekhost.com';

/** True when the user holds the right on the instance: without a rights list the user is its owner. */
export function hasRight(instance: ApiRecord, right: string): boolean {
  const rights = instance.my_rights;
  return !Array.isArray(rights) || rights.includes(right);
}

export type PowerChoice = 'start' | 'stop' | 'restart' | 'kill' | 'shutdown' | 'hardStop';

/** Asks first (except for start), then sends the power action; "hardStop" sends the hard power-off "stop". */
export async function runPower(kind: PowerKind, id: string, name: string, choice: PowerChoice): Promise<void> {
  const t = currentTexts();
  const questions: Record<Exclude<PowerChoice, 'start'>, [string, boolean]> = {
    stop: [t.stopConfirm(name), false],
    shutdown: [t.stopConfirm(name), false],
    restart: [t.restartConfirm(name), false],
    kill: [t.killConfirm(name), true],
    hardStop: [t.killConfirm(name), true],
  };
  if (choice !== 'start') {
    const [title, danger] = questions[choice];
    if (!(await confirmAction(title, t[choice], { danger }))) return;
  }
  await sendPower(kind, id, choice === 'hardStop' ? 'stop' : choice);
}

const POWER_ICONS: Record<PowerChoice, typeof Play> = {
  start: Play,
  stop: Square,
  restart: RotateCw,
  kill: Power,
  shutdown: Power,
  hardStop: Power,
};

/** One power item of a card's menu, enabled or not by the card's status. */
export function powerItem(kind: PowerKind, record: ApiRecord, choice: PowerChoice, enabled: boolean): MenuEntry {
  const t = currentTexts();
  const Icon = POWER_ICONS[choice];
  return {
    label: t[choice],
    icon: <Icon size={15} />,
    danger: choice === 'kill' || choice === 'hardStop',
    disabled: !enabled,
    onClick: () => void runPower(kind, String(record.id), String(record.name ?? ''), choice),
  };
}

function copyItem(text: string): MenuEntry[] {
  const t = currentTexts();
  if (text === '') return [];
  return [null, { label: `${t.address}: ${t.copy}`, icon: <Copy size={15} />, onClick: () => void copyText(text) }];
}

function text(value: unknown): string {
  return typeof value === 'string' || typeof value === 'number' ? String(value) : '';
}

function num(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

function OpenButton({ onOpen }: { onOpen: () => void }) {
  const { t } = useTexts();
  return (
    <button type="button" className="btn btn-secondary" onClick={onOpen}>
      {t.open}
    </button>
  );
}

function MoreMenu({ items }: { items: MenuEntry[] }) {
  const { t } = useTexts();
  return <MenuButton items={items} label={t.more} icon={<Ellipsis size={18} />} />;
}

/** The RAM limit of an instance: the effective one when present and not 0. */
export function ramLimit(instance: ApiRecord): number | null {
  return num(instance.effective_ram_mb) || num(instance.ram_mb);
}

export function InstanceCard({ instance }: { instance: ApiRecord }) {
  const { t, lang } = useTexts();
  const id = String(instance.id);
  const name = text(instance.name);
  const running = instance.status === 'running';
  const usage = (instance.usage ?? null) as Record<string, unknown> | null;
  const query = (usage?.query ?? null) as { players?: unknown; max_players?: unknown } | null;
  const egg = text((instance.egg as { name?: unknown } | undefined)?.name);
  const players = running && query ? `· ${t.players(num(query.players) ?? 0, num(query.max_players) ?? 0)}` : '';
  const open = () => openTab({ kind: 'instance', id, title: name });
  const mib = (v: unknown) => formatBytes((num(v) ?? 0) * 1_048_576, lang);
  const stoppedOrFailed = instance.status === 'offline' || instance.status === 'failed';
  const body =
    running && usage ? (
      <>
        <Meter
          label={t.cpu}
          value={num(usage.cpu_percent) ?? 0}
          max={num(instance.cpu_percent) ?? 0}
          text={`${Math.round(num(usage.cpu_percent) ?? 0)} %`}
        />
        <Meter
          label={t.ram}
          value={num(usage.ram_mb) ?? 0}
          max={ramLimit(instance) ?? 0}
          text={`${mib(usage.ram_mb)} / ${mib(ramLimit(instance))}`}
        />
      </>
    ) : undefined;
  return (
    <ServiceCard
      icon={<Gamepad2 size={19} />}
      title={name}
      status={instance.status}
      line={`${egg} ${players}`.trim()}
      onOpen={open}
      body={body}
      footer={
        <>
          <ExpiryLabel date={instance.expires_at} />
          <span className="foot-gap" />
          <OpenButton onOpen={open} />
          {hasRight(instance, 'power') && (
            <MoreMenu
              items={[
                powerItem('instances', instance, 'start', stoppedOrFailed),
                powerItem('instances', instance, 'restart', running),
                powerItem('instances', instance, 'stop', running),
                ...copyItem(text(instance.address)),
              ]}
            />
          )}
        </>
      }
    />
  );
}

export function MachineCard({ machine }: { machine: ApiRecord }) {
  const { t } = useTexts();
  const id = String(machine.id);
  const name = text(machine.name);
  const running = machine.status === 'running';
  const open = () => openTab({ kind: 'machine', id, title: name });
  const vcores = num(machine.vcores);
  const ram = num(machine.ram_gb);
  const line = [
    text(machine.ipv4_address) || text(machine.hostname),
    vcores !== null ? t.cores(vcores) : '',
    ram !== null ? `${ram} GB` : '',
  ]
    .filter((part) => part !== '')
    .join(' · ');
  return (
    <ServiceCard
      icon={<Server size={19} />}
      title={name}
      status={machine.status}
      line={line}
      onOpen={open}
      footer={
        <>
          <ExpiryLabel date={machine.renews_at} />
          <span className="foot-gap" />
          <OpenButton onOpen={open} />
          {machine.managed !== false && (
            <MoreMenu
              items={[
                powerItem('kvm', machine, 'start', !running),
                powerItem('kvm', machine, 'restart', running),
                powerItem('kvm', machine, 'shutdown', running),
              ]}
            />
          )}
        </>
      }
    />
  );
}

/** The voice server's address: "address", else host and port joined by ":" without empty parts. */
export function voiceAddress(server: ApiRecord): string {
  return text(server.address) || [text(server.host), text(server.port)].filter((part) => part !== '').join(':');
}

export function VoiceCard({ server }: { server: ApiRecord }) {
  const { t } = useTexts();
  const running = server.status === 'running' || server.status === 'online';
  const address = voiceAddress(server);
  const slots = num(server.slots);
  const expiry = server.expires_at ?? server.paid_until;
  return (
    <ServiceCard
      icon={<Headphones size={19} />}
      title={text(server.name)}
      status={server.status}
      line={`${address} ${slots !== null ? `· ${t.slots(slots)}` : ''}`.trim()}
      footer={
        <>
          <ExpiryLabel date={expiry} />
          <span className="foot-gap" />
          <MoreMenu
            items={[
              powerItem('teamspeak', server, 'start', !running),
              powerItem('teamspeak', server, 'restart', running),
              powerItem('teamspeak', server, 'stop', running),
              ...copyItem(address),
              {
                label: t.allSystems,
                icon: <ExternalLink size={15} />,
                onClick: () => void commandApi.openExternal(`${SITE_URL}/dashboard/teamspeak/${server.id}`).catch(showError),
              },
            ]}
          />
        </>
      }
    />
  );
}
