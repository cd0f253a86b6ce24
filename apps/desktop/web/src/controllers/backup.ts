// The "Backup portátil" screen's logic: choose a destination, make a backup
// and show its recovery key once; choose a backup, check it with its key and
// restore it into a new folder. The page holds only opaque handles.
//
// The recovery key is a secret shown once: it lives only in this controller's
// state, is never logged or stored, and is dropped when acknowledged, when a
// new destination is chosen and when a new backup starts. It stays while the
// screen is hidden behind another section, so the user can come back to copy
// it. A change of session (sessionChanged) starts the screen over: nothing of
// the session before, and no answer to one of its operations, reaches the next.
//
// So a sign-out must not come between a backup's start and the moment its key
// is on the screen: the file would be written whole with a key nobody ever
// saw, a backup no one can restore. A sign-out asked for meanwhile
// (holdSignOut) waits: the key is shown as always, and the session ends once
// the person has kept it (ticked the acknowledgement, or asked to sign out
// again with the key in view), or at once when the backup fails. A key counts
// as shown only once the screen has drawn it in view (keyShown): an answer
// that lands just before the press, or while another section is shown, has
// not been seen yet. Only creation holds a sign-out: an inspection's or a
// restore's answer holds no secret.
import type { PartialBridge } from '../bridge/bridge';
import { codeOf } from '../bridge/errors';
import { HANDLE, matches } from '../bridge/patterns';
import type { BackupSummary, InputHandle, RestoreOutcome } from '../bridge/shapes';
import { sessionScope } from './session';

export interface BackupState {
  destinationHandle: string | null; sourceHandle: string | null; restoreDestinationHandle: string | null;
  recoveryKey: string | null; manifest: BackupSummary | null; restored: RestoreOutcome | null;
  runActive: boolean; busy: boolean; message: string;
  // A sign-out waits for the backup being made and for its key to be kept.
  signOutWaiting: boolean;
}
export const initialBackup: BackupState = {
  destinationHandle: null, sourceHandle: null, restoreDestinationHandle: null, recoveryKey: null, manifest: null,
  restored: null, runActive: false, busy: false, message: '', signOutWaiting: false,
};

const backupMessages: Record<string, string> = {
  INVALID_RECOVERY_KEY: 'A chave de recuperação não é válida para este backup.',
  INCOMPATIBLE_BACKUP_SCHEMA: 'Este backup usa uma versão anterior incompatível.',
  BACKUP_NOT_QUIESCED: 'O backup contém material de execução e não pode ser restaurado.',
  INVALID_RECOVERY_DESTINATION: 'Escolha uma pasta nova e segura para a restauração.',
  INTEGRITY_FAILED: 'A integridade do backup não foi confirmada.',
  DISK_FULL: 'Não há espaço suficiente para concluir a operação.',
  RUN_ACTIVE: 'Aguarde a execução ativa terminar antes de criar ou restaurar um backup.',
};
export const BACKUP_FALLBACK_TEXT = 'Não foi possível concluir a operação de backup com segurança.';
export const INVALID_SELECTION_TEXT = 'A seleção retornada pelo aplicativo não é válida.';
export const KEY_SHOWN_TEXT = 'Backup criado. Guarde a chave agora.';
export const SIGN_OUT_WAITS_TEXT = 'A sessão será encerrada depois que o backup terminar e a chave for guardada.';

export function backupErrorMessage(failure: unknown): string {
  const code = codeOf(failure);
  return Object.prototype.hasOwnProperty.call(backupMessages, code) ? backupMessages[code] : BACKUP_FALLBACK_TEXT;
}

