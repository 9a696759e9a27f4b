// The update check and installation: the offered update, the banner's state, progress and the restart.
import { useSyncExternalStore } from 'react';
import { commandApi, frameworkApi } from '../../api/commands';
import type { BusyCounts, OfferedUpdate, UpdateProgress } from '../../api/types';
import { confirmAction, showToast } from '../../state/actions';
import { currentTexts } from '../../texts';

export const FIRST_CHECK_DELAY = 3000;
export const UPDATE_PERIOD = 21_600_000;

export interface UpdateState {
  offer: OfferedUpdate | null;
  /** A whole percentage while the download runs, else null. */
  progress: number | null;
  /** From the click on "install" until the installation failed or was declined. */
  installing: boolean;
  later: boolean;
}

const initial: UpdateState = { offer: null, progress: null, installing: false, later: false };
let state = initial;
const subscribers = new Set<() => void>();

function change(fields: Partial<UpdateState>): void {
  state = { ...state, ...fields };
  for (const notify of [...subscribers]) notify();
}

export function updateState(): UpdateState {
  return state;
}

export function useUpdateState(): UpdateState {
  return useSyncExternalStore(
    (notify) => {
      subscribers.add(notify);
      return () => subscribers.delete(notify);
    },
    () => state,
    () => state,
  );
}

/** Back to no offer; used by tests. */
export function resetUpdates(): void {
  state = initial;
}

export function checkUpdate(): Promise<OfferedUpdate | null> {
  return frameworkApi.checkUpdate().then((offer) => offer ?? null);
}

/** The first check 3 s after the frame shows, then every 6 hours; failures and "nothing new" stay silent. */
export function startUpdateChecks(): () => void {
  const check = () =>
    checkUpdate().then(
      (offer) => {
        if (offer) change({ offer });
      },
      () => {},
    );
  let period: ReturnType<typeof setInterval> | undefined;
  const first = setTimeout(() => {
    void check();
    period = setInterval(() => void check(), UPDATE_PERIOD);
  }, FIRST_CHECK_DELAY);
  return () => {
    clearTimeout(first);
    clearInterval(period);
  };
}

/** The settings view's check: an offer brings the banner back even after "Later". */
export async function manualCheck(): Promise<void> {
  const t = currentTexts();
  let offer: OfferedUpdate | null;
  try {
    offer = await checkUpdate();
  } catch {
    showToast(t.updateSearchFailed, true);
    return;
  }
  if (offer) change({ offer, later: false });
  else showToast(t.updateNone);
}

export function postpone(): void {
  change({ later: true });
}

/** Follows the download's events and reports a whole percentage of at most 100. */
export function progressCounter(report: (percent: number) => void): (event: UpdateProgress) => void {
  let total = 0;
  let received = 0;
  return (event) => {
    if (event.event === 'Started') {
      total = event.data?.contentLength ?? 0;
    } else if (event.event === 'Progress') {
      received += event.data.chunkLength;
      if (total !== 0) report(Math.min(100, Math.round((received / total) * 100)));
    }
  };
}

/** The updater's refusal for a copy that the system's package manager installed. */
const SYSTEM_PACKAGE = "installed by the system's package manager";

export async function installUpdate(update: OfferedUpdate, onProgress: (percent: number) => void): Promise<void> {
  await frameworkApi.downloadAndInstall(update, progressCounter(onProgress));
  await frameworkApi.restart();
}

function busyTotal(counts: BusyCounts): number {
  return counts.transfers + counts.terminals + counts.tunnels;
}

/** "Install now": asks first while work is running, then downloads, installs and restarts. */
export async function installOffered(): Promise<void> {
  const offer = state.offer;
  // The flag is set at the click, so that a second click while "busy" is asked starts nothing.
  if (!offer || state.installing) return;
  change({ installing: true });
  const t = currentTexts();
  const counts = await commandApi.busy().catch(() => ({ transfers: 0, terminals: 0, tunnels: 0 }));
  if (busyTotal(counts) > 0 && !(await confirmAction(t.updateBusy, t.updateInstall))) {
    change({ installing: false });
    return;
  }
  change({ progress: 0 });
  // Channel messages can still arrive after the call failed; they must not bring the progress back.
  let failed = false;
  try {
    await installUpdate(offer, (progress) => {
      if (!failed) change({ progress });
    });
  } catch (error) {
    failed = true;
    change({ progress: null, installing: false });
    showToast(error === SYSTEM_PACKAGE ? t.updateFromSystemPackages : t.updateFailed, true);
  }
}
