// The head of every tools tab: its lead text and its action buttons.
import type { ReactNode } from 'react';

export function ToolIntro({ lead, children }: { lead: string; children?: ReactNode }) {
  return (
    <div className="tool-intro">
      <p className="tool-lead muted">{lead}</p>
      {children && <div className="tool-actions">{children}</div>}
    </div>
  );
}

export function EntryCard({ children, buttons }: { children: ReactNode; buttons: ReactNode }) {
  return (
    <div className="card entry-card">
      <div className="entry-main">{children}</div>
      <div className="entry-buttons">{buttons}</div>
    </div>
  );
}
