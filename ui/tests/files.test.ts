import { describe, expect, it } from 'vitest';
import type { Entry, TransferInfo } from '../src/api/types';
import { frameworkModule } from './fake-framework';
import { vi } from 'vitest';

vi.mock('@framework', () => frameworkModule);
const m = await import('../src/screens/shared/files/model');
const tm = await import('../src/screens/shared/files/transferModel');
const { textsEn } = await import('../src/texts');
const { rowsInSight } = await import('../src/components/useScrollWindow');

function entry(name: string, over: Partial<Entry> = {}): Entry {
  return { name, path: `/d/${name}`, dir: false, link: false, size: 0, modified: null, mode: null, owner: null, ...over };
}
const names = (list: Entry[]) => list.map((e) => e.name);

describe('paths', () => {
  it.each([
    ['/a/b', true, '/a'],
    ['/a', true, '/'],
    ['/', true, ''],
    ['', true, ''],
    ['/srv/', false, '/'],
    ['/srv', false, '/'],
    ['srv', false, '/'],
    ['/a/b/c', false, '/a/b'],
  ])('the parent of %j (local %s) is %j', (path, isLocal, parent) => {
    expect(m.parentPath(path, isLocal)).toBe(parent);
  });

  it('crumbs lead to "/" and each folder; the places list has none', () => {
    expect(m.pathCrumbs('/a/b')).toEqual([
      { label: '/', path: '/' },
      { label: 'a', path: '/a' },
      { label: 'b', path: '/a/b' },
    ]);
    expect(m.pathCrumbs('/')).toEqual([{ label: '/', path: '/' }]);
    expect(m.pathCrumbs('')).toEqual([]);
  });

  it.each([
    ['/x/y/', 'y'],
    ['C:\\Users\\a.txt', 'a.txt'],
    ['plain', 'plain'],
  ])('the base name of %j is %j', (path, base) => expect(m.baseName(path)).toBe(base));
});

describe('sorting and filtering', () => {
  const list = [
    entry('file10', { size: 5, modified: 3 }),
    entry('file9', { size: 50, modified: null }),
    entry('Readme', { size: 5 }),
    entry('zdir', { dir: true, size: 0 }),
    entry('.env', { size: 1 }),
    entry('adir', { dir: true, size: 99 }),
  ];
  it.each([
    [{ key: 'name', desc: false }, ['adir', 'zdir', '.env', 'file9', 'file10', 'Readme']],
    [{ key: 'name', desc: true }, ['zdir', 'adir', 'Readme', 'file10', 'file9', '.env']],
    [{ key: 'size', desc: false }, ['zdir', 'adir', '.env', 'file10', 'Readme', 'file9']],
    [{ key: 'size', desc: true }, ['adir', 'zdir', 'file9', 'Readme', 'file10', '.env']],
    [{ key: 'modified', desc: false }, ['adir', 'zdir', '.env', 'file9', 'Readme', 'file10']],
  ] as const)('%j keeps folders first', (sort, expected) => {
    expect(names(m.visibleEntries(list, true, sort))).toEqual(expected);
  });

  it('the name order worked out once per listing sorts as comparing each pair does', () => {
    const many = ['b2', 'B10', 'ä1', 'a01', 'A1', 'x', 'X', 'é', 'e', '10', '9', 'zdir'].map((name, i) =>
      entry(name, { dir: name === 'zdir' || name === 'X', size: i % 3, modified: i % 2 ? i : null }),
    );
    const ranks = m.nameRanks(many);
    expect(ranks[many.findIndex((e) => e.name === 'x')]).toBe(ranks[many.findIndex((e) => e.name === 'X')]);
    for (const key of ['name', 'size', 'modified'] as const) {
      for (const desc of [false, true]) {
        const sort = { key, desc };
        expect(names(m.visibleEntries(many, true, sort, ranks))).toEqual(names([...many].sort((a, b) => m.compareEntries(a, b, sort))));
      }
    }
  });

  it('numbers count by value wherever they stand, and a shorter text part comes first', () => {
    const sorted = m.visibleEntries(['x.txt', 'x10', 'x 2', 'x09a', 'x', 'X1', 'x9', 'x007'].map((n) => entry(n)), true, { key: 'name', desc: false });
    expect(names(sorted)).toEqual(['x', 'X1', 'x007', 'x9', 'x09a', 'x10', 'x 2', 'x.txt']);
  });

  it.each([
    // names → the name order; names in one group compare equal
    [['a000', 'a0', 'A00', 'a'], [['a'], ['a000', 'a0', 'A00']]],
    [['x10y2', 'x10y10', 'x9y99', 'x010y3'], [['x9y99'], ['x10y2'], ['x010y3'], ['x10y10']]],
    [['10', '9', '0010', '1.5', '1.10'], [['1.5'], ['1.10'], ['9'], ['10', '0010']]],
    [['b', 'b1', 'b-1', 'b 1'], [['b'], ['b1'], ['b 1'], ['b-1']]],
  ])('every run of digits counts by value, its leading zeros for nothing: %j', (given, groups) => {
    const list = given.map((n) => entry(n));
    const ranks = m.nameRanks(list);
    const rankOf = (name: string) => ranks[given.indexOf(name)];
    groups.forEach((group, i) => {
      for (const name of group) expect(rankOf(name)).toBe(rankOf(groups[0][0]) + i);
    });
  });

  it('accents and case do not count, numbers count by value', () => {
    const sorted = m.visibleEntries([entry('Ende'), entry('Ébene'), entry('a10b'), entry('A9c'), entry('äb')], true, { key: 'name', desc: false });
    expect(names(sorted)).toEqual(['A9c', 'a10b', 'äb', 'Ébene', 'Ende']);
  });

  it('hidden names are left out when the setting is off; Readme and readme compare equal', () => {
    expect(names(m.visibleEntries(list, false, { key: 'name', desc: false }))).not.toContain('.env');
    expect(m.compareEntries(entry('Readme'), entry('readme'), { key: 'name', desc: false })).toBe(0);
  });

  it('a header click sorts ascending, a second click turns the direction', () => {
    expect(m.nextSort({ key: 'name', desc: false }, 'size')).toEqual({ key: 'size', desc: false });
    expect(m.nextSort({ key: 'size', desc: false }, 'size')).toEqual({ key: 'size', desc: true });
  });
});

