// The "Backup portátil" screen's logic: choose a destination, make a backup
// and show its recovery key once; choose a backup, check it with its key and
// restore it into a new folder. The page holds only opaque handles.
//
// The recovery key is a secret shown once: it lives only in this controller's
// state, is never logged or stored, and is dropped when the person ticks
// "Guardei a chave" (which tells the native side that the backup may stay:
// keepVaultBackup) or the screen leaves the page. It stays while the screen is
// hidden behind another section, and a new destination or a new backup waits
// for the tick, so a key is never dropped before it is kept. The native side
// holds to the same for every caller: while any backup's key is not kept (one a
// script made) it refuses a destination and a backup, and this screen says why.
// A change of session (sessionChanged) starts the screen over: nothing of the
// session before, and no answer to one of its operations, reaches the next.
//
// Until the tick the native side counts the backup as unkept: a page that ends
// takes it away (the next page reads why: lostNotice), and so does a
// termination signal. Where the person is at the screen, the ends wait instead:
// a sign-out asked for meanwhile (holdSignOut) and the tray's "Sair" (read from
// the backup's status, asked while a backup is made or its key shown) bring
// this screen forward with the key whole in view and a line that says why, and
// go on once the key is kept, or at once when the backup fails; while such a
// sign-out waits the native side is told so on each read of the status. Pressing
// "Encerrar sessão" or "Sair" again only brings the key back into view. A sign-out
// during a restore waits for the restore's answer the same way (a restore holds
// the workspace, which the next session's backups and runs need): the native side
// gives up one whose folder stopped answering once an end waits. While an end
// waits (endWaits), the page sets aside whatever would cover this screen.
// A backup the native side takes away while its key is shown takes the key off
// the screen, and the line says why. When it went because the session ended
// under the page (a logout the page did not ask for), the page ends the session
// as after "Encerrar sessão" and gives that line on the sign-in screen instead
// (onSessionEnded, then sessionEnded).
import type { PartialBridge } from '../bridge/bridge';
import { codeOf } from '../bridge/errors';
import { HANDLE, matches } from '../bridge/patterns';
import type { BackupStatus, BackupSummary, InputHandle, RestoreOutcome } from '../bridge/shapes';
import { sessionScope } from './session';

export interface BackupState {
  destinationHandle: string | null; sourceHandle: string | null; restoreDestinationHandle: string | null;
  recoveryKey: string | null; manifest: BackupSummary | null; restored: RestoreOutcome | null;
  runActive: boolean; busy: boolean; message: string;
  // A sign-out waits for the backup being made and for its key to be kept.
  signOutWaiting: boolean;
  // The tray's "Sair" waits for the same.
  quitWaiting: boolean;
  // Counts the times the screen must come forward with the key whole in view.
  attention: number;
}
export const initialBackup: BackupState = {
  destinationHandle: null, sourceHandle: null, restoreDestinationHandle: null, recoveryKey: null, manifest: null,
  restored: null, runActive: false, busy: false, message: '', signOutWaiting: false, quitWaiting: false,
  attention: 0,
};

