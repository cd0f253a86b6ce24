import { describe, expect, it, vi } from 'vitest';
import { createDesktopBridge } from '../../src/bridge/bridge';
import { createActivityMarker, createConsentController, NOT_SAVED_NOTICE } from '../../src/controllers/consent';
import { createLoginAttempts, createSessionSequencer, sessionKey } from '../../src/controllers/session';
import { deferred, fakeInvoke, flush } from './fakeInvoke';

const s = (userId: string, root = 'ABCD1234') => ({ userId, root, role: 'owner' as const, expiresAt: Date.now() + 3600_000 });

describe('session sequencer', () => {
  it('keeps the token for the same identity and advances it for another', () => {
    const seq = createSessionSequencer(() => undefined);
    seq.resolveSessionRead(seq.beginSessionRead(), s('u1'));
    expect(seq.acceptAuthentication(seq.beginAuthentication(), s('u1'))).toBe(true);
    expect(seq.snapshot().localResultsToken).toBe(0);
    seq.acceptAuthentication(seq.beginAuthentication(), s('u1', 'OTHER123'));
    expect(seq.snapshot().localResultsToken).toBe(1);
    seq.acceptAuthentication(seq.beginAuthentication(), s('u2', 'OTHER123'));
    expect(seq.snapshot().localResultsToken).toBe(2);
  });
  it('a read overtaken by a sign-in does not replace the signed-in session', () => {
    const seq = createSessionSequencer(() => undefined);
    const read = seq.beginSessionRead();
    seq.acceptAuthentication(seq.beginAuthentication(), s('u2'));
    expect(seq.resolveSessionRead(read, null)).toBe(false);
    expect(seq.snapshot().session?.userId).toBe('u2');
  });
  it('a sign-out makes an approval under way outdated', () => {
    const seq = createSessionSequencer(() => undefined);
    const ticket = seq.beginAuthentication();
    seq.beginExplicitLogout();
    expect(seq.acceptAuthentication(ticket, s('u1'))).toBe(false);
    expect(seq.snapshot()).toEqual({ session: null, localResultsToken: 1 });
  });
});

describe('session key', () => {
  it('tells every sign-in from the one before, the same user included', () => {
    const first = { userId: 'u1', root: 'ABCD1234', role: 'owner' as const, expiresAt: 1_800_000_000_000 };
    const keys = [
      sessionKey(first),
      sessionKey(null),
      sessionKey({ ...first, expiresAt: first.expiresAt + 1 }),  // the same user signed in again
      sessionKey({ ...first, root: 'OTHER123' }),
      sessionKey({ ...first, userId: 'u2' }),
    ];
    expect(new Set(keys).size).toBe(keys.length);
    expect(sessionKey({ ...first })).toBe(keys[0]);
  });
});

describe('sign-in attempts', () => {
  it('an attempt whose panel left the page changes nothing', async () => {
    const login = deferred<unknown>();
    const { invoke } = fakeInvoke({ begin_login: () => login.promise, get_session: s('u1') });
    const statuses: string[] = [];
    const attempts = createLoginAttempts((st) => statuses.push(st));
    const hooks = { onPending: vi.fn(), onAuthenticationStarted: () => 1, onAuthenticated: vi.fn() };
    const done = attempts.press(createDesktopBridge(invoke), 'abc', hooks);
    attempts.dispose();
    login.resolve({ state: 'opened' });
    await done;
    expect(statuses).toEqual(['waiting']);
    expect(hooks.onAuthenticated).not.toHaveBeenCalled();
    expect(hooks.onPending).toHaveBeenCalledTimes(1); // only the start, while still the latest
  });
  it('no session after the approval is a failure', async () => {
    const { invoke } = fakeInvoke({ begin_login: { state: 'opened' }, get_session: null });
    const statuses: string[] = [];
    const hooks = { onPending: vi.fn(), onAuthenticationStarted: () => 1, onAuthenticated: vi.fn() };
    await createLoginAttempts((st) => statuses.push(st)).press(createDesktopBridge(invoke), 'ABC', hooks);
    expect(statuses).toEqual(['waiting', 'error']);
    expect(hooks.onPending.mock.calls).toEqual([[true], [false]]);
  });
});

