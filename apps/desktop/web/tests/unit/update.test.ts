import { describe, expect, it } from 'vitest';
import { createDesktopBridge } from '../../src/bridge/bridge';
import {
  APPLIED_TEXT, DEFERRED_INSTALL_TEXT, DEFERRED_RESTART_TEXT, POLICY_FAILED_TEXT, READY_TEXT, UPDATE_FALLBACK_TEXT,
  createUpdateController, initialUpdateSnapshot, isSnoozed, updateErrorMessage, updateStatusLine, type UpdateSnapshot,
} from '../../src/controllers/update';
import { deferred, fakeInvoke, reject, type Answer } from './fakeInvoke';

const NOW = 1_800_000_000;
const status = (p: Partial<Record<string, unknown>> = {}) => ({
  lastSuccessAt: 1_799_990_000, availableVersion: null, readyVersion: null, autoInstallBlockedVersion: null,
  installingNow: false, autoUpdatesEnabled: true, snoozeUntil: null, ...p,
});

function setup(answers: Record<string, Answer>) {
  const { invoke, calls } = fakeInvoke(answers);
  const c = createUpdateController(() => undefined, createDesktopBridge(invoke), () => NOW);
  return { c, calls };
}

type Op = 'refreshPolicy' | 'check' | 'install' | 'installReadyNow' | 'setAutoUpdates' | 'snoozeUpdate' |
  'openDownloadPage' | 'refreshBackgroundStatus' | 'consumeStartupOutcome';

