// The rows of a pane's list; only the rows in sight (and a few around them) are drawn, so large folders stay quick.
import type { RefObject } from 'react';
import type { Entry, Lang } from '../../../api/types';
import { classNames } from '../../../components/classNames';
import { useScrollWindow } from '../../../components/useScrollWindow';
import { formatBytes, formatDateTime, formatMode } from '../../../texts/format';
import { ROW_HEIGHT } from './model';
import { RowIcon } from './RowIcon';

const SPARE_ROWS = 8;

interface Props {
  view: Entry[];
  scroller: RefObject<HTMLDivElement | null>;
  selection: Set<string>;
  showModes: boolean;
  lang: Lang;
  onRowMouseDown: (e: React.MouseEvent, entry: Entry) => void;
  onRowClick: (e: React.MouseEvent, entry: Entry) => void;
  onRowDoubleClick: (entry: Entry) => void;
  onRowMenu: (e: React.MouseEvent, entry: Entry) => void;
}

export function FileRows(props: Props) {
  const { view, selection, showModes, lang } = props;
  const { top, height } = useScrollWindow(props.scroller);
  const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - SPARE_ROWS);
  const last = Math.min(view.length, Math.ceil((top + height) / ROW_HEIGHT) + SPARE_ROWS);
  return (
    <div className="file-rows" style={{ height: view.length * ROW_HEIGHT }}>
      {view.slice(first, last).map((entry, i) => {
        const chosen = selection.has(entry.path);
        return (
          <div
            key={entry.path}
            role="option"
            aria-selected={chosen}
            className={classNames('file-row', chosen && 'selected', entry.name.startsWith('.') && 'dotted', showModes && 'with-modes')}
            style={{ top: (first + i) * ROW_HEIGHT }}
            data-folder={entry.dir ? entry.path : undefined}
            data-name={entry.name}
            onMouseDown={(e) => props.onRowMouseDown(e, entry)}
            onClick={(e) => props.onRowClick(e, entry)}
            onDoubleClick={() => props.onRowDoubleClick(entry)}
            onContextMenu={(e) => {
              e.stopPropagation();
              props.onRowMenu(e, entry);
            }}
          >
            <RowIcon entry={entry} />
            <span className="row-name">{entry.name}</span>
            <span className="row-size tnum">{entry.dir ? '' : formatBytes(entry.size, lang)}</span>
            <span className="row-modified tnum">{entry.modified === null ? '' : formatDateTime(entry.modified, lang)}</span>
            {showModes && <span className="row-mode mono">{entry.mode === null ? '' : formatMode(entry.mode)}</span>}
          </div>
        );
      })}
    </div>
  );
}