describe('consent', () => {
  it.each([
    ['a denial not persisted shows the notice', { consent: 'denied', persisted: false }, 'denied', NOT_SAVED_NOTICE],
    ['a read failure leaves consent unknown', 'ACTIVITY_CONSENT_UNAVAILABLE', null,
      'Não foi possível consultar a preferência atual. Você ainda pode desligar as métricas de uso abaixo.'],
    ['granted', { consent: 'granted', persisted: true }, 'granted', null],
  ])('%s', async (_n, answer, consent, error) => {
    const { invoke } = fakeInvoke({ get_desktop_activity_consent: typeof answer === 'string' ? () => Promise.reject(answer) : answer });
    const c = createConsentController(() => undefined);
    await c.read(createDesktopBridge(invoke));
    expect(c.snapshot()).toEqual({ consent, saving: false, error });
  });
  it('a failed save keeps the consent; a failed denial shows the not-saved notice', async () => {
    const { invoke } = fakeInvoke({ get_desktop_activity_consent: { consent: 'unset', persisted: true },
      set_desktop_activity_consent: () => Promise.reject('ACTIVITY_CONSENT_UNAVAILABLE') });
    const b = createDesktopBridge(invoke);
    const c = createConsentController(() => undefined);
    await c.read(b);
    await c.choose(b, 'granted');
    expect(c.snapshot()).toEqual({ consent: 'unset', saving: false, error: 'Não foi possível salvar sua escolha. Tente novamente.' });
    await c.choose(b, 'denied');
    expect(c.snapshot().error).toBe(NOT_SAVED_NOTICE);
  });
  // A denial the native side could not write is refused, yet stays in force there: read back it
  // answers "denied". The page then takes the denial (the question closes, the notice stays);
  // anything else read back is a real failure that leaves the consent as it was.
  it.each([
    { what: 'the denial in force, not saved', from: 'unset', back: { consent: 'denied', persisted: false }, consent: 'denied', error: NOT_SAVED_NOTICE },
    { what: 'the denial written by the read\'s retry', from: 'unset', back: { consent: 'denied', persisted: true }, consent: 'denied', error: null },
    { what: 'the denial in force, from the panel over a grant', from: 'granted', back: { consent: 'denied', persisted: false }, consent: 'denied',
      error: NOT_SAVED_NOTICE },
    { what: 'nothing in force', from: 'unset', back: { consent: 'unset', persisted: true }, consent: 'unset', error: NOT_SAVED_NOTICE },
    { what: 'a failed read', from: 'unset', back: 'SESSION_EXPIRED', consent: 'unset', error: NOT_SAVED_NOTICE },
  ])('a refused denial read back: $what', async ({ from, back, consent, error }) => {
    let reads = 0;
    const { invoke } = fakeInvoke({
      get_desktop_activity_consent: () => (reads++ === 0 ? { consent: from, persisted: true } : typeof back === 'string' ? Promise.reject(back) : back),
      set_desktop_activity_consent: () => Promise.reject('ACTIVITY_CONSENT_UNAVAILABLE') });
    const b = createDesktopBridge(invoke);
    const c = createConsentController(() => undefined);
    await c.read(b);
    await c.choose(b, 'denied');
    expect(c.snapshot()).toEqual({ consent, saving: false, error });
    expect(reads).toBe(2);
  });
  it('a refused denial read back after a sign-out changes nothing', async () => {
    const back = deferred<unknown>();
    let reads = 0;
    const { invoke } = fakeInvoke({
      get_desktop_activity_consent: () => (reads++ === 0 ? { consent: 'unset', persisted: true } : back.promise),
      set_desktop_activity_consent: () => Promise.reject('ACTIVITY_CONSENT_UNAVAILABLE') });
    const b = createDesktopBridge(invoke);
    const seq = createSessionSequencer(() => undefined);
    const c = createConsentController(() => undefined);
    seq.acceptAuthentication(seq.beginAuthentication(), s('u1'));
    await c.read(b);
    const choosing = c.choose(b, 'denied');
    await flush();
    expect(reads).toBe(2);
    // The frame's sign-out: the sequencer's, then the consent forgotten.
    seq.beginExplicitLogout();
    c.reset();
    back.resolve({ consent: 'denied', persisted: false });
    await choosing;
    expect(seq.snapshot().session).toBeNull();
    expect(c.snapshot()).toEqual({ consent: null, saving: false, error: null });
  });
  it('a read answered after a sign-out does not bring the consent back', async () => {
    const read = deferred<unknown>();
    const { invoke } = fakeInvoke({ get_desktop_activity_consent: () => read.promise });
    const c = createConsentController(() => undefined);
    const p = c.read(createDesktopBridge(invoke));
    c.reset();
    read.resolve({ consent: 'granted', persisted: true });
    await p;
    expect(c.snapshot().consent).toBeNull();
  });
  it('marks at most once per 30 s, only with consent granted', async () => {
    let now = 1_000_000;
    const { invoke, calls } = fakeInvoke({ mark_desktop_activity: null });
    const b = createDesktopBridge(invoke);
    const m = createActivityMarker(() => now);
    expect(m.maybeMark(b, 'unset', true)).toBe(false);
    expect(m.maybeMark(b, 'granted', true)).toBe(true);
    now += 10_000;
    expect(m.maybeMark(b, 'granted', true)).toBe(false);
    now += 20_000;
    expect(m.maybeMark(b, 'granted', true)).toBe(true);
    now += 5_000; // a sign-out and a new sign-in do not reset the clock
    expect(m.maybeMark(b, 'granted', true)).toBe(false);
    await flush();
    expect(calls.length).toBe(2);
  });
});
