// Shapes of the native answers, and the checks every answer passes before a
// screen sees it. No answer may carry a file-system path: every object a check
// visits is refused when it has a path member.
import {
  ACCOUNT_ROLES, API_TOKEN, CHANNELS, CONSENTS, FLOWS, HANDLE, INPUT_DIGEST, RECOVERY_KEY, RUN_STATES,
  SOURCE_ROLES, SOURCE_STATUSES, STAGES, SUGGESTION_STATUSES, VERSION, isSafeAtLeast, isSafeInteger,
  isScopeList, matches, oneOf,
  type AccountRole, type Consent, type Flow, type RunState, type Scope, type SourceRole, type SourceStatusValue,
  type Stage, type SuggestionStatus,
} from './patterns';

const PATH_KEYS = ['path', 'absolutePath', 'filePath'];

type Obj = Record<string, unknown>;

export function isPlainObject(v: unknown): v is Obj {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}
// A non-null object without a path member.
export function isObj(v: unknown): v is Obj {
  return isPlainObject(v) && !PATH_KEYS.some((k) => Object.prototype.hasOwnProperty.call(v, k));
}
export function hasExactly(o: Obj, keys: string[]): boolean {
  const own = Object.keys(o);
  return own.length === keys.length && keys.every((k) => Object.prototype.hasOwnProperty.call(o, k));
}
const isText = (v: unknown): v is string => typeof v === 'string';
const isNullOrText = (v: unknown): v is string | null => v === null || typeof v === 'string';
const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const isBool = (v: unknown): v is boolean => v === true || v === false;
const absentOr = (o: Obj, k: string, f: (v: unknown) => boolean) => !(k in o) || o[k] === undefined || f(o[k]);
export function isListOf<T>(v: unknown, f: (x: unknown) => x is T): v is T[];
export function isListOf(v: unknown, f: (x: unknown) => boolean): boolean;
export function isListOf(v: unknown, f: (x: unknown) => boolean): boolean {
  return Array.isArray(v) && v.every(f);
}
const isTextList = (v: unknown): v is string[] => isListOf(v, isText);

export interface SessionSummary { userId: string; root: string; role: AccountRole; expiresAt: number }
export interface ConsentStatus { consent: Consent; persisted: boolean }
export interface SourceDiagnostic { code: string; row: number | null; sheet: string | null; column: string | null }
export interface DetectedBank { bankId: string | null; branchId: string | null; accountId: string | null }
export interface SourceStatus {
  handleId: string; displayName: string; detectedFormat: string; status: SourceStatusValue; code: string | null;
  sourceRoles: SourceRole[]; entryCount: number; diagnostics: SourceDiagnostic[]; detectedBank: DetectedBank | null;
  detectedFingerprint: string | null;
}
export interface PreflightReport { sources: SourceStatus[]; overall: SourceStatusValue; flow: Flow; missingRoles: SourceRole[] }
export interface PreparedRun { runId: string; entryCount: number; windowFrom: string | null; windowTo: string | null }
export interface Ref { sourceId: string; fileId: string; sheet: string | null; row: number }
export interface EntryComponent { kind: 'fee' | 'reversal'; cents: string }
export interface Allocation { stage: Stage; leftId: string; rightId: string; cents: string; evidence: { reasonCodes: string[] } & Obj }
export interface ResultEntry {
  id: string; date: string; cents: string; reference?: string | null; role?: SourceRole; establishment?: string;
  accountId?: string; origin?: Ref; components?: EntryComponent[];
}
export interface LocalReadRow { residualCents: string; entry: ResultEntry; allocations?: Allocation[] }
export interface LocalReadProjection { runId: string; rows: LocalReadRow[]; nextCursor: string | null }
export interface ResidualPreviewItem { stage: Stage; entryId: string; cents: string }
export interface ReviewSuggestion {
  suggestionId: string; stage: Stage; leftIds: string[]; rightIds: string[]; cents: string; reasonCodes: string[];
  residualPreview: ResidualPreviewItem[]; status: SuggestionStatus; references?: string[]; descriptions?: string[];
}
export interface ReviewSummary { total: number; pending: number; pendingCents: string }
export interface ReviewPage { suggestions: ReviewSuggestion[]; nextCursor: string | null; summary?: ReviewSummary; revision: number }
export interface ReviewApplied { runId: string; revision: number }
export type BulkReviewOutcome =
  | { outcome: 'conflict'; currentPending: number }
  | { outcome: 'accepted' | 'interrupted'; runId: string; revision: number; acceptedCount: number };
