// Start-up order, the event listeners, the account refresh and polling, power actions and settings changes.
import { commandApi, listenEvent } from '../api/commands';
import type { Host, Settings } from '../api/types';
import { currentLanguage, currentTexts } from '../texts';
import { showError, showToast } from './actions';
import { onPrompt, onPromptGone, onSession, onTunnels } from './reducers';
import { keepTabs, restoreTabs, takeRestoredMark } from './restore';
import { appState, setState, type ApiRecord } from './store';
import { attachTransfers, queueTransferRecord } from './transfers';

export const ACCOUNT_PERIOD = 10_000;

function documentHidden(): boolean {
  return typeof document !== 'undefined' && document.hidden;
}

// Counts sign-outs, so that a refresh begun before one never refills the account afterwards.
let sessionEpoch = 0;
let refreshing = false;
// The shared instances of the last answer that held them: a failed "/instances/shared" keeps them.
let lastShared: ApiRecord[] = [];

export function listenToLogic(): void {
  listenEvent('session', (signedIn) => {
    if (!signedIn) {
      sessionEpoch += 1;
      lastShared = [];
    }
    setState((s) => onSession(s, signedIn));
    if (signedIn) void refreshAccount();
  });
  listenEvent('prompt', (prompt) => setState((s) => onPrompt(s, prompt)));
  listenEvent('prompt-gone', (id) => setState((s) => onPromptGone(s, id)));
  listenEvent('tunnels', (running) => setState((s) => onTunnels(s, running)));
  listenEvent('transfer', queueTransferRecord);
}

export async function startFrontEnd(): Promise<void> {
  const restored = takeRestoredMark();
  listenToLogic();
  try {
    const boot = await commandApi.boot();
    performance.mark('boot-answered');
    setState({ ...boot, ready: true });
  } catch (error) {
    showError(error);
    return;
  }
  if (restored) {
    restoreTabs();
    void attachTransfers().catch(showError);
  }
  keepTabs();
  try {
    const signedIn = await commandApi.sessionState();
    setState({ signedIn });
    if (signedIn) void refreshAccount();
  } catch (error) {
    showError(error);
  }
  setInterval(() => {
    if (appState().signedIn && !documentHidden()) void refreshAccount();
  }, ACCOUNT_PERIOD);
}

function asList(value: unknown): ApiRecord[] {
  return Array.isArray(value) ? (value as ApiRecord[]) : [];
}

const stillSignedIn = (epoch: number) => appState().signedIn && epoch === sessionEpoch;

export async function refreshAccount(): Promise<void> {
  // Refreshes scheduled before a sign-out (after a power action) send nothing.
  if (refreshing || !appState().signedIn) return;
  refreshing = true;
  const epoch = sessionEpoch;
  const before = appState().account;
  const get = (path: string) => commandApi.api('GET', path);
  const fallback = (p: Promise<unknown>, value: unknown) => p.catch(() => value);
  // A failed list keeps its last good value: open views of its records must not vanish over one lost answer.
  const kept = Symbol('kept');
  try {
    const me = before.me ? Promise.resolve(before.me) : get('/me');
    const instances = get('/instances');
    const all = Promise.all([
      me,
      fallback(get('/credits').then((c) => (c as { balance?: unknown } | null)?.balance ?? null), before.balance),
      instances,
      fallback(get('/instances/shared'), kept),
      fallback(get('/kvm'), kept),
      fallback(get('/teamspeak'), kept),
    ]);
    // "/me" and "/instances" end the refresh at their first failure; the others have fallbacks.
    const [meValue, balance, own, shared, kvm, voice] = await all;
    if (!stillSignedIn(epoch)) return;
    if (shared !== kept) lastShared = asList(shared);
    setState({
      account: {
        me: (meValue as ApiRecord | null) ?? null,
        balance: typeof balance === 'number' ? balance : null,
        instances: [...asList(own), ...lastShared],
        machines:
          kvm === kept ? before.machines : asList(kvm).filter((m) => m.status !== 'deleted' && m.status !== 'cancelled'),
        voice: voice === kept ? before.voice : asList(voice),
        loaded: true,
        error: null,
      },
    });
  } catch (error) {
    if (stillSignedIn(epoch)) setState((s) => ({ account: { ...s.account, loaded: true, error } }));
  } finally {
    refreshing = false;
  }
  // A sign-in that came while the dropped refresh ran gets its own refresh now.
  if (epoch !== sessionEpoch && appState().signedIn) void refreshAccount();
}

export type PowerKind = 'instances' | 'kvm' | 'teamspeak';

export async function sendPower(kind: PowerKind, id: string, action: string): Promise<void> {
  try {
    await commandApi.api('POST', `/${kind}/${id}/power`, { action });
  } catch (error) {
    showError(error);
    return;
  }
  showToast(currentTexts().powerSent);
  setTimeout(() => void refreshAccount(), 800);
  setTimeout(() => void refreshAccount(), 4000);
}

// Merged saves all learn the one save's failure; it is shown once.
let reportedSettingsFailure: unknown = null;

/** Shows the change at once, then stores the whole record; a failure leaves the new value on screen. */
export function updateSettings(change: Partial<Settings>): Promise<void> {
  const settings = { ...appState().settings, ...change };
  setState({ settings });
  return commandApi.saveSettings(settings).then(
    () => undefined,
    (error) => {
      if (error === reportedSettingsFailure) return;
      reportedSettingsFailure = error;
      showError(error);
    },
  );
}

export function newHostDefaults(): Host {
  return {
    id: '',
    name: '',
    protocol: 'ssh',
    host: '',
    port: 22,
    user: 'root',
    auth: { type: 'password' },
    tls: 'explicit',
    group: '',
    note: '',
    jump: null,
    startDir: '',
    startup: '',
  };
}

/** Resets the module's refresh bookkeeping; used by tests. */
export function resetRefresh(): void {
  refreshing = false;
  sessionEpoch = 0;
  lastShared = [];
}

/** Opens the provider's sign-in window in the current language; resolves once signed in. */
export function startSignIn(): Promise<null> {
  return commandApi.login(currentLanguage());
}
