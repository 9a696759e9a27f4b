// Files dragged from the desktop onto a remote pane: hover while over it, transfers on drop.
import { onDragDrop } from '@framework';
import { useEffect, useRef, type RefObject } from 'react';
import { modalDialogOpen } from '../../../components/Dialog';

/** The folder row under a point, or null for the pane's free space. */
export function folderAt(element: Element | null): string | null {
  return element?.closest<HTMLElement>('[data-folder]')?.dataset.folder ?? null;
}

export function useDesktopDrop(
  pane: RefObject<HTMLElement | null>,
  enabled: boolean,
  setHover: (on: boolean) => void,
  onDrop: (paths: string[], folder: string | null) => void,
): void {
  const drop = useRef(onDrop);
  drop.current = onDrop;
  useEffect(() => {
    if (!enabled) return;
    return onDragDrop(({ type, paths, position }) => {
      const under = document.elementFromPoint(position.x, position.y);
      // The pane's dialogs live inside it; while one is open, nothing behind it takes a drop.
      const over = under !== null && pane.current !== null && pane.current.contains(under) && !modalDialogOpen();
      if (type === 'leave') setHover(false);
      else if (type === 'enter' || type === 'over') setHover(over);
      else {
        setHover(false);
        if (over && paths.length > 0) drop.current(paths, folderAt(under));
      }
    });
  }, [enabled, pane, setHover]);
}
