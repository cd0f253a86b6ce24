// Formatting and date rules shared by the screens.
import { DomainError } from './bridge/errors';
import type { SourceRole } from './bridge/patterns';

const CENTS_TEXT = /^-?[0-9]+$/;

// Decimal cents text to Brazilian money: "-123456" -> "-R$ 1.234,56".
export function formatCents(cents: string): string {
  if (!CENTS_TEXT.test(cents)) throw new DomainError('INVALID_MONEY');
  const negative = cents.startsWith('-');
  let digits = (negative ? cents.slice(1) : cents).replace(/^0+(?=.)/, '');
  digits = digits.padStart(3, '0');
  const reais = digits.slice(0, -2).replace(/\B(?=(\d{3})+(?!\d))/g, '.');
  return `${negative ? '-' : ''}R$ ${reais},${digits.slice(-2)}`;
}

const ISO_DATE = /^([0-9]{4})-([0-9]{2})-([0-9]{2})$/;
const DAY_MS = 86400000;

// Days from 1970-01-01, or null for a text that is not a real calendar date
// (years 0000 to 0099 are refused: the date built in UTC must give them back).
export function calendarDayNumber(text: string): number | null {
  const m = ISO_DATE.exec(text);
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const date = new Date(Date.UTC(y, mo - 1, d));
  const back = `${String(date.getUTCFullYear()).padStart(4, '0')}-${String(date.getUTCMonth() + 1).padStart(2, '0')}-${String(date.getUTCDate()).padStart(2, '0')}`;
  if (back !== text) return null;
  return Math.round(date.getTime() / DAY_MS);
}

export const MAX_BANK_WINDOW_DAYS = 31;

export function bankWindowDays(from: string, to: string): number | null {
  const a = calendarDayNumber(from);
  const b = calendarDayNumber(to);
  if (a === null || b === null || b < a) return null;
  return b - a + 1;
}

export function isValidBankWindow(from: string, to: string): boolean {
  const days = bankWindowDays(from, to);
  return days !== null && days <= MAX_BANK_WINDOW_DAYS;
}

export function formatDateBr(text: string): string {
  const m = ISO_DATE.exec(text);
  return m ? `${m[3]}/${m[2]}/${m[1]}` : text;
}

export function formatCnpjRoot(root: string): string {
  return /^[0-9]{8}$/.test(root) ? `${root.slice(0, 2)}.${root.slice(2, 5)}.${root.slice(5)}` : root;
}

export const roleLabels: Record<SourceRole, string> = { erp: 'ERP', sales: 'Vendas', settlement: 'Repasse', bank: 'Banco' };
export const accountRoleLabels: Record<string, string> = { owner: 'Proprietário', operator: 'Operador' };

export function channelLabel(channel: string): string {
  return channel === 'production' ? 'Canal estável' : 'Canal de pré-lançamento';
}
export function channelShortLabel(channel: string): string {
  return channel === 'production' ? 'Estável' : 'Prévia';
}

export const SESSION_WARNING_MS = 900000;

export type SessionExpiryView =
  | { kind: 'expired'; text: string }
  | { kind: 'warning'; text: string }
  | { kind: 'until'; text: string; time: string };

const two = (n: number) => String(n).padStart(2, '0');

// What the title bar shows for a session expiring at expiresAt, seen at now
// (both in milliseconds since 1970; the time shown is the local time).
export function sessionExpiryView(expiresAt: number, now: number): SessionExpiryView {
  const remaining = expiresAt - now;
  if (remaining <= 0) return { kind: 'expired', text: 'Sessão expirada' };
  if (remaining <= SESSION_WARNING_MS) {
    return { kind: 'warning', text: `Expira em ${Math.max(1, Math.ceil(remaining / 60000))} min` };
  }
  const at = new Date(expiresAt);
  const today = new Date(now);
  const time = `${two(at.getHours())}:${two(at.getMinutes())}`;
  const sameDay = at.getFullYear() === today.getFullYear() && at.getMonth() === today.getMonth() &&
    at.getDate() === today.getDate();
  return { kind: 'until', text: 'Sessão até ', time: sameDay ? time : `${two(at.getDate())}/${two(at.getMonth() + 1)} ${time}` };
}
