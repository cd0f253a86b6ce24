import { afterEach, describe, expect, it, vi } from 'vitest';
import { createDesktopBridge } from '../../src/bridge/bridge';
import {
  BACKUP_FALLBACK_TEXT, BACKUP_LOST_TEXT, BACKUP_REMOVED_TEXT, BACKUP_SESSION_ENDED_TEXT, BACKUP_STATUS_POLL_MS, KEEP_FAILED_TEXT,
  QUIT_WAITS_KEY_TEXT, QUIT_WAITS_TEXT, SIGN_OUT_WAITS_KEY_TEXT, SIGN_OUT_WAITS_RESTORE_TEXT, SIGN_OUT_WAITS_TEXT, createBackupController, endWaits, type BackupState,
} from '../../src/controllers/backup';
import { createHandoffController } from '../../src/controllers/handoff';
import { createLocalApiController, toggleScope, type LocalApiState } from '../../src/controllers/localApi';
import { createSessionSequencer, type SessionSequencer } from '../../src/controllers/session';
import { deferred, fakeInvoke, reject, type Answer } from './fakeInvoke';

const KEY = 'ABCD-0123-4567-89AB-CDEF-0123-4567-89AB-CDEF-0123-4567-89AB-CDEF-0123-4567-89AB';
const TOKEN = 'tok_' + 'A'.repeat(39);
const H1 = 'input-AAAAAAAAAAAAAAAAAAAAAAAA';
const H2 = 'input-BBBBBBBBBBBBBBBBBBBBBBBB';
const H3 = 'input-CCCCCCCCCCCCCCCCCCCCCCCC';
const summary = { schemaVersion: 7, runIds: ['r1'], nonTerminalRunIds: [], resultRevisions: 2, financialHistoryEvents: 3, mappings: 1,
  managedInputsMissing: [{ relativeName: 'razao.csv', sha256: 'a'.repeat(64) }] };
const restoredAnswer = { importedRunIds: ['r1', 'r2'], pendingRecovery: [], restoredInstallationCredentials: 0, schemaVersion: 7,
  managedInputsMissing: [] };

function backup(answers: Record<string, Answer>) {
  const { invoke, calls } = fakeInvoke(answers);
  const published: BackupState[] = [];
  const c = createBackupController((s) => published.push(s), createDesktopBridge(invoke));
  return { c, calls, published };
}
function localApi(answers: Record<string, Answer>) {
  const { invoke, calls } = fakeInvoke(answers);
  const published: LocalApiState[] = [];
  const c = createLocalApiController((s) => published.push(s), createDesktopBridge(invoke));
  return { c, calls, published };
}

// Every console method is watched: a secret must never reach a log.
const consoleSpies = () => (['log', 'info', 'warn', 'error', 'debug'] as const).map((m) => vi.spyOn(console, m));
afterEach(() => vi.restoreAllMocks());
const mentions = (spies: ReturnType<typeof consoleSpies>, secret: string) =>
  spies.some((s) => s.mock.calls.some((args) => JSON.stringify(args).includes(secret)));

