// The update panel's logic: the release policy, manual checks and installs,
// the native background updater's status, automatic-update preferences and
// the outcome of an install made at start-up. One snapshot, published whole
// on every change.
import type { PartialBridge } from '../bridge/bridge';
import type { UpdateStatus } from '../bridge/shapes';

export type UpdatePhase = 'idle' | 'checking' | 'available' | 'downloading' | 'deferred' | 'error';

export interface UpdateSnapshot {
  channel: string | null; currentVersion: string; canApplyUpdates: boolean; phase: UpdatePhase;
  pendingVersion: string | null; readyVersion: string | null; installingNow: boolean;
  autoInstallBlockedVersion: string | null; autoUpdatesEnabled: boolean; snoozeUntil: number | null;
  lastCheckedAt: number | null; busy: boolean; message: string; errorCode: string | null;
}

export const initialUpdateSnapshot: UpdateSnapshot = {
  channel: null, currentVersion: '', canApplyUpdates: false, phase: 'idle', pendingVersion: null, readyVersion: null,
  installingNow: false, autoInstallBlockedVersion: null, autoUpdatesEnabled: true, snoozeUntil: null,
  lastCheckedAt: null, busy: false, message: '', errorCode: null,
};

export const DEFERRED_INSTALL_TEXT = 'Há uma execução em andamento. Quando ela terminar, verifique a atualização de novo.';
export const DEFERRED_RESTART_TEXT = 'Há uma conciliação em andamento. Tente de novo quando ela terminar.';
export const READY_TEXT = 'Atualização pronta para instalar.';
export const APPLIED_TEXT = 'Atualização aplicada. O aplicativo será reiniciado.';
export const POLICY_FAILED_TEXT = 'Não foi possível consultar a política de atualização.';
export const UPDATE_FALLBACK_TEXT = 'Não foi possível processar a atualização com segurança.';
// The service origin's root page, which open_update_download_page opens too.
export const UPDATE_DOWNLOAD_SITE = 'https://control.ledgrove.app/';

const updateMessages: Record<string, string> = {
  RELEASE_INVALID: 'A atualização não foi validada.',
  RELEASE_TRUST_UNAVAILABLE: 'Atualizações não estão disponíveis nesta versão.',
  RELEASE_CHANNEL_MISMATCH: 'A atualização não pertence a este canal.',
  RELEASE_FEED_STALE: 'A informação de atualização expirou.',
  RELEASE_DOWNGRADE_REFUSED: 'A aplicação recusou uma versão anterior.',
  RELEASE_SCHEMA_INCOMPATIBLE: 'A atualização não é compatível com os dados locais.',
  PUBLISHER_VERIFICATION_UNAVAILABLE: 'A verificação do publicador ainda não está disponível.',
  PUBLISHER_VERIFICATION_FAILED: 'Não foi possível verificar o publicador do instalador.',
  PUBLISHER_MISMATCH: 'O publicador da atualização não foi confirmado.',
  RELEASE_INSTALLER_UNAVAILABLE: 'A instalação de atualizações ainda não está disponível.',
  RELEASE_ROLLBACK_REFUSED: 'Não foi possível reverter uma instalação com falha.',
  UPDATE_CHECK_UNAVAILABLE: 'Não foi possível consultar atualizações agora.',
  UPDATE_FEED_INVALID: 'A resposta do servidor de atualização não é válida.',
  UPDATE_DOWNLOAD_FAILED: 'O download da atualização falhou.',
  UPDATE_INTEGRITY_FAILED: 'O instalador baixado não passou na verificação de integridade.',
  UPDATE_VERSION_MISMATCH: 'A atualização verificada mudou; verifique novamente.',
  UPDATE_INSTALL_FAILED: 'A instalação anterior não foi concluída. Tente novamente ou baixe o instalador pelo site.',
  UPDATE_ALREADY_IN_PROGRESS: 'Já existe uma instalação de atualização em andamento. Aguarde ela terminar.',
  UPDATE_BACKGROUND_DOWNLOAD_IN_PROGRESS: 'Baixando atualização em segundo plano. Tente novamente em instantes.',
  UPDATE_READY_INVALID: 'A atualização baixada não pôde ser verificada e será baixada de novo.',
  UPDATE_PREFERENCES_UNAVAILABLE: 'Não foi possível salvar a preferência de atualização.',
  UPDATE_DOWNLOAD_PAGE_UNAVAILABLE: 'Não foi possível abrir o site de download.',
};