// Each row: the operation, what it runs on (a status read first brings the
// controller to a pending or staged version), the native answers, and the
// snapshot fields expected afterwards, with the command it sent.
const rows: [string, Op, Record<string, Answer>, Partial<UpdateSnapshot>, string | null][] = [
  ['policy read', 'refreshPolicy',
    { get_update_policy: { channel: 'production', canApplyUpdates: true, currentVersion: '0.2.7', minimumSupported: '0.2.0' } },
    { channel: 'production', currentVersion: '0.2.7', canApplyUpdates: true, phase: 'idle', busy: false }, 'get_update_policy'],
  ['policy read fails', 'refreshPolicy', { get_update_policy: reject('FORBIDDEN') },
    { canApplyUpdates: false, phase: 'error', errorCode: 'UPDATE_CHECK_UNAVAILABLE', message: POLICY_FAILED_TEXT, busy: false }, 'get_update_policy'],
  ['policy answer with an extra member', 'refreshPolicy',
    { get_update_policy: { channel: 'production', canApplyUpdates: true, currentVersion: '0.2.7', minimumSupported: '0.2.0', x: 1 } },
    { canApplyUpdates: false, phase: 'error', errorCode: 'UPDATE_CHECK_UNAVAILABLE' }, 'get_update_policy'],
  ['check finds a release', 'check', { check_for_update: { available: true, version: '0.3.0' } },
    { phase: 'available', pendingVersion: '0.3.0', message: 'Há uma atualização disponível: 0.3.0.', lastCheckedAt: NOW, busy: false }, 'check_for_update'],
  ['check finds nothing', 'check', { check_for_update: { available: false, version: null } },
    { phase: 'idle', pendingVersion: null, message: 'Você já está na versão mais recente.', lastCheckedAt: NOW }, 'check_for_update'],
  ['check fails with a feed code', 'check', { check_for_update: reject('UPDATE_FEED_INVALID') },
    { phase: 'error', errorCode: 'UPDATE_FEED_INVALID', message: 'A resposta do servidor de atualização não é válida.', lastCheckedAt: null }, 'check_for_update'],
  ['check answered out of shape', 'check', { check_for_update: { available: true } },
    { phase: 'error', errorCode: 'INVALID_CHECK_FOR_UPDATE_RESPONSE', message: UPDATE_FALLBACK_TEXT }, 'check_for_update'],
  ['install applied', 'install', { get_update_check_status: status({ availableVersion: '0.3.0' }), install_update: 'applied' },
    { phase: 'downloading', pendingVersion: '0.3.0', message: APPLIED_TEXT, busy: false }, 'install_update'],
  ['install deferred', 'install', { get_update_check_status: status({ availableVersion: '0.3.0' }), install_update: 'deferred' },
    { phase: 'deferred', pendingVersion: null, message: DEFERRED_INSTALL_TEXT }, 'install_update'],
  ['install fails', 'install', { get_update_check_status: status({ availableVersion: '0.3.0' }), install_update: reject('UPDATE_INTEGRITY_FAILED') },
    { phase: 'error', errorCode: 'UPDATE_INTEGRITY_FAILED', pendingVersion: null,
      message: 'O instalador baixado não passou na verificação de integridade.' }, 'install_update'],
  ['install without a pending version sends nothing', 'install', {}, { phase: 'idle', pendingVersion: null }, null],
  ['restart into the staged release', 'installReadyNow',
    { get_update_check_status: status({ readyVersion: '0.3.0' }), install_ready_update_now: 'applied' },
    { phase: 'downloading', message: APPLIED_TEXT }, 'install_ready_update_now'],
  ['restart deferred by a run', 'installReadyNow',
    { get_update_check_status: status({ readyVersion: '0.3.0' }), install_ready_update_now: 'deferred' },
    { phase: 'deferred', pendingVersion: null, message: DEFERRED_RESTART_TEXT }, 'install_ready_update_now'],
  ['restart refused by another install', 'installReadyNow',
    { get_update_check_status: status({ readyVersion: '0.3.0' }), install_ready_update_now: reject('UPDATE_ALREADY_IN_PROGRESS') },
    { phase: 'error', errorCode: 'UPDATE_ALREADY_IN_PROGRESS',
      message: 'Já existe uma instalação de atualização em andamento. Aguarde ela terminar.' }, 'install_ready_update_now'],
  ['restart without a staged release sends nothing', 'installReadyNow', {}, { phase: 'idle' }, null],
  ['automatic updates off', 'setAutoUpdates', { set_auto_updates_enabled: { autoUpdatesEnabled: false, snoozeUntil: null } },
    { autoUpdatesEnabled: false, snoozeUntil: null, phase: 'idle', busy: false }, 'set_auto_updates_enabled'],
  ['preference not saved keeps the phase', 'setAutoUpdates', { set_auto_updates_enabled: reject('UPDATE_PREFERENCES_UNAVAILABLE') },
    { autoUpdatesEnabled: true, phase: 'idle', errorCode: 'UPDATE_PREFERENCES_UNAVAILABLE',
      message: 'Não foi possível salvar a preferência de atualização.' }, 'set_auto_updates_enabled'],
  ['snooze', 'snoozeUpdate', { snooze_auto_update: { autoUpdatesEnabled: true, snoozeUntil: NOW + 86400 } },
    { snoozeUntil: NOW + 86400 }, 'snooze_auto_update'],
  ['snooze fails keeps the versions', 'snoozeUpdate',
    { get_update_check_status: status({ availableVersion: '0.3.0' }), snooze_auto_update: reject('UPDATE_PREFERENCES_UNAVAILABLE') },
    { phase: 'available', pendingVersion: '0.3.0', errorCode: 'UPDATE_PREFERENCES_UNAVAILABLE' }, 'snooze_auto_update'],
  ['download page', 'openDownloadPage', { open_update_download_page: null }, { phase: 'idle', errorCode: null }, 'open_update_download_page'],
  ['download page fails', 'openDownloadPage', { open_update_download_page: reject('UPDATE_DOWNLOAD_PAGE_UNAVAILABLE') },
    { phase: 'error', errorCode: 'UPDATE_DOWNLOAD_PAGE_UNAVAILABLE', message: 'Não foi possível abrir o site de download.' }, 'open_update_download_page'],
  ['background status with an available release', 'refreshBackgroundStatus',
    { get_update_check_status: status({ availableVersion: '0.3.0', autoInstallBlockedVersion: '0.2.9', installingNow: true }) },
    { phase: 'available', pendingVersion: '0.3.0', readyVersion: null, message: 'Há uma atualização disponível: 0.3.0.',
      autoInstallBlockedVersion: '0.2.9', installingNow: true, lastCheckedAt: 1_799_990_000 }, 'get_update_check_status'],
  ['background status with a staged release', 'refreshBackgroundStatus', { get_update_check_status: status({ readyVersion: '0.3.0' }) },
    { phase: 'available', pendingVersion: '0.3.0', readyVersion: '0.3.0', message: READY_TEXT }, 'get_update_check_status'],
  ['background status fails silently', 'refreshBackgroundStatus', { get_update_check_status: reject('FORBIDDEN') },
    { ...initialUpdateSnapshot }, 'get_update_check_status'],
  ['start-up install confirmed', 'consumeStartupOutcome', { take_startup_install_outcome: { kind: 'confirmed', version: '0.2.7' } },
    { phase: 'idle', errorCode: null, message: 'Atualizado para a versão 0.2.7.' }, 'take_startup_install_outcome'],
  ['start-up install in progress', 'consumeStartupOutcome', { take_startup_install_outcome: { kind: 'inProgress' } },
    { phase: 'idle', message: 'A instalação da atualização ainda pode estar em andamento. Aguarde alguns instantes e reabra o Ledgrove se necessário.' },
    'take_startup_install_outcome'],
  ['start-up install failed', 'consumeStartupOutcome', { take_startup_install_outcome: { kind: 'failed' } },
    { phase: 'error', errorCode: 'UPDATE_INSTALL_FAILED', message: updateErrorMessage('UPDATE_INSTALL_FAILED') }, 'take_startup_install_outcome'],
  ['no start-up outcome', 'consumeStartupOutcome', { take_startup_install_outcome: null }, { ...initialUpdateSnapshot }, 'take_startup_install_outcome'],
  ['start-up outcome out of shape is silent', 'consumeStartupOutcome', { take_startup_install_outcome: { kind: 'failed', x: 1 } },
    { ...initialUpdateSnapshot }, 'take_startup_install_outcome'],
];

