import { describe, expect, it } from 'vitest';
import { createDesktopBridge } from '../../src/bridge/bridge';
import { fakeInvoke } from './fakeInvoke';

const future = Date.now() + 3600_000;
const session = { userId: 'u1', root: '12345678', role: 'owner', expiresAt: future };
const suggestion = { suggestionId: 's1', stage: 'erp-bank', leftIds: ['a'], rightIds: ['b'], cents: '100', reasonCodes: [],
  residualPreview: [], status: 'pending' };
const row = { residualCents: '0', entry: { id: 'e1', date: '2026-08-03', cents: '100' } };

async function outcome(p: Promise<unknown>): Promise<unknown> {
  try {
    return { ok: await p };
  } catch (e) {
    return { err: e instanceof Error ? e.message : e };
  }
}

// Each row: the method call, the native answer, and what the screen gets.
const answerRows: [string, (b: ReturnType<typeof createDesktopBridge>) => Promise<unknown>, string, unknown, unknown][] = [
  ['a session is copied', (b) => b.getSession(), 'get_session', session, { ok: session }],
  ['no session', (b) => b.getSession(), 'get_session', null, { ok: null }],
  ['an expired session is refused, not absent', (b) => b.getSession(), 'get_session',
    { ...session, expiresAt: Date.now() - 1 }, { err: 'INVALID_SESSION_RESPONSE' }],
  ['a session with a fifth member', (b) => b.getSession(), 'get_session', { ...session, extra: 1 }, { err: 'INVALID_SESSION_RESPONSE' }],
  ['denied and not persisted is accepted', (b) => b.getDesktopActivityConsent(), 'get_desktop_activity_consent',
    { consent: 'denied', persisted: false }, { ok: { consent: 'denied', persisted: false } }],
  ['granted and not persisted is refused', (b) => b.getDesktopActivityConsent(), 'get_desktop_activity_consent',
    { consent: 'granted', persisted: false }, { err: 'INVALID_ACTIVITY_CONSENT_RESPONSE' }],
  ['consent other than the choice', (b) => b.setDesktopActivityConsent('granted'), 'set_desktop_activity_consent',
    { consent: 'denied', persisted: true }, { err: 'INVALID_ACTIVITY_CONSENT_RESPONSE' }],
  ['bulk accepted with the expected count', (b) => b.acceptPendingReviewSuggestions('run-1', 3, 5), 'accept_pending_review_suggestions',
    { outcome: 'accepted', runId: 'run-1', revision: 4, acceptedCount: 5 }, { ok: { outcome: 'accepted', runId: 'run-1', revision: 4, acceptedCount: 5 } }],
  ['bulk accepted with fewer than expected', (b) => b.acceptPendingReviewSuggestions('run-1', 3, 5), 'accept_pending_review_suggestions',
    { outcome: 'accepted', runId: 'run-1', revision: 4, acceptedCount: 4 }, { err: 'INVALID_REVIEW_OUTCOME_RESPONSE' }],
  ['bulk interrupted with 4 of 5', (b) => b.acceptPendingReviewSuggestions('run-1', 3, 5), 'accept_pending_review_suggestions',
    { outcome: 'interrupted', runId: 'run-1', revision: 4, acceptedCount: 4 }, { ok: { outcome: 'interrupted', runId: 'run-1', revision: 4, acceptedCount: 4 } }],
  ['bulk interrupted with 0', (b) => b.acceptPendingReviewSuggestions('run-1', 3, 5), 'accept_pending_review_suggestions',
    { outcome: 'interrupted', runId: 'run-1', revision: 4, acceptedCount: 0 }, { err: 'INVALID_REVIEW_OUTCOME_RESPONSE' }],
  ['bulk interrupted with all 5', (b) => b.acceptPendingReviewSuggestions('run-1', 3, 5), 'accept_pending_review_suggestions',
    { outcome: 'interrupted', runId: 'run-1', revision: 4, acceptedCount: 5 }, { err: 'INVALID_REVIEW_OUTCOME_RESPONSE' }],
  ['bulk conflict needs only the count', (b) => b.acceptPendingReviewSuggestions('run-1', 3, 5), 'accept_pending_review_suggestions',
    { outcome: 'conflict', currentPending: 2 }, { ok: { outcome: 'conflict', currentPending: 2 } }],
  ['bulk answer for another run', (b) => b.acceptPendingReviewSuggestions('run-1', 3, 5), 'accept_pending_review_suggestions',
    { outcome: 'accepted', runId: 'run-2', revision: 4, acceptedCount: 5 }, { err: 'INVALID_REVIEW_OUTCOME_RESPONSE' }],
  ['a result page of another run', (b) => b.getResultPage('run-1', null, 50), 'get_result_page',
    { runId: 'run-2', rows: [], nextCursor: null }, { err: 'INVALID_RESULT_PAGE_RESPONSE' }],
  ['a row with a path member', (b) => b.getResultPage('run-1', null, 50), 'get_result_page',
    { runId: 'run-1', rows: [{ ...row, path: 'C:/x' }], nextCursor: null }, { err: 'INVALID_RESULT_PAGE_RESPONSE' }],
  ['extra members of a page are not passed on', (b) => b.getResultPage('run-1', null, 50), 'get_result_page',
    { runId: 'run-1', rows: [row], nextCursor: 'c2', later: true }, { ok: { runId: 'run-1', rows: [row], nextCursor: 'c2' } }],
  ['a selected input with a path', (b) => b.selectInputs(), 'select_inputs',
    [{ id: 'input-1', displayName: 'a.csv', absolutePath: '/home/a.csv' }], { err: 'INVALID_INPUT_HANDLES_RESPONSE' }],
  ['a preflight report at the top with filePath', (b) => b.preflightSources([]), 'preflight_sources',
    { sources: [], overall: 'ready', flow: 'erp-bank', missingRoles: [], filePath: 'x' }, { err: 'INVALID_COMPATIBILITY_RESPONSE' }],
  ['a suggestions page with a summary', (b) => b.getReviewSuggestions('run-1', null, 50), 'get_review_suggestions',
    { suggestions: [suggestion], nextCursor: null, revision: 2, summary: { total: 1, pending: 1, pendingCents: '100' } },
    { ok: { suggestions: [suggestion], nextCursor: null, revision: 2, summary: { total: 1, pending: 1, pendingCents: '100' } } }],
  ['a negative revision', (b) => b.getReviewSuggestions('run-1', null, 50), 'get_review_suggestions',
    { suggestions: [], nextCursor: null, revision: -1 }, { err: 'INVALID_REVIEW_SUGGESTIONS_RESPONSE' }],
  ['restore with credentials', (b) => b.restoreVaultBackup('h'.repeat(16), Array(16).fill('abcd').join('-'), 'g'.repeat(16)),
    'restore_vault_backup', { importedRunIds: [], pendingRecovery: [], restoredInstallationCredentials: 1, schemaVersion: 7,
      managedInputsMissing: [] }, { err: 'INVALID_RESTORED_WORKSPACE_RESPONSE' }],
  ['local API disabled with a port', (b) => b.getLocalApiStatus(), 'get_local_api_status',
    { enabled: false, port: 8080, tokenId: null, scopes: [] }, { err: 'INVALID_LOCAL_API_STATUS_RESPONSE' }],
  ['local API enabled without scopes', (b) => b.getLocalApiStatus(), 'get_local_api_status',
    { enabled: true, port: 8080, tokenId: 't'.repeat(16), scopes: [] }, { err: 'INVALID_LOCAL_API_STATUS_RESPONSE' }],
  ['a run state', (b) => b.getRunStatus('run-1'), 'get_run_status', 'running', { ok: 'running' }],
  ['an unknown run state', (b) => b.getRunStatus('run-1'), 'get_run_status', 'paused', { err: 'INVALID_RUN_STATUS_RESPONSE' }],
  ['an export that is not a flag', (b) => b.exportLocalResult('run-1', 'csv'), 'export_local_result', 'yes', { err: 'INVALID_EXPORT_RESPONSE' }],
  ['login looks only at the state', (b) => b.beginLogin('12345678'), 'begin_login', { state: 'opened', path: 'x' }, { ok: { state: 'opened' } }],
];

