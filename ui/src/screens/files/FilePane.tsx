// One side of the file manager: one folder of one file session, with selection, keys, menus and dialogs.
import {
  ArrowUp,
  ClipboardCopy,
  Download,
  FilePlusCorner,
  Folder,
  FolderPlus,
  HardDrive,
  House,
  KeyRound,
  Pencil,
  RotateCw,
  Trash2,
  Upload,
} from 'lucide-react';
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { commandApi } from '../../api/commands';
import type { Entry, FsInfo, Target } from '../../api/types';
import { EmptyState, ErrorBanner, Spinner } from '../../components/bits';
import { classNames } from '../../components/classNames';
import { ContextMenu, type MenuEntry } from '../../components/ContextMenu';
import { InputDialog } from '../../components/InputDialog';
import { confirmAction, copyText, showError } from '../../state/actions';
import { updateSettings } from '../../state/startup';
import { appState, useAppState } from '../../state/store';
import { useTexts } from '../../texts';
import { formatBytes } from '../../texts/format';
import { FileRows } from './FileRows';
import { ModeDialog } from './ModeDialog';
import {
  chmodGroups,
  DRAG_THRESHOLD,
  nameRanks,
  nextSort,
  openAction,
  PAGE_STEP,
  parentPath,
  pathCrumbs,
  rangeSelection,
  ROW_HEIGHT,
  stepRow,
  topPath,
  typeAheadFind,
  visibleEntries,
  type Side,
  type Sort,
  type SortKey,
  type TypeAhead,
} from './model';
import type { PaneApi } from './startTransfers';
import { finishedInto } from './transferModel';
import { folderAt, useDesktopDrop } from './useDesktopDrop';

const TextEditor = lazy(() => import('./TextEditor').then((m) => ({ default: m.TextEditor })));

export interface PaneDrag {
  from: Side;
  entries: Entry[];
  x: number;
  y: number;
}
export type DropPayload = { entries: Entry[]; from: Side } | { paths: string[] };

type PaneDialog = { kind: 'mkdir' } | { kind: 'create' } | { kind: 'rename'; entry: Entry } | { kind: 'chmod'; entries: Entry[] } | null;

export interface FilePaneProps {
  side: Side;
  target: Target;
  active: boolean;
  drag: PaneDrag | null;
  onDrag: (drag: PaneDrag | null) => void;
  onDropTo: (side: Side, folder: string | null, payload: DropPayload) => void;
  onCopy: (side: Side, entries: Entry[]) => void;
  onApi: (side: Side, api: PaneApi) => void;
  /** A copy into the other pane is being started: the pane's copy actions wait for it. */
  copyBusy: boolean;
  header: ReactNode;
}

const noTypeAhead: TypeAhead = { text: '', at: -Infinity };