describe('backup controller', () => {
  it('shows the recovery key once and forgets it when the screen leaves the page', async () => {
    const spies = consoleSpies();
    const { c, calls } = backup({ select_backup_destination: { handle: H1 }, create_vault_backup: { recoveryKey: KEY } });
    await c.chooseBackupDestination();
    await c.createBackup();
    expect(c.snapshot()).toMatchObject({ recoveryKey: KEY, destinationHandle: null, message: 'Backup criado. Guarde a chave agora.' });
    // The screen says it shows the key: "Sair" waits for this one, not for a script's.
    expect(calls[1]).toEqual({ name: 'create_vault_backup', args: { destinationHandle: H1, showsKey: true } });
    c.forgetSecrets();
    expect(c.snapshot().recoveryKey).toBeNull();
    expect(mentions(spies, KEY)).toBe(false);
  });
  it('drops the key once the native side knows it was kept', async () => {
    const { c, calls } = backup({ select_backup_destination: { handle: H1 }, create_vault_backup: { recoveryKey: KEY }, keep_vault_backup: null });
    await c.chooseBackupDestination();
    await c.createBackup();
    await c.acknowledgeRecoveryKey();
    expect(c.snapshot().recoveryKey).toBeNull();
    expect(calls.map((x) => x.name)).toContain('keep_vault_backup');
    expect(calls.find((x) => x.name === 'keep_vault_backup')?.args).toEqual({});
  });
  it('keeps the key when the native side could not be told it was kept', async () => {
    const { c } = backup({ select_backup_destination: { handle: H1 }, create_vault_backup: { recoveryKey: KEY }, keep_vault_backup: reject('COMMAND_UNAVAILABLE') });
    await c.chooseBackupDestination();
    await c.createBackup();
    await c.acknowledgeRecoveryKey();
    expect(c.snapshot()).toMatchObject({ recoveryKey: KEY, message: KEEP_FAILED_TEXT });
  });
  // A key not kept is never dropped for something else: a new destination and a new backup wait
  // for the tick.
  it('neither a new destination nor a new backup drops a key not kept', async () => {
    let n = 0;
    const { c, calls } = backup({ select_backup_destination: { handle: H1 }, keep_vault_backup: null,
      create_vault_backup: () => ({ recoveryKey: ++n === 1 ? KEY : KEY.replace('ABCD', 'DCBA') }) });
    await c.chooseBackupDestination();
    await c.createBackup();
    await c.chooseBackupDestination();
    await c.createBackup();
    expect(c.snapshot()).toMatchObject({ recoveryKey: KEY, destinationHandle: null });
    expect(calls.filter((x) => x.name === 'create_vault_backup').length).toBe(1);
    await c.acknowledgeRecoveryKey();
    await c.chooseBackupDestination();
    await c.createBackup();
    expect(c.snapshot().recoveryKey).toBe(KEY.replace('ABCD', 'DCBA'));
  });

  // Each row: the failing create's code, whether the destination stays, runActive, the line.
  const createFailures: [string, boolean, boolean, string][] = [
    ['RUN_ACTIVE', true, true, 'Aguarde a execução ativa terminar antes de criar ou restaurar um backup.'],
    // Refused before anything was begun: the destination was not used.
    ['RECOVERY_KEY_NOT_KEPT', true, false, 'Guarde a chave de recuperação do backup anterior antes de criar outro.'],
    ['BACKUP_REMOVAL_UNAVAILABLE', false, false, 'O backup não foi criado: o Ledgrove não conseguiria apagá-lo se fosse encerrado antes de a chave ser guardada. Escolha um destino com um caminho mais curto.'],
    ['INVALID_RECOVERY_DESTINATION', false, false, 'Escolha uma pasta nova e segura para a restauração.'],
    ['BACKUP_TASK_FAILED', false, false, BACKUP_FALLBACK_TEXT],
  ];
  it.each(createFailures)('a create failing with %s', async (code, kept, runActive, message) => {
    const { c } = backup({ select_backup_destination: { handle: H1 }, create_vault_backup: reject(code) });
    await c.chooseBackupDestination();
    await c.createBackup();
    expect(c.snapshot()).toMatchObject({ destinationHandle: kept ? H1 : null, runActive, busy: false, message });
  });
  // The destination dialog refused while another backup's key waits: the line, and the destination
  // held before stays; any other failure of the dialog is the page's unhandled failure, as before.
  it('a destination refused while another backup\'s key waits says why', async () => {
    let n = 0;
    const { c } = backup({ select_backup_destination: () => (++n === 1 ? { handle: H1 } : Promise.reject('RECOVERY_KEY_NOT_KEPT')) });
    await c.chooseBackupDestination();
    await c.chooseBackupDestination();
    expect(c.snapshot()).toMatchObject({ destinationHandle: H1,
      message: 'Guarde a chave de recuperação do backup anterior antes de criar outro.' });
    const failing = backup({ select_backup_destination: reject('BACKUP_DIALOG_FAILED') });
    await expect(failing.c.chooseBackupDestination()).rejects.toBe('BACKUP_DIALOG_FAILED');
  });
  it('a new destination after RUN_ACTIVE clears the block', async () => {
    const { c } = backup({ select_backup_destination: { handle: H1 }, create_vault_backup: reject('RUN_ACTIVE') });
    await c.chooseBackupDestination();
    await c.createBackup();
    await c.chooseBackupDestination();
    expect(c.snapshot().runActive).toBe(false);
  });

  it.each([
    ['a cancelled dialog changes nothing', null, ''],
    ['an invalid handle only changes the message', { handle: 'short' }, 'A seleção retornada pelo aplicativo não é válida.'],
  ])('%s', async (_n, answer, message) => {
    // The bridge itself refuses a short handle; a substitute bridge may not.
    const published: BackupState[] = [];
    const c = createBackupController((s) => published.push(s), { selectBackupSource: async () => answer as { handle: string } | null });
    await c.chooseBackupSource();
    expect(c.snapshot()).toMatchObject({ sourceHandle: null, message });
  });

  it('a key typed in lower case is sent as typed; one with a trailing space sends nothing', async () => {
    const { c, calls } = backup({ select_backup_source: { handle: H1 }, inspect_vault_backup: summary });
    await c.chooseBackupSource();
    await c.inspect(`${KEY.toLowerCase()} `);
    expect(c.snapshot()).toMatchObject({ manifest: null, message: BACKUP_FALLBACK_TEXT, busy: false });
    await c.inspect(KEY.toLowerCase());
    expect(c.snapshot()).toMatchObject({ manifest: summary, message: 'Backup validado.' });
    expect(calls.filter((x) => x.name === 'inspect_vault_backup').map((x) => x.args))
      .toEqual([{ sourceHandle: H1, recoveryKey: KEY.toLowerCase() }]);
  });
  it('a wrong key keeps the source and the earlier manifest', async () => {
    let n = 0;
    const { c } = backup({ select_backup_source: { handle: H1 },
      inspect_vault_backup: () => (++n === 1 ? summary : Promise.reject('INVALID_RECOVERY_KEY')) });
    await c.chooseBackupSource();
    await c.inspect(KEY);
    await c.inspect(KEY);
    expect(c.snapshot()).toMatchObject({ sourceHandle: H1, manifest: summary,
      message: 'A chave de recuperação não é válida para este backup.' });
  });
  it('a backup that another program still writes is answered with what to do', async () => {
    const { c } = backup({ select_backup_source: { handle: H1 }, inspect_vault_backup: reject('DATABASE_BUSY') });
    await c.chooseBackupSource();
    await c.inspect(KEY);
    expect(c.snapshot()).toMatchObject({ sourceHandle: H1, manifest: null, busy: false,
      message: 'O arquivo está em uso por outro programa. Espere ele terminar e tente de novo.' });
  });
  // A sign-out, or a sign-in of another user or company root: the screen starts over.
  it('a change of session drops the key, the chosen files, the answers and the message', async () => {
    const { c } = backup({ select_backup_destination: { handle: H1 }, create_vault_backup: { recoveryKey: KEY },
      select_backup_source: { handle: H2 }, inspect_vault_backup: summary, select_restore_destination: { handle: H3 } });
    await c.chooseBackupDestination();
    await c.createBackup();
    // A key not kept yet: no new destination until it is.
    await c.chooseBackupDestination();
    await c.chooseBackupSource();
    await c.inspect(KEY);
    await c.chooseRestoreDestination();
    expect(c.snapshot()).toMatchObject({ recoveryKey: KEY, destinationHandle: null, sourceHandle: H2, restoreDestinationHandle: H3, manifest: summary });
    c.sessionChanged();
    expect(c.snapshot()).toEqual({ destinationHandle: null, sourceHandle: null, restoreDestinationHandle: null, recoveryKey: null,
      manifest: null, restored: null, runActive: false, busy: false, message: '', signOutWaiting: false, quitWaiting: false, attention: 0 });
  });
  // Each row: the operation left on its way when the session changes, the command it waits on, and its late answer.
  const lateAnswers: [string, (c: ReturnType<typeof createBackupController>) => Promise<void>, string, (d: ReturnType<typeof deferred<unknown>>) => void][] = [
    ['a backup made', (c) => c.createBackup(), 'create_vault_backup', (d) => d.resolve({ recoveryKey: KEY })],
    ['a backup refused while a run is active', (c) => c.createBackup(), 'create_vault_backup', (d) => d.reject('RUN_ACTIVE')],
    ['an inspection', (c) => c.inspect(KEY), 'inspect_vault_backup', (d) => d.resolve(summary)],
    ['a restore', (c) => c.restore(KEY), 'restore_vault_backup', (d) => d.resolve(restoredAnswer)],
    ['a restore that fails', (c) => c.restore(KEY), 'restore_vault_backup', (d) => d.reject('INTEGRITY_FAILED')],
    ['a destination dialog', (c) => c.chooseBackupDestination(), 'select_backup_destination', (d) => d.resolve({ handle: H3 })],
    ['a backup file dialog', (c) => c.chooseBackupSource(), 'select_backup_source', (d) => d.resolve({ handle: H3 })],
    ['a restore folder dialog', (c) => c.chooseRestoreDestination(), 'select_restore_destination', (d) => d.resolve({ handle: H3 })],
  ];
  it.each(lateAnswers)('%s answered after the session changed is not applied', async (_n, act, command, answer) => {
    const late = deferred<unknown>();
    let waiting = false;
    const fixed: Record<string, Answer> = { select_backup_destination: { handle: H1 }, select_backup_source: { handle: H1 },
      select_restore_destination: { handle: H2 } };
    const { c } = backup({ ...fixed, [command]: () => (waiting ? late.promise : fixed[command]) });
    await c.chooseBackupDestination();
    await c.chooseBackupSource();
    await c.chooseRestoreDestination();
    waiting = true;
    const pending = act(c);
    c.sessionChanged();
    answer(late);
    await pending;
    expect(c.snapshot()).toEqual({ destinationHandle: null, sourceHandle: null, restoreDestinationHandle: null, recoveryKey: null,
      manifest: null, restored: null, runActive: false, busy: false, message: '', signOutWaiting: false, quitWaiting: false, attention: 0 });
    expect(JSON.stringify(c.snapshot())).not.toContain(KEY);
  });
  it.each([
    ['a restore', () => restoredAnswer, null, null, false, 'Workspace restaurado com segurança.'],
    ['a restore refused while a run is active', reject('RUN_ACTIVE'), H2, H3, true,
      'Aguarde a execução ativa terminar antes de criar ou restaurar um backup.'],
    ['a restore that fails the integrity check', reject('INTEGRITY_FAILED'), null, null, false, 'A integridade do backup não foi confirmada.'],
    ['a restore answer with installation credentials', () => ({ ...restoredAnswer, restoredInstallationCredentials: 1 }), null, null, false,
      BACKUP_FALLBACK_TEXT],
  ])('%s', async (_n, answer, source, dest, runActive, message) => {
    const { c, calls } = backup({ select_backup_source: { handle: H2 }, select_restore_destination: { handle: H3 },
      restore_vault_backup: answer });
    await c.chooseBackupSource();
    await c.chooseRestoreDestination();
    await c.restore(KEY);
    expect(c.snapshot()).toMatchObject({ sourceHandle: source, restoreDestinationHandle: dest, runActive, message, busy: false });
    expect(calls.at(-1)).toEqual({ name: 'restore_vault_backup', args: { sourceHandle: H2, recoveryKey: KEY, destinationHandle: H3 } });
  });
});

