import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDesktopBridge } from '../../src/bridge/bridge';
import { createCompatibilityCheck, fenworkMailLink, maskFingerprint, maskId, toViewItem } from '../../src/controllers/compatibility';
import { createRunMonitor, pollWait, runSyncText } from '../../src/controllers/runMonitor';
import { createSourceMap, mappingReadiness } from '../../src/controllers/sourceMap';
import { createRunWizard } from '../../src/controllers/wizard';
import { deferred, fakeInvoke, flush } from './fakeInvoke';

const report = (over: Record<string, unknown> = {}) => ({
  sources: [{ handleId: 'input-a', displayName: 'erp.csv', detectedFormat: 'csv', status: 'ready', code: null,
    sourceRoles: ['erp'], entryCount: 3, diagnostics: [], detectedBank: null, detectedFingerprint: null }],
  overall: 'ready', flow: 'erp-bank', missingRoles: [], ...over,
});

describe('source map', () => {
  it('builds mapping requests per kind', () => {
    const m = createSourceMap(() => undefined);
    m.mapSource('input-a', 'input-a', undefined, 'csv');
    m.mapSource('input-b', 'input-b', undefined, 'other');
    m.setRole('input-a', 'sales');
    m.setRole('input-b', 'bank');
    m.setColumns('input-a', { dateColumn: ' data ', moneyColumn: 'valor', referenceColumn: 'doc', descriptionColumn: '  ', feeColumn: 'taxa' });
    expect(m.confirmedMappings()).toEqual([
      { handleId: 'input-a', role: 'sales', sourceId: 'input-a', establishment: '', accountId: '', dateColumn: 'data',
        moneyColumn: 'valor', referenceColumn: 'doc', feeColumn: 'taxa', separator: ';' },
      { handleId: 'input-b', role: 'bank', sourceId: 'input-b', establishment: '', accountId: '' },
    ]);
    m.setRole('input-a', 'bank');
    m.setColumns('input-a', { encoding: 'utf-8' });
    expect(m.confirmedMappings()?.[0]).not.toHaveProperty('feeColumn');
    expect(m.confirmedMappings()?.[0]).toMatchObject({ encoding: 'utf-8' });
    expect(m.snapshot().rows[0].dateColumn).toBe(' data ');
  });

  it('leaving the source field unchanged keeps the typed sheet', () => {
    const m = createSourceMap(() => undefined);
    m.mapSource('input-x', 'input-x', undefined, 'xlsx');
    m.mapSource('input-x', 'input-x', 'Plan1', 'xlsx');
    const row = m.snapshot().rows[0];
    m.mapSource('input-x', row.sourceId, row.sheet, 'xlsx'); // what the field's blur sends
    expect(m.snapshot().rows[0].sheet).toBe('Plan1');
  });

  it('changing the source id replaces the row instead of adding one', () => {
    const m = createSourceMap(() => undefined);
    m.mapSource('input-a', 'input-a', undefined, 'other');
    m.mapSource('input-b', 'input-b', undefined, 'other');
    m.setRole('input-b', 'bank');
    m.setRole('input-a', 'erp');
    m.mapSource('input-a', 'extrato', undefined, 'other');
    expect(m.snapshot().rows.map((r) => [r.handleId, r.sourceId, r.role])).toEqual([['input-a', 'extrato', 'erp'], ['input-b', 'input-b', 'bank']]);
    expect(m.snapshot().readyToConfirm).toBe(true);
    m.mapSource('input-a', 'input-b', undefined, 'other'); // joining a source takes its role
    expect(m.snapshot().rows.map((r) => [r.sourceId, r.role])).toEqual([['input-b', 'bank'], ['input-b', 'bank']]);
    expect(m.snapshot().sourceIds).toEqual(['input-b']);
  });

  it('needs a sheet for XLSX (any letter case) and the three columns', () => {
    const m = createSourceMap(() => undefined);
    const inputs = [{ id: 'input-x', displayName: 'VENDAS.XLSM' }];
    m.mapSource('input-x', 'input-x', undefined, 'xlsx');
    m.setRole('input-x', 'sales');
    expect(mappingReadiness(m.snapshot(), inputs)).toEqual({ missingSheet: ['VENDAS.XLSM'], missingColumns: ['VENDAS.XLSM'], canConfirm: false });
    m.mapSource('input-x', 'input-x', ' Plan1 ', 'xlsx');
    m.setColumns('input-x', { dateColumn: 'd', moneyColumn: 'v', referenceColumn: ' ' });
    expect(mappingReadiness(m.snapshot(), inputs).missingColumns).toEqual(['VENDAS.XLSM']);
    m.setColumns('input-x', { referenceColumn: 'r' });
    expect(mappingReadiness(m.snapshot(), inputs).canConfirm).toBe(true);
  });
});

