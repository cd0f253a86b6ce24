import { afterEach, describe, expect, it, vi } from 'vitest';
import { FOLLOWED_RUN_KEY, followedRun, forgetFollowedRun, rememberFollowedRun } from '../../src/controllers/followedRun';
import { createRunWizard } from '../../src/controllers/wizard';

const run = { runId: 'run-1', entryCount: 12, windowFrom: '2026-01-01', windowTo: '2026-01-31' };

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
    rememberFollowedRun(run);
    expect(followedRun()).toEqual(run);
    forgetFollowedRun();
    expect(followedRun()).toBeNull();
  });

  it.each([
    ['not JSON', '{run'],
    ['not a prepared run', JSON.stringify({ runId: 'run-1' })],
    ['a run id that is not text', JSON.stringify({ ...run, runId: 7 })],
  ])('a kept value that is %s is no run', (_, text) => {
    useStorage(new Map([[FOLLOWED_RUN_KEY, text]]));
    expect(followedRun()).toBeNull();
  });

  it('a storage the page may not use keeps nothing and throws nothing', () => {
    useStorage(new Map(), true);
    expect(() => rememberFollowedRun(run)).not.toThrow();
    expect(followedRun()).toBeNull();
    expect(() => forgetFollowedRun()).not.toThrow();
    vi.stubGlobal('window', undefined);
    expect(followedRun()).toBeNull();
  });

  it('a wizard built with the followed run opens on its run step', () => {
    expect(createRunWizard(() => undefined, run).snapshot()).toMatchObject({ step: 'running', preparedRun: run });
    expect(createRunWizard(() => undefined).snapshot()).toMatchObject({ step: 'select-inputs', preparedRun: null });
  });
});
