// Frames of the account screens: a titled grid of cards, a titled settings card, and the service card frame.
import type { ReactNode } from 'react';
import { StatusBadge } from './display';
import './display.css';

/** A heading over a grid of cards; nothing at all without entries. */
export function HomeSection({ title, children }: { title: string; children: ReactNode[] }) {
  if (children.length === 0) return null;
  return (
    <section className="home-section" aria-label={title}>
      <h2 className="home-section-title">{title}</h2>
      <div className="card-grid">{children}</div>
    </section>
  );
}

export function SettingsCard({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="card settings-card" aria-label={title}>
      <h2 className="settings-card-title">{title}</h2>
      {children}
    </section>
  );
}

export function ServiceCard(props: {
  icon: ReactNode;
  title: string;
  status: unknown;
  line: ReactNode;
  onOpen?: () => void;
  body?: ReactNode;
  footer: ReactNode;
}) {
  return (
    <article className="card service-card" aria-label={props.title}>
      <div className="service-head">
        <span className="service-icon">{props.icon}</span>
        <div className="service-names">
          <div className="service-title-row">
            {props.onOpen ? (
              <button type="button" className="service-title" onClick={props.onOpen}>
                {props.title}
              </button>
            ) : (
              <span className="service-title">{props.title}</span>
            )}
            <StatusBadge status={props.status} />
          </div>
          <span className="service-line text-label muted">{props.line}</span>
        </div>
      </div>
      {props.body && <div className="service-body">{props.body}</div>}
      <div className="service-foot">{props.footer}</div>
    </article>
  );
}
