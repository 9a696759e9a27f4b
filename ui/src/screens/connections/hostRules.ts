// What the host editor changes together: port with protocol and encryption, the sign-in kind, the saved record.
import { APP_KEY_ID } from '../../api/commands';
import type { AppKey, Auth, Host } from '../../api/types';

const USUAL_PORTS = [22, 21, 990];

/** Switching the protocol moves a usual port to the new protocol's, empties "root" for FTP and sets password sign-in. */
export function withProtocol(host: Host, protocol: Host['protocol']): Host {
  const port = !USUAL_PORTS.includes(host.port)
    ? host.port
    : protocol === 'ssh'
      ? 22
      : host.tls === 'implicit'
        ? 990
        : 21;
  if (protocol === 'ssh') return { ...host, protocol, port };
  return { ...host, protocol, port, user: host.user === 'root' ? '' : host.user, auth: { type: 'password' } };
}

/** Implicit TLS lives on 990, the others on 21; any other port stays. */
export function withEncryption(host: Host, tls: Host['tls']): Host {
  const port = host.port === 21 || host.port === 990 ? (tls === 'implicit' ? 990 : 21) : host.port;
  return { ...host, tls, port };
}

/** A new sign-in kind: a key from the app starts with the first key that is not the app's own. */
export function authOfKind(type: Auth['type'], keys: AppKey[]): Auth {
  if (type === 'keyFile') return { type, path: '' };
  if (type === 'appKey') {
    const key = keys.find((k) => k.id !== APP_KEY_ID) ?? keys[0];
    return { type, id: key?.id ?? '' };
  }
  return { type };
}

/** A port field's number: 0 for anything that is not a number, else kept within 0..65535. */
export function portValue(text: string): number {
  const n = Number.parseInt(text, 10);
  return Number.isNaN(n) ? 0 : Math.max(0, Math.min(65535, n));
}

/** The saved host replaces the one with its id, or joins the end. */
export function withHostSaved(hosts: Host[], saved: Host): Host[] {
  return hosts.some((h) => h.id === saved.id) ? hosts.map((h) => (h.id === saved.id ? saved : h)) : [...hosts, saved];
}

/** The host leaves the list, and no other host keeps it as its jump host. */
export function withHostRemoved(hosts: Host[], id: string): Host[] {
  return hosts.filter((h) => h.id !== id).map((h) => (h.jump === id ? { ...h, jump: null } : h));
}

export function duplicateOf(host: Host): Host {
  return { ...host, id: '', name: `${host.name} (2)` };
}

/** "SSH", "FTP" or "FTPS", then user@address:port and the note. */
export function hostLine(host: Host): string {
  const protocol = host.protocol === 'ssh' ? 'SSH' : host.tls === 'none' ? 'FTP' : 'FTPS';
  const user = host.user ? `${host.user}@` : '';
  const note = host.note ? ` · ${host.note}` : '';
  return `${protocol} · ${user}${host.host}:${host.port}${note}`;
}

/** The settings whose change means a new connection. */
export function connectionKey(host: Host): string {
  return JSON.stringify([host.host, host.port, host.user, host.auth, host.tls, host.jump, host.protocol]);
}