describe('compatibility', () => {
  it.each([
    ['sha256:' + 'a'.repeat(56) + '12345678', '\u202612345678'],
    ['abc', '\u2026c'],
    ['ab', '\u2026'],
  ])('fingerprint %s', (f, shown) => expect(maskFingerprint(f)).toBe(shown));
  it.each([['12', '\u2026'], ['123456', '\u20263456'], ['123', '\u20263'], ['1', '\u2026']])('id %s', (id, shown) => expect(maskId(id)).toBe(shown));

  it('lists each code once and words the fix', () => {
    const item = toViewItem({ ...report().sources[0], status: 'adjust', code: 'LAYOUT_CHANGED', detectedFingerprint: 'fp-0123456789',
      diagnostics: [{ code: 'LAYOUT_CHANGED', row: null, sheet: null, column: null }, { code: 'AMBIGUOUS_HEADER', row: 1, sheet: null, column: 'B' }] } as never);
    expect(item.diagnosticCodes).toEqual(['LAYOUT_CHANGED', 'AMBIGUOUS_HEADER']);
    expect(item.canConfirmLayout).toBe(true);
    expect(item.layoutSummary).toBe('Layout detectado (\u202623456789).');
    const legacy = toViewItem({ ...report().sources[0], status: 'unsupported', code: 'LEGACY_EXCEL_UNSUPPORTED' } as never);
    expect([legacy.fixAction, legacy.offersFenworkContact]).toEqual(['Exporte esta fonte em CSV, XLSX ou OFX bancário e tente novamente.', false]);
    const unknown = toViewItem({ ...report().sources[0], status: 'unsupported', code: null } as never);
    expect([unknown.fixAction, unknown.offersFenworkContact]).toEqual(['Esta fonte não é suportada nesta versão.', true]);
  });

  it('a confirmed bank is sent again, and going back drops it', async () => {
    const bankReport = report({ overall: 'adjust', sources: [{ ...report().sources[0], status: 'adjust', code: 'ACCOUNT_CONFIRMATION_REQUIRED',
      detectedBank: { bankId: '341', branchId: '0001', accountId: '123456' } }] });
    const { invoke, calls } = fakeInvoke({ preflight_sources: bankReport });
    const b = createDesktopBridge(invoke);
    const c = createCompatibilityCheck(() => undefined);
    const mappings = [{ handleId: 'input-a', role: 'bank' as const, sourceId: 'input-a', establishment: '', accountId: '' }];
    await c.check(b, mappings);
    expect(c.snapshot().sources[0].bankSummary).toBe('Conta detectada: banco \u20261, agência \u202601, conta \u20263456.');
    await c.confirmBank(b, 'input-a');
    expect((calls[1].args.mappings as object[])[0]).toMatchObject({ bank: { bankId: '341', branchId: '0001', accountId: '123456' } });
    expect(c.snapshot().focusStatusToken).toBe(0); // still asks to confirm: no focus move
    c.reset();
    await c.check(b, mappings);
    expect((calls[2].args.mappings as object[])[0]).not.toHaveProperty('bank');
  });

  it('only the newest preflight answer is applied', async () => {
    const first = deferred<unknown>();
    let n = 0;
    const { invoke } = fakeInvoke({ preflight_sources: () => (++n === 1 ? first.promise : report({ flow: 'none' })) });
    const b = createDesktopBridge(invoke);
    const c = createCompatibilityCheck(() => undefined);
    const p = c.check(b, []);
    await c.check(b, []);
    first.resolve(report());
    await p;
    expect(c.snapshot().message).toBe('Ajuste necessário antes de iniciar.');
    expect(c.snapshot().canStart).toBe(false);
  });

  it('builds the mail link', () => {
    const link = fenworkMailLink({ sources: [{ displayName: 'a b.ofx', detectedFormat: 'ofx' }], flow: 'none', missingCapability: null, goal: 'Ação' }, 'x@y.example');
    expect(link).toBe('mailto:x@y.example?subject=Ledgrove%3A%20fonte%20n%C3%A3o%20suportada&body=' +
      encodeURIComponent('Fluxo: none\nCapacidade ausente: não identificada\nObjetivo: Ação\nFontes:\n- a b.ofx (ofx)'));
  });
});