// "Encerrar sessão" while a backup is being made or its key is shown: the session ends only once
// the key has been kept, or at once when there is no key to keep. `end` does what the page's
// sign-out does to the screen: it starts it over.
describe('a sign-out during a backup', () => {
  type Controller = ReturnType<typeof createBackupController>;
  const blank = { destinationHandle: null, sourceHandle: null, restoreDestinationHandle: null, recoveryKey: null,
    manifest: null, restored: null, runActive: false, busy: false, message: '', signOutWaiting: false, quitWaiting: false, attention: 0 };
  function making(answer: Answer) {
    const answered = deferred<void>();
    const { c } = backup({ select_backup_destination: { handle: H1 }, keep_vault_backup: null,
      create_vault_backup: () => answered.promise.then(() => (typeof answer === 'function' ? (answer as () => unknown)() : answer)) });
    let ended = 0;
    const end = () => {
      ended++;
      c.sessionChanged();
    };
    return { c, end, answer: () => answered.resolve(), ended: () => ended };
  }
  // Each row: the backup's answer, and whether the session had already ended when it came in.
  const rows: [string, Answer, boolean][] = [
    ['the key', { recoveryKey: KEY }, false],
    ['a refusal', reject('DISK_FULL'), true],
    ['a refusal while a run is active', reject('RUN_ACTIVE'), true],
    ['an answer the bridge refuses', { recoveryKey: 'ABCD' }, true],
  ];
  it.each(rows)('answered with %s', async (_n, answer, endsAtAnswer) => {
    const m = making(answer);
    await m.c.chooseBackupDestination();
    const running = m.c.createBackup();
    expect(m.c.holdSignOut(m.end)).toBe(true);
    expect(m.c.snapshot()).toMatchObject({ busy: true, signOutWaiting: true, message: SIGN_OUT_WAITS_TEXT });
    // Pressed again before the answer: still waiting, and the session is to end once.
    expect(m.c.holdSignOut(m.end)).toBe(true);
    m.answer();
    await running;
    expect(m.ended()).toBe(endsAtAnswer ? 1 : 0);
    if (!endsAtAnswer) {
      expect(m.c.snapshot()).toMatchObject({ recoveryKey: KEY, busy: false, signOutWaiting: true, message: SIGN_OUT_WAITS_KEY_TEXT });
      // Pressed again, twice, with the key shown: still waiting, the key brought back into view.
      const before = m.c.snapshot().attention;
      expect(m.c.holdSignOut(m.end)).toBe(true);
      expect(m.c.holdSignOut(m.end)).toBe(true);
      expect(m.c.snapshot()).toMatchObject({ recoveryKey: KEY, attention: before + 2, message: SIGN_OUT_WAITS_KEY_TEXT });
      expect(m.ended()).toBe(0);
      await m.c.acknowledgeRecoveryKey();
      expect(m.ended()).toBe(1);
    }
    // Nothing of it reaches whoever signs in next, and nothing more ends their session.
    expect(m.c.snapshot()).toEqual(blank);
    await m.c.acknowledgeRecoveryKey();
    expect(m.c.holdSignOut(m.end)).toBe(false);
    expect(m.ended()).toBe(1);
  });
  it('tells the native side at once that it waits, so that a folder that stopped answering is given up', async () => {
    const answered = deferred<void>();
    const { c, calls } = backup({ select_backup_destination: { handle: H1 },
      get_vault_backup_status: { quitWaits: false, quitRequests: 0, lost: null },
      create_vault_backup: () => answered.promise.then(() => reject('RECOVERY_COPY_FAILED')()) });
    await c.chooseBackupDestination();
    const running = c.createBackup();
    const told = () => calls.filter((x) => x.name === 'get_vault_backup_status'
      && (x.args as { signOutWaits?: boolean }).signOutWaits === true);
    expect(told()).toHaveLength(0);
    let ended = 0;
    expect(c.holdSignOut(() => { ended++; })).toBe(true);
    expect(c.holdSignOut(() => { ended++; })).toBe(true);
    expect(told()).toHaveLength(1);
    answered.resolve();
    await running;
    expect(ended).toBe(1);
  });
  // Each row: what is on the screen when the person signs out; none of it makes the sign-out wait.
  const notWaiting: [string, (c: Controller) => Promise<unknown>][] = [
    ['nothing under way', async () => undefined],
    ['a key shown and kept', async (c) => { await c.createBackup(); await c.acknowledgeRecoveryKey(); }],
    ['an inspection under way', (c) => { void c.inspect(KEY); return Promise.resolve(); }],
    ['a restore answered', (c) => c.restore(KEY)],
  ];
  it.each(notWaiting)('with %s the sign-out goes ahead', async (_n, before) => {
    const { c } = backup({ select_backup_destination: { handle: H1 }, create_vault_backup: { recoveryKey: KEY }, keep_vault_backup: null,
      select_backup_source: { handle: H2 }, select_restore_destination: { handle: H3 },
      inspect_vault_backup: () => deferred<unknown>().promise, restore_vault_backup: restoredAnswer });
    await c.chooseBackupDestination();
    await c.chooseBackupSource();
    await c.chooseRestoreDestination();
    await before(c);
    const shown = c.snapshot();
    let ended = 0;
    expect(c.holdSignOut(() => { ended++; })).toBe(false);
    expect(c.snapshot()).toBe(shown);
    await c.acknowledgeRecoveryKey();
    expect(ended).toBe(0);
  });
});