export function FilePane(props: FilePaneProps) {
  const { side, target, active, drag, onDrag, onDropTo, onCopy, onApi, copyBusy } = props;
  const { t, lang } = useTexts();
  const isLocal = target.type === 'local';
  const targetKey = JSON.stringify(target);
  const showHidden = useAppState((s) => s.settings.showHidden);

  const [fs, setFs] = useState<FsInfo | null>(null);
  const [path, setPath] = useState('');
  const [entries, setEntries] = useState<Entry[]>([]);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(true);
  const [selection, setSelection] = useState<Set<string>>(() => new Set());
  const [anchor, setAnchor] = useState<string | null>(null);
  const [sort, setSort] = useState<Sort>({ key: 'name', desc: false });
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [dialog, setDialog] = useState<PaneDialog>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [pathEdit, setPathEdit] = useState<string | null>(null);
  const [dropHover, setDropHover] = useState(false);
  const [opening, setOpening] = useState(0);

  // Every open and every navigation takes the next number; only the latest may change the pane. A quiet refresh
  // takes none: it counts only while no navigation began after it or is still on its way.
  const requestSeq = useRef(0);
  const navigating = useRef(false);
  const fsRef = useRef<FsInfo | null>(null);
  const pathRef = useRef('');
  const typeAhead = useRef<TypeAhead>(noTypeAhead);
  const listRef = useRef<HTMLDivElement>(null);
  const paneRef = useRef<HTMLElement>(null);

  // Names are put in order once per listing; a sort click then compares numbers only.
  const ranks = useMemo(() => nameRanks(entries), [entries]);
  const view = useMemo(() => visibleEntries(entries, showHidden, sort, ranks), [entries, showHidden, sort, ranks]);
  const selected = useMemo(() => view.filter((e) => selection.has(e.path)), [view, selection]);
  const one = selected.length === 1 ? selected[0] : null;
  const showModes = fs?.kind === 'sftp' || fs?.kind === 'ftp';
  const highlight = dropHover || (drag !== null && drag.from !== side);

  const navigate = useCallback((to: string, quiet = false): Promise<void> => {
    const info = fsRef.current;
    // A refresh asked for while the user's navigation runs would list the folder being left.
    if (!info || (quiet && navigating.current)) return Promise.resolve();
    const seq = quiet ? requestSeq.current : ++requestSeq.current;
    const counts = () => seq === requestSeq.current && (!quiet || !navigating.current);
    if (!quiet) {
      navigating.current = true;
      setLoading(true);
    }
    return commandApi.fsList(info.id, to).then(
      (list) => {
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

  // At most one quiet refresh runs; any asked for meanwhile become one more after it.
  const refreshing = useRef({ running: false, pending: false });
  const refresh = useCallback(() => {
    const state = refreshing.current;
    if (state.running) {
      state.pending = true;
      return;
    }
    state.running = true;
    void navigate(pathRef.current, true).finally(() => {
      state.running = false;
      if (state.pending) {
        state.pending = false;
        refresh();
      }
    });
  }, [navigate]);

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

  // A transfer that finished into this folder refreshes it; a folder change only notes the count.
  const finished = useAppState((s) => finishedInto(s.transfers, fs?.id, path));
  const seenFinished = useRef({ key: '', count: 0 });
  useEffect(() => {
    const key = `${fs?.id}\n${path}`;
    const seen = seenFinished.current;
    if (seen.key === key && finished > seen.count) refresh();
    seenFinished.current = { key, count: finished };
  }, [fs, path, finished, refresh]);

  useDesktopDrop(paneRef, active && !isLocal, setDropHover, (paths, folder) => onDropTo(side, folder, { paths }));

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

  const copyEntries = (list: Entry[]) => onCopy(side, list);

  const openEntry = (entry: Entry) => {
    const action = openAction(entry);
    if (action === 'navigate') void navigate(entry.path);
    else if (action === 'copy') copyEntries([entry]);
    else setEditing(entry.path);
  };

  const remove = async (list: Entry[]) => {
    const info = fsRef.current;
    if (!info || list.length === 0) return;
    const yes = await confirmAction(t.deleteConfirm(list.length, list[0].name), t.delete, {
      danger: true,
      text: list.some((e) => e.dir) ? t.deleteHint : undefined,
    });
    if (!yes) return;
    setLoading(true);
    try {
      await commandApi.fsRemove(
        info.id,
        list.map((e) => ({ path: e.path, dir: e.dir, link: e.link })),
      );
    } catch (failure) {
      showError(failure);
    }
    // The listing ends the spinner unless a newer navigation has taken over; that one ends its own.
    await navigate(pathRef.current, true);
    setSelection(new Set());
  };

  // Each change refreshes afterwards, failed or not, so the rows show what the file system holds.
  const thenRefresh = (work: Promise<unknown>) => {
    work.catch(showError).finally(refresh);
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

  const menuItems = (): MenuEntry[] => {
    const n = selected.length;
    const items: MenuEntry[] = [];
    const copyLabel = side === 'left' ? t.upload : t.download;
    const copyIcon = side === 'left' ? <Upload size={15} /> : <Download size={15} />;
    if (one) {
      items.push(
        one.dir
          ? { label: t.openIn, icon: <Folder size={15} />, onClick: () => void navigate(one.path) }
          : { label: t.edit, icon: <Pencil size={15} />, onClick: () => setEditing(one.path) },
      );
    }
    if (n >= 1) items.push({ label: copyLabel, icon: copyIcon, disabled: copyBusy, onClick: () => copyEntries(selected) });
    if (one) items.push({ label: t.rename, icon: <Pencil size={15} />, hint: 'F2', onClick: () => setDialog({ kind: 'rename', entry: one }) });
    if (n >= 1 && fs?.chmod) {
      items.push({ label: t.permissions, icon: <KeyRound size={15} />, onClick: () => setDialog({ kind: 'chmod', entries: selected }) });
    }
    if (one) items.push({ label: t.copyPath, icon: <ClipboardCopy size={15} />, onClick: () => void copyText(one.path) });
    if (one && isLocal) {
      items.push({ label: t.showFolder, icon: <Folder size={15} />, onClick: () => void commandApi.reveal(one.path).catch(showError) });
    }
    if (n >= 1) items.push(null);
    items.push(
      { label: t.newFolder, icon: <FolderPlus size={15} />, onClick: () => setDialog({ kind: 'mkdir' }) },
      { label: t.newFile, icon: <FilePlusCorner size={15} />, onClick: () => setDialog({ kind: 'create' }) },
      { label: t.refresh, icon: <RotateCw size={15} />, hint: 'F5', onClick: refresh },
    );
    if (isLocal && path !== '') {
      items.push({ label: t.localDir, icon: <House size={15} />, onClick: () => updateSettings({ localDir: path }) });
    }
    if (n >= 1) {
      items.push(null, { label: t.delete, icon: <Trash2 size={15} />, hint: t.deleteKey, danger: true, onClick: () => void remove(selected) });
    }
    return items;
  };

  const openMenu = (e: React.MouseEvent, entry: Entry | null) => {
    e.preventDefault();
    if (entry === null) setSelection(new Set());
    else if (!selection.has(entry.path)) selectOnly(entry);
    setMenu({ x: e.clientX, y: e.clientY });
  };

  const closeDialog = () => setDialog(null);
  const atTop = path === topPath(isLocal);
  const listLabel = isLocal ? t.localPc : fs?.label || t.tabFiles;
  const sortHeader = (key: SortKey, label: string, className: string) => (
    <button type="button" className={classNames('col-head', className)} onClick={() => setSort((s) => nextSort(s, key))}>
      <span>{label}</span>
      {sort.key === key && <ArrowUp size={13} className={classNames('sort-arrow', sort.desc && 'desc')} aria-hidden="true" />}
    </button>
  );

  let body: ReactNode;
  if (error !== null && entries.length === 0) {
    body = (
      <ErrorBanner
        error={error}
        onRetry={() => (fs ? void navigate(path !== '' ? path : fs.home) : setOpening((n) => n + 1))}
      />
    );
  } else if (fs) {
    body =
      view.length === 0 && !loading ? (
        <p className="pane-empty muted">{t.emptyFolder}</p>
      ) : (
        <FileRows
          view={view}
          scroller={listRef}
          selection={selection}
          showModes={showModes}
          lang={lang}
          onRowMouseDown={armDrag}
          onRowClick={(e, entry) => {
            if (!suppressClick.current) select(e, entry);
          }}
          onRowDoubleClick={openEntry}
          onRowMenu={openMenu}
        />
      );
  } else {
    body = (
      <EmptyState icon={<Spinner size={24} />}>
        {t.loading}
      </EmptyState>
    );
  }

  const selectedSize = selected.reduce((sum, e) => sum + e.size, 0);
  return (
    <section ref={paneRef} className={classNames('file-pane card', highlight && 'drop-target')} data-pane={side}>
      <header className="pane-head">{props.header}</header>
      <div className="pane-tools">
        <button type="button" className="btn-icon" title={t.up} aria-label={t.up} disabled={!fs || atTop} onClick={() => void navigate(parentPath(path, isLocal))}>
          <ArrowUp size={16} />
        </button>
        <button type="button" className="btn-icon" title={t.home} aria-label={t.home} disabled={!fs} onClick={() => fs && void navigate(fs.home)}>
          <House size={16} />
        </button>
        {isLocal && (
          <button type="button" className="btn-icon" title={t.drives} aria-label={t.drives} onClick={() => void navigate('')}>
            <HardDrive size={16} />
          </button>
        )}
        <PathBar
          path={path}
          isLocal={isLocal}
          edit={pathEdit}
          onEdit={setPathEdit}
          onGo={(to) => {
            setPathEdit(null);
            void navigate(to);
          }}
        />
        {loading && <Spinner size={14} />}
        <button type="button" className="btn-icon" title={t.newFolder} aria-label={t.newFolder} disabled={!fs} onClick={() => setDialog({ kind: 'mkdir' })}>
          <FolderPlus size={16} />
        </button>
        <button type="button" className="btn-icon" title={t.refresh} aria-label={t.refresh} disabled={!fs} onClick={refresh}>
          <RotateCw size={16} />
        </button>
      </div>
      <div className={classNames('pane-columns', showModes && 'with-modes')}>
        {sortHeader('name', t.name, 'col-name')}
        {sortHeader('size', t.size, 'col-size')}
        {sortHeader('modified', t.modified, 'col-modified')}
        {showModes && <span className="col-head col-mode">{t.permissions}</span>}
      </div>
      <div
        ref={listRef}
        className={classNames('pane-list', showModes && 'with-modes')}
        role="listbox"
        aria-multiselectable="true"
        aria-label={listLabel}
        tabIndex={0}
        onKeyDown={onKeyDown}
        onMouseDown={(e) => {
          if (!(e.target as Element).closest('.file-row')) {
            setSelection(new Set());
            focusList();
          }
        }}
        onContextMenu={(e) => {
          if (!(e.target as Element).closest('.file-row')) openMenu(e, null);
        }}
      >
        {body}
      </div>
      <footer className="pane-foot">
        <span className="text-label muted tnum">
          {dropHover ? t.dropHere : selected.length > 0 ? t.selectedCount(selected.length, formatBytes(selectedSize, lang)) : t.itemCount(view.length)}
        </span>
        {selected.length > 0 && (
          <button type="button" className="btn btn-ghost pane-copy" disabled={copyBusy} onClick={() => copyEntries(selected)}>
            {side === 'left' ? <Upload size={15} /> : <Download size={15} />}
            {side === 'left' ? t.upload : t.download}
          </button>
        )}
      </footer>
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menuItems()} onClose={() => setMenu(null)} />}
      {dialog?.kind === 'mkdir' && fs && (
        <InputDialog title={t.newFolder} label={t.name} action={t.create} onClose={closeDialog} onSubmit={(name) => thenRefresh(commandApi.fsMkdir(fs.id, path, name.trim()))} />
      )}
      {dialog?.kind === 'create' && fs && (
        <InputDialog title={t.newFile} label={t.name} action={t.create} onClose={closeDialog} onSubmit={(name) => thenRefresh(commandApi.fsCreate(fs.id, path, name.trim()))} />
      )}
      {dialog?.kind === 'rename' && fs && (
        <InputDialog
          title={t.rename}
          label={t.name}
          action={t.rename}
          initial={dialog.entry.name}
          onClose={closeDialog}
          onSubmit={(name) => {
            const entry = dialog.entry;
            if (name.trim() === entry.name) return;
            thenRefresh(commandApi.fsRename(fs.id, entry.path, path, name.trim()));
          }}
        />
      )}
      {dialog?.kind === 'chmod' && fs && (
        <ModeDialog
          entries={dialog.entries}
          onClose={closeDialog}
          onSave={(mode) =>
            thenRefresh(
              (async () => {
                for (const group of chmodGroups(dialog.entries, mode)) await commandApi.fsChmod(fs.id, group.paths, group.mode);
              })(),
            )
          }
        />
      )}
      {editing !== null && fs && (
        <Suspense fallback={null}>
          <TextEditor fsId={fs.id} path={editing} onClose={() => setEditing(null)} onSaved={refresh} />
        </Suspense>
      )}
    </section>
  );
}

function PathBar(props: { path: string; isLocal: boolean; edit: string | null; onEdit: (text: string | null) => void; onGo: (path: string) => void }) {
  const { t } = useTexts();
  const { path, isLocal, edit, onEdit, onGo } = props;
  if (edit !== null) {
    return (
      <input
        className="path-field mono"
        autoFocus
        spellCheck={false}
        value={edit}
        onChange={(e) => onEdit(e.target.value)}
        onBlur={() => onEdit(null)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            const text = edit.trim();
            onGo(text === '' ? topPath(isLocal) : text);
          } else if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            onEdit(null);
          }
        }}
      />
    );
  }
  const crumbs = pathCrumbs(path);
  return (
    <div className="path-bar" onClick={(e) => e.target === e.currentTarget && onEdit(path)}>
      {isLocal && path === '' ? (
        <span className="muted crumb-word" onClick={() => onEdit(path)}>{t.drives}</span>
      ) : (
        <div className="crumbs" onClick={(e) => e.target === e.currentTarget && onEdit(path)}>
          {crumbs.map((crumb, i) => (
            <span key={crumb.path} className="crumb-wrap">
              {i > 1 && <span className="crumb-sep muted">/</span>}
              <button type="button" className={classNames('crumb', i === crumbs.length - 1 && 'last')} title={crumb.path} onClick={() => onGo(crumb.path)}>
                {crumb.label}
              </button>
            </span>
          ))}
        </div>
      )}
    </div>
  );
}
