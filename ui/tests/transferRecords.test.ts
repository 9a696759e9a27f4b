// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TransferInfo } from '../src/api/types';
import { frameworkModule } from './fake-framework';

vi.mock('@framework', () => frameworkModule);
const { queueTransferRecord, TRANSFER_APPLY_GAP_MS } = await import('../src/state/transfers');
const { appState, resetState } = await import('../src/state/store');

const record = (id: string, bytesDone = 0): TransferInfo => ({
  id, name: id, dir: false, from: '/x', to: '/a', direction: 'upload', status: 'running',
  files: 1, filesDone: 0, skipped: 0, bytes: 10, bytesDone, failures: [], targetFs: 's1', targetDir: '/a',
});
const shown = () => appState().transfers.map((t) => `${t.id}:${t.bytesDone}`);

describe('transfer records', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    resetState();
  });
  afterEach(() => vi.useRealTimers());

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
});
