import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDesktopBridge } from '../../src/bridge/bridge';
import { createLocalResultsController, exportErrorMessage } from '../../src/controllers/localResults';
import { createReviewController, documentedFeeLabel } from '../../src/controllers/review';
import { foldForSearch, normalizeReviewSearch, splitOnMatch, trimBeforeMatch } from '../../src/controllers/search';
import { createMaximizeRefresher, createRendererErrorReporter, FIRST_FRAME_FALLBACK_MS, recordHandledViewport, runAfterFirstFrame, trapTabTarget } from '../../src/controllers/frame';
import { deferred, fakeInvoke } from './fakeInvoke';

const page = (pending: number, revision = 7) => ({ suggestions: [], nextCursor: null, revision,
  summary: { total: 12, pending, pendingCents: '1000' } });

async function reviewWith(answers: Record<string, unknown>) {
  const f = fakeInvoke({ get_result_page: { runId: 'run-1', rows: [{ residualCents: '0', entry: { id: 'e1', date: '2026-08-03', cents: '100' } }], nextCursor: null }, ...answers });
  const b = createDesktopBridge(f.invoke);
  const r = createReviewController(() => undefined);
  r.setRunId('run-1');
  await r.loadSuggestions(b);
  return { r, b, calls: f.calls };
}

describe('bulk acceptance', () => {
  it('accepted closes with the notice', async () => {
    const { r, b, calls } = await reviewWith({ get_review_suggestions: page(12),
      accept_pending_review_suggestions: { outcome: 'accepted', runId: 'run-1', revision: 8, acceptedCount: 12 } });
    r.requestAcceptAllPending();
    expect(r.snapshot().bulk).toEqual({ status: 'confirming', pending: 12, pendingCents: '1000', revision: 7 });
    await r.confirmAcceptAllPending(b);
    expect(calls.find((c) => c.name === 'accept_pending_review_suggestions')?.args)
      .toEqual({ runId: 'run-1', expectedRevision: 7, expectedPending: 12, query: { stage: 'all' } });
    expect(r.snapshot()).toMatchObject({ bulk: { status: 'closed' }, bulkNotice: '12 sugestões aceitas. Nenhuma fora do filtro foi alterada.' });
  });

  it('interrupted shows the partial sentence and takes the revision', async () => {
    const { r, b } = await reviewWith({ get_review_suggestions: page(12),
      accept_pending_review_suggestions: { outcome: 'interrupted', runId: 'run-1', revision: 9, acceptedCount: 5 } });
    r.requestAcceptAllPending();
    await r.confirmAcceptAllPending(b);
    expect(r.snapshot()).toMatchObject({ bulk: { status: 'interrupted', acceptedCount: 5 }, expectedRevision: 7,
      message: 'Apenas 5 sugestões foram aceitas; o restante continua pendente. Atualize a contagem antes de tentar novamente.' });
  });

  it.each([
    ['a wrong count is a failure', { outcome: 'accepted', runId: 'run-1', revision: 8, acceptedCount: 4 }, { status: 'error', reason: 'failed' }],
    ['competing', () => Promise.reject('REVIEW_BULK_COMPETING'), { status: 'error', reason: 'competing' }],
    ['stale revision recounts into a conflict', () => Promise.reject('REVIEW_STALE_REVISION'), { status: 'conflict', currentPending: 12 }],
    ['conflict', { outcome: 'conflict', currentPending: 3 }, { status: 'conflict', currentPending: 3 }],
  ])('%s', async (_n, answer, bulk) => {
    const { r, b } = await reviewWith({ get_review_suggestions: page(12), accept_pending_review_suggestions: answer });
    r.requestAcceptAllPending();
    await r.confirmAcceptAllPending(b);
    expect(r.snapshot().bulk).toEqual(bulk);
  });

  it('recount with nothing pending closes with a message; cancel is refused while recounting', async () => {
    let pending = 12;
    const load = deferred<unknown>();
    let n = 0;
    const { r, b } = await reviewWith({ get_review_suggestions: () => (++n === 2 ? load.promise : page(pending)),
      accept_pending_review_suggestions: { outcome: 'conflict', currentPending: 0 } });
    r.requestAcceptAllPending();
    await r.confirmAcceptAllPending(b);
    pending = 0;
    const p = r.recountAcceptAllPending(b);
    r.cancelAcceptAllPending();
    expect(r.snapshot().bulk.status).toBe('recounting');
    load.resolve(page(0));
    await p;
    expect(r.snapshot()).toMatchObject({ bulk: { status: 'closed' }, message: 'Não há sugestões pendentes nesta consulta.' });
  });
});

