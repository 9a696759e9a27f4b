// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TransferInfo } from '../src/api/types';
import { frameworkModule } from './fake-framework';

vi.mock('@framework', () => frameworkModule);
const { queueTransferRecord, startingTransfers, TRANSFER_APPLY_GAP_MS, withNextTransferBatch } = await import(
  '../src/state/transfers'
);
const { appState, resetState } = await import('../src/state/store');

const record = (id: string, bytesDone = 0, status: TransferInfo['status'] = 'running'): TransferInfo => ({
  id, name: id, dir: false, from: '/x', to: '/a', direction: 'upload', status,
  files: 1, filesDone: 0, skipped: 0, bytes: 10, bytesDone, failures: [], targetFs: 's1', targetDir: '/a',
});
const shown = () => appState().transfers.map((t) => `${t.id}:${t.bytesDone}`);

let testsRun = 0;

describe('transfer records', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    // Each test's clock starts at zero again: this one starts past the batches of the tests before.
    vi.advanceTimersByTime((testsRun += 1) * 60_000);
    resetState();
  });
  afterEach(() => {
    // A batch still waiting goes now: its timer would vanish with the fake clock.
    vi.runOnlyPendingTimers();
    vi.useRealTimers();
  });

  it('reach the page in the next frame, then at most once per gap, all that came meanwhile together', () => {
    queueTransferRecord(record('a'));
    expect(shown()).toEqual([]);
    vi.advanceTimersToNextFrame();
    expect(shown()).toEqual(['a:0']);
    const first = performance.now();

    queueTransferRecord(record('a', 5));
    queueTransferRecord(record('b'));
    queueTransferRecord(record('a', 7));
    vi.advanceTimersByTime(TRANSFER_APPLY_GAP_MS - (performance.now() - first) - 1);
    expect(shown()).toEqual(['a:0']);
    vi.advanceTimersByTime(1);
    expect(shown()).toEqual(['b:0', 'a:7']);

    // After a quiet spell the next record goes in the next frame again.
    vi.advanceTimersByTime(TRANSFER_APPLY_GAP_MS);
    queueTransferRecord(record('b', 10));
    vi.advanceTimersToNextFrame();
    expect(shown()).toEqual(['b:10', 'a:7']);
  });

  it('that show nothing new leave the list as it was', () => {
    queueTransferRecord(record('a', 5));
    vi.advanceTimersToNextFrame();
    const list = appState().transfers;
    expect(shown()).toEqual(['a:5']);
    vi.advanceTimersByTime(TRANSFER_APPLY_GAP_MS);
    queueTransferRecord(record('a', 5));
    vi.advanceTimersToNextFrame();
    expect(appState().transfers).toBe(list);
  });

  it('take along a change asked for meanwhile, which runs alone when no record comes', () => {
    const seen: string[][] = [];
    queueTransferRecord(record('a'));
    vi.advanceTimersToNextFrame();
    withNextTransferBatch(() => seen.push(shown()));
    queueTransferRecord(record('b'));
    vi.advanceTimersByTime(TRANSFER_APPLY_GAP_MS - 1);
    expect(seen).toEqual([]);
    vi.advanceTimersByTime(1);
    // The change ran in the same turn as the records it came with (before the store took them).
    expect([seen, shown()]).toEqual([[['a:0']], ['b:0', 'a:0']]);

    vi.advanceTimersByTime(TRANSFER_APPLY_GAP_MS);
    withNextTransferBatch(() => seen.push(shown()));
    vi.advanceTimersToNextFrame();
    expect(seen).toEqual([['a:0'], ['b:0', 'a:0']]);
  });

  it('bring a failure, and the end of the last job once all are started, in the next frame whatever the gap', async () => {
    queueTransferRecord(record('a'));
    queueTransferRecord(record('b'));
    vi.advanceTimersToNextFrame();
    queueTransferRecord(record('a', 10, 'done'));
    vi.advanceTimersToNextFrame();
    expect(shown()).toEqual(['b:0', 'a:0']);
    queueTransferRecord(record('b', 3, 'failed'));
    vi.advanceTimersToNextFrame();
    expect(shown()).toEqual(['b:3', 'a:10']);

    // While the page still starts jobs, one ending is not the end of all: it goes with the batch.
    vi.advanceTimersByTime(TRANSFER_APPLY_GAP_MS);
    let started!: () => void;
    const starting = startingTransfers(() => new Promise<void>((resolve) => (started = resolve)));
    queueTransferRecord(record('c'));
    vi.advanceTimersToNextFrame();
    queueTransferRecord(record('c', 10, 'done'));
    vi.advanceTimersToNextFrame();
    expect(shown()).toEqual(['c:0', 'b:3', 'a:10']);
    started();
    await starting;
    vi.advanceTimersToNextFrame();
    expect(shown()).toEqual(['c:10', 'b:3', 'a:10']);
  });
});
