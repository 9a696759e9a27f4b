import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Host } from '../src/api/types';
import { frameworkModule } from './fake-framework';

vi.mock('@framework', () => frameworkModule);
const { appState, resetState, setState } = await import('../src/state/store');
const { showError, showToast } = await import('../src/state/actions');
const { groupHosts } = await import('../src/frame/hosts');
const { nameSelection } = await import('../src/components/InputDialog');
const { clampMenu, nextEnabled } = await import('../src/components/ContextMenu');

describe('toasts', () => {
  beforeEach(() => {
    resetState();
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  it('five toasts in a row leave the last four; a good one stays 3 s, a bad one 7 s', () => {
    for (let i = 1; i <= 5; i++) showToast(`t${i}`, i === 5);
    expect(appState().toasts.map((t) => t.text)).toEqual(['t2', 't3', 't4', 't5']);
    vi.advanceTimersByTime(3000);
    expect(appState().toasts.map((t) => t.text)).toEqual(['t5']);
    vi.advanceTimersByTime(4000);
    expect(appState().toasts).toEqual([]);
  });

  it('showError stays silent for "cancelled" and shows a plain text as it is', () => {
    setState({ settings: { ...appState().settings, language: 'en' } });
    showError({ code: 'cancelled' });
    expect(appState().toasts).toEqual([]);
    showError('Command plugin:process|exit not allowed by ACL');
    showError({ code: 'port_in_use' });
    expect(appState().toasts.map((t) => [t.text, t.bad])).toEqual([
      ['Command plugin:process|exit not allowed by ACL', true],
      ['The port is already in use on this PC.', true],
    ]);
  });
});

describe('sidebar connections', () => {
  const host = (id: string, name: string, group: string, address = `${name}.example`): Host =>
    ({ id, name, group, host: address, protocol: 'ssh' }) as Host;
  const hosts = [
    host('1', 'web', 'Prod'),
    host('2', 'db', ''),
    host('kvm:9', 'vm', ''),
    host('3', 'cache', 'Dev'),
    host('4', 'mail', 'Prod'),
  ];

  it('groups shown hosts by group, no group first, stored order inside, without KVM access records', () => {
    expect(groupHosts(hosts, '').map(([g, hs]) => [g, hs.map((h) => h.name)])).toEqual([
      ['', ['db']],
      ['Dev', ['cache']],
      ['Prod', ['web', 'mail']],
    ]);
  });

  it('filters by name, address and group in any letter case', () => {
    expect(groupHosts(hosts, 'PROD').map(([g, hs]) => [g, hs.map((h) => h.name)])).toEqual([['Prod', ['web', 'mail']]]);
    expect(groupHosts(hosts, 'db.EXAMPLE').map(([, hs]) => hs[0].id)).toEqual(['2']);
    expect(groupHosts(hosts, 'vm')).toEqual([]);
  });
});

describe('dialog and menu helpers', () => {
  it.each([
    ['archive.tar.gz', [0, 11]],
    ['.env', [0, 4]],
    ['README', [0, 6]],
    ['a.txt', [0, 1]],
  ])('the input dialog first selects %s as %j', (text, want) => {
    expect(nameSelection(text)).toEqual(want);
  });

  it('a menu keeps 8 px from the window edges', () => {
    expect(clampMenu(1000 - 10, 100, 200, 300, 1000, 800)).toEqual({ left: 792, top: 100 });
    expect(clampMenu(-5, 700, 200, 300, 1000, 800)).toEqual({ left: 8, top: 492 });
  });

  it('arrow keys wrap around and skip disabled items', () => {
    expect(nextEnabled([false, false, false], 2, 1)).toBe(0);
    expect(nextEnabled([false, true, false], 0, 1)).toBe(2);
    expect(nextEnabled([false, true, false], 0, -1)).toBe(2);
    expect(nextEnabled([false, false], -1, 1)).toBe(0);
    expect(nextEnabled([true, true], 0, 1)).toBe(-1);
  });
});