const backupMessages: Record<string, string> = {
  INVALID_RECOVERY_KEY: 'A chave de recuperação não é válida para este backup.',
  INCOMPATIBLE_BACKUP_SCHEMA: 'Este backup usa uma versão anterior incompatível.',
  BACKUP_NOT_QUIESCED: 'O backup contém material de execução e não pode ser restaurado.',
  INVALID_RECOVERY_DESTINATION: 'Escolha uma pasta nova e segura para a restauração.',
  INTEGRITY_FAILED: 'A integridade do backup não foi confirmada.',
  DISK_FULL: 'Não há espaço suficiente para concluir a operação.',
  // A picked file that another program still writes (its log growing while it is read).
  DATABASE_BUSY: 'O arquivo está em uso por outro programa. Espere ele terminar e tente de novo.',
  RUN_ACTIVE: 'Aguarde a execução ativa terminar antes de criar ou restaurar um backup.',
  // Another backup's key is not kept yet (one made outside this screen, by a script): nothing was begun.
  RECOVERY_KEY_NOT_KEPT: 'Guarde a chave de recuperação do backup anterior antes de criar outro.',
  // Nothing was written: a backup the program could not take away at its end is not made.
  BACKUP_REMOVAL_UNAVAILABLE: 'O backup não foi criado: o Ledgrove não conseguiria apagá-lo se fosse encerrado antes de a chave ser guardada. Escolha um destino com um caminho mais curto.',
};
export const BACKUP_FALLBACK_TEXT = 'Não foi possível concluir a operação de backup com segurança.';
export const INVALID_SELECTION_TEXT = 'A seleção retornada pelo aplicativo não é válida.';
export const KEY_SHOWN_TEXT = 'Backup criado. Guarde a chave agora.';
export const SIGN_OUT_WAITS_TEXT = 'A sessão será encerrada depois que o backup terminar e a chave for guardada.';
export const SIGN_OUT_WAITS_RESTORE_TEXT = 'A sessão será encerrada depois que a restauração terminar.';
export const SIGN_OUT_WAITS_KEY_TEXT = 'Backup criado. Guarde a chave agora: a sessão será encerrada depois que você marcar "Guardei a chave".';
export const QUIT_WAITS_TEXT = 'O Ledgrove será fechado depois que o backup terminar e a chave for guardada.';
export const QUIT_WAITS_KEY_TEXT = 'Backup criado. Guarde a chave agora: o Ledgrove será fechado depois que você marcar "Guardei a chave".';
export const KEEP_FAILED_TEXT = 'Não foi possível registrar que a chave foi guardada. Marque "Guardei a chave" de novo.';
// Why the last backup is gone, by the native side's code: the page that showed its key was loaded
// again, or the session ended under the page that shows it.
const lostMessages: Record<string, string> = {
  PAGE_PROCESS_ENDED: 'O último backup foi apagado: a tela foi recarregada antes de a chave de recuperação ser guardada, e sem ela o arquivo não poderia ser aberto. Crie um novo backup.',
  SESSION_ENDED: 'O último backup foi apagado: a sessão foi encerrada antes de a chave de recuperação ser guardada, e sem ela o arquivo não poderia ser aberto.',
};
export const BACKUP_LOST_TEXT = lostMessages.PAGE_PROCESS_ENDED;
export const BACKUP_SESSION_ENDED_TEXT = lostMessages.SESSION_ENDED;
// A removal whose reason this page does not know.
export const BACKUP_REMOVED_TEXT = 'O último backup foi apagado antes de a chave de recuperação ser guardada, e sem ela o arquivo não poderia ser aberto.';
// The answer of a backup taken away while it was written.
const NOT_KEPT = 'BACKUP_NOT_KEPT';
// The answer of a destination or a backup asked for while another backup's key is not kept: refused
// before anything was done, so the destination held stays.
const KEY_NOT_KEPT = 'RECOVERY_KEY_NOT_KEPT';
// Why a backup went when the session ended under the page.
const SESSION_ENDED = 'SESSION_ENDED';
// How often the backup's status is asked while a backup is made or its key shown.
export const BACKUP_STATUS_POLL_MS = 250;

// A sign-out or the tray's quit waits for a backup being made or for its key, shown now.
export function endWaits(s: BackupState): boolean {
  return (s.signOutWaiting || s.quitWaiting) && (s.busy || s.recoveryKey !== null);
}

export function backupErrorMessage(failure: unknown): string {
  const code = codeOf(failure);
  return Object.prototype.hasOwnProperty.call(backupMessages, code) ? backupMessages[code] : BACKUP_FALLBACK_TEXT;
}

