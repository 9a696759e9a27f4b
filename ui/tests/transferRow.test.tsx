// @vitest-environment jsdom
// A transfer row takes the same room running and ended (the panel's height, and the views' above it, stay when a copy
// ends); a row with failures shows its failure line instead.
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { describe, expect, it, vi } from 'vitest';
import type { TransferInfo } from '../src/api/types';
import { frameworkModule } from './fake-framework';

vi.mock('@framework', () => frameworkModule);
const { TransferRow } = await import('../src/screens/shared/files/TransfersPanel');

const job = (over: Partial<TransferInfo>): TransferInfo => ({
  id: 'j1',
  name: 'big.img',
  from: '/src/big.img',
  to: '/dst/big.img',
  direction: 'upload',
  status: 'running',
  bytes: 100,
  bytesDone: 40,
  files: 1,
  filesDone: 0,
  dir: false,
  skipped: 0,
  failures: [],
  targetFs: 'local',
  targetDir: '/dst',
  ...over,
});

function drawn(transfer: TransferInfo) {
  const host = document.createElement('div');
  const root = createRoot(host);
  act(() => root.render(createElement(TransferRow, { transfer })));
  const row = host.querySelector('.transfer-row')!;
  const out = {
    bar: row.querySelector('.transfer-bar') !== null,
    room: row.querySelector('.transfer-bar-room') !== null,
    failureLine: row.querySelector('.transfer-failure-link') !== null,
  };
  act(() => root.unmount());
  return out;
}

describe('transfer row', () => {
  it.each([
    ['waiting', job({ status: 'waiting', bytes: 0, bytesDone: 0 }), { bar: true, room: false, failureLine: false }],
    ['running', job({}), { bar: true, room: false, failureLine: false }],
    ['done', job({ status: 'done', bytesDone: 100 }), { bar: false, room: true, failureLine: false }],
    ['cancelled', job({ status: 'cancelled' }), { bar: false, room: true, failureLine: false }],
    [
      'failed with failures',
      job({ status: 'failed', failures: [{ path: '/src/big.img', error: { code: 'not_found' } }] }),
      { bar: false, room: false, failureLine: true },
    ],
  ])('%s', (_, transfer, expected) => {
    expect(drawn(transfer as TransferInfo)).toEqual(expected);
  });
});