describe('review queries and decisions', () => {
  it('a single letter sends nothing; a change of stage keeps the search', async () => {
    const { r, b, calls } = await reviewWith({ get_review_suggestions: page(1) });
    await r.setSearch(b, ' a ');
    expect(r.snapshot().searchNotice).toBe('tooShort');
    await r.setSearch(b, 'ação');
    await r.setStage(b, 'erp-bank');
    await r.clearFilters(b);
    await r.clearFilters(b);
    expect(calls.filter((c) => c.name === 'get_review_suggestions').map((c) => c.args.query)).toEqual([
      { stage: 'all' }, { stage: 'all', search: 'ação' }, { stage: 'erp-bank', search: 'ação' }, { stage: 'all' }]);
  });

  it('an older suggestions answer is dropped', async () => {
    const slow = deferred<unknown>();
    let n = 0;
    const { r, b } = await reviewWith({ get_review_suggestions: () => (++n === 2 ? slow.promise : page(n)) });
    const p = r.setSearch(b, 'pix');
    await r.setSearch(b, 'nf 48');
    slow.resolve(page(99));
    await p;
    expect(r.snapshot().summary?.pending).toBe(3);
    expect(r.snapshot().query.search).toBe('nf 48');
  });

  it.each([
    ['answered', { runId: 'run-1', revision: 8 }, 'Decisão registrada.', 2],
    ['stale', () => Promise.reject('REVIEW_STALE_REVISION'), 'A revisão mudou. A lista foi atualizada.', 2],
    ['refused', () => Promise.reject('REVIEW_INVALID_TRANSITION'), 'Não foi possível registrar a decisão.', 1],
  ])('a decision %s', async (_n, answer, message, loads) => {
    const { r, b, calls } = await reviewWith({ get_review_suggestions: page(1), review_run: answer });
    await r.decide(b, { action: 'accept', suggestionId: 's1' });
    expect(r.snapshot().message).toBe(message);
    expect(calls.find((c) => c.name === 'review_run')?.args).toEqual({ runId: 'run-1', expectedRevision: 7,
      decision: { action: 'accept', suggestionId: 's1' } });
    expect(calls.filter((c) => c.name === 'get_review_suggestions').length).toBe(loads);
  });

  it.each([
    [true, 'Exportação concluída no destino escolhido.'],
    [false, 'Exportação cancelada.'],
    [() => Promise.reject('EXPORT_CANCELLED'), 'Exportação cancelada. Nenhum arquivo foi publicado.'],
    [() => Promise.reject('EXPORT_SYNC_FAILED'), 'A exportação falhou antes de publicar um arquivo.'],
    [() => Promise.reject('SOMETHING'), 'Não foi possível confirmar o resultado da exportação.'],
  ])('export answered %s', async (answer, message) => {
    const { r, b } = await reviewWith({ get_review_suggestions: page(0), export_local_result: answer });
    await r.exportResult(b, 'csv');
    expect(r.snapshot().message).toBe(message);
  });

  it('labels a documented fee without its sign', () => {
    expect(documentedFeeLabel({ residualCents: '0', entry: { id: 'e', date: 'd', cents: '1', components: [
      { kind: 'reversal', cents: '-1' }, { kind: 'fee', cents: '-250' }] } })).toBe('Taxa documentada: R$ 2,50');
  });
});