// A sign-out during a restore waits for the restore's answer, whatever it is (the native side gives
// up one whose folder stopped answering once it is told that an end waits), then goes on once.
describe('a sign-out during a restore', () => {
  const rows: [string, Answer, string][] = [
    ['made', restoredAnswer, 'Workspace restaurado com segurança.'],
    ['given up', reject('RECOVERY_COPY_FAILED'), BACKUP_FALLBACK_TEXT],
  ];
  it.each(rows)('waits for the restore %s', async (_n, answer, line) => {
    const answered = deferred<void>();
    const { c, calls } = backup({ select_backup_source: { handle: H2 }, select_restore_destination: { handle: H3 },
      get_vault_backup_status: { quitWaits: false, quitRequests: 0, lost: null },
      restore_vault_backup: () => answered.promise.then(() => (typeof answer === 'function' ? (answer as () => unknown)() : answer)) });
    await c.chooseBackupSource();
    await c.chooseRestoreDestination();
    const running = c.restore(KEY);
    let ended = 0;
    let shown: BackupState | null = null;
    const end = () => {
      ended++;
      shown = c.snapshot();
      c.sessionChanged();
    };
    expect(c.holdSignOut(end)).toBe(true);
    expect(c.snapshot()).toMatchObject({ busy: true, signOutWaiting: true, message: SIGN_OUT_WAITS_RESTORE_TEXT });
    expect(endWaits(c.snapshot())).toBe(true);
    // Pressed again: still waiting, and told to the native side once.
    expect(c.holdSignOut(end)).toBe(true);
    expect(calls.filter((x) => x.name === 'get_vault_backup_status'
      && (x.args as { signOutWaits?: boolean }).signOutWaits === true)).toHaveLength(1);
    expect(ended).toBe(0);
    answered.resolve();
    await running;
    expect(ended).toBe(1);
    expect(shown).toMatchObject({ busy: false, signOutWaiting: false, message: line });
    expect(c.holdSignOut(end)).toBe(false);
    expect(ended).toBe(1);
  });
});