describe('bridge answers', () => {
  it.each(answerRows)('%s', async (_name, run, command, answer, expected) => {
    const { invoke, calls } = fakeInvoke({ [command]: answer });
    expect(await outcome(run(createDesktopBridge(invoke)))).toEqual(expected);
    expect(calls.map((c) => c.name)).toEqual([command]);
  });
});

// Replies whose member order is fixed: the native side writes them in that order, and the
// screens get them in that order whatever the order of the native text. Each row: the method,
// the command, the native answer in byte order of its names, and the order the screen reads.
const tokenId = 't'.repeat(24);
const orderRows: [string, (b: ReturnType<typeof createDesktopBridge>) => Promise<unknown>, string, unknown, string[]][] = [
  ['session summary', (b) => b.getSession(), 'get_session',
    { expiresAt: future, role: 'owner', root: '12345678', userId: 'u1' }, ['userId', 'root', 'role', 'expiresAt']],
  ['local API status', (b) => b.getLocalApiStatus(), 'get_local_api_status',
    { enabled: true, port: 8080, scopes: ['runs:write'], tokenId }, ['enabled', 'port', 'tokenId', 'scopes']],
  ['local API status when off', (b) => b.getLocalApiStatus(), 'get_local_api_status',
    { enabled: false, port: null, scopes: [], tokenId: null }, ['enabled', 'port', 'tokenId', 'scopes']],
  ['local API token', (b) => b.enableLocalApi(['runs:write']), 'enable_local_api',
    { port: 8080, scopes: ['runs:write'], token: 'k'.repeat(43), tokenId }, ['port', 'tokenId', 'token', 'scopes']],
];

