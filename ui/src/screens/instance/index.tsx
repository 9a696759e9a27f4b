// The provider's servers: the instance view and the KVM machine view.
import type { TabViewProps } from '..';

export function InstanceView({ tabKey }: TabViewProps) {
  return <section className="screen" data-view={tabKey} />;
}

export function MachineView({ tabKey }: TabViewProps) {
  return <section className="screen" data-view={tabKey} />;
}