export function updateCodeOf(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  return '';
}
export function updateErrorMessage(code: string): string {
  return Object.prototype.hasOwnProperty.call(updateMessages, code) ? updateMessages[code] : UPDATE_FALLBACK_TEXT;
}

// A staged release found again after a background download or an invalid
// staged release lifts the error.
const RECOVERABLE = new Set(['UPDATE_BACKGROUND_DOWNLOAD_IN_PROGRESS', 'UPDATE_READY_INVALID']);

export function createUpdateController(publish: (s: UpdateSnapshot) => void, bridge: PartialBridge,
  nowSeconds: () => number = () => Math.floor(Date.now() / 1000)) {
  let s = initialUpdateSnapshot;
  const set = (patch: Partial<UpdateSnapshot>) => {
    s = { ...s, ...patch };
    publish(s);
  };
  const failPatch = (e: unknown): Partial<UpdateSnapshot> => {
    const code = updateCodeOf(e);
    return { phase: 'error', errorCode: code === '' ? null : code, pendingVersion: null, message: updateErrorMessage(code) };
  };
  const note = (e: unknown) => {
    const code = updateCodeOf(e);
    set({ errorCode: code === '' ? null : code, message: updateErrorMessage(code) });
  };
  const outcome = (result: 'applied' | 'deferred', deferredText: string): Partial<UpdateSnapshot> =>
    result === 'deferred'
      ? { phase: 'deferred', pendingVersion: null, message: deferredText }
      : { phase: 'downloading', message: APPLIED_TEXT };

  return {
    snapshot: () => s,
    async refreshPolicy(): Promise<void> {
      if (s.busy || !bridge.getUpdatePolicy) return;
      set({ busy: true });
      try {
        const p = await bridge.getUpdatePolicy();
        set({ channel: p.channel, currentVersion: p.currentVersion, canApplyUpdates: p.canApplyUpdates, busy: false });
      } catch {
        set({ canApplyUpdates: false, phase: 'error', errorCode: 'UPDATE_CHECK_UNAVAILABLE', message: POLICY_FAILED_TEXT, busy: false });
      }
    },
    async check(): Promise<void> {
      if (s.busy || !bridge.checkForUpdate) return;
      set({ busy: true, phase: 'checking', errorCode: null, message: 'Verificando atualização...' });
      try {
        const r = await bridge.checkForUpdate();
        const lastCheckedAt = nowSeconds();
        if (r.available && r.version !== null) {
          set({ lastCheckedAt, phase: 'available', pendingVersion: r.version, message: `Há uma atualização disponível: ${r.version}.`, busy: false });
        } else {
          set({ lastCheckedAt, phase: 'idle', pendingVersion: null, message: 'Você já está na versão mais recente.', busy: false });
        }
      } catch (e) {
        set({ ...failPatch(e), busy: false });
      }
    },
    async install(): Promise<void> {
      const version = s.pendingVersion;
      if (s.busy || version === null || !bridge.installUpdate) return;
      set({ busy: true, phase: 'downloading', errorCode: null, message: 'Baixando e instalando atualização...' });
      try {
        set({ ...outcome(await bridge.installUpdate(version), DEFERRED_INSTALL_TEXT), busy: false });
      } catch (e) {
        set({ ...failPatch(e), busy: false });
      }
    },
    async installReadyNow(): Promise<void> {
      if (s.busy || s.readyVersion === null || !bridge.installReadyUpdateNow) return;
      set({ busy: true, phase: 'downloading', errorCode: null, message: 'Atualizando…' });
      try {
        set({ ...outcome(await bridge.installReadyUpdateNow(), DEFERRED_RESTART_TEXT), busy: false });
      } catch (e) {
        set({ ...failPatch(e), busy: false });
      }
    },
    async setAutoUpdates(enabled: boolean): Promise<void> {
      if (s.busy || !bridge.setAutoUpdatesEnabled) return;
      try {
        const p = await bridge.setAutoUpdatesEnabled(enabled);
        set({ autoUpdatesEnabled: p.autoUpdatesEnabled, snoozeUntil: p.snoozeUntil });
      } catch (e) {
        note(e);
      }
    },
    async snoozeUpdate(): Promise<void> {
      if (s.busy || !bridge.snoozeAutoUpdate) return;
      try {
        const p = await bridge.snoozeAutoUpdate();
        set({ autoUpdatesEnabled: p.autoUpdatesEnabled, snoozeUntil: p.snoozeUntil });
      } catch (e) {
        note(e);
      }
    },
    async openDownloadPage(): Promise<void> {
      if (!bridge.openUpdateDownloadPage) return;
      try {
        await bridge.openUpdateDownloadPage();
      } catch (e) {
        set(failPatch(e));
      }
    },
    async refreshBackgroundStatus(): Promise<void> {
      if (!bridge.getUpdateCheckStatus) return;
      let st: UpdateStatus;
      try {
        st = await bridge.getUpdateCheckStatus();
      } catch {
        return;
      }
      const base: Partial<UpdateSnapshot> = {
        installingNow: st.installingNow, autoInstallBlockedVersion: st.autoInstallBlockedVersion,
        autoUpdatesEnabled: st.autoUpdatesEnabled, snoozeUntil: st.snoozeUntil,
      };
      if (s.phase === 'error') {
        if (st.readyVersion !== null && s.errorCode !== null && RECOVERABLE.has(s.errorCode)) {
          set({ ...base, lastCheckedAt: st.lastSuccessAt, phase: 'available', errorCode: null, pendingVersion: st.readyVersion,
            readyVersion: st.readyVersion, message: READY_TEXT });
        } else {
          set({ ...base, lastCheckedAt: st.lastSuccessAt, readyVersion: st.readyVersion });
        }
        return;
      }
      const candidate = st.availableVersion ?? st.readyVersion;
      if ((s.phase === 'idle' || s.phase === 'available') && (candidate !== s.pendingVersion || st.readyVersion !== s.readyVersion)) {
        if (candidate === null) {
          set({ ...base, phase: 'idle', pendingVersion: null, readyVersion: null, message: '', lastCheckedAt: st.lastSuccessAt });
        } else {
          set({ ...base, phase: 'available', pendingVersion: candidate, readyVersion: st.readyVersion, lastCheckedAt: st.lastSuccessAt,
            message: st.readyVersion === candidate ? READY_TEXT : `Há uma atualização disponível: ${candidate}.` });
        }
        return;
      }
      set({ ...base, lastCheckedAt: st.lastSuccessAt });
    },
    async consumeStartupOutcome(): Promise<void> {
      if (!bridge.takeStartupInstallOutcome) return;
      try {
        const o = await bridge.takeStartupInstallOutcome();
        if (o === null) return;
        if (o.kind === 'confirmed') set({ phase: 'idle', errorCode: null, message: `Atualizado para a versão ${o.version}.` });
        else if (o.kind === 'inProgress') {
          set({ phase: 'idle', errorCode: null,
            message: 'A instalação da atualização ainda pode estar em andamento. Aguarde alguns instantes e reabra o Ledgrove se necessário.' });
        } else set({ phase: 'error', errorCode: 'UPDATE_INSTALL_FAILED', message: updateErrorMessage('UPDATE_INSTALL_FAILED') });
      } catch {
        // the outcome stays untold; nothing is shown
      }
    },
  };
}
export type UpdateController = ReturnType<typeof createUpdateController>;

