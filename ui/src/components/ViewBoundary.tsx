// Catches a failure while drawing one view: the view shows the sentence and "reload" instead of blanking the window.
import { AlertCircle } from 'lucide-react';
import { Component, useState, type ReactNode } from 'react';
import { errorSentence } from '../errors';
import { useTexts } from '../texts';

class Boundary extends Component<{ fallback: (error: unknown) => ReactNode; children: ReactNode }, { error: unknown }> {
  state = { error: null as unknown };

  static getDerivedStateFromError(error: unknown) {
    return { error: error ?? new Error(String(error)) };
  }

  componentDidCatch(error: unknown) {
    console.error('view failed:', error);
  }

  render() {
    return this.state.error !== null ? this.props.fallback(this.state.error) : this.props.children;
  }
}

function ViewFailure({ error, onReload }: { error: unknown; onReload: () => void }) {
  const { t, lang } = useTexts();
  return (
    <div className="empty-state view-failure" role="alert">
      <AlertCircle size={28} className="bad" aria-hidden="true" />
      <p className="empty-text">{t.viewFailed}</p>
      <p className="text-label muted selectable">{errorSentence(error, lang)}</p>
      <button type="button" className="btn btn-secondary" onClick={onReload}>
        {t.reloadView}
      </button>
    </div>
  );
}

/** "Reload" draws the view afresh, with a new state. */
export function ViewBoundary({ children }: { children: ReactNode }) {
  const [round, setRound] = useState(0);
  return (
    <Boundary key={round} fallback={(error) => <ViewFailure error={error} onReload={() => setRound((n) => n + 1)} />}>
      {children}
    </Boundary>
  );
}
