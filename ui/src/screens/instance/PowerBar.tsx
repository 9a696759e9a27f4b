// The power buttons of a detail header: stop or start, restart, and a menu with the web site and a hard stop.
import { ExternalLink, MoreHorizontal, Play, RotateCw, Square, Zap } from 'lucide-react';
import { MenuButton } from '../../components/ContextMenu';
import { runPower, type PowerChoice } from '../../components/serviceCards';
import type { PowerKind } from '../../state/startup';
import { useTexts } from '../../texts';
import { openSite } from './siteLinks';

export interface PowerBarProps {
  kind: PowerKind;
  id: string;
  name: string;
  running: boolean;
  /** The orderly stop shown while running, and whether it is disabled. */
  stop: { choice: PowerChoice; disabled: boolean };
  startDisabled: boolean;
  /** The danger item of the menu. */
  hard: { choice: PowerChoice; disabled: boolean };
  sitePath: string;
}

export function PowerBar(p: PowerBarProps) {
  const { t } = useTexts();
  const power = (choice: PowerChoice) => void runPower(p.kind, p.id, p.name, choice);
  return (
    <div className="detail-actions">
      {p.running ? (
        <button type="button" className="btn btn-secondary" disabled={p.stop.disabled} onClick={() => power(p.stop.choice)}>
          <Square size={14} />
          {t[p.stop.choice]}
        </button>
      ) : (
        <button type="button" className="btn btn-primary" disabled={p.startDisabled} onClick={() => power('start')}>
          <Play size={14} />
          {t.start}
        </button>
      )}
      <button type="button" className="btn btn-secondary" disabled={!p.running} onClick={() => power('restart')}>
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
            label: t[p.hard.choice],
            icon: <Zap size={14} />,
            danger: true,
            disabled: p.hard.disabled,
            onClick: () => power(p.hard.choice),
          },
        ]}
      />
    </div>
  );
}