describe('selection by keys', () => {
  const view = ['alpha', 'backup', 'beta', 'cache'].map((n) => entry(n));
  it('steps clamp to the ends and start before the first row without an anchor', () => {
    expect(m.stepRow(4, -1, 1)).toBe(0);
    expect(m.stepRow(4, 2, 15)).toBe(3);
    expect(m.stepRow(4, 2, -15)).toBe(0);
  });
  it('"b" then "a" within 900 ms finds backup; "a" after a second starts anew', () => {
    let found = m.typeAheadFind(view, { text: '', at: -Infinity }, 'b', 1000);
    found = m.typeAheadFind(view, found.state, 'a', 1500);
    expect(view[found.index].name).toBe('backup');
    const later = m.typeAheadFind(view, found.state, 'a', 2600);
    expect(later.state.text).toBe('a');
    expect(view[later.index].name).toBe('alpha');
    expect(m.typeAheadFind(view, later.state, 'x', 2700).index).toBe(-1);
  });
  it('Shift+click selects the range between anchor and row in either direction', () => {
    expect([...m.rangeSelection(view, '/d/cache', '/d/backup')].sort()).toEqual(['/d/backup', '/d/beta', '/d/cache']);
  });
});

describe('opening', () => {
  it.each([
    [entry('dir', { dir: true }), 'navigate'],
    [entry('world.zip', { size: 10 }), 'copy'],
    [entry('PHOTO.JPEG', { size: 10 }), 'copy'],
    [entry('big.log', { size: 5 * 1024 * 1024 }), 'copy'],
    [entry('notes.txt', { size: 4 * 1024 * 1024 }), 'edit'],
  ] as const)('%j → %s', (e, action) => expect(m.openAction(e)).toBe(action));
});

describe('modes', () => {
  it('starts at 644 without a mode and at the nine bits of the first entry', () => {
    expect(m.octalText(m.startMode([entry('a')]))).toBe('644');
    expect(m.octalText(m.startMode([entry('a', { mode: 0o4755 })]))).toBe('755');
  });
  it.each([
    ['6447', 0o447],
    ['649', 0o64],
    ['', 0],
    ['7a5', 0o75],
  ])('the field %j is %o', (text, mode) => expect(m.parseOctalField(text)).toBe(mode));
  it('setuid, setgid and sticky stay as each entry had them', () => {
    const groups = m.chmodGroups(
      [entry('a', { mode: 0o4755 }), entry('b', { mode: 0o644 }), entry('c', { mode: 0o1777 }), entry('d')],
      0o750,
    );
    expect(groups).toEqual([
      { mode: 0o4750, paths: ['/d/a'] },
      { mode: 0o750, paths: ['/d/b', '/d/d'] },
      { mode: 0o1750, paths: ['/d/c'] },
    ]);
  });
});

