// The files tab of a server view: this PC (or another connection) on the left, the view's own target on the right.
import { ArrowLeftRight, Copy, File, HardDrive, Upload } from 'lucide-react';
import { useCallback, useMemo, useRef, useState, type ReactNode } from 'react';
import { commandApi } from '../../../api/commands';
import type { Conflict, Target } from '../../../api/types';
import { classNames } from '../../../components/classNames';
import { MenuButton } from '../../../components/ContextMenu';
import { confirmAction, showError } from '../../../state/actions';
import { useTexts } from '../../../texts';
import { ConflictDialog } from './ConflictDialog';
import { FilePane } from './FilePane';
import { otherSide, type Side } from './model';
import { startTransfers, type PaneApi } from './startTransfers';
import type { DropPayload, PaneDrag } from './usePaneDrag';

export interface FileSource {
  key: string;
  label: string;
  target: Target;
}

export interface FileManagerProps {
  target: Target;
  label: string;
  active: boolean;
  sources?: FileSource[];
  headerExtra?: ReactNode;
}

const LOCAL_TARGET: Target = { type: 'local' };

export function FileManager({ target, label, active, sources = [], headerExtra }: FileManagerProps) {
  const { t } = useTexts();
  const [leftKey, setLeftKey] = useState('local');
  const [drag, setDrag] = useState<PaneDrag | null>(null);
  const [conflict, setConflict] = useState<{ count: number; answer: (choice: Conflict | null) => void } | null>(null);
  const panes = useRef<Partial<Record<Side, PaneApi>>>({});
  // One start into each pane at a time: a second click while the first lists the folder or asks would start
  // every job twice.
  const starting = useRef<Partial<Record<Side, boolean>>>({});
  const [startingInto, setStartingInto] = useState<Partial<Record<Side, boolean>>>({});

  const localSource = useMemo<FileSource>(() => ({ key: 'local', label: t.localPc, target: LOCAL_TARGET }), [t.localPc]);
  const left = leftKey === 'local' ? localSource : (sources.find((s) => s.key === leftKey) ?? localSource);

  const onApi = useCallback((side: Side, api: PaneApi) => {
    panes.current[side] = api;
  }, []);

  // A question asked while another is open (the other pane's start) answers the older one with "cancel".
  const openQuestion = useRef<((choice: Conflict | null) => void) | null>(null);
  const ask = useCallback(
    (count: number) =>
      new Promise<Conflict | null>((resolve) => {
        openQuestion.current?.(null);
        const answer = (choice: Conflict | null) => {
          if (openQuestion.current !== answer) return;
          openQuestion.current = null;
          setConflict(null);
          resolve(choice);
        };
        openQuestion.current = answer;
        setConflict({ count, answer });
      }),
    [],
  );

  const copyInto = useCallback(
    (fromFs: string, paths: string[], toSide: Side, toDir: string | null) => {
      if (starting.current[toSide]) return;
      const mark = (on: boolean) => {
        starting.current[toSide] = on;
        setStartingInto((s) => ({ ...s, [toSide]: on }));
      };
      mark(true);
      void startTransfers(fromFs, paths, panes.current[toSide], toDir, ask).finally(() => mark(false));
    },
    [ask],
  );

  const onCopy = useCallback(
    (side: Side, entries: { path: string }[]) => {
      const from = panes.current[side]?.fs;
      if (from) copyInto(from.id, entries.map((e) => e.path), otherSide(side), null);
    },
    [copyInto],
  );

  const onDropTo = useCallback(
    (side: Side, folder: string | null, payload: DropPayload) => {
      if ('paths' in payload) {
        copyInto('local', payload.paths, side, folder);
        return;
      }
      const paths = payload.entries.map((e) => e.path);
      if (payload.from !== side) {
        const from = panes.current[payload.from]?.fs;
        if (from) copyInto(from.id, paths, side, folder);
        return;
      }
      const pane = panes.current[side];
      if (!pane?.fs || folder === null || paths.includes(folder)) return;
      const fsId = pane.fs.id;
      const name = folder.slice(folder.replace(/\/+$/, '').lastIndexOf('/') + 1);
      void confirmAction(`${t.moveHere}: ${name}?`, t.moveHere).then(async (yes) => {
        if (!yes) return;
        try {
          await commandApi.fsMove(fsId, paths, folder);
        } catch (error) {
          showError(error);
        }
        panes.current[side]?.reload();
      });
    },
    [copyInto, t],
  );

  const uploadFiles = () =>
    commandApi.pickFiles().then((files) => copyInto('local', files, 'right', null), showError);

  const sourceItems = useMemo(
    () =>
      [localSource, ...sources].map((s) => ({
        label: s.label,
        icon: s.key === 'local' ? <HardDrive size={15} /> : <Copy size={15} />,
        onClick: () => setLeftKey(s.key),
      })),
    [localSource, sources],
  );

  const paneProps = { active, drag, onDrag: setDrag, onDropTo, onCopy, onApi };
  // A pane's copy button sends into the other pane.
  const copyBusy = (side: Side) => startingInto[otherSide(side)] === true;
  return (
    <div className={classNames('file-manager', drag && 'dragging')}>
      <FilePane
        key={left.key}
        side="left"
        target={left.target}
        {...paneProps}
        copyBusy={copyBusy('left')}
        header={
          <>
            <span className="pane-title">{left.label}</span>
            <MenuButton items={sourceItems} label={t.switchSource} icon={<ArrowLeftRight size={16} />} />
          </>
        }
      />
      <FilePane
        side="right"
        target={target}
        {...paneProps}
        copyBusy={copyBusy('right')}
        header={
          <>
            <span className="pane-title">{label}</span>
            {headerExtra}
            <button type="button" className="btn btn-ghost" disabled={startingInto.right === true} onClick={() => void uploadFiles()}>
              <Upload size={15} />
              {t.uploadFiles}
            </button>
          </>
        }
      />
      {drag && (
        <div className="drag-ghost" style={{ left: drag.x + 12, top: drag.y + 10 }}>
          <File size={15} aria-hidden="true" />
          <span>{drag.entries.length === 1 ? drag.entries[0].name : t.itemCount(drag.entries.length)}</span>
        </div>
      )}
      {conflict && <ConflictDialog count={conflict.count} onChoose={conflict.answer} />}
    </div>
  );
}