// Replies the bridge passes on as a copy or as received: the native order is kept.
const keptRows: [string, (b: ReturnType<typeof createDesktopBridge>) => Promise<unknown>, string, Record<string, unknown>][] = [
  ['consent status', (b) => b.getDesktopActivityConsent(), 'get_desktop_activity_consent', { consent: 'granted', persisted: true }],
  ['release check', (b) => b.checkRelease('{}'), 'check_release', { version: '0.3.0', available: true }],
  ['feed check', (b) => b.checkForUpdate(), 'check_for_update', { available: true, version: '0.3.0' }],
  ['update status', (b) => b.getUpdateCheckStatus(), 'get_update_check_status', { lastSuccessAt: 1, availableVersion: '0.3.0',
    readyVersion: null, installingNow: false, autoInstallBlockedVersion: null, autoUpdatesEnabled: true, snoozeUntil: null }],
  ['backup summary', (b) => b.inspectVaultBackup('h'.repeat(16), Array(16).fill('abcd').join('-')), 'inspect_vault_backup',
    { schemaVersion: 7, runIds: ['run-1'], nonTerminalRunIds: [], resultRevisions: 1, financialHistoryEvents: 0, mappings: 0,
      managedInputsMissing: [{ relativeName: 'a.csv', sha256: 'a'.repeat(64) }] }],
  ['restore outcome', (b) => b.restoreVaultBackup('h'.repeat(16), Array(16).fill('abcd').join('-'), 'g'.repeat(16)),
    'restore_vault_backup', { importedRunIds: ['run-1'], pendingRecovery: [], restoredInstallationCredentials: 0,
      managedInputsMissing: [], schemaVersion: 7 }],
];

describe('member order', () => {
  it.each(orderRows)('%s', async (_name, run, command, answer, order) => {
    const { invoke } = fakeInvoke({ [command]: answer });
    expect(Object.keys(await run(createDesktopBridge(invoke)) as object)).toEqual(order);
  });
  it.each(keptRows)('%s', async (_name, run, command, answer) => {
    const { invoke } = fakeInvoke({ [command]: answer });
    const got = await run(createDesktopBridge(invoke)) as Record<string, unknown>;
    expect(Object.keys(got)).toEqual(Object.keys(answer));
    expect(got).toEqual(answer);
  });
});