function transfer(over: Partial<TransferInfo> = {}): TransferInfo {
  return {
    id: '1', name: 'a', dir: false, from: '/a', to: '/b', direction: 'upload', status: 'running',
    files: 1, filesDone: 0, skipped: 0, bytes: 1000, bytesDone: 0, failures: [], targetFs: 'x', targetDir: '/', ...over,
  };
}

describe('transfer figures', () => {
  it('a waiting job without a byte total shows an empty bar; a done one a full bar', () => {
    expect(tm.transferPercent(transfer({ status: 'waiting', bytes: 0 }))).toBe(0);
    expect(tm.transferPercent(transfer({ status: 'done', bytes: 0 }))).toBe(100);
    expect(tm.transferPercent(transfer({ bytesDone: 2000 }))).toBe(100);
  });

  it('the speed is smoothed and records closer than 0.4 s leave it', () => {
    let r = { at: 0, bytes: 0, speed: 0 };
    r = tm.nextRate(r, 100, 300);
    expect(r).toEqual({ at: 0, bytes: 0, speed: 0 });
    r = tm.nextRate(r, 1000, 1000);
    expect(r.speed).toBe(1000);
    r = tm.nextRate(r, 1000, 2000);
    expect(r.speed).toBeCloseTo(700);
  });

  it('the details hide the remaining time at a second or less and without a speed', () => {
    const running = transfer({ bytes: 3000, bytesDone: 1000, dir: true, files: 3, filesDone: 1 });
    expect(tm.transferDetails(running, 1000, textsEn, 'en')).toBe('1 KB / 2.9 KB · 1 of 3 files · 1 KB/s · 2 s left');
    expect(tm.transferDetails(running, 0, textsEn, 'en')).toBe('1 KB / 2.9 KB · 1 of 3 files');
    expect(tm.transferDetails(transfer({ bytes: 2000, bytesDone: 1000 }), 1000, textsEn, 'en')).not.toContain('left');
    expect(tm.transferDetails(transfer({ status: 'done', bytesDone: 10, skipped: 2 }), 0, textsEn, 'en')).toBe('Done · 10 B · 2 skipped');
  });

  it('the summary counts only active jobs in its bytes, else the number listed', () => {
    const list = [transfer({ bytesDone: 500 }), transfer({ id: '2', status: 'done', bytes: 9000, bytesDone: 9000 })];
    expect(tm.transferSummary(list, 'en')).toBe('1 · 500 B / 1 KB');
    expect(tm.transferSummary([list[1]], 'en')).toBe('1');
  });

  it('the first failure headlines with the number of further ones', () => {
    const failures = [
      { path: '/a', error: { code: 'not_found' } },
      { path: '/b', error: { code: 'io' } },
    ];
    expect(tm.failureHeadline(transfer({ failures }), 'de')).toBe('Nicht gefunden. (+1)');
  });

  it('names meet existing ones without case', () => {
    expect(tm.conflictCount(['/x/Report.TXT', '/x/new.txt', '/x/dir/'], ['report.txt', 'DIR'])).toBe(2);
  });
});

describe('rows in sight', () => {
  // Ten rows: 50 px each but the fourth, which is 120 px (an open list of failures).
  const heights = [50, 50, 50, 120, 50, 50, 50, 50, 50, 50];
  it.each([
    // place, spare → first, end, above, below
    [{ top: 0, height: 100 }, 0, { first: 0, end: 2, above: 0, below: 470 }],
    [{ top: 0, height: 100 }, 2, { first: 0, end: 4, above: 0, below: 300 }],
    [{ top: 160, height: 100 }, 0, { first: 3, end: 4, above: 150, below: 300 }],
    [{ top: 160, height: 100 }, 1, { first: 2, end: 5, above: 100, below: 250 }],
    [{ top: 270, height: 100 }, 0, { first: 4, end: 6, above: 270, below: 200 }],
    [{ top: 520, height: 100 }, 3, { first: 6, end: 10, above: 370, below: 0 }],
    [{ top: 2000, height: 100 }, 0, { first: 10, end: 10, above: 570, below: 0 }],
  ])('at %o with %i spare', (place, spare, expected) => {
    const sight = rowsInSight(heights, place, spare);
    expect(sight).toEqual(expected);
    // What is drawn and what is left out add up to the whole list.
    const drawn = heights.slice(sight.first, sight.end).reduce((a, b) => a + b, 0);
    expect(sight.above + drawn + sight.below).toBe(570);
  });
  it('draws nothing of an empty list', () => {
    expect(rowsInSight([], { top: 0, height: 200 }, 5)).toEqual({ first: 0, end: 0, above: 0, below: 0 });
  });
});