describe('search', () => {
  it.each([
    ['  a  ', { tooShort: true }],
    ['\u3000\n\t', { tooShort: false, search: '' }],
    ['\uFEFFa', { tooShort: false, search: '\uFEFFa' }],
    ['😀'.repeat(101), { tooShort: false, search: '😀'.repeat(100) }],
    ['😀', { tooShort: true }],
  ])('normalises %j', (text, result) => expect(normalizeReviewSearch(text)).toEqual(result));

  it.each([
    ['Pagamento Ação 12', 'ACAO', { pre: 'Pagamento ', hit: 'Ação', post: ' 12' }],
    ['Pagamento Acao 12', 'ação', { pre: 'Pagamento ', hit: 'Acao', post: ' 12' }],
    ['cafe\u0301 pix', 'cafe', { pre: '', hit: 'cafe\u0301', post: ' pix' }],
    ['nada', 'pix', { pre: 'nada', hit: '', post: '' }],
    ['nada', '\u0301', { pre: 'nada', hit: '', post: '' }],
  ])('matches %j with %j', (text, term, parts) => expect(splitOnMatch(text, term)).toEqual(parts));

  it('folds and shortens before a late match', () => {
    expect(foldForSearch('ÇÃO ü')).toBe('cao u');
    const parts = trimBeforeMatch(splitOnMatch('x'.repeat(45) + 'PIX', 'pix'));
    expect(parts.pre).toBe('\u2026' + 'x'.repeat(40));
    expect(trimBeforeMatch(splitOnMatch('x'.repeat(40) + 'PIX', 'pix')).pre).toBe('x'.repeat(40));
  });
});

describe('local results', () => {
  it('sends the id trimmed and drops the answer of an edited id', async () => {
    const slow = deferred<unknown>();
    const { invoke, calls } = fakeInvoke({ get_result_page: () => slow.promise });
    const b = createDesktopBridge(invoke);
    const c = createLocalResultsController(() => undefined);
    c.setRunId('  run-1 ');
    const p = c.load(b, null);
    expect(calls[0].args).toEqual({ runId: 'run-1', cursor: null, pageSize: 50 });
    c.setRunId('run-2');
    slow.resolve({ runId: 'run-1', rows: [], nextCursor: null });
    await p;
    expect(c.snapshot()).toEqual({ runId: 'run-2', page: null, message: '' });
    await c.load(b, 'next');
    expect(calls.length).toBe(1);
  });
  it.each([
    ['   ', 'Informe o identificador da execução local.'],
    ['run 1', 'A parada não foi confirmada. Mantenha o aplicativo aberto e tente novamente.'],
  ])('stopping %j', async (id, message) => {
    const { invoke } = fakeInvoke({});
    const c = createLocalResultsController(() => undefined);
    c.setRunId(id);
    await c.stopRun(createDesktopBridge(invoke));
    expect(c.snapshot().message).toBe(message);
    expect(invoke).not.toHaveBeenCalled();
  });
  it.each([
    ['EXPORT_CANCELLED', 'Exportação cancelada. Nenhum arquivo foi publicado.'],
    ['EXPORT_PUBLISHED_CLEANUP_FAILED', 'O arquivo foi publicado. A limpeza do arquivo temporário ficou pendente.'],
    ['EXPORT_PUBLISH_CLEANUP_FAILED', 'A exportação falhou antes de publicar um arquivo.'],
    [new Error('INVALID_EXPORT_RESPONSE'), 'Não foi possível confirmar o resultado da exportação. Verifique o destino escolhido.'],
  ])('export failure %s', (failure, message) => expect(exportErrorMessage(failure)).toBe(message));
});

