// Drag and drop of one pane: rows dragged to the other pane or a folder, and files dropped from the desktop.
import { useRef, useState, type RefObject } from 'react';
import type { Entry } from '../../../api/types';
import { DRAG_THRESHOLD, type Side } from './model';
import { folderAt, useDesktopDrop } from './useDesktopDrop';

export interface PaneDrag {
  from: Side;
  entries: Entry[];
  x: number;
  y: number;
}
export type DropPayload = { entries: Entry[]; from: Side } | { paths: string[] };

export interface PaneDragInput {
  side: Side;
  active: boolean;
  isLocal: boolean;
  paneRef: RefObject<HTMLElement | null>;
  selection: Set<string>;
  selected: Entry[];
  onDrag: (drag: PaneDrag | null) => void;
  onDropTo: (side: Side, folder: string | null, payload: DropPayload) => void;
}

export function usePaneDrag(input: PaneDragInput) {
  const { side, active, isLocal, paneRef, selection, selected, onDrag, onDropTo } = input;
  const [dropHover, setDropHover] = useState(false);

  useDesktopDrop(paneRef, active && !isLocal, setDropHover, (paths, folder) => onDropTo(side, folder, { paths }));

  // Internal drag: armed by a press on a row, started once the pointer has gone 6 px.
  const suppressClick = useRef(false);
  const armDrag = (e: React.MouseEvent, entry: Entry) => {
    if (e.button !== 0 || e.ctrlKey || e.shiftKey) return;
    const dragged = selection.has(entry.path) ? selected : [entry];
    const x0 = e.clientX;
    const y0 = e.clientY;
    let started = false;
    const move = (m: MouseEvent) => {
      if (!started && Math.hypot(m.clientX - x0, m.clientY - y0) < DRAG_THRESHOLD) return;
      started = true;
      onDrag({ from: side, entries: dragged, x: m.clientX, y: m.clientY });
    };
    const end = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
      window.removeEventListener('keydown', key, true);
    };
    const up = (m: MouseEvent) => {
      end();
      if (!started) return;
      suppressClick.current = true;
      setTimeout(() => (suppressClick.current = false), 0);
      onDrag(null);
      const under = document.elementFromPoint(m.clientX, m.clientY);
      const pane = under?.closest<HTMLElement>('[data-pane]');
      if (!pane) return;
      onDropTo(pane.dataset.pane as Side, folderAt(under), { entries: dragged, from: side });
    };
    const key = (k: KeyboardEvent) => {
      if (k.key !== 'Escape') return;
      k.preventDefault();
      k.stopPropagation();
      end();
      if (started) onDrag(null);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
    window.addEventListener('keydown', key, true);
  };

  return { dropHover, suppressClick, armDrag };
}
