import { describe, expect, it } from 'vitest';
import { createDesktopBridge } from '../../src/bridge/bridge';
import { createTourController, placeCoachmark, tourSteps, type TourSnapshot } from '../../src/controllers/tour';
import { deferred, fakeInvoke, reject, type Answer } from './fakeInvoke';

const origin = (sourceId: string) => ({ sourceId, fileId: sourceId, sheet: null, row: 2 });
const row = (id: string, sourceId: string) => ({ id, date: '2026-08-04', cents: '1000', reference: null, role: 'erp',
  establishment: '12345678000195', accountId: 'caixa', origin: origin(sourceId), residualCents: '0' });
const demo = (rows: unknown[]) => ({ label: 'Exemplo', automatic: 1, pending: 0, automaticItems: [], reviewItems: [], rows });

function tour(answers: Record<string, Answer>) {
  const { invoke, calls } = fakeInvoke(answers);
  const c = createTourController(() => undefined, createDesktopBridge(invoke));
  return { c, calls };
}
const toStep = (c: ReturnType<typeof createTourController>, index: number) => {
  c.start();
  for (let i = 0; i < index; i++) c.next();
};

describe('tour controller', () => {
  it('walks eight steps and ends past the last', () => {
    const { c } = tour({});
    expect(tourSteps.map((s) => s.id)).toEqual(['boas-vindas', 'importacao', 'execucao', 'revisao', 'evidencia', 'exportacao', 'suporte', 'fim']);
    c.start();
    c.back();
    expect(c.snapshot().stepIndex).toBe(0);
    for (let i = 0; i < 7; i++) c.next();
    expect(c.snapshot()).toMatchObject({ active: true, stepIndex: 7 });
    c.next();
    expect(c.snapshot()).toMatchObject({ active: false, stepIndex: 7 });
  });
  it('loads the example once per press and moves on, naming its sources', async () => {
    const load = deferred<unknown>();
    const { c, calls } = tour({ run_demo_tour: () => load.promise });
    toStep(c, 2);
    const first = c.confirmDemoRun();
    await c.confirmDemoRun();
    load.resolve(demo([row('a', 'erp'), row('b', 'banco'), row('c', 'cartao')]));
    await first;
    expect(calls.filter((x) => x.name === 'run_demo_tour')).toHaveLength(1);
    const s = c.snapshot();
    expect(s).toMatchObject({ stepIndex: 3, confirming: false, loadError: null });
    expect(s.sourceDisplayNames).toEqual({ erp: 'ERP (exemplo)', banco: 'Banco (exemplo)', cartao: 'Fonte cartao (exemplo)' });
    expect(s.resultSnapshot?.runId).toBe('demonstracao');
    expect(s.resultSnapshot?.rows.map((r) => r.row.entry.id)).toEqual(['a', 'b', 'c']);
    expect(s.resultSnapshot?.message).toBe('Exemplo com dados fictícios.');
  });
  it.each([
    ['a failed load shows its code and still moves on', { run_demo_tour: reject('DEMO_ENGINE_FAILED') }, 'DEMO_ENGINE_FAILED'],
    ['an unexpected rejection gives TOUR_UNAVAILABLE', { run_demo_tour: reject({ x: 1 }) }, 'TOUR_UNAVAILABLE'],
    ['an answer out of shape gives its bridge code', { run_demo_tour: { label: 1 } }, 'INVALID_DEMO_TOUR_RESPONSE'],
  ])('%s', async (_n, answers, code) => {
    const { c } = tour(answers);
    toStep(c, 2);
    await c.confirmDemoRun();
    expect(c.snapshot()).toMatchObject({ stepIndex: 3, resultSnapshot: null, loadError: code });
  });
  it('a bridge without the demonstration gives DEMO_UNAVAILABLE', async () => {
    const c = createTourController(() => undefined, {});
    toStep(c, 2);
    await c.confirmDemoRun();
    await c.exportDemo();
    expect(c.snapshot()).toMatchObject({ stepIndex: 3, loadError: 'DEMO_UNAVAILABLE', exportError: 'DEMO_UNAVAILABLE' });
  });
  it('a load that ends after a restart is dropped', async () => {
    const load = deferred<unknown>();
    const { c } = tour({ run_demo_tour: () => load.promise });
    toStep(c, 2);
    const pending = c.confirmDemoRun();
    c.start();
    load.resolve(demo([row('a', 'erp')]));
    await pending;
    expect(c.snapshot()).toMatchObject({ stepIndex: 0, confirming: false, resultSnapshot: null } as Partial<TourSnapshot>);
  });
  it('a cancelled export keeps the earlier export line and shows no error', async () => {
    let n = 0;
    const { c } = tour({ export_demo_tour: () => (++n === 1 ? { fileName: 'conciliacao-demonstracao.csv', bytes: 812 }
      : Promise.reject('EXPORT_CANCELLED')) });
    toStep(c, 5);
    await c.exportDemo();
    await c.exportDemo();
    expect(c.snapshot()).toMatchObject({ exporting: false, exportError: null, exportMetadata: { fileName: 'conciliacao-demonstracao.csv', bytes: 812 } });
  });
});

