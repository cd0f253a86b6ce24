// Value patterns the page checks before sending and after receiving. Each must
// match the whole text.
export const RUN_ID = /^[A-Za-z0-9-]{1,128}$/;
export const HANDLE = /^[A-Za-z0-9_-]{16,}$/;
export const API_TOKEN = /^[A-Za-z0-9_-]{43}$/;
export const VERSION = /^[0-9]+\.[0-9]+\.[0-9]+$/;
export const RECOVERY_KEY = /^[0-9A-Fa-f]{4}(-[0-9A-Fa-f]{4}){15}$/;
export const INPUT_DIGEST = /^[0-9A-Fa-f]{64}$/;

export const MAX_SAFE = 9007199254740991;

export function isSafeInteger(v: unknown): v is number {
  return typeof v === 'number' && Number.isInteger(v) && Math.abs(v) <= MAX_SAFE;
}
export function isSafeAtLeast(v: unknown, min: number): v is number {
  return isSafeInteger(v) && v >= min;
}
export function matches(v: unknown, pattern: RegExp): v is string {
  return typeof v === 'string' && pattern.test(v);
}

export const SOURCE_ROLES = ['erp', 'sales', 'settlement', 'bank'] as const;
export const SOURCE_STATUSES = ['ready', 'adjust', 'unsupported', 'error'] as const;
export const FLOWS = ['erp-bank', 'sales-settlement-bank', 'none'] as const;
export const STAGES = ['erp-bank', 'sales-settlement', 'settlement-bank'] as const;
export const SUGGESTION_STATUSES = ['pending', 'accepted', 'rejected'] as const;
export const RUN_STATES = ['prepared', 'running', 'finalizationPending', 'completed', 'cancelled', 'failed'] as const;
export const SCOPES = ['runs:write', 'results:read', 'exports:write'] as const;
export const CHANNELS = ['pre-g4', 'production'] as const;
export const INSTALL_RESULTS = ['applied', 'deferred'] as const;
export const CONSENTS = ['unset', 'granted', 'denied'] as const;
export const ACCOUNT_ROLES = ['owner', 'operator'] as const;

export type SourceRole = (typeof SOURCE_ROLES)[number];
export type SourceStatusValue = (typeof SOURCE_STATUSES)[number];
export type Flow = (typeof FLOWS)[number];
export type Stage = (typeof STAGES)[number];
export type SuggestionStatus = (typeof SUGGESTION_STATUSES)[number];
export type RunState = (typeof RUN_STATES)[number];
export type Scope = (typeof SCOPES)[number];
export type Consent = (typeof CONSENTS)[number];
export type AccountRole = (typeof ACCOUNT_ROLES)[number];

export function oneOf<T extends string>(set: readonly T[], v: unknown): v is T {
  return typeof v === 'string' && (set as readonly string[]).includes(v);
}

// At least one scope, each known, none twice.
export function isScopeList(v: unknown): v is Scope[] {
  if (!Array.isArray(v) || v.length === 0) return false;
  const seen = new Set<string>();
  for (const s of v) {
    if (!oneOf(SCOPES, s) || seen.has(s)) return false;
    seen.add(s);
  }
  return true;
}

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}
