import { describe, expect, it } from 'vitest';
import { bankWindowDays, calendarDayNumber, formatCents, formatCnpjRoot, formatDateBr, isValidBankWindow, sessionExpiryView } from '../../src/format';

describe('formatCents', () => {
  it.each([
    ['0', 'R$ 0,00'], ['5', 'R$ 0,05'], ['-123456', '-R$ 1.234,56'], ['100000000', 'R$ 1.000.000,00'],
    ['000123', 'R$ 1,23'], ['-5', '-R$ 0,05'], ['99999999999999999999', 'R$ 999.999.999.999.999.999,99'],
  ])('%s -> %s', (cents, shown) => expect(formatCents(cents)).toBe(shown));
  it.each(['', '-', '1,5', '1e3', ' 5'])('refuses %j', (t) => expect(() => formatCents(t)).toThrow('INVALID_MONEY'));
});

describe('bank window', () => {
  it.each([
    ['2026-08-03', '2026-09-02', true, 31],
    ['2026-08-03', '2026-09-03', false, 32],
    ['2026-08-03', '2026-08-03', true, 1],
    ['2026-08-03', '2026-08-02', false, null],
    ['2026-08-03', '', false, null],
    ['2026-02-28', '2026-02-29', false, null],
    ['2028-02-28', '2028-02-29', true, 2],
    ['2026-04-01', '2026-04-31', false, null],
    ['0099-01-01', '0099-01-02', false, null],
    ['2026-13-01', '2026-13-02', false, null],
  ])('%s..%s', (from, to, valid, days) => {
    expect(isValidBankWindow(from, to)).toBe(valid);
    expect(bankWindowDays(from, to)).toBe(days);
  });
  it('counts days from 1970', () => {
    expect(calendarDayNumber('1970-01-01')).toBe(0);
    expect(calendarDayNumber('2026-8-03')).toBeNull();
    expect(calendarDayNumber('2026-00-10')).toBeNull();
  });
  it('shows dates and roots the Brazilian way', () => {
    expect(formatDateBr('2026-08-03')).toBe('03/08/2026');
    expect(formatDateBr('agosto')).toBe('agosto');
    expect(formatCnpjRoot('12345678')).toBe('12.345.678');
    expect(formatCnpjRoot('ABC12345')).toBe('ABC12345');
  });
});

describe('session expiry indicator', () => {
  const now = new Date(2026, 7, 3, 10, 0, 0).getTime();
  it.each([
    [61_000, 'warning', 'Expira em 2 min'],
    [1_000, 'warning', 'Expira em 1 min'],
    [900_000, 'warning', 'Expira em 15 min'],
    [0, 'expired', 'Sessão expirada'],
    [-5, 'expired', 'Sessão expirada'],
  ])('%d ms left', (left, kind, text) => {
    expect(sessionExpiryView(now + left, now)).toEqual({ kind, text });
  });
  it('one millisecond past the warning shows the time of day', () => {
    const v = sessionExpiryView(now + 900_001, now);
    expect(v.kind).toBe('until');
    expect(v).toMatchObject({ text: 'Sessão até ', time: '10:15' });
  });
  it('an expiry on the next day shows the day and month first', () => {
    expect(sessionExpiryView(new Date(2026, 7, 4, 9, 5).getTime(), now)).toMatchObject({ time: '04/08 09:05' });
  });
});