export interface SelectedInput { id: string; displayName: string }
export interface InputHandle { handle: string }
export interface TourStateRecord { inviteSeen: boolean }
export interface ExportedFile { fileName: string; bytes: number }
export interface BackupCreated { recoveryKey: string }
export interface MissingManagedInput { relativeName: string; sha256: string }
export interface BackupSummary {
  schemaVersion: number; runIds: string[]; nonTerminalRunIds: string[]; resultRevisions: number;
  financialHistoryEvents: number; mappings: number; managedInputsMissing: MissingManagedInput[];
}
export interface RestoreOutcome {
  importedRunIds: string[]; pendingRecovery: string[]; restoredInstallationCredentials: 0; schemaVersion: number;
  managedInputsMissing: MissingManagedInput[];
}
export interface LocalApiToken { port: number; tokenId: string; token: string; scopes: Scope[] }
export interface LocalApiStatus { enabled: boolean; port: number | null; tokenId: string | null; scopes: Scope[] }
export interface UpdateAvailability { version: string; available: boolean }
export interface UpdatePolicy { channel: string; canApplyUpdates: boolean; currentVersion: string; minimumSupported: string }
export interface UpdatePrefs { autoUpdatesEnabled: boolean; snoozeUntil: number | null }
export interface UpdateStatus {
  lastSuccessAt: number | null; availableVersion: string | null; readyVersion: string | null;
  autoInstallBlockedVersion: string | null; installingNow: boolean; autoUpdatesEnabled: boolean; snoozeUntil: number | null;
}
export interface UpdateCheckResult { available: boolean; version: string | null }
export type InstallOutcome = { kind: 'failed' } | { kind: 'inProgress' } | { kind: 'confirmed'; version: string };
export interface DemoTourResult {
  label: string; automatic: number; pending: number; automaticItems: Obj[]; reviewItems: Obj[]; rows: Obj[];
}

const isVersion = (v: unknown): v is string => matches(v, VERSION);
const isNullOrVersion = (v: unknown) => v === null || isVersion(v);
const isNullOrSafe0 = (v: unknown) => v === null || isSafeAtLeast(v, 0);

