// The numbered consoles of one target; the tab counts how many of them hold an open shell.
import { Plus, SquareTerminal, X } from 'lucide-react';
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import type { Target } from '../../api/types';
import { confirmAction } from '../../state/actions';
import { tabBusy } from '../../state/tabs';
import { currentTexts, useTexts } from '../../texts';
import { classNames } from '../classNames';
import { TerminalView } from './TerminalView';

export interface Consoles {
  numbers: number[];
  active: number;
  next: number;
}

export const firstConsoles: Consoles = { numbers: [1], active: 1, next: 2 };

export function withConsoleAdded(c: Consoles): Consoles {
  return { numbers: [...c.numbers, c.next], active: c.next, next: c.next + 1 };
}

/** The panel always keeps one console: closing the last opens the next number; closing the active one shows the last. */
export function withConsoleClosed(c: Consoles, n: number): Consoles {
  const numbers = c.numbers.filter((x) => x !== n);
  if (numbers.length === 0) return { numbers: [c.next], active: c.next, next: c.next + 1 };
  return { numbers, active: c.active === n ? numbers[numbers.length - 1] : c.active, next: c.next };
}

/** The chip a key moves to in the tab pattern: arrows step round, Home and End go to the ends; null for other keys. */
export function chipForKey(numbers: number[], current: number, key: string): number | null {
  const at = numbers.indexOf(current);
  const n = numbers.length;
  if (key === 'ArrowRight') return numbers[(at + 1) % n];
  if (key === 'ArrowLeft') return numbers[(at - 1 + n) % n];
  if (key === 'Home') return numbers[0];
  if (key === 'End') return numbers[n - 1];
  return null;
}

export function ConsolePanel(props: { target: Target; label: string; tabKey: string; active: boolean }) {
  const { t } = useTexts();
  const [consoles, setConsoles] = useState<Consoles>(firstConsoles);
  const [open, setOpen] = useState<ReadonlySet<number>>(new Set());
  const bar = useRef<HTMLDivElement>(null);

  useEffect(() => {
    tabBusy[props.tabKey] = open.size;
  }, [open, props.tabKey]);
  useEffect(() => () => void delete tabBusy[props.tabKey], [props.tabKey]);

  const busy = (n: number, on: boolean) =>
    setOpen((before) => {
      if (before.has(n) === on) return before;
      const after = new Set(before);
      if (on) after.add(n);
      else after.delete(n);
      return after;
    });

  const close = async (n: number) => {
    if (open.has(n)) {
      const texts = currentTexts();
      if (!(await confirmAction(texts.closeBusy, texts.close))) return;
    }
    setConsoles((c) => withConsoleClosed(c, n));
  };

  const choose = (n: number) => setConsoles((c) => ({ ...c, active: n }));
  // Roving focus: only the chosen chip is in the tab order; arrows move the choice and the focus with it.
  const chipKey = (e: KeyboardEvent, n: number) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      choose(n);
      return;
    }
    const next = chipForKey(consoles.numbers, n, e.key);
    if (next === null) return;
    e.preventDefault();
    choose(next);
    bar.current?.querySelector<HTMLElement>(`[data-chip="${next}"]`)?.focus();
  };

  return (
    <div className="console-panel">
      <div className="console-bar" role="tablist" ref={bar}>
        {consoles.numbers.map((n) => (
          <div
            key={n}
            role="tab"
            data-chip={n}
            tabIndex={n === consoles.active ? 0 : -1}
            aria-selected={n === consoles.active}
            className={classNames('console-chip', n === consoles.active && 'active')}
            onClick={() => choose(n)}
            onKeyDown={(e) => chipKey(e, n)}
          >
            <SquareTerminal size={14} aria-hidden="true" />
            <span>{t.terminal(n)}</span>
            <button
              type="button"
              className="console-chip-close"
              aria-label={`${t.close}: ${t.terminal(n)}`}
              title={t.close}
              tabIndex={n === consoles.active ? 0 : -1}
              onClick={(e) => {
                e.stopPropagation();
                void close(n);
              }}
            >
              <X size={12} />
            </button>
          </div>
        ))}
        <button
          type="button"
          className="console-add"
          title={t.newTerminal}
          aria-label={t.newTerminal}
          onClick={() => setConsoles(withConsoleAdded)}
        >
          <Plus size={15} />
        </button>
      </div>
      <div className="console-stack">
        {consoles.numbers.map((n) => (
          <div key={n} className={classNames('console-slot', n !== consoles.active && 'behind')} data-console={n}>
            <TerminalView
              target={props.target}
              label={props.label}
              active={props.active && n === consoles.active}
              onBusy={(on) => busy(n, on)}
            />
          </div>
        ))}
      </div>
    </div>
  );
}