describe('run monitor', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('waits 500 ms more each read, capped at 10 s', () => {
    expect([1, 2, 3, 19, 20, 21, 500].map(pollWait)).toEqual([500, 1000, 1500, 9500, 10000, 10000, 10000]);
  });

  it('keeps polling past the twentieth read until the run ends', async () => {
    let reads = 0;
    const { invoke, calls } = fakeInvoke({ get_run_status: () => (++reads < 30 ? (reads % 2 ? Promise.reject('BUSY') : 'running') : 'completed'),
      synchronize_run: 'completed' });
    const m = createRunMonitor(() => undefined);
    m.start('run-1');
    const done = m.poll(createDesktopBridge(invoke));
    await vi.advanceTimersByTimeAsync(400_000);
    await done;
    expect(m.snapshot()).toMatchObject({ attempts: 30, status: 'completed', hasResult: true, terminal: true, synced: true });
    expect(calls.filter((c) => c.name === 'synchronize_run').length).toBe(1);
    expect(runSyncText(m.snapshot())).toBe('Execução confirmada no controle central.');
  });

  it('stops polling when the user leaves', async () => {
    const { invoke, calls } = fakeInvoke({ get_run_status: 'running' });
    const m = createRunMonitor(() => undefined);
    m.start('run-1');
    const done = m.poll(createDesktopBridge(invoke));
    await vi.advanceTimersByTimeAsync(1600);
    m.dispose();
    await vi.advanceTimersByTimeAsync(60_000);
    await done;
    expect(calls.length).toBe(3);
  });

  it('a failed sync without a code, and a failed stop', async () => {
    const { invoke } = fakeInvoke({ get_run_status: 'failed', synchronize_run: () => Promise.reject({}), stop_local_run: () => Promise.reject('X') });
    const b = createDesktopBridge(invoke);
    const m = createRunMonitor(() => undefined);
    m.start('run-1');
    await m.stopRun(b);
    expect(m.snapshot().stopError).toBe('Não foi possível parar a execução. Tente novamente.');
    await m.poll(b);
    expect(runSyncText(m.snapshot())).toBe('Não foi possível confirmar a execução no controle central (RUN_SYNC_UNKNOWN).');
    expect(m.snapshot().message).toBe('A execução falhou.');
  });

  // A stop that failed asks the user to try again; once the run has ended there is nothing
  // left to stop, so the request is withdrawn whichever answer comes first.
  it.each([
    { order: 'stop fails, then the run reads cancelled', stopFirst: true, final: 'cancelled', shown: null },
    { order: 'stop fails, then the run reads failed', stopFirst: true, final: 'failed', shown: null },
    { order: 'the run reads cancelled, then stop fails', stopFirst: false, final: 'cancelled', shown: null },
    { order: 'stop fails, the run still running', stopFirst: true, final: 'running', shown: 'Não foi possível parar a execução. Tente novamente.' },
  ])('a failed stop after the end of the run: $order', async ({ stopFirst, final, shown }) => {
    const stop = deferred<unknown>();
    const { invoke } = fakeInvoke({ get_run_status: final, synchronize_run: final, stop_local_run: () => stop.promise });
    const b = createDesktopBridge(invoke);
    const m = createRunMonitor(() => undefined);
    m.start('run-1');
    const stopping = m.stopRun(b);
    if (stopFirst) {
      stop.reject('RUN_NOT_ACTIVE');
      await stopping;
    }
    const polling = m.poll(b);
    await vi.advanceTimersByTimeAsync(0);
    if (!stopFirst) {
      stop.reject('RUN_NOT_ACTIVE');
      await stopping;
    }
    expect(m.snapshot()).toMatchObject({ status: final, stopping: false, stopError: shown });
    m.dispose();
    await vi.advanceTimersByTimeAsync(1000);
    await polling;
  });
});