export interface UpdateStatusLine { tone: 'error' | 'info' | 'ok'; icon: 'TriangleAlert' | 'RefreshCw' | 'Check'; text: string }

export function updateStatusLine(s: UpdateSnapshot): UpdateStatusLine {
  const tone = s.phase === 'error' ? 'error' : s.phase === 'available' || s.pendingVersion !== null ? 'info' : 'ok';
  const icon = tone === 'error' ? 'TriangleAlert' : tone === 'info' ? 'RefreshCw' : 'Check';
  let text: string;
  if (s.phase === 'checking') text = 'Verificando atualização...';
  else if (s.phase === 'downloading') text = 'Baixando e instalando atualização...';
  else if (s.phase === 'deferred') text = s.message || DEFERRED_INSTALL_TEXT;
  else if (s.phase === 'error') text = s.message || 'Não foi possível verificar a atualização com segurança.';
  else if (s.pendingVersion !== null && s.pendingVersion === s.readyVersion) text = `Atualização pronta para instalar: ${s.pendingVersion}.`;
  else if (s.pendingVersion === null) text = s.message || 'Nenhuma verificação foi feita ainda.';
  else text = `Atualização disponível: ${s.pendingVersion}.`;
  return { tone, icon, text };
}

export function isSnoozed(s: UpdateSnapshot, nowSeconds: number): boolean {
  return s.snoozeUntil !== null && s.snoozeUntil > nowSeconds;
}
