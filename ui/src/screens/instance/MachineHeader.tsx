// The machine's name, state, address, hardware and power buttons.
import { Copy, ExternalLink, MoreHorizontal, Play, Power, PowerOff, RotateCw } from 'lucide-react';
import { MenuButton } from '../../components/ContextMenu';
import { confirmAction, copyText } from '../../state/actions';
import { sendPower } from '../../state/startup';
import type { ApiRecord } from '../../state/store';
import { useTexts } from '../../texts';
import { ExpiryPill } from './InstanceHeader';
import { StatusBadge } from './pending';
import { openSite } from './siteLinks';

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
  const power = (action: string) => void sendPower('kvm', id, action);

  return (
    <header className="detail-header">
      <div className="detail-title">
        <h1 className="text-body-lg">{name}</h1>
        <StatusBadge status={status} />
        <ExpiryPill at={machine.renews_at} />
        {machine.managed !== false && (
          <div className="detail-actions">
            {running ? (
              <button
                type="button"
                className="btn btn-secondary"
                onClick={async () => (await confirmAction(t.stopConfirm(name), t.shutdown)) && power('shutdown')}
              >
                <Power size={14} />
                {t.shutdown}
              </button>
            ) : (
              <button
                type="button"
                className="btn btn-primary"
                disabled={status !== 'stopped' && status !== 'offline'}
                onClick={() => power('start')}
              >
                <Play size={14} />
                {t.start}
              </button>
            )}
            <button
              type="button"
              className="btn btn-secondary"
              disabled={!running}
              onClick={async () => (await confirmAction(t.restartConfirm(name), t.restart)) && power('restart')}
            >
              <RotateCw size={14} />
              {t.restart}
            </button>
            <MenuButton
              label={t.more}
              icon={<MoreHorizontal size={16} />}
              items={[
                { label: t.allSystems, icon: <ExternalLink size={14} />, onClick: () => openSite(`/dashboard/vserver/${id}`) },
                null,
                {
                  label: t.hardStop,
                  icon: <PowerOff size={14} />,
                  danger: true,
                  disabled: !running,
                  onClick: async () =>
                    (await confirmAction(t.killConfirm(name), t.hardStop, { danger: true })) && power('stop'),
                },
              ]}
            />
          </div>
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
