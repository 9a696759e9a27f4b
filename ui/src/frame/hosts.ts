// The sidebar's filter and grouping of instances, machines and own connections.
import type { Host } from '../api/types';
import type { ApiRecord } from '../state/store';

export function matches(query: string, fields: unknown[]): boolean {
  const text = fields.map((f) => (f === undefined || f === null ? '' : String(f))).join(' ').toLowerCase();
  return text.includes(query.toLowerCase());
}

export const instanceMatches = (q: string, i: ApiRecord) =>
  matches(q, [i.name, (i.egg as { name?: string } | undefined)?.name]);
export const machineMatches = (q: string, m: ApiRecord) => matches(q, [m.name, m.ipv4_address]);
export const isKvmAccess = (h: Host) => h.id.startsWith('kvm:');
export const hostMatches = (q: string, h: Host) => !isKvmAccess(h) && matches(q, [h.name, h.host, h.group]);

/** Shown hosts grouped by "group": groups in the locale's order (no group first), hosts in stored order. */
export function groupHosts(hosts: Host[], query: string): Array<[string, Host[]]> {
  const shown = hosts.filter((h) => hostMatches(query, h));
  const groups = [...new Set(shown.map((h) => h.group))].sort((a, b) => a.localeCompare(b));
  return groups.map((g) => [g, shown.filter((h) => h.group === g)]);
}