export function isSessionSummary(v: unknown, nowMs: number): v is SessionSummary {
  return isObj(v) && hasExactly(v, ['expiresAt', 'role', 'root', 'userId']) && isText(v.userId) && isText(v.root) &&
    oneOf(ACCOUNT_ROLES, v.role) && isSafeInteger(v.expiresAt) && v.expiresAt > nowMs;
}
export interface SessionState { signedIn: boolean }
export function isSessionState(v: unknown): v is SessionState {
  return isObj(v) && isBool(v.signedIn);
}
export function isConsentStatus(v: unknown): v is ConsentStatus {
  return isObj(v) && oneOf(CONSENTS, v.consent) && isBool(v.persisted) && (v.persisted || v.consent === 'denied');
}
function isDiagnostic(v: unknown): v is SourceDiagnostic {
  return isObj(v) && isText(v.code) && (v.row === null || isNum(v.row)) && isNullOrText(v.sheet) && isNullOrText(v.column);
}
function isDetectedBank(v: unknown): v is DetectedBank | null {
  return v === null || (isObj(v) && isNullOrText(v.bankId) && isNullOrText(v.branchId) && isNullOrText(v.accountId));
}
function isSourceStatus(v: unknown): v is SourceStatus {
  return isObj(v) && isText(v.handleId) && isText(v.displayName) && isText(v.detectedFormat) &&
    oneOf(SOURCE_STATUSES, v.status) && isNullOrText(v.code) && isListOf(v.sourceRoles, (r) => oneOf(SOURCE_ROLES, r)) &&
    isNum(v.entryCount) && isListOf(v.diagnostics, isDiagnostic) && isDetectedBank(v.detectedBank) &&
    isNullOrText(v.detectedFingerprint);
}
export function isPreflightReport(v: unknown): v is PreflightReport {
  return isObj(v) && isListOf(v.sources, isSourceStatus) && oneOf(SOURCE_STATUSES, v.overall) && oneOf(FLOWS, v.flow) &&
    isListOf(v.missingRoles, (r) => oneOf(SOURCE_ROLES, r));
}
// The copy a screen sees: only the listed members, nested objects rebuilt.
export function copyPreflightReport(r: PreflightReport): PreflightReport {
  return {
    sources: r.sources.map((s) => ({
      handleId: s.handleId, displayName: s.displayName, detectedFormat: s.detectedFormat, status: s.status, code: s.code,
      sourceRoles: [...s.sourceRoles], entryCount: s.entryCount,
      diagnostics: s.diagnostics.map((d) => ({ code: d.code, row: d.row, sheet: d.sheet, column: d.column })),
      detectedBank: s.detectedBank === null ? null
        : { bankId: s.detectedBank.bankId, branchId: s.detectedBank.branchId, accountId: s.detectedBank.accountId },
      detectedFingerprint: s.detectedFingerprint,
    })),
    overall: r.overall, flow: r.flow, missingRoles: [...r.missingRoles],
  };
}
export function isPreparedRun(v: unknown): v is PreparedRun {
  return isObj(v) && isText(v.runId) && isNum(v.entryCount) && isNullOrText(v.windowFrom) && isNullOrText(v.windowTo);
}
function isRef(v: unknown): v is Ref {
  return isObj(v) && isText(v.sourceId) && isText(v.fileId) && isNullOrText(v.sheet) && isNum(v.row);
}
function isComponent(v: unknown): v is EntryComponent {
  return isObj(v) && (v.kind === 'fee' || v.kind === 'reversal') && isText(v.cents);
}
function isAllocation(v: unknown): v is Allocation {
  // The evidence object is exempt from the path rule: only its reason codes are read.
  return isObj(v) && oneOf(STAGES, v.stage) && isText(v.leftId) && isText(v.rightId) && isText(v.cents) &&
    isPlainObject(v.evidence) && isTextList(v.evidence.reasonCodes);
}
function isEntry(v: unknown): v is ResultEntry {
  return isObj(v) && isText(v.id) && isText(v.date) && isText(v.cents) && absentOr(v, 'reference', isNullOrText) &&
    absentOr(v, 'role', (r) => oneOf(SOURCE_ROLES, r)) && absentOr(v, 'establishment', isText) &&
    absentOr(v, 'accountId', isText) && absentOr(v, 'origin', isRef) &&
    absentOr(v, 'components', (c) => isListOf(c, isComponent));
}
function isLocalReadRow(v: unknown): v is LocalReadRow {
  return isObj(v) && isText(v.residualCents) && isEntry(v.entry) && absentOr(v, 'allocations', (a) => isListOf(a, isAllocation));
}
export function isLocalReadProjection(v: unknown, runId: string): v is LocalReadProjection {
  return isObj(v) && v.runId === runId && isListOf(v.rows, isLocalReadRow) && isNullOrText(v.nextCursor);
}
function isResidualPreview(v: unknown): v is ResidualPreviewItem {
  return isObj(v) && oneOf(STAGES, v.stage) && isText(v.entryId) && isText(v.cents);
}
function isSuggestion(v: unknown): v is ReviewSuggestion {
  return isObj(v) && isText(v.suggestionId) && oneOf(STAGES, v.stage) && isTextList(v.leftIds) && isTextList(v.rightIds) &&
    isText(v.cents) && isTextList(v.reasonCodes) && isListOf(v.residualPreview, isResidualPreview) &&
    oneOf(SUGGESTION_STATUSES, v.status) && absentOr(v, 'references', isTextList) && absentOr(v, 'descriptions', isTextList);
}
// The summary is exempt from the path rule.
function isSummary(v: unknown): v is ReviewSummary {
  return isPlainObject(v) && isSafeAtLeast(v.total, 0) && isSafeAtLeast(v.pending, 0) && isText(v.pendingCents);
}
export function isReviewPage(v: unknown): v is ReviewPage {
  return isObj(v) && isListOf(v.suggestions, isSuggestion) && isNullOrText(v.nextCursor) &&
    absentOr(v, 'summary', isSummary) && isSafeAtLeast(v.revision, 0);
}
export function isReviewApplied(v: unknown, runId: string): v is ReviewApplied {
  return isObj(v) && v.runId === runId && isNum(v.revision);
}
export function isBulkOutcome(v: unknown, runId: string, expectedPending: number): v is BulkReviewOutcome {
  if (!isObj(v)) return false;
  if (v.outcome === 'conflict') return isSafeAtLeast(v.currentPending, 0);
  if (v.outcome !== 'accepted' && v.outcome !== 'interrupted') return false;
  if (v.runId !== runId || !isSafeAtLeast(v.revision, 0) || !isSafeInteger(v.acceptedCount)) return false;
  if (v.outcome === 'accepted') return v.acceptedCount === expectedPending;
  return v.acceptedCount >= 1 && v.acceptedCount < expectedPending;
}
export function isSelectedInput(v: unknown): v is SelectedInput {
  return isObj(v) && isText(v.id) && isText(v.displayName);
}
export function isInputHandle(v: unknown): v is InputHandle {
  return isObj(v) && matches(v.handle, HANDLE);
}
export function isTourState(v: unknown): v is TourStateRecord {
  return isObj(v) && hasExactly(v, ['inviteSeen']) && isBool(v.inviteSeen);
}
function isDemoAutomaticItem(v: unknown) {
  return isObj(v) && isNullOrText(v.leftReference) && isText(v.leftDate) && isNullOrText(v.rightReference) &&
    isText(v.rightDate) && isText(v.cents);
}
function isDemoReviewItem(v: unknown) {
  return isObj(v) && isNullOrText(v.reference) && isText(v.date) && isText(v.cents);
}
function isDemoResidualRow(v: unknown) {
  return isObj(v) && isText(v.id) && isText(v.date) && isText(v.cents) && isNullOrText(v.reference) &&
    oneOf(SOURCE_ROLES, v.role) && isText(v.establishment) && isText(v.accountId) && isRef(v.origin) &&
    isText(v.residualCents);
}
export function isDemoTourResult(v: unknown): v is DemoTourResult {
  return isObj(v) && isText(v.label) && isSafeAtLeast(v.automatic, 0) && isSafeAtLeast(v.pending, 0) &&
    isListOf(v.automaticItems, isDemoAutomaticItem) && isListOf(v.reviewItems, isDemoReviewItem) &&
    isListOf(v.rows, isDemoResidualRow);
}
export function isExportedFile(v: unknown): v is ExportedFile {
  return isObj(v) && isText(v.fileName) && isSafeAtLeast(v.bytes, 0);
}
// Whether the tray's quit waits for the key shown, how many times "Sair" was chosen while it
// waits, and why the last backups whose keys were not kept were taken away (read once), or null.
export interface BackupStatus { quitWaits: boolean; quitRequests: number; lost: string | null }
export function isBackupStatus(v: unknown): v is BackupStatus {
  return isObj(v) && typeof v.quitWaits === 'boolean' && isSafeAtLeast(v.quitRequests, 0) && (v.lost === null || isText(v.lost));
}
export function isBackupCreated(v: unknown): v is BackupCreated {
  return isObj(v) && matches(v.recoveryKey, RECOVERY_KEY);
}
function isMissingInput(v: unknown): v is MissingManagedInput {
  return isObj(v) && isText(v.relativeName) && matches(v.sha256, INPUT_DIGEST);
}
export function isBackupSummary(v: unknown): v is BackupSummary {
  return isObj(v) && isSafeAtLeast(v.schemaVersion, 0) && isTextList(v.runIds) && isTextList(v.nonTerminalRunIds) &&
    isSafeAtLeast(v.resultRevisions, 0) && isSafeAtLeast(v.financialHistoryEvents, 0) && isSafeAtLeast(v.mappings, 0) &&
    isListOf(v.managedInputsMissing, isMissingInput);
}
export function isRestoreOutcome(v: unknown): v is RestoreOutcome {
  return isObj(v) && isTextList(v.importedRunIds) && isTextList(v.pendingRecovery) &&
    v.restoredInstallationCredentials === 0 && isSafeAtLeast(v.schemaVersion, 0) &&
    isListOf(v.managedInputsMissing, isMissingInput);
}
const isPort = (v: unknown) => isSafeInteger(v) && v >= 1 && v <= 65535;
export function isLocalApiToken(v: unknown): v is LocalApiToken {
  return isObj(v) && hasExactly(v, ['port', 'tokenId', 'token', 'scopes']) && isPort(v.port) &&
    matches(v.tokenId, HANDLE) && matches(v.token, API_TOKEN) && isScopeList(v.scopes);
}
export function isLocalApiStatus(v: unknown): v is LocalApiStatus {
  if (!isObj(v) || !hasExactly(v, ['enabled', 'port', 'tokenId', 'scopes']) || !isBool(v.enabled)) return false;
  if (v.enabled) return isPort(v.port) && matches(v.tokenId, HANDLE) && isScopeList(v.scopes);
  return v.port === null && v.tokenId === null && Array.isArray(v.scopes) && v.scopes.length === 0;
}
export function isUpdateAvailability(v: unknown): v is UpdateAvailability {
  return isObj(v) && hasExactly(v, ['version', 'available']) && isVersion(v.version) && isBool(v.available);
}
export function isUpdatePolicy(v: unknown): v is UpdatePolicy {
  return isObj(v) && hasExactly(v, ['channel', 'canApplyUpdates', 'currentVersion', 'minimumSupported']) &&
    oneOf(CHANNELS, v.channel) && isBool(v.canApplyUpdates) && isVersion(v.currentVersion) && isVersion(v.minimumSupported);
}
export function isUpdatePrefs(v: unknown): v is UpdatePrefs {
  return isObj(v) && hasExactly(v, ['autoUpdatesEnabled', 'snoozeUntil']) && isBool(v.autoUpdatesEnabled) &&
    isNullOrSafe0(v.snoozeUntil);
}
export function isUpdateStatus(v: unknown): v is UpdateStatus {
  return isObj(v) && hasExactly(v, ['lastSuccessAt', 'availableVersion', 'readyVersion', 'autoInstallBlockedVersion',
    'installingNow', 'autoUpdatesEnabled', 'snoozeUntil']) && isNullOrSafe0(v.lastSuccessAt) &&
    isNullOrVersion(v.availableVersion) && isNullOrVersion(v.readyVersion) && isNullOrVersion(v.autoInstallBlockedVersion) &&
    isBool(v.installingNow) && isBool(v.autoUpdatesEnabled) && isNullOrSafe0(v.snoozeUntil);
}
export function isUpdateCheckResult(v: unknown): v is UpdateCheckResult {
  return isObj(v) && hasExactly(v, ['available', 'version']) && isBool(v.available) && isNullOrVersion(v.version);
}
export function isInstallOutcome(v: unknown): v is InstallOutcome {
  if (!isObj(v)) return false;
  if (v.kind === 'failed' || v.kind === 'inProgress') return hasExactly(v, ['kind']);
  return v.kind === 'confirmed' && hasExactly(v, ['kind', 'version']) && isVersion(v.version);
}
export function isReleaseTrustStatus(v: unknown): v is { channel: (typeof CHANNELS)[number] } {
  return isObj(v) && oneOf(CHANNELS, v.channel);
}
export function isRunState(v: unknown): v is RunState {
  return oneOf(RUN_STATES, v);
}
