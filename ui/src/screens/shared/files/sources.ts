// Which other file systems a file manager offers to copy to and from.
import type { Host, Target } from '../../../api/types';
import { isKvmAccess } from '../../../frame/hosts';
import type { ApiRecord } from '../../../state/store';
import type { FileSource } from './FileManager';

/** The other file systems a file manager may offer: instances, KVM machines, then own connections. */
export function fileSources(target: Target, instances: ApiRecord[], machines: ApiRecord[], hosts: Host[]): FileSource[] {
  const all: FileSource[] = [
    ...instances.map((i) => ({ key: `i:${i.id}`, label: String(i.name ?? ''), target: { type: 'instance' as const, id: String(i.id) } })),
    ...machines.map((m) => ({ key: `k:${m.id}`, label: String(m.name ?? ''), target: { type: 'kvm' as const, id: String(m.id) } })),
    ...hosts
      .filter((h) => !isKvmAccess(h))
      .map((h) => ({ key: `h:${h.id}`, label: h.name, target: { type: 'host' as const, id: h.id } })),
  ];
  const own = JSON.stringify(target);
  return all.filter((s) => JSON.stringify(s.target) !== own);
}
