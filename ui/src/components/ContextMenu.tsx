// A menu at a point, kept 8 px inside the window, with arrow-key movement over the enabled items.
import { useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { classNames } from './classNames';

export interface MenuItem {
  label: string;
  icon?: ReactNode;
  hint?: string;
  danger?: boolean;
  disabled?: boolean;
  onClick: () => void;
}
export type MenuEntry = MenuItem | null;

/** Where a menu of the given size goes so that it keeps 8 px from every window edge. */
export function clampMenu(x: number, y: number, width: number, height: number, winW: number, winH: number) {
  return {
    left: Math.max(8, Math.min(x, winW - width - 8)),
    top: Math.max(8, Math.min(y, winH - height - 8)),
  };
}

/** Index of the next (or previous) enabled item, wrapping around; -1 when none is enabled. */
export function nextEnabled(disabled: boolean[], from: number, step: 1 | -1): number {
  const n = disabled.length;
  for (let i = 1; i <= n; i++) {
    const at = (((from + step * i) % n) + n) % n;
    if (!disabled[at]) return at;
  }
  return -1;
}

export function ContextMenu({ x, y, items, onClose }: { x: number; y: number; items: MenuEntry[]; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState({ left: x, top: y });

  useLayoutEffect(() => {
    const menu = ref.current;
    if (!menu) return;
    const box = menu.getBoundingClientRect();
    setPlace(clampMenu(x, y, box.width, box.height, window.innerWidth, window.innerHeight));
    menu.querySelector<HTMLButtonElement>('button:not(:disabled)')?.focus();
  }, [x, y]);

  useLayoutEffect(() => {
    const press = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) onClose();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        onClose();
      }
    };
    window.addEventListener('mousedown', press, true);
    window.addEventListener('keydown', key, true);
    window.addEventListener('blur', onClose);
    return () => {
      window.removeEventListener('mousedown', press, true);
      window.removeEventListener('keydown', key, true);
      window.removeEventListener('blur', onClose);
    };
  }, [onClose]);

  const move = (e: React.KeyboardEvent) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    const buttons = [...(ref.current?.querySelectorAll<HTMLButtonElement>('button.menu-item') ?? [])];
    const from = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const at = nextEnabled(
      buttons.map((b) => b.disabled),
      from < 0 ? -1 : from,
      e.key === 'ArrowDown' ? 1 : -1,
    );
    if (at >= 0) buttons[at].focus();
  };

  return createPortal(
    <div ref={ref} className="menu context-menu" role="menu" style={place} onKeyDown={move}>
      {items.map((item, i) =>
        item === null ? (
          <div key={`sep-${i}`} className="menu-separator" role="separator" />
        ) : (
          <button
            key={`${i}-${item.label}`}
            type="button"
            role="menuitem"
            className={classNames('menu-item', item.danger && 'danger')}
            disabled={item.disabled}
            onClick={() => {
              onClose();
              item.onClick();
            }}
          >
            <span className="menu-icon">{item.icon}</span>
            <span className="menu-label">{item.label}</span>
            {item.hint && <span className="menu-hint text-label muted">{item.hint}</span>}
          </button>
        ),
      )}
    </div>,
    document.body,
  );
}

export function MenuButton(props: { items: MenuEntry[]; label: string; icon: ReactNode; className?: string }) {
  const [at, setAt] = useState<{ x: number; y: number } | null>(null);
  return (
    <>
      <button
        type="button"
        className={props.className ?? 'btn-icon'}
        title={props.label}
        aria-label={props.label}
        aria-haspopup="menu"
        aria-expanded={at !== null}
        onClick={(e) => {
          e.stopPropagation();
          const box = e.currentTarget.getBoundingClientRect();
          setAt({ x: box.left, y: box.bottom + 4 });
        }}
      >
        {props.icon}
      </button>
      {at && <ContextMenu x={at.x} y={at.y} items={props.items} onClose={() => setAt(null)} />}
    </>
  );
}