export function createBackupController(publish: (s: BackupState) => void, bridge: PartialBridge) {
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
  let keySeen = false;
  let signOut: (() => void) | null = null;
  const carryOutSignOut = () => {
    const go = signOut;
    signOut = null;
    if (go !== null) go();
  };
  // A cancelled dialog changes nothing; a failing dialog is left to the page's
  // report of unhandled failures.
  async function select(pick: (() => Promise<InputHandle | null>) | undefined,
    apply: (h: string) => Partial<BackupState>): Promise<void> {
    if (!pick) return;
    const put = scope.setFor();
    const answer = await pick();
    if (answer === null) return;
    put(matches(answer.handle, HANDLE) ? apply(answer.handle) : { message: INVALID_SELECTION_TEXT });
  }
  return {
    snapshot: () => s,
    chooseBackupDestination: () => select(bridge.selectBackupDestination, (h) =>
      ({ destinationHandle: h, recoveryKey: null, runActive: false, message: 'Destino do backup selecionado.' })),
    async createBackup(): Promise<void> {
      const destination = s.destinationHandle;
      if (destination === null || s.busy || !bridge.createVaultBackup) return;
      const put = scope.setFor();
      const mine = {};
      creating = mine;
      set({ recoveryKey: null, busy: true, message: 'Criando backup portátil...' });
      try {
        const created = await bridge.createVaultBackup(destination);
        if (creating !== mine) return;
        creating = null;
        keySeen = false;
        put({ destinationHandle: null, recoveryKey: created.recoveryKey, busy: false, message: KEY_SHOWN_TEXT });
      } catch (e) {
        if (creating !== mine) return;
        creating = null;
        const runActive = codeOf(e) === 'RUN_ACTIVE';
        put({ destinationHandle: runActive ? destination : null, runActive, busy: false, signOutWaiting: false, message: backupErrorMessage(e) });
        // No key to keep: a sign-out asked for meanwhile goes ahead now.
        carryOutSignOut();
      }
    },
    // The person has kept the key: a sign-out waiting for it goes ahead.
    acknowledgeRecoveryKey(): void {
      if (s.recoveryKey === null) return;
      set({ recoveryKey: null, signOutWaiting: false });
      carryOutSignOut();
    },
    // The person asked to sign out. While a backup is being made the sign-out waits, and `end`
    // is called once its key has been kept or it has failed; answers whether it waits. Asked
    // again once the key is shown, the sign-out goes ahead: the person leaves with the key seen.
    holdSignOut(end: () => void): boolean {
      if (creating !== null) {
        signOut = end;
        set({ signOutWaiting: true, message: SIGN_OUT_WAITS_TEXT });
        return true;
      }
      if (s.recoveryKey !== null && !keySeen) {
        signOut = end;
        set({ signOutWaiting: true, message: KEY_SHOWN_TEXT });
        return true;
      }
      signOut = null;
      return false;
    },
    // The screen has drawn the key, in view of the person.
    keyShown(): void {
      if (s.recoveryKey !== null) keySeen = true;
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
      set({ busy: true, message: 'Restaurando em um workspace novo...' });
      try {
        const restored = await bridge.restoreVaultBackup(source, key, destination);
        put({ sourceHandle: null, restoreDestinationHandle: null, restored, busy: false, message: 'Workspace restaurado com segurança.' });
      } catch (e) {
        const runActive = codeOf(e) === 'RUN_ACTIVE';
        put({
          sourceHandle: runActive ? source : null, restoreDestinationHandle: runActive ? destination : null, runActive,
          busy: false, message: backupErrorMessage(e),
        });
      }
    },
    // The screen left the page: the key shown once goes for good.
    forgetSecrets(): void {
      if (s.recoveryKey !== null) set({ recoveryKey: null });
    },
    // The user signed out, or another user or company root signed in.
    sessionChanged(): void {
      scope.end();
      creating = null;
      signOut = null;
      s = initialBackup;
      publish(s);
    },
  };
}
export type BackupController = ReturnType<typeof createBackupController>;
// Where the page asks the backup screen whether a sign-out has to wait (holdSignOut).
export type SignOutHold = (end: () => void) => boolean;
