// The typed bridge: one method per command. Each method checks its arguments
// before anything is sent, sends exactly the keys the native side reads, and
// checks the answer before a screen sees it; a wrong answer fails with the
// method's own code and never reaches a screen.
import { DomainError } from './errors';
import { invokeCommand, type InvokeFn } from './native';
import {
  HANDLE, RECOVERY_KEY, RUN_ID, VERSION, isSafeAtLeast, isSafeInteger, isScopeList, matches, utf8Length,
  type Consent, type RunState, type Scope,
} from './patterns';
import * as S from './shapes';

export const allowedCommands: readonly string[] = [
  'sum_in_worker', 'get_release_trust_status', 'get_update_policy', 'check_release', 'check_for_update',
  'install_update', 'take_startup_install_outcome', 'get_session', 'get_session_state', 'begin_login', 'get_desktop_activity_consent',
  'set_desktop_activity_consent', 'mark_desktop_activity', 'open_fenwork_handoff', 'submit_testimonial',
  'select_inputs', 'select_backup_destination', 'select_backup_source', 'select_restore_destination',
  'select_local_api_export_destination', 'enable_local_api', 'get_local_api_status', 'disable_local_api',
  'revoke_local_api_token', 'create_vault_backup', 'keep_vault_backup', 'get_vault_backup_status',
  'inspect_vault_backup', 'restore_vault_backup',
  'preflight_sources', 'prepare_run', 'start_run', 'get_run_status', 'get_result_page', 'review_run',
  'get_review_suggestions', 'accept_pending_review_suggestions', 'stop_local_run', 'resume_local_run',
  'synchronize_run', 'logout', 'export_local_result', 'run_demo_tour', 'export_demo_tour', 'get_tour_state',
  'dismiss_tour_invite',
];

export const MAX_RELEASE_MANIFEST_BYTES = 8192;

export interface ReviewQueryRequest { stage: string; search?: string }
export interface ReviewDecision { action: 'accept' | 'reject' | 'undo'; suggestionId: string }
export interface TestimonialForm {
  displayName: unknown; hideSurname: unknown; role: unknown; company: unknown; hideCompany: unknown;
  text: unknown; rating: unknown; consent: unknown;
}
export type ExportFormat = 'csv' | 'xlsx' | 'json';

function fail(code: string): never {
  throw new DomainError(code);
}
function require(ok: boolean, code: string): void {
  if (!ok) fail(code);
}
const isRunId = (v: unknown) => matches(v, RUN_ID);
const isRunStateAnswer = (v: unknown): RunState => (S.isRunState(v) ? v : fail('INVALID_RUN_STATUS_RESPONSE'));
const isPageSize = (v: unknown) => isSafeInteger(v) && v >= 1 && v <= 100;
const handleOrNull = (v: unknown, code: string): S.InputHandle | null =>
  v === null ? null : S.isInputHandle(v) ? { handle: v.handle } : fail(code);