// `onSessionEnded`: the backup's status said that the session ended under the page, taking the
// backup with it; the page then ends the session and asks `sessionEnded` for the line.
export function createBackupController(publish: (s: BackupState) => void, bridge: PartialBridge, onSessionEnded?: () => void) {
  let s = initialBackup;
  const set = (patch: Partial<BackupState>) => {
    s = { ...s, ...patch };
    publish(s);
  };
  const scope = sessionScope(set);
  // The backup being made in this session, while it is (an object per backup, so that the answer
  // of one from a session already ended never clears a later one's), and the sign-out waiting
  // for it and for its key.
  let creating: object | null = null;
  // The restore under way in this session, while it is.
  let restoring: object | null = null;
  let signOut: (() => void) | null = null;
  const carryOutSignOut = () => {
    const go = signOut;
    signOut = null;
    if (go !== null) go();
  };
  // The line that says why the screen holds the person, while something waits.
  const waitingLine = (): string | null => {
    if (s.quitWaiting) return creating !== null ? QUIT_WAITS_TEXT : QUIT_WAITS_KEY_TEXT;
    if (signOut !== null && !unkept() && restoring !== null) return SIGN_OUT_WAITS_RESTORE_TEXT;
    if (signOut !== null) return creating !== null ? SIGN_OUT_WAITS_TEXT : SIGN_OUT_WAITS_KEY_TEXT;
    return null;
  };
  const unkept = () => creating !== null || s.recoveryKey !== null;
  // The times "Sair" was chosen while it waits, as last read: each new one brings the key into view.
  let quitRequests = 0;
  // Why the native side took the backup being made away, once it said so.
  let removedWhy: string | null = null;
  // Why it went, when it went with the session.
  let endedWhy: string | null = null;
  const lostText = (code: string) => lostMessages[code] ?? BACKUP_REMOVED_TEXT;
  // While a backup is made or its key shown, the native side is asked whether the tray's quit
  // waits for it (nothing flows from the native side to the page by itself).
  let polling = false;
  const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
  async function watchStatus(): Promise<void> {
    if (polling || !bridge.getVaultBackupStatus) return;
    polling = true;
    try {
      while (unkept()) {
        try {
          noteStatus(await bridge.getVaultBackupStatus(signOut !== null));
        } catch {
          // Asked again at the next step.
        }
        if (!unkept()) break;
        await sleep(BACKUP_STATUS_POLL_MS);
      }
    } finally {
      polling = false;
    }
  }
  function noteStatus(status: BackupStatus): void {
    const asked = status.quitRequests > quitRequests;
    quitRequests = status.quitRequests;
    if (status.lost !== null) {
      const why = lostText(status.lost);
      if (!unkept()) {
        set({ message: why });
        return;
      }
      if (status.lost === SESSION_ENDED && onSessionEnded) {
        endedWhy = why;
        removedWhy = why;
        onSessionEnded();
        return;
      }
      // Taken away under the page: its key opens nothing any more. One being written answers
      // BACKUP_NOT_KEPT; a sign-out that waited for it goes ahead, as after a failed backup (the
      // native side lets a waiting quit go by itself).
      removedWhy = why;
      if (creating !== null) {
        set({ message: why });
        return;
      }
      set({ recoveryKey: null, signOutWaiting: false, quitWaiting: false, message: why, attention: s.attention + 1 });
      carryOutSignOut();
      return;
    }
    if (!status.quitWaits || !unkept()) return;
    if (!s.quitWaiting) {
      s = { ...s, quitWaiting: true };
      set({ message: waitingLine() ?? s.message, attention: s.attention + 1 });
    } else if (asked) {
      set({ message: waitingLine() ?? s.message, attention: s.attention + 1 });
    }
  }
  // A cancelled dialog changes nothing; a failing dialog is left to the page's
  // report of unhandled failures, but for a refusal this screen has a line for (`answered`).
  async function select(pick: (() => Promise<InputHandle | null>) | undefined,
    apply: (h: string) => Partial<BackupState>, answered: string[] = []): Promise<void> {
    if (!pick) return;
    const put = scope.setFor();
    let answer: InputHandle | null;
    try {
      answer = await pick();
    } catch (e) {
      if (!answered.includes(codeOf(e))) throw e;
      put({ message: backupErrorMessage(e) });
      return;
    }
    if (answer === null) return;
    put(matches(answer.handle, HANDLE) ? apply(answer.handle) : { message: INVALID_SELECTION_TEXT });
  }
  return {
    snapshot: () => s,
    // A key not kept yet is never dropped for a new destination: the person ticks first.
    chooseBackupDestination: () => (s.recoveryKey !== null ? Promise.resolve() : select(bridge.selectBackupDestination, (h) =>
      ({ destinationHandle: h, runActive: false, message: 'Destino do backup selecionado.' }), [KEY_NOT_KEPT])),
    async createBackup(): Promise<void> {
      const destination = s.destinationHandle;
      if (destination === null || s.busy || s.recoveryKey !== null || !bridge.createVaultBackup) return;
      const put = scope.setFor();
      const mine = {};
      creating = mine;
      removedWhy = null;
      endedWhy = null;
      set({ busy: true, message: 'Criando backup portátil...' });
      try {
        const answer = bridge.createVaultBackup(destination);
        void watchStatus();
        const created = await answer;
        // Gone with the session: the page is ending it, and says why (sessionEnded).
        if (creating !== mine || endedWhy !== null) return;
        creating = null;
        // Taken away already, between its answer and the page: the key would open nothing.
        if (removedWhy !== null) {
          put({ destinationHandle: null, busy: false, signOutWaiting: false, quitWaiting: false, message: removedWhy });
          carryOutSignOut();
          return;
        }
        const waits = signOut !== null || s.quitWaiting;
        put({ destinationHandle: null, recoveryKey: created.recoveryKey, busy: false, message: waitingLine() ?? KEY_SHOWN_TEXT,
          attention: waits ? s.attention + 1 : s.attention });
      } catch (e) {
        if (creating !== mine || endedWhy !== null) return;
        // Taken away while it was written, before a status read said why. The status is not read
        // here: the refusal also comes to a page that is being replaced, whose read could take the
        // reason the next page is to read. Whether the session is still held tells instead: on a
        // page whose session is gone, the backup went with it, and the page ends the session.
        if (codeOf(e) === NOT_KEPT && removedWhy === null && onSessionEnded && bridge.getSessionState) {
          let sessionGone = false;
          try {
            sessionGone = !(await bridge.getSessionState()).signedIn;
          } catch {
            // As if it were held.
          }
          if (creating !== mine || endedWhy !== null) return;
          if (sessionGone) {
            endedWhy = BACKUP_SESSION_ENDED_TEXT;
            removedWhy = endedWhy;
            onSessionEnded();
            return;
          }
        }
        creating = null;
        const runActive = codeOf(e) === 'RUN_ACTIVE';
        const destinationStays = runActive || codeOf(e) === KEY_NOT_KEPT;
        // Taken away while it was written: the reason read before, or the general line.
        const message = codeOf(e) === NOT_KEPT ? removedWhy ?? BACKUP_REMOVED_TEXT : backupErrorMessage(e);
        put({ destinationHandle: destinationStays ? destination : null, runActive, busy: false, signOutWaiting: false,
          quitWaiting: false, message });
        // No key to keep: a sign-out asked for meanwhile goes ahead now (the native side lets a
        // waiting quit go by itself).
        carryOutSignOut();
      }
    },
    // The person has kept the key: the native side lets the backup stay, and a sign-out waiting
    // for it goes ahead. Until the native side has it, the key stays.
    async acknowledgeRecoveryKey(): Promise<void> {
      if (s.recoveryKey === null) return;
      const put = scope.setFor();
      try {
        if (bridge.keepVaultBackup) await bridge.keepVaultBackup();
      } catch {
        put({ message: KEEP_FAILED_TEXT });
        return;
      }
      if (s.recoveryKey === null) return;
      put({ recoveryKey: null, signOutWaiting: false });
      carryOutSignOut();
    },
    // The person asked to sign out. While a backup is being made or its key is shown the sign-out
    // waits, and `end` is called once the key has been kept or the backup has failed; answers
    // whether it waits. Asked again, it still waits and brings the key back into view.
    holdSignOut(end: () => void): boolean {
      if (!unkept() && restoring === null) {
        signOut = null;
        return false;
      }
      const told = signOut !== null;
      signOut = end;
      set({ signOutWaiting: true, message: waitingLine() ?? s.message, attention: s.attention + 1 });
      // The native side learns at once that an end waits (and then at each read of the status),
      // so that a backup whose folder stopped answering is given up instead of holding the sign-out.
      if (!told && bridge.getVaultBackupStatus) {
        bridge.getVaultBackupStatus(true).then(noteStatus, () => {
          // Told again at the next read.
        });
      }
      return true;
    },
    // The session ended under the page: why the backup made or shown in it is gone, once the native
    // side has taken it away with the session (its key then leaves the screen); null when nothing
    // was unkept, or when it still is (the page's sign-out then waits for its key as usual).
    async sessionEnded(): Promise<string | null> {
      if (endedWhy === null && unkept() && bridge.getVaultBackupStatus) {
        try {
          const status = await bridge.getVaultBackupStatus();
          if (status.lost !== null && endedWhy === null && unkept()) endedWhy = lostText(status.lost);
        } catch {
          // Still unkept, as far as the page can tell.
        }
      }
      if (endedWhy === null) return null;
      creating = null;
      signOut = null;
      if (s.recoveryKey !== null || s.busy) set({ recoveryKey: null, busy: false, signOutWaiting: false, quitWaiting: false });
      return endedWhy;
    },
    // The page was loaded again: why the backup made before is gone, if it is.
    async readLostNotice(): Promise<void> {
      if (!bridge.getVaultBackupStatus) return;
      const put = scope.setFor();
      try {
        const status = await bridge.getVaultBackupStatus();
        if (status.lost !== null) {
          put({ message: lostMessages[status.lost] ?? BACKUP_LOST_TEXT, attention: s.attention + 1 });
        }
      } catch {
        // Nothing to say.
      }
    },
    chooseBackupSource: () => select(bridge.selectBackupSource, (h) =>
      ({ sourceHandle: h, manifest: null, restored: null, runActive: false, message: 'Arquivo de backup selecionado.' })),
    async inspect(key: string): Promise<void> {
      const source = s.sourceHandle;
      if (source === null || s.busy || !bridge.inspectVaultBackup) return;
      const put = scope.setFor();
      set({ busy: true, message: 'Validando backup...' });
      try {
        const manifest = await bridge.inspectVaultBackup(source, key);
        put({ manifest, busy: false, message: 'Backup validado.' });
      } catch (e) {
        put({ runActive: codeOf(e) === 'RUN_ACTIVE', busy: false, message: backupErrorMessage(e) });
      }
    },
    chooseRestoreDestination: () => select(bridge.selectRestoreDestination, (h) =>
      ({ restoreDestinationHandle: h, runActive: false, message: 'Pasta de restauração selecionada.' })),
    async restore(key: string): Promise<void> {
      const source = s.sourceHandle;
      const destination = s.restoreDestinationHandle;
      if (source === null || destination === null || s.busy || !bridge.restoreVaultBackup) return;
      const put = scope.setFor();
      const mine = {};
      restoring = mine;
      set({ busy: true, message: 'Restaurando em um workspace novo...' });
      try {
        const restored = await bridge.restoreVaultBackup(source, key, destination);
        put({ sourceHandle: null, restoreDestinationHandle: null, restored, busy: false, signOutWaiting: false,
          message: 'Workspace restaurado com segurança.' });
      } catch (e) {
        const runActive = codeOf(e) === 'RUN_ACTIVE';
        put({
          sourceHandle: runActive ? source : null, restoreDestinationHandle: runActive ? destination : null, runActive,
          busy: false, signOutWaiting: false, message: backupErrorMessage(e),
        });
      }
      if (restoring !== mine) return;
      restoring = null;
      // A sign-out asked for meanwhile goes ahead now that the restore has let the workspace go.
      carryOutSignOut();
    },
    // The screen left the page: the key shown once goes for good.
    forgetSecrets(): void {
      if (s.recoveryKey !== null) set({ recoveryKey: null });
    },
    // The user signed out, or another user or company root signed in.
    sessionChanged(): void {
      scope.end();
      creating = null;
      restoring = null;
      signOut = null;
      removedWhy = null;
      endedWhy = null;
      s = initialBackup;
      publish(s);
    },
  };
}
export type BackupController = ReturnType<typeof createBackupController>;
// Where the page asks the backup screen whether a sign-out has to wait (holdSignOut).
export type SignOutHold = (end: () => void) => boolean;
// Where the page asks the backup screen, once the session ended under it, why a backup went with it.
export type SessionEndedLine = () => Promise<string | null>;
