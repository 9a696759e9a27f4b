// The power buttons of a detail header: stop or start, restart, and a menu with the web site and a hard stop.
import { ExternalLink, MoreHorizontal, Play, RotateCw, Square, Zap } from 'lucide-react';
import { MenuButton } from '../../components/ContextMenu';
import { confirmAction } from '../../state/actions';
import { useTexts } from '../../texts';
import { openSite } from './siteLinks';

export interface PowerBarProps {
  name: string;
  running: boolean;
  /** The orderly stop shown while running: its label, the action it sends and whether it is disabled. */
  stop: { label: string; action: string; disabled: boolean };
  startDisabled: boolean;
  /** The danger item of the menu. */
  hard: { label: string; action: string; disabled: boolean };
  sitePath: string;
  send: (action: string) => void;
}

export function PowerBar(p: PowerBarProps) {
  const { t } = useTexts();
  return (
    <div className="detail-actions">
      {p.running ? (
        <button
          type="button"
          className="btn btn-secondary"
          disabled={p.stop.disabled}
          onClick={async () => (await confirmAction(t.stopConfirm(p.name), p.stop.label)) && p.send(p.stop.action)}
        >
          <Square size={14} />
          {p.stop.label}
        </button>
      ) : (
        <button type="button" className="btn btn-primary" disabled={p.startDisabled} onClick={() => p.send('start')}>
          <Play size={14} />
          {t.start}
        </button>
      )}
      <button
        type="button"
        className="btn btn-secondary"
        disabled={!p.running}
        onClick={async () => (await confirmAction(t.restartConfirm(p.name), t.restart)) && p.send('restart')}
      >
        <RotateCw size={14} />
        {t.restart}
      </button>
      <MenuButton
        label={t.more}
        icon={<MoreHorizontal size={16} />}
        items={[
          { label: t.allSystems, icon: <ExternalLink size={14} />, onClick: () => openSite(p.sitePath) },
          null,
          {
            label: p.hard.label,
            icon: <Zap size={14} />,
            danger: true,
            disabled: p.hard.disabled,
            onClick: async () =>
              (await confirmAction(t.killConfirm(p.name), p.hard.label, { danger: true })) && p.send(p.hard.action),
          },
        ]}
      />
    </div>
  );
}
