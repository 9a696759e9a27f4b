// Small shared pieces: field, switch row, spinner, empty state, error banner, removed choice, chip tabs and lazy panel.
import { AlertCircle, LoaderCircle } from 'lucide-react';
import type { ReactNode } from 'react';
import { errorSentence } from '../errors';
import { useTexts } from '../texts';

export function Field({ label, hint, children }: { label: ReactNode; hint?: ReactNode; children: ReactNode }) {
  return (
    <label className="field">
      <span className="label">{label}</span>
      {children}
      {hint && <span className="field-hint text-label muted">{hint}</span>}
    </label>
  );
}

export function ToggleRow(props: { label: ReactNode; hint?: ReactNode; on: boolean; onChange: (on: boolean) => void }) {
  return (
    <label className="toggle-row">
      <span className="toggle-text">
        <span>{props.label}</span>
        {props.hint && <span className="text-label muted">{props.hint}</span>}
      </span>
      <input type="checkbox" className="toggle" checked={props.on} onChange={(e) => props.onChange(e.target.checked)} />
    </label>
  );
}

export function Spinner({ size = 18 }: { size?: number }) {
  return <LoaderCircle size={size} className="spin spinner" aria-hidden="true" />;
}

export function EmptyState({ icon, children, action }: { icon?: ReactNode; children?: ReactNode; action?: ReactNode }) {
  return (
    <div className="empty-state">
      {icon}
      {children && <p className="empty-text">{children}</p>}
      {action}
    </div>
  );
}

export function ErrorBanner({ error, onRetry }: { error: unknown; onRetry?: () => void }) {
  const { t, lang } = useTexts();
  return (
    <div className="error-banner" role="alert">
      <AlertCircle size={16} aria-hidden="true" />
      <span className="selectable">{errorSentence(error, lang)}</span>
      {onRetry && (
        <button type="button" className="btn btn-secondary" onClick={onRetry}>
          {t.retry}
        </button>
      )}
    </div>
  );
}

/** A stored choice whose record no longer exists, shown as such until another is picked. */
export function DeadChoice({ value, known }: { value: string; known: boolean }) {
  const { t } = useTexts();
  if (known || value === '') return null;
  return (
    <option value={value} className="dead-choice">
      {t.removedChoice}
    </option>
  );
}

export interface ChipTab<V extends string> {
  value: V;
  label: ReactNode;
  icon?: ReactNode;
}

export function ChipTabs<V extends string>(props: {
  tabs: ChipTab<V>[];
  value: V;
  onChange: (value: V) => void;
  children?: ReactNode;
}) {
  return (
    <div className="chip-tabs" role="tablist">
      {props.tabs.map((tab) => (
        <button
          key={tab.value}
          type="button"
          role="tab"
          className="chip"
          aria-selected={tab.value === props.value}
          onClick={() => props.onChange(tab.value)}
        >
          {tab.icon}
          {tab.label}
        </button>
      ))}
      <span className="chip-gap" />
      {props.children}
    </div>
  );
}

/** Nothing until first mounted; afterwards kept, and only hidden while not shown. */
export function LazyPanel({ show, mounted, children }: { show: boolean; mounted: boolean; children: ReactNode }) {
  if (!mounted) return null;
  return (
    <div className="lazy-panel" hidden={!show}>
      {children}
    </div>
  );
}
