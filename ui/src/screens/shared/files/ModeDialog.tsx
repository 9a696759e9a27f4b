// The permissions of one or more entries: a grid of nine bits and the octal field.
import { useState } from 'react';
import type { Entry } from '../../../api/types';
import { Dialog } from '../../../components/Dialog';
import { useTexts } from '../../../texts';
import { formatMode } from '../../../texts/format';
import { octalText, parseOctalField, startMode } from './model';

const ROWS = [
  ['owner', 6],
  ['group', 3],
  ['others', 0],
] as const;
const COLUMNS = [
  ['read', 4],
  ['write', 2],
  ['execute', 1],
] as const;

export function ModeDialog({ entries, onSave, onClose }: { entries: Entry[]; onSave: (mode: number) => void; onClose: () => void }) {
  const { t } = useTexts();
  const [mode, setMode] = useState(() => startMode(entries));
  const title = entries.length === 1 ? entries[0].name : t.permissions;
  return (
    <Dialog
      title={title}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn btn-secondary" onClick={onClose}>
            {t.cancel}
          </button>
          <button
            type="button"
            className="btn btn-primary"
            data-autofocus=""
            onClick={() => {
              onClose();
              onSave(mode);
            }}
          >
            {t.save}
          </button>
        </>
      }
    >
      <table className="mode-grid">
        <thead>
          <tr>
            <th />
            {COLUMNS.map(([column]) => (
              <th key={column} className="text-label muted">
                {t[column]}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {ROWS.map(([row, shift]) => (
            <tr key={row}>
              <th className="mode-row-label">{t[row]}</th>
              {COLUMNS.map(([column, bit]) => (
                <td key={column}>
                  <input
                    type="checkbox"
                    aria-label={`${t[row]}: ${t[column]}`}
                    checked={((mode >> shift) & bit) !== 0}
                    onChange={() => setMode((m) => m ^ (bit << shift))}
                  />
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
      <div className="mode-octal">
        <input
          className="input mono"
          inputMode="numeric"
          spellCheck={false}
          aria-label={t.permissions}
          value={octalText(mode)}
          onChange={(e) => setMode(parseOctalField(e.target.value))}
        />
        <span className="mono muted">{formatMode(mode)}</span>
      </div>
    </Dialog>
  );
}
