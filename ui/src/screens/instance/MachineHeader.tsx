// The machine's name, state, address, hardware and power buttons.
import { Copy } from 'lucide-react';
import { copyText } from '../../state/actions';
import type { ApiRecord } from '../../state/store';
import { useTexts } from '../../texts';
import { ExpiryPill } from './InstanceHeader';
import { StatusBadge } from '../../components/display';
import { PowerBar } from './PowerBar';

/** "{n} vCPU · {ram} GB RAM · {disk} GB". */
export function useHardwareText(machine: ApiRecord): string {
  const { t } = useTexts();
  return `${t.cores(Number(machine.vcores ?? 0))} · ${machine.ram_gb ?? 0} GB ${t.ram} · ${machine.disk_gb ?? 0} GB`;
}

export function MachineHeader({ machine }: { machine: ApiRecord }) {
  const { t } = useTexts();
  const id = String(machine.id);
  const name = String(machine.name ?? '');
  const status = machine.status;
  const running = status === 'running';
  const ipv4 = typeof machine.ipv4_address === 'string' ? machine.ipv4_address : '';
  const hardware = useHardwareText(machine);

  return (
    <header className="detail-header">
      <div className="detail-title">
        <h1 className="text-body-lg">{name}</h1>
        <StatusBadge status={status} />
        <ExpiryPill at={machine.renews_at} />
        {machine.managed !== false && (
          <PowerBar
            kind="kvm"
            id={id}
            name={name}
            running={running}
            stop={{ choice: 'shutdown', disabled: false }}
            startDisabled={status !== 'stopped' && status !== 'offline'}
            hard={{ choice: 'hardStop', disabled: !running }}
            sitePath={`/dashboard/vserver/${id}`}
          />
        )}
      </div>
      <div className="detail-line text-caption muted">
        {ipv4 && (
          <button type="button" className="link-button mono" title={t.copy} onClick={() => void copyText(ipv4)}>
            {ipv4}
            <Copy size={12} />
          </button>
        )}
        <span>{hardware}</span>
      </div>
    </header>
  );
}
