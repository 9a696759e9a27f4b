// The one question before a copy: what happens to names that already exist at the destination.
import type { Conflict } from '../../../api/types';
import { Dialog } from '../../../components/Dialog';
import { useTexts } from '../../../texts';

export function ConflictDialog({ count, onChoose }: { count: number; onChoose: (choice: Conflict | null) => void }) {
  const { t } = useTexts();
  const choices: Array<[Conflict, string]> = [
    ['overwrite', t.overwrite],
    ['newer', t.onlyNewer],
    ['rename', t.keepBoth],
    ['skip', t.skip],
  ];
  return (
    <Dialog title={t.conflictTitle(count)} onClose={() => onChoose(null)}>
      <div className="conflict-choices">
        {choices.map(([value, label], i) => (
          <button
            key={value}
            type="button"
            className={i === 0 ? 'btn btn-primary' : 'btn btn-secondary'}
            data-autofocus={i === 0 ? '' : undefined}
            data-conflict={value}
            onClick={() => onChoose(value)}
          >
            {label}
          </button>
        ))}
      </div>
    </Dialog>
  );
}
