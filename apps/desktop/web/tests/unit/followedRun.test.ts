import { afterEach, describe, expect, it, vi } from 'vitest';
import { FOLLOWED_RUN_KEY, followedRun, forgetFollowedRun, rememberFollowedRun, reviewSourceNames } from '../../src/controllers/followedRun';
import { createSourceMap, summarizeSources } from '../../src/controllers/sourceMap';
import { createRunWizard } from '../../src/controllers/wizard';

const run = { runId: 'run-1', entryCount: 12, windowFrom: '2026-01-01', windowTo: '2026-01-31' };
// Source ids as the person may type them, members every object has among them.
const names = { 'file-c57868b36d6d5e41': 'erp.csv', constructor: 'extrato.ofx', ['__proto__']: 'repasses.xlsx',
  'Fonte banco': 'Fonte banco' };

function useStorage(items: Map<string, string>, failing = false) {
  const fail = () => { throw new Error('SecurityError'); };
  vi.stubGlobal('window', {
    sessionStorage: {
      getItem: failing ? fail : (k: string) => items.get(k) ?? null,
      setItem: failing ? fail : (k: string, v: string) => void items.set(k, v),
      removeItem: failing ? fail : (k: string) => void items.delete(k),
    },
  });
}

describe('the followed run kept for a page loaded again', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('is found again once kept, and no more once forgotten', () => {
    const items = new Map<string, string>();
    useStorage(items);
    expect(followedRun()).toBeNull();
    rememberFollowedRun(run, names);
    expect(followedRun()).toEqual({ run, sourceNames: names });
    forgetFollowedRun();
    expect(followedRun()).toBeNull();
  });

  it.each([
    ['not JSON', '{run'],
    ['a bare run, without its names', JSON.stringify(run)],
    ['not a prepared run', JSON.stringify({ run: { runId: 'run-1' }, sourceNames: [] })],
    ['a run id that is not text', JSON.stringify({ run: { ...run, runId: 7 }, sourceNames: [] })],
    ['names that are not pairs', JSON.stringify({ run, sourceNames: { a: 'erp.csv' } })],
    ['a name that is not text', JSON.stringify({ run, sourceNames: [['a', 7]] })],
    ['a pair of three', JSON.stringify({ run, sourceNames: [['a', 'erp.csv', 'x']] })],
  ])('a kept value that is %s is no run', (_, text) => {
    useStorage(new Map([[FOLLOWED_RUN_KEY, text]]));
    expect(followedRun()).toBeNull();
  });

  it('a storage the page may not use keeps nothing and throws nothing', () => {
    useStorage(new Map(), true);
    expect(() => rememberFollowedRun(run, names)).not.toThrow();
    expect(followedRun()).toBeNull();
    expect(() => forgetFollowedRun()).not.toThrow();
    vi.stubGlobal('window', undefined);
    expect(followedRun()).toBeNull();
  });

  it('a wizard built with the followed run opens on its run step', () => {
    expect(createRunWizard(() => undefined, run).snapshot()).toMatchObject({ step: 'running', preparedRun: run });
    expect(createRunWizard(() => undefined).snapshot()).toMatchObject({ step: 'select-inputs', preparedRun: null });
  });

  it.each([
    ['kept with the run', () => {
      useStorage(new Map());
      rememberFollowedRun(run, { 'file-a': 'erp.csv' });
      return reviewSourceNames([], followedRun());
    }],
    ['of the wizard\'s own sources', () => reviewSourceNames([{ sourceId: 'file-a', displayName: 'erp.csv', role: null }], null)],
  ])('the names %s name no source id they do not hold, whatever objects have', (_, shown) => {
    const got = shown();
    expect(got['file-a']).toBe('erp.csv');
    for (const id of ['constructor', 'toString', '__proto__', 'hasOwnProperty']) expect(got[id]).toBeUndefined();
  });
});

describe('the names the review shows its sources by', () => {
  afterEach(() => vi.unstubAllGlobals());

  // The wizard that started the run, as the person mapped its files.
  const inputs = [{ id: 'file-a', displayName: 'erp.csv' }, { id: 'file-b', displayName: 'extrato.ofx' },
    { id: 'file-c', displayName: 'repasses.xlsx' }];
  const mapped = createSourceMap(() => undefined);
  mapped.mapSource('file-a', 'file-a', undefined, 'csv');
  mapped.mapSource('file-b', 'banco', undefined, 'other');
  mapped.mapSource('file-c', 'banco', 'Repasses', 'xlsx');
  const started = summarizeSources(mapped.snapshot(), inputs);
  const shownBefore = { 'file-a': 'erp.csv', banco: 'Fonte banco' };

  it.each([
    ['the wizard that started the run', started, null, shownBefore],
    ['that wizard, something kept from before', started, { run, sourceNames: { 'file-a': 'outro.csv' } }, shownBefore],
    ['a wizard built after a reload, the names kept', [], { run, sourceNames: shownBefore }, shownBefore],
    ['a wizard built after a reload, nothing kept', [], null, {}],
  ])('%s', (_, sources, kept, want) => {
    expect(reviewSourceNames(sources, kept)).toEqual(want);
  });

  it('a page loaded again names the sources as the page that started the run did', () => {
    const items = new Map<string, string>();
    useStorage(items);
    rememberFollowedRun(run, reviewSourceNames(started, followedRun()));
    // The page's process ends: what the page held goes with it, the window's storage stays.
    const kept = followedRun();
    expect(kept?.run).toEqual(run);
    expect(reviewSourceNames(summarizeSources(createSourceMap(() => undefined).snapshot(), []), kept)).toEqual(shownBefore);
    // The wizard after the reload keeps the run again, with the names it was given.
    rememberFollowedRun(run, reviewSourceNames([], kept));
    expect(followedRun()?.sourceNames).toEqual(shownBefore);
    forgetFollowedRun();
    expect(reviewSourceNames([], followedRun())).toEqual({});
  });
});
