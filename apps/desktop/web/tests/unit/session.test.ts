import { afterEach, describe, expect, it, vi } from 'vitest';
import { createDesktopBridge } from '../../src/bridge/bridge';
import { createActivityMarker, createConsentController, NOT_SAVED_NOTICE } from '../../src/controllers/consent';
import {
  NO_SESSION, SESSION_POLL_MS, createLoginAttempts, createSessionSequencer, createSessionWatch, sessionKey,
} from '../../src/controllers/session';
import { deferred, fakeInvoke, flush, reject, type Answer } from './fakeInvoke';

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

// The session the page shows ends under it: a command refused for want of a session, or the
// session state read while a session is shown, tells the page once; nothing else does.
describe('session watch', () => {
  afterEach(() => vi.useRealTimers());
  const held = (signedIn: boolean) => ({ signedIn });
  function watched(answers: Record<string, Answer>, now?: () => number) {
    const { invoke, calls } = fakeInvoke(answers);
    const ended = vi.fn();
    const watch = createSessionWatch(ended, now);
    const bridge = createDesktopBridge(watch.watched(invoke));
    const show = (session: ReturnType<typeof s> | null) => watch.follow(session, bridge.getSessionState);
    return { watch, bridge, calls, ended, show };
  }
  const reads = (calls: { name: string }[]) => calls.filter((c) => c.name === 'get_session_state').length;

  it.each([
    ['the state read says none is held', 'poll'],
    ['a command is refused for want of a session', 'refusal'],
  ])('%s: the page is told once', async (_, way) => {
    vi.useFakeTimers();
    let signedIn = true;
    const { bridge, calls, ended, show } = watched({ get_session_state: () => held(signedIn), select_inputs: reject(NO_SESSION) });
    show(s('u1'));
    await vi.advanceTimersByTimeAsync(SESSION_POLL_MS * 3);
    expect(reads(calls)).toBe(3);
    expect(ended).not.toHaveBeenCalled();
    if (way === 'poll') signedIn = false;
    else await expect(bridge.selectInputs()).rejects.toBe(NO_SESSION);
    await vi.advanceTimersByTimeAsync(SESSION_POLL_MS * 3);
    await expect(bridge.selectInputs()).rejects.toBe(NO_SESSION);
    expect(ended).toHaveBeenCalledTimes(1);
    // Told: the state is not asked again for this session.
    const asked = reads(calls);
    await vi.advanceTimersByTimeAsync(SESSION_POLL_MS * 3);
    expect(reads(calls)).toBe(asked);
  });
  it('other refusals, a failed read and a session still held tell nothing', async () => {
    vi.useFakeTimers();
    let n = 0;
    const { bridge, ended, show } = watched({
      get_session_state: () => (++n % 2 === 0 ? Promise.reject('SESSION_UNAVAILABLE') : held(true)),
      submit_testimonial: reject('TESTIMONIAL_SESSION_REQUIRED'), select_inputs: reject('SESSION_UNAVAILABLE'),
      mark_desktop_activity: reject('ACTIVITY_SESSION_REQUIRED'),
    });
    show(s('u1'));
    await vi.advanceTimersByTimeAsync(SESSION_POLL_MS * 4);
    await expect(bridge.selectInputs()).rejects.toBe('SESSION_UNAVAILABLE');
    await expect(bridge.markDesktopActivity()).rejects.toBe('ACTIVITY_SESSION_REQUIRED');
    expect(n).toBe(4);
    expect(ended).not.toHaveBeenCalled();
  });
  it('nothing is asked while no session is shown, and a refusal then tells nothing', async () => {
    vi.useFakeTimers();
    const { bridge, calls, ended, show } = watched({ get_session_state: held(false), select_inputs: reject(NO_SESSION) });
    show(null);
    await vi.advanceTimersByTimeAsync(SESSION_POLL_MS * 3);
    await expect(bridge.selectInputs()).rejects.toBe(NO_SESSION);
    show(s('u1'));
    show(null);  // signed out by the page before the first read
    await vi.advanceTimersByTimeAsync(SESSION_POLL_MS * 3);
    expect(reads(calls)).toBe(0);
    expect(ended).not.toHaveBeenCalled();
  });
  it('an answer to a call made under the session before the one shown changes nothing', async () => {
    vi.useFakeTimers();
    const refusal = deferred<unknown>();
    const read = deferred<unknown>();
    const { bridge, ended, show } = watched({ select_inputs: () => refusal.promise, get_session_state: () => read.promise });
    show(s('u1'));
    await vi.advanceTimersByTimeAsync(SESSION_POLL_MS);
    const pick = bridge.selectInputs();
    show(s('u2'));  // another sign-in meanwhile
    refusal.reject(NO_SESSION);
    read.resolve(held(false));
    await expect(pick).rejects.toBe(NO_SESSION);
    await vi.advanceTimersByTimeAsync(0);
    expect(ended).not.toHaveBeenCalled();
  });
  it('a session shown past its expiry is left to the title bar until a command is refused', async () => {
    vi.useFakeTimers();
    const session = s('u1');
    let clock = session.expiresAt - SESSION_POLL_MS;
    const { bridge, ended, show } = watched({ get_session_state: held(false), select_inputs: reject(NO_SESSION) }, () => clock);
    clock = session.expiresAt;
    show(session);
    await vi.advanceTimersByTimeAsync(SESSION_POLL_MS * 3);
    expect(ended).not.toHaveBeenCalled();
    await expect(bridge.selectInputs()).rejects.toBe(NO_SESSION);
    expect(ended).toHaveBeenCalledTimes(1);
  });
});