// The tray's "Sair" during a backup: the page learns of it from the backup's status, asked while a
// backup is made or its key shown and at no other time, and says why the program stays open.
describe('the tray\'s quit during a backup', () => {
  afterEach(() => vi.useRealTimers());
  it('is read while the backup is made and its key shown, and not after the key is kept', async () => {
    vi.useFakeTimers();
    const answered = deferred<unknown>();
    let quitWaits = false;
    const { c, calls } = backup({ select_backup_destination: { handle: H1 }, keep_vault_backup: null,
      create_vault_backup: () => answered.promise, get_vault_backup_status: () => ({ quitWaits, quitRequests: quitWaits ? 1 : 0, lost: null }) });
    await c.chooseBackupDestination();
    const running = c.createBackup();
    await vi.advanceTimersByTimeAsync(BACKUP_STATUS_POLL_MS);
    const reads = () => calls.filter((x) => x.name === 'get_vault_backup_status').length;
    expect(reads()).toBeGreaterThan(0);
    expect(c.snapshot()).toMatchObject({ quitWaiting: false, attention: 0 });
    quitWaits = true;
    await vi.advanceTimersByTimeAsync(BACKUP_STATUS_POLL_MS);
    expect(c.snapshot()).toMatchObject({ quitWaiting: true, attention: 1, message: QUIT_WAITS_TEXT });
    answered.resolve({ recoveryKey: KEY });
    await running;
    expect(c.snapshot()).toMatchObject({ recoveryKey: KEY, quitWaiting: true, attention: 2, message: QUIT_WAITS_KEY_TEXT });
    await c.acknowledgeRecoveryKey();
    await vi.advanceTimersByTimeAsync(BACKUP_STATUS_POLL_MS * 2);
    const after = reads();
    await vi.advanceTimersByTimeAsync(BACKUP_STATUS_POLL_MS * 4);
    expect(reads()).toBe(after);
  });
  it('a page loaded again says why the backup made before it is gone', async () => {
    const { c } = backup({ get_vault_backup_status: { quitWaits: false, quitRequests: 0, lost: 'PAGE_PROCESS_ENDED' } });
    await c.readLostNotice();
    expect(c.snapshot()).toMatchObject({ message: BACKUP_LOST_TEXT, attention: 1 });
    const quiet = backup({ get_vault_backup_status: { quitWaits: false, quitRequests: 0, lost: null } });
    await quiet.c.readLostNotice();
    expect(quiet.c.snapshot()).toMatchObject({ message: '', attention: 0 });
  });
  it('each "Sair" chosen while the quit waits brings the key into view again, and nothing else does', async () => {
    vi.useFakeTimers();
    const status = { quitWaits: false, quitRequests: 0, lost: null };
    const { c } = backup({ select_backup_destination: { handle: H1 }, create_vault_backup: { recoveryKey: KEY },
      get_vault_backup_status: () => ({ ...status }) });
    await c.chooseBackupDestination();
    await c.createBackup();
    await vi.advanceTimersByTimeAsync(BACKUP_STATUS_POLL_MS);
    expect(c.snapshot()).toMatchObject({ quitWaiting: false, attention: 0 });
    Object.assign(status, { quitWaits: true, quitRequests: 1 });
    await vi.advanceTimersByTimeAsync(BACKUP_STATUS_POLL_MS);
    expect(c.snapshot()).toMatchObject({ quitWaiting: true, attention: 1, message: QUIT_WAITS_KEY_TEXT });
    // Reads with nothing new leave the person where they are.
    await vi.advanceTimersByTimeAsync(BACKUP_STATUS_POLL_MS * 4);
    expect(c.snapshot().attention).toBe(1);
    // "Sair" again (the window closed meanwhile, say), twice between two reads: the key comes back.
    status.quitRequests = 3;
    await vi.advanceTimersByTimeAsync(BACKUP_STATUS_POLL_MS);
    expect(c.snapshot()).toMatchObject({ recoveryKey: KEY, attention: 2, message: QUIT_WAITS_KEY_TEXT });
    await vi.advanceTimersByTimeAsync(BACKUP_STATUS_POLL_MS * 4);
    expect(c.snapshot().attention).toBe(2);
  });
});

