// Entry of the front end: installs the framework interface, mounts the root and starts talking to the logic.
import '@framework';
import './styles/app.css';
import './styles/frame.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './frame/App';
import { startFrontEnd } from './state/startup';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
void startFrontEnd();