// Each row: a call refused before anything is sent, and its code.
const argumentRows: [string, (b: ReturnType<typeof createDesktopBridge>) => Promise<unknown>, string][] = [
  ['page size 0', (b) => b.getResultPage('run-1', null, 0), 'INVALID_RESULT_PAGE_REQUEST'],
  ['page size 101', (b) => b.getResultPage('run-1', null, 101), 'INVALID_RESULT_PAGE_REQUEST'],
  ['page size 2.5', (b) => b.getResultPage('run-1', null, 2.5), 'INVALID_RESULT_PAGE_REQUEST'],
  ['a run id with a space', (b) => b.stopLocalRun('run 1'), 'INVALID_RUN_ID'],
  ['run id checked before the revision', (b) => b.reviewRun('', -1, { action: 'accept', suggestionId: 's' }), 'INVALID_RUN_ID'],
  ['a negative revision', (b) => b.reviewRun('run-1', -1, { action: 'accept', suggestionId: 's' }), 'INVALID_REVIEW_REQUEST'],
  ['bulk with nothing expected', (b) => b.acceptPendingReviewSuggestions('run-1', 0, 0), 'INVALID_REVIEW_REQUEST'],
  ['a manifest of 8193 bytes', (b) => b.checkRelease('x'.repeat(8193)), 'RELEASE_INVALID'],
  ['a manifest over 8192 bytes by its UTF-8 form', (b) => b.checkRelease('ç' + 'x'.repeat(8191)), 'RELEASE_INVALID'],
  ['no scopes', (b) => b.enableLocalApi([]), 'API_TOKEN_REQUEST_INVALID'],
  ['an unknown scope', (b) => b.enableLocalApi(['runs:delete' as never]), 'API_TOKEN_REQUEST_INVALID'],
  ['a scope twice', (b) => b.enableLocalApi(['runs:write', 'runs:write']), 'API_TOKEN_REQUEST_INVALID'],
  ['a recovery key of 15 groups', (b) => b.inspectVaultBackup('h'.repeat(16), Array(15).fill('ABCD').join('-')), 'INVALID_BACKUP_RESPONSE'],
];

describe('bridge arguments', () => {
  it.each(argumentRows)('%s', async (_name, run, code) => {
    const { invoke } = fakeInvoke({});
    expect(await outcome(run(createDesktopBridge(invoke)))).toEqual({ err: code });
    expect(invoke).not.toHaveBeenCalled();
  });

  it('sends exactly the keys the native side reads', async () => {
    const { invoke, calls } = fakeInvoke({
      get_review_suggestions: { suggestions: [], nextCursor: null, revision: 0 },
      check_release: { version: '1.2.3', available: false },
      inspect_vault_backup: { schemaVersion: 7, runIds: [], nonTerminalRunIds: [], resultRevisions: 0, financialHistoryEvents: 0,
        mappings: 0, managedInputsMissing: [] },
    });
    const b = createDesktopBridge(invoke);
    await b.getReviewSuggestions('run-1', null, 50);
    await b.getReviewSuggestions('run-1', 'c', 50, { stage: 'all' });
    await b.checkRelease('x'.repeat(8192));
    await b.inspectVaultBackup('h'.repeat(16), Array(16).fill('abcd').join('-'));
    expect(calls[0].args).toEqual({ runId: 'run-1', cursor: null, pageSize: 50 });
    expect(calls[1].args).toEqual({ runId: 'run-1', cursor: 'c', pageSize: 50, query: { stage: 'all' } });
    expect(calls[2].name).toBe('check_release');
    expect(calls[3].name).toBe('inspect_vault_backup');
  });

  it('passes a native failure unchanged', async () => {
    const b = createDesktopBridge(async () => Promise.reject('SOURCES_NOT_READY'));
    await expect(b.prepareRun([], '2026-08-03', '2026-08-04')).rejects.toBe('SOURCES_NOT_READY');
  });

  it('generic calls are limited to the allow-list', async () => {
    const { invoke } = fakeInvoke({ get_update_check_status: { lastSuccessAt: null, availableVersion: null, readyVersion: null,
      autoInstallBlockedVersion: null, installingNow: false, autoUpdatesEnabled: true, snoozeUntil: null }, get_session: null });
    const b = createDesktopBridge(invoke);
    await expect(b.invoke('get_update_check_status', {})).rejects.toEqual({ code: 'COMMAND_DENIED' });
    expect(invoke).not.toHaveBeenCalled();
    await expect(b.getUpdateCheckStatus()).resolves.toMatchObject({ installingNow: false });
    await expect(b.invoke('get_session', {})).resolves.toBeNull();
  });
});