// The native side takes a backup away under the page that shows its key, or makes it (a script's
// sign-out meanwhile): the key leaves the screen, a line says why, and an end that waited goes on.
describe('a backup taken away under the page', () => {
  afterEach(() => vi.useRealTimers());
  // Each row: when the page learns of the removal (a status read while the key is shown; while the
  // backup is written, before or after its answer; the answer's own refusal, read after it), what the
  // backup answers, the line shown.
  const rows: [string, 'key' | 'writing', Answer, string | null, string][] = [
    ['read with the key shown', 'key', { recoveryKey: KEY }, 'SESSION_ENDED', BACKUP_SESSION_ENDED_TEXT],
    ['read with the key shown, for a reason this page does not know', 'key', { recoveryKey: KEY }, 'SOMETHING_NEW', BACKUP_REMOVED_TEXT],
    ['read as it is written, then answered with its key', 'writing', { recoveryKey: KEY }, 'SESSION_ENDED', BACKUP_SESSION_ENDED_TEXT],
    ['read as it is written, then refused', 'writing', reject('BACKUP_NOT_KEPT'), 'SESSION_ENDED', BACKUP_SESSION_ENDED_TEXT],
    ['refused before any read said why', 'writing', reject('BACKUP_NOT_KEPT'), null, BACKUP_REMOVED_TEXT],
  ];
  it.each(rows)('%s', async (_n, when, answer, readFirst, line) => {
    vi.useFakeTimers();
    const answered = deferred<void>();
    const status: { quitWaits: boolean; quitRequests: number; lost: string | null } = { quitWaits: false, quitRequests: 0, lost: null };
    const { c, calls } = backup({ select_backup_destination: { handle: H1 }, keep_vault_backup: null,
      create_vault_backup: () => answered.promise.then(() => (typeof answer === 'function' ? (answer as () => unknown)() : answer)),
      get_vault_backup_status: () => {
        const out = { ...status };
        status.lost = null;
        return out;
      } });
    await c.chooseBackupDestination();
    const running = c.createBackup();
    let ended = 0;
    expect(c.holdSignOut(() => { ended++; })).toBe(true);
    if (when === 'key') {
      answered.resolve();
      await running;
      expect(c.snapshot()).toMatchObject({ recoveryKey: KEY, message: SIGN_OUT_WAITS_KEY_TEXT });
    }
    status.lost = readFirst ?? 'SESSION_ENDED';
    if (readFirst !== null) await vi.advanceTimersByTimeAsync(BACKUP_STATUS_POLL_MS);
    if (when === 'writing') {
      // The refusal asks nothing more: it also comes to a page being replaced, which would take the
      // reason the next page is to read.
      const before = calls.filter((x) => x.name === 'get_vault_backup_status').length;
      answered.resolve();
      await running;
      expect(calls.filter((x) => x.name === 'get_vault_backup_status').length).toBe(before);
    }
    await vi.advanceTimersByTimeAsync(BACKUP_STATUS_POLL_MS);
    expect(c.snapshot()).toMatchObject({ recoveryKey: null, busy: false, signOutWaiting: false, quitWaiting: false, message: line });
    expect(endWaits(c.snapshot())).toBe(false);
    // The sign-out that waited for the key goes on, once; nothing tells the program a key was kept.
    expect(ended).toBe(1);
    expect(calls.some((x) => x.name === 'keep_vault_backup')).toBe(false);
    // Nothing more reads the status once nothing is unkept.
    const reads = calls.filter((x) => x.name === 'get_vault_backup_status').length;
    await vi.advanceTimersByTimeAsync(BACKUP_STATUS_POLL_MS * 4);
    expect(calls.filter((x) => x.name === 'get_vault_backup_status').length).toBe(reads);
  });
});
// The session ends under the page that makes or shows a backup (a script's sign-out): the page ends
// the session itself and gives the line on the sign-in screen. It learns of the end from the
// backup's status, or another way (the session state, a refused command) and then asks the screen.
describe('a backup gone with a session that ended under the page', () => {
  afterEach(() => vi.useRealTimers());
  function page(answer: Answer) {
    const answered = deferred<void>();
    const status: { quitWaits: boolean; quitRequests: number; lost: string | null } = { quitWaits: false, quitRequests: 0, lost: null };
    const { invoke, calls } = fakeInvoke({ select_backup_destination: { handle: H1 }, keep_vault_backup: null,
      create_vault_backup: () => answered.promise.then(() => (typeof answer === 'function' ? (answer as () => unknown)() : answer)),
      get_vault_backup_status: () => {
        const out = { ...status };
        status.lost = null;
        return out;
      } });
    const told = vi.fn();
    const c = createBackupController(() => undefined, createDesktopBridge(invoke), told);
    return { c, calls, told, status, answer: () => answered.resolve() };
  }
  // Each row: the backup's state when the session ends (its key shown, with a sign-out waiting or
  // not; still written, then answered with its key or refused), how the page learns of it.
  const rows: [string, 'key' | 'key, sign-out waiting' | 'writing', Answer, 'status' | 'elsewhere'][] = [
    ['the key shown, read in its status', 'key', { recoveryKey: KEY }, 'status'],
    ['the key shown, learnt elsewhere', 'key', { recoveryKey: KEY }, 'elsewhere'],
    ['the key shown with a sign-out waiting, read in its status', 'key, sign-out waiting', { recoveryKey: KEY }, 'status'],
    ['the key shown with a sign-out waiting, learnt elsewhere', 'key, sign-out waiting', { recoveryKey: KEY }, 'elsewhere'],
    ['written, then answered with its key, read in its status', 'writing', { recoveryKey: KEY }, 'status'],
    ['written, then refused, learnt elsewhere', 'writing', reject('BACKUP_NOT_KEPT'), 'elsewhere'],
  ];
  it.each(rows)('%s', async (_n, when, answer, learnt) => {
    vi.useFakeTimers();
    const p = page(answer);
    await p.c.chooseBackupDestination();
    const running = p.c.createBackup();
    let signedOut = 0;
    if (when === 'key, sign-out waiting') expect(p.c.holdSignOut(() => { signedOut++; })).toBe(true);
    if (when !== 'writing') {
      p.answer();
      await running;
      expect(p.c.snapshot().recoveryKey).toBe(KEY);
    }
    const attention = p.c.snapshot().attention;
    p.status.lost = 'SESSION_ENDED';
    if (learnt === 'status') {
      await vi.advanceTimersByTimeAsync(BACKUP_STATUS_POLL_MS);
      expect(p.told).toHaveBeenCalledTimes(1);
    }
    const line = await p.c.sessionEnded();
    expect(line).toBe(BACKUP_SESSION_ENDED_TEXT);
    if (when === 'writing') {
      p.answer();
      await running;
    }
    // The key is off the screen, nothing brings "Backup portátil" forward, and the waiting sign-out
    // is the page's to end now, with the line.
    expect(p.c.snapshot()).toMatchObject({ recoveryKey: null, busy: false, signOutWaiting: false, quitWaiting: false, attention });
    expect(endWaits(p.c.snapshot())).toBe(false);
    expect(p.c.holdSignOut(() => { signedOut++; })).toBe(false);
    expect(signedOut).toBe(0);
    expect(p.calls.some((x) => x.name === 'keep_vault_backup')).toBe(false);
    if (learnt === 'elsewhere') expect(p.told).not.toHaveBeenCalled();
  });
  // The refusal reads no status: a page being replaced gets it too, and would take the reason the
  // next page is to read. Whether the session is still held tells instead.
  it.each([
    ['the session gone', false],
    ['the session still held (a page being replaced)', true],
  ])('a backup refused as not kept before any read, %s', async (_n, signedIn) => {
    vi.useFakeTimers();
    const answered = deferred<void>();
    const { invoke, calls } = fakeInvoke({ select_backup_destination: { handle: H1 }, get_session_state: { signedIn },
      create_vault_backup: () => answered.promise.then(() => Promise.reject('BACKUP_NOT_KEPT')),
      get_vault_backup_status: { quitWaits: false, quitRequests: 0, lost: null } });
    const told = vi.fn();
    const c = createBackupController(() => undefined, createDesktopBridge(invoke), told);
    await c.chooseBackupDestination();
    const running = c.createBackup();
    let signedOut = 0;
    expect(c.holdSignOut(() => { signedOut++; })).toBe(true);
    const reads = () => calls.filter((x) => x.name === 'get_vault_backup_status').length;
    const before = reads();
    answered.resolve();
    await running;
    expect(reads()).toBe(before);
    if (!signedIn) {
      expect(told).toHaveBeenCalledTimes(1);
      expect(signedOut).toBe(0);
      expect(await c.sessionEnded()).toBe(BACKUP_SESSION_ENDED_TEXT);
      expect(c.holdSignOut(() => { signedOut++; })).toBe(false);
    } else {
      expect(told).not.toHaveBeenCalled();
      expect(signedOut).toBe(1);
      expect(c.snapshot()).toMatchObject({ busy: false, message: BACKUP_REMOVED_TEXT });
    }
    expect(reads()).toBe(before);
  });
  it('nothing unkept says nothing and reads nothing; a backup the native side still keeps unkept holds the sign-out', async () => {
    const p = page({ recoveryKey: KEY });
    expect(await p.c.sessionEnded()).toBeNull();
    expect(p.calls.some((x) => x.name === 'get_vault_backup_status')).toBe(false);
    await p.c.chooseBackupDestination();
    const running = p.c.createBackup();
    p.answer();
    await running;
    // The native side has no reason: the backup is still there, and its key still opens it.
    expect(await p.c.sessionEnded()).toBeNull();
    expect(p.c.snapshot().recoveryKey).toBe(KEY);
    let signedOut = 0;
    expect(p.c.holdSignOut(() => { signedOut++; })).toBe(true);
    await p.c.acknowledgeRecoveryKey();
    expect(signedOut).toBe(1);
  });
});