export function createDesktopBridge(invoke: InvokeFn = invokeCommand) {
  const call = (name: string, args: Record<string, unknown> = {}) => invoke(name, args);
  return {
    async invoke(name: string, args?: Record<string, unknown>): Promise<unknown> {
      // A denied generic call fails with a plain object, not an error, and sends nothing.
      if (!allowedCommands.includes(name)) throw { code: 'COMMAND_DENIED' };
      return invoke(name, args);
    },
    async sumInWorker(left: unknown, right: unknown): Promise<number> {
      const v = await call('sum_in_worker', { left, right });
      return typeof v === 'number' ? v : fail('INVALID_WORKER_RESPONSE');
    },
    async getReleaseTrustStatus() {
      const v = await call('get_release_trust_status');
      return S.isReleaseTrustStatus(v) ? { channel: v.channel } : fail('INVALID_TRUST_STATUS_RESPONSE');
    },
    async getUpdatePolicy(): Promise<S.UpdatePolicy> {
      const v = await call('get_update_policy');
      return S.isUpdatePolicy(v) ? { ...v } : fail('INVALID_UPDATE_POLICY_RESPONSE');
    },
    async checkRelease(manifest: string): Promise<S.UpdateAvailability> {
      require(typeof manifest === 'string' && utf8Length(manifest) <= MAX_RELEASE_MANIFEST_BYTES, 'RELEASE_INVALID');
      const v = await call('check_release', { manifest });
      return S.isUpdateAvailability(v) ? { ...v } : fail('INVALID_RELEASE_CHECK_RESPONSE');
    },
    async checkForUpdate(): Promise<S.UpdateCheckResult> {
      const v = await call('check_for_update');
      return S.isUpdateCheckResult(v) ? { ...v } : fail('INVALID_CHECK_FOR_UPDATE_RESPONSE');
    },
    async getUpdateCheckStatus(): Promise<S.UpdateStatus> {
      const v = await call('get_update_check_status');
      return S.isUpdateStatus(v) ? { ...v } : fail('INVALID_UPDATE_CHECK_STATUS_RESPONSE');
    },
    async setAutoUpdatesEnabled(enabled: boolean): Promise<S.UpdatePrefs> {
      require(enabled === true || enabled === false, 'UPDATE_PREFERENCES_UNAVAILABLE');
      const v = await call('set_auto_updates_enabled', { enabled });
      return S.isUpdatePrefs(v) ? { ...v } : fail('INVALID_UPDATE_PREFERENCES_RESPONSE');
    },
    async snoozeAutoUpdate(): Promise<S.UpdatePrefs> {
      const v = await call('snooze_auto_update');
      return S.isUpdatePrefs(v) ? { ...v } : fail('INVALID_UPDATE_PREFERENCES_RESPONSE');
    },
    async openUpdateDownloadPage(): Promise<void> {
      await call('open_update_download_page');
    },
    async installReadyUpdateNow(): Promise<'applied' | 'deferred'> {
      const v = await call('install_ready_update_now');
      return v === 'applied' || v === 'deferred' ? v : fail('INVALID_INSTALL_UPDATE_RESPONSE');
    },
    async installUpdate(version: string): Promise<'applied' | 'deferred'> {
      require(matches(version, VERSION), 'UPDATE_VERSION_MISMATCH');
      const v = await call('install_update', { version });
      return v === 'applied' || v === 'deferred' ? v : fail('INVALID_INSTALL_UPDATE_RESPONSE');
    },
    async takeStartupInstallOutcome(): Promise<S.InstallOutcome | null> {
      const v = await call('take_startup_install_outcome');
      if (v === null) return null;
      return S.isInstallOutcome(v) ? v : fail('INVALID_STARTUP_INSTALL_OUTCOME_RESPONSE');
    },
    async getSession(): Promise<S.SessionSummary | null> {
      const v = await call('get_session');
      if (v === null) return null;
      // An expired session is refused, not taken as no session.
      if (!S.isSessionSummary(v, Date.now())) fail('INVALID_SESSION_RESPONSE');
      return { userId: v.userId, root: v.root, role: v.role, expiresAt: v.expiresAt };
    },
    // Whether the native side holds a session now (memory alone: nothing restored, nothing bound).
    async getSessionState(): Promise<S.SessionState> {
      const v = await call('get_session_state');
      return S.isSessionState(v) ? { signedIn: v.signedIn } : fail('INVALID_SESSION_STATE_RESPONSE');
    },
    async beginLogin(root: string): Promise<{ state: 'opened' }> {
      const v = await call('begin_login', { root });
      // Only the state is read here, so the path rule does not apply.
      return S.isPlainObject(v) && v.state === 'opened' ? { state: 'opened' } : fail('INVALID_LOGIN_RESPONSE');
    },
    async getDesktopActivityConsent(): Promise<S.ConsentStatus> {
      const v = await call('get_desktop_activity_consent');
      return S.isConsentStatus(v) ? v : fail('INVALID_ACTIVITY_CONSENT_RESPONSE');
    },
    async setDesktopActivityConsent(choice: Consent): Promise<S.ConsentStatus> {
      const v = await call('set_desktop_activity_consent', { choice });
      return S.isConsentStatus(v) && v.consent === choice ? v : fail('INVALID_ACTIVITY_CONSENT_RESPONSE');
    },
    async markDesktopActivity(): Promise<void> {
      await call('mark_desktop_activity');
    },
    async openFenworkHandoff(): Promise<void> {
      await call('open_fenwork_handoff');
    },
    async submitTestimonial(form: TestimonialForm): Promise<void> {
      const { displayName, hideSurname, role, company, hideCompany, text, rating, consent } = form;
      await call('submit_testimonial', {
        payload: { displayName, hideSurname, role, company, hideCompany, text, rating, consent },
      });
    },
    async getTourState(): Promise<S.TourStateRecord> {
      const v = await call('get_tour_state');
      return S.isTourState(v) ? v : fail('INVALID_TOUR_STATE_RESPONSE');
    },
    async dismissTourInvite(): Promise<S.TourStateRecord> {
      const v = await call('dismiss_tour_invite');
      return S.isTourState(v) ? v : fail('INVALID_TOUR_STATE_RESPONSE');
    },
    async runDemoTour(): Promise<S.DemoTourResult> {
      const v = await call('run_demo_tour');
      return S.isDemoTourResult(v) ? v : fail('INVALID_DEMO_TOUR_RESPONSE');
    },
    async exportDemoTour(): Promise<S.ExportedFile> {
      const v = await call('export_demo_tour');
      return S.isExportedFile(v) ? v : fail('INVALID_DEMO_EXPORT_RESPONSE');
    },
    async selectInputs(): Promise<S.SelectedInput[]> {
      const v = await call('select_inputs');
      if (!S.isListOf(v, S.isSelectedInput)) fail('INVALID_INPUT_HANDLES_RESPONSE');
      return v.map((i) => ({ id: i.id, displayName: i.displayName }));
    },
    async selectBackupDestination() {
      return handleOrNull(await call('select_backup_destination'), 'INVALID_BACKUP_HANDLE_RESPONSE');
    },
    async selectBackupSource() {
      return handleOrNull(await call('select_backup_source'), 'INVALID_BACKUP_HANDLE_RESPONSE');
    },
    async selectRestoreDestination() {
      return handleOrNull(await call('select_restore_destination'), 'INVALID_BACKUP_HANDLE_RESPONSE');
    },
    async selectLocalApiExportDestination() {
      return handleOrNull(await call('select_local_api_export_destination'), 'INVALID_LOCAL_API_GRANT_RESPONSE');
    },
    async enableLocalApi(scopes: Scope[]): Promise<S.LocalApiToken> {
      require(isScopeList(scopes), 'API_TOKEN_REQUEST_INVALID');
      const v = await call('enable_local_api', { scopes });
      if (!S.isLocalApiToken(v)) fail('INVALID_LOCAL_API_ENABLED_RESPONSE');
      return { port: v.port, tokenId: v.tokenId, token: v.token, scopes: [...v.scopes] };
    },
    async getLocalApiStatus(): Promise<S.LocalApiStatus> {
      const v = await call('get_local_api_status');
      if (!S.isLocalApiStatus(v)) fail('INVALID_LOCAL_API_STATUS_RESPONSE');
      if (!v.enabled) return { enabled: false, port: null, tokenId: null, scopes: [] };
      return { enabled: true, port: v.port, tokenId: v.tokenId, scopes: [...v.scopes] };
    },
    async disableLocalApi(): Promise<void> {
      await call('disable_local_api');
    },
    async revokeLocalApiToken(tokenId: string): Promise<void> {
      require(matches(tokenId, HANDLE), 'API_TOKEN_REQUEST_INVALID');
      await call('revoke_local_api_token', { tokenId });
    },
    // The page asks only from "Backup portátil", which shows the key it is answered until it is
    // kept (showsKey): the tray's "Sair" waits for that key, and not for one a script asked for.
    async createVaultBackup(destinationHandle: string): Promise<S.BackupCreated> {
      require(matches(destinationHandle, HANDLE), 'INVALID_BACKUP_RESPONSE');
      const v = await call('create_vault_backup', { destinationHandle, showsKey: true });
      return S.isBackupCreated(v) ? { recoveryKey: v.recoveryKey } : fail('INVALID_BACKUP_RESPONSE');
    },
    // The person has kept the key shown: the native side lets the backup stay.
    async keepVaultBackup(): Promise<void> {
      await call('keep_vault_backup');
    },
    // `signOutWaits`, when given, tells the native side whether "Encerrar sessão" waits for the
    // backup: only while an end waits is a backup whose folder stopped answering given up.
    async getVaultBackupStatus(signOutWaits?: boolean): Promise<S.BackupStatus> {
      const v = await call('get_vault_backup_status', signOutWaits === undefined ? undefined : { signOutWaits });
      return S.isBackupStatus(v) ? { quitWaits: v.quitWaits, quitRequests: v.quitRequests, lost: v.lost } : fail('INVALID_BACKUP_STATUS_RESPONSE');
    },
    async inspectVaultBackup(sourceHandle: string, recoveryKey: string): Promise<S.BackupSummary> {
      require(matches(sourceHandle, HANDLE) && matches(recoveryKey, RECOVERY_KEY), 'INVALID_BACKUP_RESPONSE');
      const v = await call('inspect_vault_backup', { sourceHandle, recoveryKey });
      return S.isBackupSummary(v) ? v : fail('INVALID_BACKUP_RESPONSE');
    },
    async restoreVaultBackup(sourceHandle: string, recoveryKey: string, destinationHandle: string): Promise<S.RestoreOutcome> {
      require(matches(sourceHandle, HANDLE) && matches(recoveryKey, RECOVERY_KEY) && matches(destinationHandle, HANDLE),
        'INVALID_RESTORED_WORKSPACE_RESPONSE');
      const v = await call('restore_vault_backup', { sourceHandle, recoveryKey, destinationHandle });
      return S.isRestoreOutcome(v) ? v : fail('INVALID_RESTORED_WORKSPACE_RESPONSE');
    },
    async preflightSources(mappings: unknown[]): Promise<S.PreflightReport> {
      const v = await call('preflight_sources', { mappings });
      return S.isPreflightReport(v) ? S.copyPreflightReport(v) : fail('INVALID_COMPATIBILITY_RESPONSE');
    },
    async prepareRun(mappings: unknown[], windowFrom: string, windowTo: string): Promise<S.PreparedRun> {
      const v = await call('prepare_run', { mappings, windowFrom, windowTo });
      if (!S.isPreparedRun(v)) fail('INVALID_PREPARED_RUN_RESPONSE');
      return { runId: v.runId, entryCount: v.entryCount, windowFrom: v.windowFrom, windowTo: v.windowTo };
    },
    async startRun(runId: string): Promise<RunState> {
      require(isRunId(runId), 'INVALID_RUN_ID');
      return isRunStateAnswer(await call('start_run', { runId }));
    },
    async getRunStatus(runId: string): Promise<RunState> {
      require(isRunId(runId), 'INVALID_RUN_ID');
      return isRunStateAnswer(await call('get_run_status', { runId }));
    },
    async getResultPage(runId: string, cursor: string | null, pageSize: number): Promise<S.LocalReadProjection> {
      // The run id is left to the native side here: the local results screen sends it as typed.
      require(isPageSize(pageSize), 'INVALID_RESULT_PAGE_REQUEST');
      const v = await call('get_result_page', { runId, cursor, pageSize });
      if (!S.isLocalReadProjection(v, runId)) fail('INVALID_RESULT_PAGE_RESPONSE');
      return { runId: v.runId, rows: v.rows, nextCursor: v.nextCursor };
    },
    async reviewRun(runId: string, expectedRevision: number, decision: ReviewDecision): Promise<S.ReviewApplied> {
      require(isRunId(runId), 'INVALID_RUN_ID');
      require(isSafeAtLeast(expectedRevision, 0), 'INVALID_REVIEW_REQUEST');
      const v = await call('review_run', {
        runId, expectedRevision, decision: { action: decision.action, suggestionId: decision.suggestionId },
      });
      return S.isReviewApplied(v, runId) ? { runId: v.runId, revision: v.revision } : fail('INVALID_REVIEW_OUTCOME_RESPONSE');
    },
    async getReviewSuggestions(runId: string, cursor: string | null, pageSize: number, query?: ReviewQueryRequest): Promise<S.ReviewPage> {
      require(isRunId(runId), 'INVALID_RUN_ID');
      require(isPageSize(pageSize), 'INVALID_REVIEW_REQUEST');
      const args: Record<string, unknown> = { runId, cursor, pageSize };
      if (query !== undefined) args.query = query;
      const v = await call('get_review_suggestions', args);
      if (!S.isReviewPage(v)) fail('INVALID_REVIEW_SUGGESTIONS_RESPONSE');
      const page: S.ReviewPage = { suggestions: v.suggestions, nextCursor: v.nextCursor, revision: v.revision };
      if (v.summary !== undefined) page.summary = v.summary;
      return page;
    },
    async acceptPendingReviewSuggestions(runId: string, expectedRevision: number, expectedPending: number,
      query?: ReviewQueryRequest): Promise<S.BulkReviewOutcome> {
      require(isRunId(runId), 'INVALID_RUN_ID');
      require(isSafeAtLeast(expectedRevision, 0) && isSafeAtLeast(expectedPending, 1), 'INVALID_REVIEW_REQUEST');
      const args: Record<string, unknown> = { runId, expectedRevision, expectedPending };
      if (query !== undefined) args.query = query;
      const v = await call('accept_pending_review_suggestions', args);
      return S.isBulkOutcome(v, runId, expectedPending) ? v : fail('INVALID_REVIEW_OUTCOME_RESPONSE');
    },
    async stopLocalRun(runId: string): Promise<void> {
      require(isRunId(runId), 'INVALID_RUN_ID');
      await call('stop_local_run', { runId });
    },
    async resumeLocalRun(runId: string): Promise<RunState> {
      require(isRunId(runId), 'INVALID_RUN_ID');
      return isRunStateAnswer(await call('resume_local_run', { runId }));
    },
    async synchronizeRun(runId: string): Promise<RunState> {
      require(isRunId(runId), 'INVALID_RUN_ID');
      return isRunStateAnswer(await call('synchronize_run', { runId }));
    },
    async logout(): Promise<void> {
      await call('logout');
    },
    async exportLocalResult(runId: string, format: ExportFormat): Promise<boolean> {
      const v = await call('export_local_result', { runId, format });
      return v === true || v === false ? v : fail('INVALID_EXPORT_RESPONSE');
    },
  };
}

export type DesktopBridge = ReturnType<typeof createDesktopBridge>;
// Screens may be handed a bridge that offers only some methods.
export type PartialBridge = Partial<DesktopBridge>;