describe('update controller operations', () => {
  it.each(rows)('%s', async (_name, op, answers, expected, command) => {
    const { c, calls } = setup(answers);
    const needsStatus = (op === 'install' || op === 'installReadyNow' || op === 'snoozeUpdate') && 'get_update_check_status' in answers;
    if (needsStatus) await c.refreshBackgroundStatus();
    if (op === 'setAutoUpdates') await c.setAutoUpdates(false);
    else await c[op]();
    expect(c.snapshot()).toMatchObject(expected);
    const sent = calls.map((x) => x.name).filter((n) => n !== 'get_update_check_status' || op === 'refreshBackgroundStatus');
    expect(sent).toEqual(command === null ? [] : [command]);
  });

  it('sends the pending version to install_update', async () => {
    const { c, calls } = setup({ check_for_update: { available: true, version: '0.3.1' }, install_update: 'deferred' });
    await c.check();
    await c.install();
    expect(calls[1]).toEqual({ name: 'install_update', args: { version: '0.3.1' } });
  });

  it('does nothing while another operation is busy', async () => {
    const slow = deferred<unknown>();
    const { c, calls } = setup({ check_for_update: () => slow.promise, snooze_auto_update: { autoUpdatesEnabled: true, snoozeUntil: 1 },
      open_update_download_page: null, set_auto_updates_enabled: { autoUpdatesEnabled: false, snoozeUntil: null } });
    const first = c.check();
    await c.check();
    await c.snoozeUpdate();
    await c.setAutoUpdates(false);
    await c.refreshPolicy();
    await c.openDownloadPage(); // not blocked by busy
    slow.resolve({ available: false, version: null });
    await first;
    expect(calls.map((x) => x.name)).toEqual(['check_for_update', 'open_update_download_page']);
    expect(c.snapshot().busy).toBe(false);
  });
});