// While a backup's key that an end waits for is on the screen, "Refazer tour" is not offered: a
// start then does nothing, and the tour starts again once the key is kept.
describe('the tour set aside for a key', () => {
  it('does not start while set aside, and starts once it is not', () => {
    const published: TourSnapshot[] = [];
    const c = createTourController((s) => published.push(s), createDesktopBridge(fakeInvoke({}).invoke));
    c.setAside(true);
    expect(published.at(-1)).toMatchObject({ setAside: true, active: false });
    c.start();
    expect(c.snapshot()).toMatchObject({ active: false, setAside: true });
    c.setAside(false);
    c.start();
    expect(c.snapshot()).toMatchObject({ active: true, stepIndex: 0, setAside: false });
    // Set aside while it runs: the page ends it (its exit), and it keeps being set aside.
    c.setAside(true);
    c.finish();
    expect(c.snapshot()).toMatchObject({ active: false, setAside: true });
  });
});

describe('coach mark placement', () => {
  const card = { width: 400, height: 200 };
  const win = { width: 1200, height: 800 };
  it('centres the card without a target, above the bottom limit', () => {
    expect(placeCoachmark(null, card, win, 784)).toMatchObject({ top: 300, left: 400, anchored: false, arrowSide: null });
    expect(placeCoachmark(null, card, win, 400).top).toBe(200);
  });
  it('goes above a target near a fixed action bar, arrow at the bottom', () => {
    const target = { top: 560, left: 900, bottom: 600, width: 120, height: 40 };
    const p = placeCoachmark(target, card, win, 720 - 16);
    expect(p).toMatchObject({ top: 344, left: 784, anchored: true, arrowSide: 'bottom' });
    expect(p.arrowOffset).toBe(900 + 60 - 784);
  });
  it('goes below a target with room, the arrow kept 20 px from the edges', () => {
    const p = placeCoachmark({ top: 40, left: 0, bottom: 80, width: 10, height: 40 }, card, win, 784);
    expect(p).toMatchObject({ top: 96, left: 16, arrowSide: 'top', arrowOffset: 20 });
  });
  // The title bar ends at 40: the card stays under it, 16 px below where it can.
  it.each([
    ['a window too low for the centred card keeps it under the bar', null, 220, 56, null],
    ['a target taller than the view: the card above it, held under the bar', { top: 60, left: 35, bottom: 900, width: 1000, height: 840 }, 784, 56, 'bottom'],
    // 16 px under the bar the card (200 px) would cover the target; at the bar's edge it ends 10 px above it.
    ['room above the target only up to the bar\'s edge', { top: 250, left: 35, bottom: 320, width: 200, height: 70 }, 460, 40, 'bottom'],
    // 180 px below against 160 px between the bar and the target.
    ['more room below than under the bar above: below', { top: 200, left: 35, bottom: 240, width: 200, height: 40 }, 420, 220, 'top'],
  ] as const)('%s', (_name, target, bottomLimit, top, side) => {
    const p = placeCoachmark(target, card, win, bottomLimit, 40);
    expect(p).toMatchObject({ top, arrowSide: side });
  });
});
