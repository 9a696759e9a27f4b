// Entry of the front end: installs the framework interface, mounts the root and starts talking to the logic.
import '@framework';
import './styles/app.css';
import './styles/frame.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './frame/App';
import { confirmAction, showError, showToast } from './state/actions';
import { startFrontEnd } from './state/startup';

declare global {
  interface Window {
    __orbekhost?: { showError: typeof showError; showToast: typeof showToast; confirmAction: typeof confirmAction };
  }
}

// Beside window.__framework, end-to-end tests reach the shared actions of the frame here.
window.__orbekhost = { showError, showToast, confirmAction };

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
void startFrontEnd();