describe('run wizard', () => {
  const ready = (w: ReturnType<typeof createRunWizard>) => {
    w.sourceMap.mapSource('input-a', 'input-a', undefined, 'other');
    w.sourceMap.setRole('input-a', 'erp');
  };

  it('a successful selection clears an earlier selection failure', () => {
    const w = createRunWizard(() => undefined);
    w.handleSelectionFailure('INPUT_STORE_FULL');
    expect(w.snapshot().message).toBe('Limite de arquivos selecionados atingido. Remova arquivos e tente novamente.');
    w.goToMapSources();
    expect(w.snapshot()).toMatchObject({ step: 'map-sources', message: '' });
  });

  it('prepare and start run once however often start is pressed', async () => {
    const prepare = deferred<unknown>();
    const { invoke, calls } = fakeInvoke({ prepare_run: () => prepare.promise, start_run: 'running' });
    const b = createDesktopBridge(invoke);
    const w = createRunWizard(() => undefined);
    ready(w);
    w.setWindow('2026-08-03', '2026-09-02');
    const first = w.prepareAndStart(b);
    expect(w.snapshot().starting).toBe(true);
    expect(await w.prepareAndStart(b)).toBeNull();
    prepare.resolve({ runId: 'run-1', entryCount: 3, windowFrom: '2026-08-03', windowTo: '2026-09-02' });
    await first;
    expect(calls.map((c) => c.name)).toEqual(['prepare_run', 'start_run']);
    expect(w.snapshot()).toMatchObject({ step: 'running', starting: false, message: '' });
  });

  it.each([
    ['prepare fails with a code', { prepare_run: () => Promise.reject('FLOW_INCOMPLETE') }, 'Não foi possível preparar a execução (FLOW_INCOMPLETE).', false],
    ['prepare fails without a code', { prepare_run: () => Promise.reject(new Error('')) }, 'Não foi possível preparar a execução (ERRO_DESCONHECIDO).', false],
    ['start fails', { prepare_run: { runId: 'run-1', entryCount: 1, windowFrom: null, windowTo: null }, start_run: () => Promise.reject('RUN_BUSY') },
      'Não foi possível iniciar a execução (RUN_BUSY).', true],
  ])('%s', async (_n, answers, message, prepared) => {
    const { invoke } = fakeInvoke(answers);
    const w = createRunWizard(() => undefined);
    ready(w);
    w.setWindow('2026-08-03', '2026-08-03');
    await w.prepareAndStart(createDesktopBridge(invoke));
    expect(w.snapshot()).toMatchObject({ step: 'select-inputs', message, starting: false });
    expect(w.snapshot().preparedRun !== null).toBe(prepared);
  });

  it('an invalid window sends nothing', async () => {
    const { invoke } = fakeInvoke({});
    const w = createRunWizard(() => undefined);
    ready(w);
    w.setWindow('2026-08-03', '2026-09-03');
    expect(w.snapshot().windowMessage).toBe('A janela bancária não pode passar de 31 dias. Ajuste as datas.');
    await w.prepareAndStart(createDesktopBridge(invoke));
    expect(invoke).not.toHaveBeenCalled();
  });

  it('confirmSources moves to the compatibility step after the answer, also after a failure', async () => {
    const { invoke } = fakeInvoke({ preflight_sources: () => Promise.reject('PREFLIGHT_FAILED') });
    const w = createRunWizard(() => undefined);
    ready(w);
    await w.confirmSources(createDesktopBridge(invoke));
    await flush();
    expect(w.snapshot().step).toBe('compatibility');
    expect(w.snapshot().compatibility.message).toBe('Não foi possível verificar a compatibilidade.');
    w.goToConfirmWindow();
    expect(w.snapshot().step).toBe('compatibility');
  });

  // Two "Confirmar mapeamento" whose preflights answer in the order given, with the user's steps
  // in between: only the newest check's answer moves the wizard (a failure too), and never after
  // "Voltar".
  const ready2 = report({ sources: [report().sources[0], { ...report().sources[0], handleId: 'input-b', displayName: 'banco.ofx' }] });
  it.each([
    { order: 'the second answers, "Voltar", then the first', steps: ['second', 'back', 'first'], step: 'map-sources', message: 'initial' },
    { order: 'the second answers, "Continuar", then the first', steps: ['second', 'continue', 'first'], step: 'confirm-window', message: 'Fontes compatíveis.' },
    { order: 'the first answers, then the second', steps: ['first', 'check map-sources', 'second'], step: 'compatibility', message: 'Fontes compatíveis.' },
    { order: 'the second fails, "Voltar", then the first', steps: ['second fails', 'check compatibility', 'back', 'first'], step: 'map-sources', message: 'initial' },
  ])('two confirmations: $order', async ({ steps, step, message }) => {
    const answers = [deferred<unknown>(), deferred<unknown>()];
    let n = 0;
    const { invoke, calls } = fakeInvoke({ preflight_sources: () => answers[n++].promise });
    const b = createDesktopBridge(invoke);
    const w = createRunWizard(() => undefined);
    ready(w);
    w.goToMapSources();
    const confirms = [w.confirmSources(b), w.confirmSources(b)];
    expect(calls.length).toBe(2);
    for (const s of steps) {
      if (s === 'back') w.backToMapSources();
      else if (s === 'continue') w.goToConfirmWindow();
      else if (s.startsWith('check ')) expect(w.snapshot().step).toBe(s.slice(6));
      else {
        const i = s.startsWith('first') ? 0 : 1;
        if (s.endsWith('fails')) answers[i].reject('PREFLIGHT_FAILED');
        else answers[i].resolve(i === 0 ? report({ overall: 'adjust' }) : ready2);
        await confirms[i];
      }
    }
    expect(w.snapshot().step).toBe(step);
    expect(w.snapshot().compatibility.message).toBe(message === 'initial' ? 'Selecione e mapeie as fontes para verificar a compatibilidade.' : message);
  });
});
