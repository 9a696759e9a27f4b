// The strip below the views: every transfer of this run with progress, speed, failures, and its actions.
import { AlertCircle, ArrowDown, ArrowUp, ChevronDown, ChevronUp, CircleCheck, Copy, FolderOpen, RotateCw, X } from 'lucide-react';
import { memo, useEffect, useLayoutEffect, useReducer, useRef, useState } from 'react';
import { commandApi } from '../../../api/commands';
import type { TransferInfo } from '../../../api/types';
import { classNames } from '../../../components/classNames';
import { rowsInSight, useScrollWindow } from '../../../components/useScrollWindow';
import { errorSentence } from '../../../errors';
import { showError } from '../../../state/actions';
import { useAppState } from '../../../state/store';
import { clearFinishedTransfers, dropTransfer, failuresOpen, setFailuresOpen, transferSpeed } from '../../../state/transfers';
import { useTexts } from '../../../texts';
import {
  failureHeadline,
  isActiveTransfer,
  transferDetails,
  transferPercent,
  transferSummary,
} from './transferModel';
import './files.css';

export function TransfersPanel() {
  const { t, lang } = useTexts();
  // The store takes the jobs' reports in once per frame.
  const list = useAppState((s) => s.transfers);
  const [expanded, setExpanded] = useState(false);
  const seenLength = useRef(0);

  // A new transfer opens the panel.
  useEffect(() => {
    if (list.length > seenLength.current) setExpanded(true);
    seenLength.current = list.length;
  }, [list.length]);

  if (list.length === 0) return null;
  const failed = list.filter((x) => x.status === 'failed').length;
  return (
    <section className="transfers-panel" aria-label={t.transfers}>
      <div className="transfers-head">
        <button type="button" className="transfers-toggle" aria-expanded={expanded} onClick={() => setExpanded((e) => !e)}>
          {expanded ? <ChevronDown size={16} /> : <ChevronUp size={16} />}
          <span className="transfers-word">{t.transfers}</span>
          <span className="muted tnum transfers-summary">{transferSummary(list, lang)}</span>
          {failed > 0 && <span className="pill-bad tnum">{failed}</span>}
        </button>
        <button type="button" className="btn btn-ghost" onClick={clearFinishedTransfers}>
          {t.clearDone}
        </button>
      </div>
      {expanded && <TransferRows list={list} />}
    </section>
  );
}

// A row's height before it was drawn once: at first one line and the progress bar, then the last height measured
// (most rows are alike; a right guess spares drawing the new rows of each batch twice).
const ROW_GUESS = 50;
const SPARE_ROWS = 3;

/** The panel's rows; only those in sight (and a few around them) are drawn, so a thousand jobs cost what a few do. Rows
 * differ in height (a progress bar, a failure line, an open list of failures), so each drawn row's height is kept. */
function TransferRows({ list }: { list: TransferInfo[] }) {
  const scroller = useRef<HTMLDivElement>(null);
  const place = useScrollWindow(scroller);
  const heights = useRef(new Map<string, number>());
  const guess = useRef(ROW_GUESS);
  const [, measured] = useReducer((n: number) => n + 1, 0);
  const sight = rowsInSight(
    list.map((x) => heights.current.get(x.id) ?? guess.current),
    place,
    SPARE_ROWS,
  );
  useLayoutEffect(() => {
    let changed = false;
    for (const row of scroller.current?.querySelectorAll<HTMLElement>('.transfer-row') ?? []) {
      const id = row.dataset.id ?? '';
      const height = row.offsetHeight;
      if ((heights.current.get(id) ?? guess.current) !== height) changed = true;
      heights.current.set(id, height);
      guess.current = height;
    }
    // Heights of jobs that left the list go too.
    if (heights.current.size > 2 * list.length + 100) {
      const kept = new Set(list.map((x) => x.id));
      for (const id of heights.current.keys()) if (!kept.has(id)) heights.current.delete(id);
    }
    if (changed) measured();
  });
  return (
    <div className="transfers-list" ref={scroller}>
      <div style={{ height: sight.above }} />
      {list.slice(sight.first, sight.end).map((x) => (
        <TransferRow key={x.id} transfer={x} />
      ))}
      <div style={{ height: sight.below }} />
    </div>
  );
}

const DirectionIcon = { upload: ArrowUp, download: ArrowDown, copy: Copy };

export const TransferRow = memo(function TransferRow({ transfer: x }: { transfer: TransferInfo }) {
  const { t, lang } = useTexts();
  // Kept by job: a row scrolled out of sight and back keeps its open list.
  const [showFailures, setShowFailures] = useState(() => failuresOpen(x.id));
  const toggleFailures = () => {
    setFailuresOpen(x.id, !showFailures);
    setShowFailures(!showFailures);
  };
  const speed = transferSpeed(x.id);
  const active = isActiveTransfer(x);
  const Direction = DirectionIcon[x.direction];
  const retry = () =>
    commandApi.transferRetry(x.id).then(
      () => dropTransfer(x.id),
      showError,
    );
  return (
    <div className="transfer-row" data-status={x.status} data-id={x.id}>
      <span className={classNames('transfer-badge', x.status)}>
        {x.status === 'done' ? <CircleCheck size={15} /> : x.status === 'failed' ? <AlertCircle size={15} /> : <Direction size={15} />}
      </span>
      <div className="transfer-main">
        <div className="transfer-line">
          <span className="transfer-name" title={`${x.from} → ${x.to}`}>
            {x.name}
          </span>
          <span className="transfer-details muted tnum">{transferDetails(x, speed, t, lang)}</span>
        </div>
        {active ? (
          <div className="transfer-bar">
            <div style={{ width: `${transferPercent(x)}%` }} />
          </div>
        ) : (
          // An ended row keeps the bar's room: the panel keeps its height, and the views above it are not laid out
          // and drawn again when a copy ends.
          x.failures.length === 0 && <div className="transfer-bar-room" />
        )}
        {x.failures.length > 0 && (
          <button type="button" className="transfer-failure-link" onClick={toggleFailures}>
            {failureHeadline(x, lang)}
          </button>
        )}
        {showFailures && (
          <ul className="transfer-failures selectable">
            {x.failures.map((f, i) => (
              <li key={i} title={f.path}>
                {f.path}: {errorSentence(f.error, lang)}
              </li>
            ))}
          </ul>
        )}
      </div>
      {(x.direction === 'download' && x.status === 'done') && (
        <button type="button" className="btn-icon transfer-action" title={t.showFolder} aria-label={t.showFolder} onClick={() => void commandApi.reveal(x.to).catch(showError)}>
          <FolderOpen size={15} />
        </button>
      )}
      {(x.status === 'failed' || x.status === 'cancelled') && (
        <button type="button" className="btn-icon transfer-action" title={t.retry} aria-label={t.retry} onClick={() => void retry()}>
          <RotateCw size={14} />
        </button>
      )}
      {active && (
        <button type="button" className="btn-icon transfer-action" title={t.cancel} aria-label={t.cancel} onClick={() => void commandApi.transferCancel(x.id).catch(() => {})}>
          <X size={15} />
        </button>
      )}
    </div>
  );
});
