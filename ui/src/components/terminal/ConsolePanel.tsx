// The numbered consoles of one target; the tab counts how many of them hold an open shell.
import { Plus, SquareTerminal, X } from 'lucide-react';
import { useEffect, useState } from 'react';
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

export function ConsolePanel(props: { target: Target; label: string; tabKey: string; active: boolean }) {
  const { t } = useTexts();
  const [consoles, setConsoles] = useState<Consoles>(firstConsoles);
  const [open, setOpen] = useState<ReadonlySet<number>>(new Set());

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

  return (
    <div className="console-panel">
      <div className="console-bar" role="tablist">
        {consoles.numbers.map((n) => (
          <div
            key={n}
            role="tab"
            aria-selected={n === consoles.active}
            className={classNames('console-chip', n === consoles.active && 'active')}
            onClick={() => setConsoles((c) => ({ ...c, active: n }))}
          >
            <SquareTerminal size={14} aria-hidden="true" />
            <span>{t.terminal(n)}</span>
            <button
              type="button"
              className="console-chip-close"
              aria-label={`${t.close}: ${t.terminal(n)}`}
              title={t.close}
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
