// The pane's file session and listing: opening the session, navigating, quiet refreshes and the selection a navigation clears.
import { useCallback, useEffect, useRef, useState } from 'react';
import { commandApi } from '../../../api/commands';
import type { Entry, FsInfo, Target } from '../../../api/types';
import { showError } from '../../../state/actions';
import { appState, subscribe } from '../../../state/store';
import { withNextTransferBatch } from '../../../state/transfers';
import type { Side } from './model';
import type { PaneApi } from './startTransfers';
import { finishedInto } from './transferModel';

// The least time between two refreshes for copies finishing into the folder (each one lists the folder and redraws
// the pane); longer for a folder slow to list.
const FINISHED_REFRESH_GAP_MS = 2000;

export function usePaneListing(side: Side, target: Target, onApi: (side: Side, api: PaneApi) => void) {
  const targetKey = JSON.stringify(target);

  const [fs, setFs] = useState<FsInfo | null>(null);
  const [path, setPath] = useState('');
  const [entries, setEntries] = useState<Entry[]>([]);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(true);
  const [selection, setSelection] = useState<Set<string>>(() => new Set());
  const [anchor, setAnchor] = useState<string | null>(null);
  const [opening, setOpening] = useState(0);

  // Every open and every navigation takes the next number; only the latest may change the pane. A quiet refresh
  // takes none: it counts only while no navigation began after it or is still on its way.
  const requestSeq = useRef(0);
  const navigating = useRef(false);
  const fsRef = useRef<FsInfo | null>(null);
  const pathRef = useRef('');
  const listRef = useRef<HTMLDivElement>(null);

  // `withTransfers`: a quiet listing's rows are shown with the next batch of transfer records, in the same frame.
  const navigate = useCallback((to: string, quiet = false, withTransfers = false): Promise<void> => {
    const info = fsRef.current;
    // A refresh asked for while the user's navigation runs would list the folder being left.
    if (!info || (quiet && navigating.current)) return Promise.resolve();
    const seq = quiet ? requestSeq.current : ++requestSeq.current;
    const counts = () => seq === requestSeq.current && (!quiet || !navigating.current);
    if (!quiet) {
      navigating.current = true;
      setLoading(true);
    }
    const show = (list: Entry[]) => {
      if (!counts()) return;
      if (!quiet) navigating.current = false;
      pathRef.current = to;
      setEntries(list);
      setPath(to);
      setError(null);
      if (!quiet) {
        setSelection(new Set());
        setAnchor(null);
        if (listRef.current) listRef.current.scrollTop = 0;
      }
      setLoading(false);
    };
    return commandApi.fsList(info.id, to).then(
      (list) => {
        if (!withTransfers) return show(list);
        return new Promise<void>((shown) =>
          withNextTransferBatch(() => {
            show(list);
            shown();
          }),
        );
      },
      (failure) => {
        if (!counts()) return;
        if (!quiet) navigating.current = false;
        showError(failure);
        if (!quiet) setError(failure);
        setLoading(false);
      },
    );
  }, []);

  // At most one quiet refresh runs; any asked for meanwhile become one more after it. Copies that finish into the
  // folder ask for spaced refreshes, at a bounded pace: a thousand small files finish within seconds, and a listing
  // after each would keep the page busy for the whole copy.
  const refreshing = useRef({
    running: false,
    pending: false,
    spacedPending: false,
    spacedTimer: undefined as ReturnType<typeof setTimeout> | undefined,
    ended: -Infinity,
    took: 0,
  });
  const listQuietly = useCallback(
    (spaced: boolean, withTransfers = spaced) => {
      const state = refreshing.current;
      if (spaced) {
        if (state.spacedTimer !== undefined) return;
        if (state.running) {
          state.spacedPending = true;
          return;
        }
        const wait = state.ended + Math.max(FINISHED_REFRESH_GAP_MS, 4 * state.took) - performance.now();
        if (wait > 0) {
          state.spacedTimer = setTimeout(() => {
            state.spacedTimer = undefined;
            listQuietly(false, true);
          }, wait);
          return;
        }
      }
      if (state.running) {
        state.pending = true;
        return;
      }
      state.running = true;
      const began = performance.now();
      void navigate(pathRef.current, true, withTransfers).finally(() => {
        state.running = false;
        state.ended = performance.now();
        state.took = state.ended - began;
        if (state.pending) {
          state.pending = false;
          state.spacedPending = false;
          listQuietly(false);
        } else if (state.spacedPending) {
          state.spacedPending = false;
          listQuietly(true);
        }
      });
    },
    [navigate],
  );
  const refresh = useCallback(() => listQuietly(false), [listQuietly]);
  useEffect(() => () => clearTimeout(refreshing.current.spacedTimer), []);

  // The session: opened after mounting (and on every new target), closed when the pane lets it go.
  useEffect(() => {
    const seq = ++requestSeq.current;
    let held: FsInfo | null = null;
    let gone = false;
    setLoading(true);
    setError(null);
    const timer = setTimeout(() => {
      commandApi.fsOpen(target).then(
        (info) => {
          if (gone || seq !== requestSeq.current) {
            if (info.id !== 'local') void commandApi.fsClose(info.id).catch(() => {});
            return;
          }
          held = info;
          fsRef.current = info;
          setFs(info);
          const localDir = appState().settings.localDir;
          void navigate(info.kind === 'local' && localDir !== '' ? localDir : info.home);
        },
        (failure) => {
          if (gone || seq !== requestSeq.current) return;
          setError(failure);
          setLoading(false);
        },
      );
    }, 0);
    return () => {
      gone = true;
      clearTimeout(timer);
      requestSeq.current += 1;
      navigating.current = false;
      if (held && held.id !== 'local') void commandApi.fsClose(held.id).catch(() => {});
      fsRef.current = null;
      pathRef.current = '';
      setFs(null);
      setEntries([]);
      setPath('');
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the target's JSON text stands for the target, a new object each render
  }, [targetKey, opening, navigate]);

  useEffect(() => onApi(side, { fs, path, entries, reload: refresh }), [onApi, side, fs, path, entries, refresh]);

  // A transfer that finished into this folder refreshes it; a folder change only notes the count. Watched beside the
  // drawing: the count changes with most batches of records, and drawing the pane for it would change nothing.
  useEffect(() => {
    let transfers = appState().transfers;
    let seen = finishedInto(transfers, fs?.id, path);
    return subscribe(() => {
      if (appState().transfers === transfers) return;
      transfers = appState().transfers;
      const finished = finishedInto(transfers, fs?.id, path);
      if (finished > seen) listQuietly(true);
      seen = finished;
    });
  }, [fs, path, listQuietly]);

  return {
    fs,
    path,
    entries,
    error,
    loading,
    setLoading,
    selection,
    setSelection,
    anchor,
    setAnchor,
    setOpening,
    fsRef,
    pathRef,
    listRef,
    navigate,
    refresh,
  };
}