describe('update background status', () => {
  async function inError(code: string) {
    let statusAnswer: unknown = status();
    const { c } = setup({ check_for_update: reject(code), get_update_check_status: () => statusAnswer });
    await c.check();
    return { c, setStatus: (s: unknown) => { statusAnswer = s; } };
  }
  it.each(['UPDATE_BACKGROUND_DOWNLOAD_IN_PROGRESS', 'UPDATE_READY_INVALID'])('a staged release lifts %s', async (code) => {
    const { c, setStatus } = await inError(code);
    setStatus(status({ readyVersion: '0.3.0' }));
    await c.refreshBackgroundStatus();
    expect(c.snapshot()).toMatchObject({ phase: 'available', errorCode: null, pendingVersion: '0.3.0', readyVersion: '0.3.0', message: READY_TEXT });
  });
  it('any other error only takes the staged version and the last check', async () => {
    const { c, setStatus } = await inError('UPDATE_DOWNLOAD_FAILED');
    setStatus(status({ readyVersion: '0.3.0', availableVersion: '0.3.0' }));
    await c.refreshBackgroundStatus();
    expect(c.snapshot()).toMatchObject({ phase: 'error', errorCode: 'UPDATE_DOWNLOAD_FAILED', pendingVersion: null,
      readyVersion: '0.3.0', lastCheckedAt: 1_799_990_000 });
  });
  it('returns to idle with an empty message when nothing is offered any more', async () => {
    let answer: unknown = status({ availableVersion: '0.3.0' });
    const { c } = setup({ get_update_check_status: () => answer });
    await c.refreshBackgroundStatus();
    answer = status();
    await c.refreshBackgroundStatus();
    expect(c.snapshot()).toMatchObject({ phase: 'idle', pendingVersion: null, readyVersion: null, message: '' });
  });
  it('leaves a deferred install alone', async () => {
    const { c } = setup({ check_for_update: { available: true, version: '0.3.0' }, install_update: 'deferred',
      get_update_check_status: status({ availableVersion: '0.3.0', lastSuccessAt: 5 }) });
    await c.check();
    await c.install();
    await c.refreshBackgroundStatus();
    expect(c.snapshot()).toMatchObject({ phase: 'deferred', pendingVersion: null, lastCheckedAt: 5, message: DEFERRED_INSTALL_TEXT });
  });
});

describe('update status line', () => {
  const base = initialUpdateSnapshot;
  const rowsLine: [string, Partial<UpdateSnapshot>, string, string][] = [
    ['nothing checked yet', {}, 'ok', 'Nenhuma verificação foi feita ainda.'],
    ['checking', { phase: 'checking' }, 'ok', 'Verificando atualização...'],
    ['an error without a message', { phase: 'error' }, 'error', 'Não foi possível verificar a atualização com segurança.'],
    ['deferred without a message', { phase: 'deferred' }, 'ok', DEFERRED_INSTALL_TEXT],
    ['a staged pending version', { phase: 'available', pendingVersion: '0.3.0', readyVersion: '0.3.0' }, 'info',
      'Atualização pronta para instalar: 0.3.0.'],
    ['a pending version to download', { phase: 'available', pendingVersion: '0.3.0' }, 'info', 'Atualização disponível: 0.3.0.'],
  ];
  it.each(rowsLine)('%s', (_n, p, tone, text) => {
    expect(updateStatusLine({ ...base, ...p })).toMatchObject({ tone, text });
  });
  it('is postponed only while the clock lies before the snooze end', () => {
    expect(isSnoozed({ ...base, snoozeUntil: 100 }, 99)).toBe(true);
    expect(isSnoozed({ ...base, snoozeUntil: 100 }, 100)).toBe(false);
    expect(isSnoozed(base, 0)).toBe(false);
  });
});
