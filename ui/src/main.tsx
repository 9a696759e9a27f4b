// Entry of the front end: installs the framework interface, mounts the root and starts talking to the logic.
import '@framework';
import './styles/app.css';
import './styles/frame.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import type { Target } from './api/types';
import { App } from './frame/App';
import { confirmAction, showError, showToast } from './state/actions';
import { startFrontEnd } from './state/startup';

declare global {
  interface Window {
    __orbekhost?: {
      showError: typeof showError;
      showToast: typeof showToast;
      confirmAction: typeof confirmAction;
      showFileManager: (target: Target, label: string) => Promise<void>;
    };
  }
}

// Beside window.__framework, end-to-end tests reach the shared actions of the frame here.
window.__orbekhost = {
  showError,
  showToast,
  confirmAction,
  showFileManager: (target, label) => import('./screens/shared/files/testStage').then((m) => m.showFileManager(target, label)),
};

// Animations pause while the window is hidden (styles/app.css).
document.addEventListener('visibilitychange', () => document.documentElement.toggleAttribute('data-hidden', document.hidden));

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
void startFrontEnd();
