// Pure rules of the tools: server keys of tunnels, default names, the key install command, known-host titles.
import type { AppKey, Host, Target, TunnelDef } from '../../../api/types';
import { isKvmAccess } from '../../../frame/hosts';
import type { ApiRecord } from '../../../state/store';
import { shellQuote } from '../../shared/server/serverRules';

/** "type:id"; no target or the local one gives the empty text. */
export function targetKey(target: Target | null): string {
  if (!target || target.type === 'local') return '';
  return `${target.type}:${target.id}`;
}

/** Split at the first ":"; the rest, colons included, is the id. */
export function parseTargetKey(key: string): Target | null {
  const at = key.indexOf(':');
  const type = at < 0 ? key : key.slice(0, at);
  if (type === '') return null;
  return { type, id: at < 0 ? '' : key.slice(at + 1) } as Target;
}

/** The servers a tunnel can go through: own SSH connections, then the account's KVM machines. */
export function tunnelTargets(hosts: Host[], machines: ApiRecord[]): Array<[string, string]> {
  return [
    ...hosts.filter((h) => h.protocol === 'ssh' && !isKvmAccess(h)).map((h): [string, string] => [`host:${h.id}`, h.name]),
    ...machines.map((m): [string, string] => [`kvm:${m.id}`, String(m.name ?? '')]),
  ];
}

export function newTunnel(targets: Array<[string, string]>): TunnelDef {
  const first = targets[0];
  return {
    id: '',
    name: '',
    target: first ? parseTargetKey(first[0]) : null,
    kind: 'local',
    localPort: 0,
    remoteHost: '127.0.0.1',
    remotePort: 0,
  };
}

/** The name as stored: trimmed, or for an empty one "SOCKS5" or the destination with its port. */
export function tunnelName(tunnel: TunnelDef): string {
  const name = tunnel.name.trim();
  if (name !== '') return name;
  return tunnel.kind === 'socks' ? 'SOCKS5' : `${tunnel.remoteHost}:${tunnel.remotePort}`;
}

/** The name as stored: trimmed, or the command's first 40 code points (never half a surrogate pair). */
export function snippetName(name: string, command: string): string {
  const trimmed = name.trim();
  return trimmed !== '' ? trimmed : Array.from(command).slice(0, 40).join('');
}

/** An edited entry replaces the one with its id; a new one joins the end with a fresh id. */
export function withEntry<T extends { id: string }>(list: T[], entry: T): T[] {
  if (entry.id !== '') return list.map((e) => (e.id === entry.id ? entry : e));
  return [...list, { ...entry, id: crypto.randomUUID() }];
}

export function keyInstallCommand(publicKey: string): string {
  return (
    "mkdir -p ~/.ssh && chmod 700 ~/.ssh && printf '%s\\n' " +
    shellQuote(publicKey) +
    ' >> ~/.ssh/authorized_keys && chmod 600 ~/.ssh/authorized_keys'
  );
}

/** A key joins the end, replacing any with the same id. */
export function withKey(keys: AppKey[], key: AppKey): AppKey[] {
  return [...keys.filter((k) => k.id !== key.id), key];
}

/** The file's name: what follows the last slash or backslash. */
export function fileName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

/** "ssh host:port" reads host:port; "tls host:port" reads "FTPS host:port". */
export function knownHostTitle(host: string): string {
  if (host.startsWith('ssh ')) return host.slice(4);
  if (host.startsWith('tls ')) return `FTPS ${host.slice(4)}`;
  return host;
}