describe('local API controller', () => {
  const token = { port: 48123, tokenId: 'tid-AAAAAAAAAAAAAAAAAAAA', token: TOKEN, scopes: ['results:read', 'runs:write'] };
  it('keeps the selection order of scopes', () => {
    let sel = toggleScope(['runs:write', 'results:read', 'exports:write'], 'runs:write');
    sel = toggleScope(sel, 'runs:write');
    expect(sel).toEqual(['results:read', 'exports:write', 'runs:write']);
  });
  it('refuses an empty scope list by itself', async () => {
    const { c, calls } = localApi({});
    await c.enable([]);
    expect(c.snapshot().message).toBe('Escolha ao menos um escopo válido para a API local.');
    expect(calls).toEqual([]);
  });
  it('shows the token once; each later operation but a grant drops it', async () => {
    const spies = consoleSpies();
    const { c, calls } = localApi({ enable_local_api: token, get_local_api_status: { enabled: true, port: 48123,
      tokenId: token.tokenId, scopes: token.scopes }, select_local_api_export_destination: { handle: H1 }, disable_local_api: null });
    await c.enable(['results:read', 'runs:write']);
    expect(calls[0].args).toEqual({ scopes: ['results:read', 'runs:write'] });
    expect(c.snapshot()).toMatchObject({ enabled: true, token: TOKEN, port: 48123, message: 'Copie o token agora. Ele não será mostrado novamente.' });
    await c.chooseExportDestination();
    expect(c.snapshot()).toMatchObject({ token: TOKEN, exportDestinationHandle: H1 });
    await c.refresh();
    expect(c.snapshot()).toMatchObject({ enabled: true, token: null, port: 48123 });
    expect(mentions(spies, TOKEN)).toBe(false);
  });
  it.each([
    ['acknowledged', (c: ReturnType<typeof createLocalApiController>) => { c.acknowledgeToken(); }, 'O token foi removido desta tela.'],
    ['the panel leaving the page', (c: ReturnType<typeof createLocalApiController>) => { c.forgetSecrets(); }, 'Copie o token agora. Ele não será mostrado novamente.'],
    ['disabled', (c: ReturnType<typeof createLocalApiController>) => c.disable(), 'A API local foi desligada e o token foi revogado.'],
    ['revoked', (c: ReturnType<typeof createLocalApiController>) => c.revoke(), 'O token foi revogado e a API local foi desligada.'],
  ])('drops the token when %s', async (_n, act, message) => {
    const { c } = localApi({ enable_local_api: token, disable_local_api: null, revoke_local_api_token: null });
    await c.enable(['results:read', 'runs:write']);
    await act(c);
    expect(c.snapshot()).toMatchObject({ token: null, message });
  });
  it('drops the token even when disabling fails, keeping the rest', async () => {
    const { c } = localApi({ enable_local_api: token, disable_local_api: reject('LOCAL_API_UNAVAILABLE') });
    await c.enable(['results:read', 'runs:write']);
    await c.disable();
    expect(c.snapshot()).toMatchObject({ token: null, enabled: true, port: 48123,
      message: 'Não foi possível concluir a operação da API local com segurança.' });
  });
  it('an enable refused as already enabled leaves the panel off', async () => {
    const { c } = localApi({ enable_local_api: reject('LOCAL_API_ALREADY_ENABLED') });
    await c.enable(['runs:write']);
    expect(c.snapshot()).toMatchObject({ enabled: false, port: null, tokenId: null, scopes: [], token: null,
      message: 'A API local já está habilitada. Desligue-a antes de criar outro token.' });
  });
  it('a token answer out of shape never reaches the state', async () => {
    const { c } = localApi({ enable_local_api: { ...token, token: 'short' } });
    await c.enable(['runs:write']);
    expect(c.snapshot()).toMatchObject({ enabled: false, token: null, message: 'Não foi possível concluir a operação da API local com segurança.' });
  });
  it('revokes with the held token id and forgets the granted folder', async () => {
    const { c, calls } = localApi({ enable_local_api: token, select_local_api_export_destination: { handle: H1 }, revoke_local_api_token: null });
    await c.enable(['runs:write']);
    await c.chooseExportDestination();
    await c.revoke();
    expect(calls.at(-1)).toEqual({ name: 'revoke_local_api_token', args: { tokenId: token.tokenId } });
    expect(c.snapshot()).toMatchObject({ enabled: false, exportDestinationHandle: null, scopes: [] });
  });
  // "Encerrar sessão" stops the API on the native side; the next sign-in (of any company) finds it off.
  it('a change of session reads the status again and shows nothing of the session before', async () => {
    let on = false;
    const { c, calls } = localApi({
      enable_local_api: () => { on = true; return token; },
      get_local_api_status: () => (on ? { enabled: true, port: 48123, tokenId: token.tokenId, scopes: token.scopes }
        : { enabled: false, port: null, tokenId: null, scopes: [] }),
      select_local_api_export_destination: { handle: H1 },
    });
    await c.enable(['results:read', 'runs:write']);
    await c.chooseExportDestination();
    on = false;
    await c.sessionChanged();
    expect(calls.at(-1)?.name).toBe('get_local_api_status');
    expect(c.snapshot()).toEqual({ enabled: false, port: null, tokenId: null, token: null, scopes: [], exportDestinationHandle: null,
      busy: false, message: 'A API local está desligada.' });
  });
  it.each([
    ['an enable', (c: ReturnType<typeof createLocalApiController>) => c.enable(['runs:write']), 'enable_local_api'],
    ['a status read', (c: ReturnType<typeof createLocalApiController>) => c.refresh(), 'get_local_api_status'],
  ])('%s answered after the session changed is dropped', async (_n, act, command) => {
    const late = deferred<unknown>();
    let first = true;
    const off = { enabled: false, port: null, tokenId: null, scopes: [] };
    const { c } = localApi({
      enable_local_api: () => late.promise,
      get_local_api_status: () => (command === 'get_local_api_status' && first ? ((first = false), late.promise) : off),
    });
    const pending = act(c);
    await c.sessionChanged();
    late.resolve(command === 'enable_local_api' ? token : { enabled: true, port: 48123, tokenId: token.tokenId, scopes: token.scopes });
    await pending;
    expect(c.snapshot()).toMatchObject({ enabled: false, port: null, token: null, busy: false, message: 'A API local está desligada.' });
  });
  it('a cancelled folder dialog forgets an earlier grant', async () => {
    let n = 0;
    const { c } = localApi({ select_local_api_export_destination: () => (++n === 1 ? { handle: H1 } : null) });
    await c.chooseExportDestination();
    await c.chooseExportDestination();
    expect(c.snapshot()).toMatchObject({ exportDestinationHandle: null, message: 'Nenhuma pasta foi concedida.' });
  });
});

