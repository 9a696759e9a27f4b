// One side of the file manager: tools, columns, rows, footer and menu over the listing, key, drag and dialog hooks.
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
import { useMemo, useRef, useState, type ReactNode } from 'react';
import { commandApi } from '../../../api/commands';
import type { Entry, Target } from '../../../api/types';
import { EmptyState, ErrorBanner, Spinner } from '../../../components/bits';
import { classNames } from '../../../components/classNames';
import { ContextMenu, type MenuEntry } from '../../../components/ContextMenu';
import { confirmAction, copyText, showError } from '../../../state/actions';
import { updateSettings } from '../../../state/startup';
import { useAppState } from '../../../state/store';
import { useTexts } from '../../../texts';
import { formatBytes } from '../../../texts/format';
import { FileRows } from './FileRows';
import { nameRanks, nextSort, openAction, parentPath, topPath, visibleEntries, type Side, type Sort, type SortKey } from './model';
import { PaneDialogs, type PaneDialog } from './PaneDialogs';
import { PathBar } from './PathBar';
import type { PaneApi } from './startTransfers';
import { usePaneDrag, type DropPayload, type PaneDrag } from './usePaneDrag';
import { usePaneKeys } from './usePaneKeys';
import { usePaneListing } from './usePaneListing';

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

export function FilePane(props: FilePaneProps) {
  const { side, target, active, drag, onDrag, onDropTo, onCopy, onApi, copyBusy } = props;
  const { t, lang } = useTexts();
  const isLocal = target.type === 'local';
  const showHidden = useAppState((s) => s.settings.showHidden);

  const { fs, path, entries, error, loading, setLoading, selection, setSelection, anchor, setAnchor, setOpening, fsRef, pathRef, listRef, navigate, refresh } =
    usePaneListing(side, target, onApi);
  const [sort, setSort] = useState<Sort>({ key: 'name', desc: false });
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [dialog, setDialog] = useState<PaneDialog>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [pathEdit, setPathEdit] = useState<string | null>(null);
  const paneRef = useRef<HTMLElement>(null);

  // Names are put in order once per listing; a sort click then compares numbers only.
  const ranks = useMemo(() => nameRanks(entries), [entries]);
  const view = useMemo(() => visibleEntries(entries, showHidden, sort, ranks), [entries, showHidden, sort, ranks]);
  const selected = useMemo(() => view.filter((e) => selection.has(e.path)), [view, selection]);
  const one = selected.length === 1 ? selected[0] : null;
  const showModes = fs?.kind === 'sftp' || fs?.kind === 'ftp';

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

  const { focusList, selectOnly, select, onKeyDown } = usePaneKeys({
    view, selected, one, fs, path, isLocal, anchor, setAnchor, setSelection, listRef, navigate, refresh, openEntry, remove, setDialog,
  });
  const { dropHover, suppressClick, armDrag } = usePaneDrag({ side, active, isLocal, paneRef, selection, selected, onDrag, onDropTo });
  const highlight = dropHover || (drag !== null && drag.from !== side);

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
      <PaneDialogs fs={fs} path={path} dialog={dialog} closeDialog={closeDialog} editing={editing} setEditing={setEditing} refresh={refresh} />
    </section>
  );
}
