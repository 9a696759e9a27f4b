// Selection and keys of one pane: clicks that select, arrow and page keys, shortcuts and type-ahead.
import { useRef, type RefObject } from 'react';
import type { Entry, FsInfo } from '../../../api/types';
import { PAGE_STEP, parentPath, rangeSelection, ROW_HEIGHT, stepRow, typeAheadFind, type TypeAhead } from './model';
import type { PaneDialog } from './PaneDialogs';

export interface PaneKeysInput {
  view: Entry[];
  selected: Entry[];
  one: Entry | null;
  fs: FsInfo | null;
  path: string;
  isLocal: boolean;
  anchor: string | null;
  setAnchor: (anchor: string | null) => void;
  setSelection: React.Dispatch<React.SetStateAction<Set<string>>>;
  listRef: RefObject<HTMLDivElement | null>;
  navigate: (to: string) => Promise<void>;
  refresh: () => void;
  openEntry: (entry: Entry) => void;
  remove: (list: Entry[]) => Promise<void>;
  setDialog: (dialog: PaneDialog) => void;
}

const noTypeAhead: TypeAhead = { text: '', at: -Infinity };

export function usePaneKeys(input: PaneKeysInput) {
  const { view, selected, one, fs, path, isLocal, anchor, setAnchor, setSelection, listRef, navigate, refresh, openEntry, remove, setDialog } = input;
  const typeAhead = useRef<TypeAhead>(noTypeAhead);

  const focusList = () => listRef.current?.focus({ preventScroll: true });
  // The row reached by a key is scrolled into view at the nearest edge.
  const scrollToRow = (index: number) => {
    const list = listRef.current;
    if (!list) return;
    const top = index * ROW_HEIGHT;
    if (top < list.scrollTop) list.scrollTop = top;
    else if (top + ROW_HEIGHT > list.scrollTop + list.clientHeight) list.scrollTop = top + ROW_HEIGHT - list.clientHeight;
  };

  const selectOnly = (entry: Entry) => {
    setSelection(new Set([entry.path]));
    setAnchor(entry.path);
  };

  const select = (e: React.MouseEvent, entry: Entry) => {
    focusList();
    if (e.ctrlKey || e.metaKey) {
      setSelection((s) => {
        const next = new Set(s);
        if (!next.delete(entry.path)) next.add(entry.path);
        return next;
      });
      setAnchor(entry.path);
    } else if (e.shiftKey && anchor !== null) {
      setSelection(rangeSelection(view, anchor, entry.path));
    } else selectOnly(entry);
  };

  const moveStep = (e: React.KeyboardEvent, step: number | 'first' | 'last') => {
    if (view.length === 0) return;
    const from = anchor === null ? -1 : view.findIndex((v) => v.path === anchor);
    const index = step === 'first' ? 0 : step === 'last' ? view.length - 1 : stepRow(view.length, from, step);
    const entry = view[index];
    setAnchor(entry.path);
    if (e.shiftKey) setSelection((s) => new Set(s).add(entry.path));
    else setSelection(new Set([entry.path]));
    scrollToRow(index);
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    const key = e.key;
    const handled = () => e.preventDefault();
    if (key === 'ArrowDown' || key === 'ArrowUp') {
      handled();
      moveStep(e, key === 'ArrowDown' ? 1 : -1);
    } else if (key === 'PageDown' || key === 'PageUp') {
      handled();
      moveStep(e, key === 'PageDown' ? PAGE_STEP : -PAGE_STEP);
    } else if (key === 'Home' || key === 'End') {
      handled();
      moveStep(e, key === 'Home' ? 'first' : 'last');
    } else if (key === 'Enter') {
      if (one) {
        handled();
        openEntry(one);
      }
    } else if (key === 'Backspace' || (key === 'ArrowLeft' && e.altKey)) {
      if (fs) {
        handled();
        void navigate(parentPath(path, isLocal));
      }
    } else if (key === 'Delete') {
      handled();
      void remove(selected);
    } else if (key === 'F2') {
      if (one) {
        handled();
        setDialog({ kind: 'rename', entry: one });
      }
    } else if (key === 'F5') {
      handled();
      refresh();
    } else if ((key === 'a' || key === 'A') && e.ctrlKey && !e.altKey) {
      handled();
      setSelection(new Set(view.map((v) => v.path)));
    } else if (key.length === 1 && !e.ctrlKey && !e.altKey && !e.metaKey) {
      const found = typeAheadFind(view, typeAhead.current, key, performance.now());
      typeAhead.current = found.state;
      if (found.index >= 0) {
        selectOnly(view[found.index]);
        scrollToRow(found.index);
      }
    }
  };

  return { focusList, selectOnly, select, onKeyDown };
}