// The hand-off summary follows the session token the page is shown under, as
// the sequencer moves it.
describe('hand-off summary', () => {
  const typed = 'Pagar R$ 1.234,56 na conta 12345-6 até 03/09/2026';
  const masked = 'Pagar [removido] na [removido] até [removido]';
  const a = { userId: 'user-1', root: '12345678', role: 'owner' as const, expiresAt: 1_800_000_000_000 };
  const signIn = (seq: SessionSequencer, s: typeof a) => seq.acceptAuthentication(seq.beginAuthentication(), s);
  // Each row: what happens after the summary was typed, and whether it is still there.
  const changes: [string, (seq: SessionSequencer) => void, boolean][] = [
    ['the same session read again', (seq) => seq.resolveSessionRead(seq.beginSessionRead(), a), true],
    ['the same user and root approved again', (seq) => signIn(seq, { ...a, expiresAt: a.expiresAt + 1 }), true],
    ['a sign-out', (seq) => seq.beginExplicitLogout(), false],
    ['a sign-out, then a sign-in under another company root', (seq) => { seq.beginExplicitLogout(); signIn(seq, { ...a, root: '87654321' }); }, false],
  ];
  it.each(changes)('%s', (_n, change, kept) => {
    const c = createHandoffController(() => undefined);
    const seq = createSessionSequencer((snap) => c.follow(snap.localResultsToken));
    c.follow(seq.snapshot().localResultsToken);
    signIn(seq, a);
    c.edit(typed);
    expect(c.snapshot()).toEqual({ raw: typed, preview: masked });
    change(seq);
    expect(c.snapshot()).toEqual(kept ? { raw: typed, preview: masked } : { raw: '', preview: '' });
  });
  it('a summary typed before signing in is gone once signed in', () => {
    const c = createHandoffController(() => undefined);
    const seq = createSessionSequencer((snap) => c.follow(snap.localResultsToken));
    c.follow(seq.snapshot().localResultsToken);
    c.edit(typed);
    signIn(seq, a);
    expect(c.snapshot()).toEqual({ raw: '', preview: '' });
  });
});