describe('frame hooks', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  it('a hundred errors in a minute make one report', () => {
    const { invoke, calls } = fakeInvoke({ report_renderer_error: null });
    const report = createRendererErrorReporter(invoke, () => Date.now());
    for (let i = 0; i < 100; i++) {
      report('CRASH_REPORTED', 'crash');
      vi.advanceTimersByTime(500);
    }
    expect(calls).toEqual([{ name: 'report_renderer_error', args: { code: 'CRASH_REPORTED', stage: 'crash' } }]);
    vi.advanceTimersByTime(10_001);
    report('CRASH_REPORTED', 'crash');
    expect(calls.length).toBe(2);
  });
  it('a burst of resizes refreshes once at once and once later', () => {
    const refresh = vi.fn();
    const r = createMaximizeRefresher(refresh, () => Date.now());
    vi.advanceTimersByTime(1000);
    for (let i = 0; i < 10; i++) {
      r.onResize();
      vi.advanceTimersByTime(10);
    }
    expect(refresh).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(200);
    expect(refresh).toHaveBeenCalledTimes(2);
  });
  // frameAt: when the page's first animation frame comes (null: never, a hidden page).
  it.each([
    ['a frame starts it in the task after that frame', 16, [[15, 0], [16, 0], [17, 1], [1000, 1]]],
    ['a hidden page starts it after the fallback time', null, [[FIRST_FRAME_FALLBACK_MS - 1, 0], [FIRST_FRAME_FALLBACK_MS, 1], [1000, 1]]],
    ['a frame after the fallback does not start it again', FIRST_FRAME_FALLBACK_MS + 50, [[FIRST_FRAME_FALLBACK_MS, 1], [1000, 1]]],
  ] as const)('%s', (_n, frameAt, checks) => {
    const start = vi.fn();
    let frame: (() => void) | null = null;
    let startedDuringFrame = false;
    runAfterFirstFrame(start, {
      requestAnimationFrame: (callback) => { frame = callback; },
      setTimeout: (callback, ms) => setTimeout(callback, ms),
    });
    if (frameAt !== null) {
      setTimeout(() => {
        const before = start.mock.calls.length;
        frame?.();
        startedDuringFrame = start.mock.calls.length !== before;
      }, frameAt);
    }
    let now = 0;
    for (const [at, calls] of checks) {
      vi.advanceTimersByTime(at - now);
      now = at;
      expect(start, `at ${at} ms`).toHaveBeenCalledTimes(calls);
    }
    // The frame is painted before the interface starts, never inside its callback.
    expect(startedDuringFrame).toBe(false);
  });
  // A window whose size changes at once; at its next rendering update its resize listeners run,
  // then its media-query listeners, then its animation frames. Each write of the handled size
  // notes whether that update's media-query listeners had run by then.
  function fakeWindow(width: number, height: number) {
    const resize: (() => void)[] = [];
    let frames: (() => void)[] = [];
    let mediaHandled = false;
    const writes: { size: string; afterMedia: boolean }[] = [];
    const dataset = {} as DOMStringMap;
    Object.defineProperty(dataset, 'viewport', { get: () => writes.at(-1)?.size,
      set: (size: string) => { writes.push({ size, afterMedia: mediaHandled }); } });
    const w = {
      innerWidth: width, innerHeight: height, document: { documentElement: { dataset } },
      addEventListener: (_type: 'resize', listener: () => void) => { resize.push(listener); },
      requestAnimationFrame: (callback: () => void) => { frames.push(callback); },
    };
    const update = (resized: boolean) => {
      mediaHandled = false;
      if (resized) resize.forEach((l) => l());
      mediaHandled = true;
      const due = frames;
      frames = [];
      due.forEach((f) => f());
    };
    return { w, update, writes, shown: () => dataset.viewport };
  }
  it('the handled size follows the frame after the resize, not the window', () => {
    const { w, update, writes, shown } = fakeWindow(1520, 960);
    recordHandledViewport(w);
    expect(shown()).toBeUndefined();
    update(false);
    expect(shown()).toBe('1520x960');
    w.innerWidth = 960;
    w.innerHeight = 520;
    expect(shown(), 'the window changed, its resize not handled yet').toBe('1520x960');
    update(true);
    expect(shown()).toBe('960x520');
    w.innerWidth = 1101;
    update(false);
    expect(shown(), 'a frame before the resize event').toBe('960x520');
    w.innerHeight = 700;
    update(true);
    expect(shown()).toBe('1101x700');
    expect(writes.filter((x) => !x.afterMedia), 'written before the media-query listeners ran').toEqual([]);
  });
  it.each([
    ['Tab on the last goes to the first', ['a', 'b', 'c'], 'c', true, false, 'a'],
    ['Shift+Tab on the first goes to the last', ['a', 'b', 'c'], 'a', true, true, 'c'],
    ['Shift+Tab on the dialog goes to the last', ['a', 'b'], 'D', true, true, 'b'],
    ['focus outside goes to the first', ['a', 'b'], 'x', false, false, 'a'],
    ['no enabled button keeps the dialog', [], 'D', true, false, 'D'],
    ['in the middle acts normally', ['a', 'b', 'c'], 'b', true, false, null],
  ])('%s', (_n, buttons, active, inside, shift, target) => {
    expect(trapTabTarget(buttons, active, inside, shift, 'D')).toBe(target);
  });
});
