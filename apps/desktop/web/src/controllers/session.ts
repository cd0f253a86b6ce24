// Orders session reads, sign-ins and sign-outs so that a late answer can never
// bring back a session the user has already left.
import type { PartialBridge } from '../bridge/bridge';
import type { InvokeFn } from '../bridge/native';
import type { SessionState, SessionSummary } from '../bridge/shapes';

export interface SessionSnapshot { session: SessionSummary | null; localResultsToken: number }

export function sameIdentity(shown: SessionSummary | null, next: SessionSummary): boolean {
  return shown !== null && shown.userId === next.userId && shown.root === next.root;
}

// What tells one signed-in session from another: every sign-in gives a new
// expiry, so a second sign-in of the same user is a new session too.
export function sessionKey(session: SessionSummary | null): string | null {
  return session === null ? null : JSON.stringify([session.userId, session.root, session.expiresAt]);
}

// The setters of a screen's operations, each bound to the session it began
// in: once `end` has been called (the user signed out, or another user or
// company root signed in), an answer still on its way changes nothing.
export function sessionScope<P>(set: (patch: P) => void) {
  let session = 0;
  return {
    setFor(): (patch: P) => void {
      const mine = session;
      return (patch) => {
        if (mine === session) set(patch);
      };
    },
    end(): void {
      session++;
    },
  };
}

export function createSessionSequencer(publish: (s: SessionSnapshot) => void) {
  let snap: SessionSnapshot = { session: null, localResultsToken: 0 };
  let readSeq = 0;
  let signInSeq = 0;
  const set = (next: SessionSnapshot) => {
    snap = next;
    publish(snap);
  };
  return {
    snapshot: () => snap,
    beginSessionRead(): number {
      return ++readSeq;
    },
    resolveSessionRead(ticket: number, session: SessionSummary | null): boolean {
      if (ticket !== readSeq) return false;
      set({ session, localResultsToken: snap.localResultsToken });
      return true;
    },
    beginAuthentication(): number {
      readSeq++;
      return ++signInSeq;
    },
    acceptAuthentication(ticket: number, session: SessionSummary): boolean {
      if (ticket !== signInSeq) return false;
      readSeq++;
      const token = sameIdentity(snap.session, session) ? snap.localResultsToken : snap.localResultsToken + 1;
      set({ session, localResultsToken: token });
      return true;
    },
    beginExplicitLogout(): void {
      signInSeq++;
      readSeq++;
      set({ session: null, localResultsToken: snap.localResultsToken + 1 });
    },
  };
}
export type SessionSequencer = ReturnType<typeof createSessionSequencer>;

// The native side's refusal of a command that needs a session when it holds none.
export const NO_SESSION = 'SESSION_REQUIRED';
// How often the page asks whether the session it shows is still held, while it shows one.
export const SESSION_POLL_MS = 1000;

// Tells the page that the session it shows has ended under it, by anything but its own sign-out (a
// logout another script called, a session the native side no longer holds): a command refused for
// want of a session, or the native side's session state, asked while a session is shown, answering
// that none is held. The page's own screens never see that state otherwise, since nothing flows
// from the native side to the page by itself. A session shown past its expiry is left to the title
// bar, which says it expired, until a command is refused. `ended` is told at most once per session
// shown; an answer to a call made under another session than the one shown changes nothing.
export function createSessionWatch(ended: () => void, now: () => number = () => Date.now()) {
  let shown: SessionSummary | null = null;
  let shownKey: string | null = null;
  // Counts the sessions shown: a read or a refusal is about the one shown when it was asked.
  let generation = 0;
  let told = false;
  const gone = (mine: number, byPoll: boolean) => {
    if (mine !== generation || shown === null || told) return;
    if (byPoll && now() >= shown.expiresAt) return;
    told = true;
    ended();
  };
  const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
  async function poll(mine: number, read: () => Promise<SessionState>): Promise<void> {
    while (mine === generation && !told) {
      await sleep(SESSION_POLL_MS);
      if (mine !== generation || told) return;
      try {
        if (!(await read()).signedIn) gone(mine, true);
      } catch {
        // Asked again at the next step.
      }
    }
  }
  return {
    // The raw entry point, with every refusal for want of a session seen on its way to the caller.
    watched(invoke: InvokeFn): InvokeFn {
      return (name, args, options) => {
        const mine = generation;
        return invoke(name, args, options).catch((failure: unknown) => {
          if (failure === NO_SESSION) gone(mine, false);
          throw failure;
        });
      };
    },
    // The session the page shows now (null: none), and how its state is read while it is shown.
    follow(session: SessionSummary | null, read?: () => Promise<SessionState>): void {
      const key = sessionKey(session);
      if (key === shownKey) return;
      generation++;
      shown = session;
      shownKey = key;
      told = false;
      if (session !== null && read) void poll(generation, read);
    },
    // The page is gone: nothing more is asked.
    stop(): void {
      generation++;
      shown = null;
      shownKey = null;
    },
  };
}
export type SessionWatch = ReturnType<typeof createSessionWatch>;

// The device approval: beginLogin answers only once the browser step has
// ended, then the session is read back.
export async function loginAndReadSession(bridge: PartialBridge, root: string, setPending: (p: boolean) => void,
  acceptSession: (s: SessionSummary) => void): Promise<SessionSummary> {
  setPending(true);
  try {
    if (!bridge.beginLogin || !bridge.getSession) throw new Error('SESSION_NOT_ESTABLISHED');
    await bridge.beginLogin(root);
    const session = await bridge.getSession();
    if (session === null) throw new Error('SESSION_NOT_ESTABLISHED');
    acceptSession(session);
    return session;
  } finally {
    setPending(false);
  }
}

export const LOGIN_MESSAGES = {
  idle: 'Entre pela conta para autorizar este dispositivo.',
  waiting: 'Aguardando a aprovação segura no navegador.',
  ok: 'Dispositivo autorizado com sucesso.',
  error: 'Não foi possível iniciar o login com segurança.',
} as const;
export type LoginStatus = keyof typeof LOGIN_MESSAGES;
export const MAX_ROOT_INPUT = 18;

// One sign-in attempt of the panel; only the latest attempt may change anything.
export function createLoginAttempts(publish: (status: LoginStatus) => void) {
  let attempt = 0;
  return {
    async press(bridge: PartialBridge, root: string, hooks: {
      onPending: (p: boolean) => void; onAuthenticationStarted: () => number;
      onAuthenticated: (s: SessionSummary, ticket: number) => void;
    }): Promise<void> {
      const mine = ++attempt;
      const ticket = hooks.onAuthenticationStarted();
      publish('waiting');
      try {
        await loginAndReadSession(bridge, root,
          (p) => { if (mine === attempt) hooks.onPending(p); },
          (s) => { if (mine === attempt) hooks.onAuthenticated(s, ticket); });
        if (mine === attempt) publish('ok');
      } catch {
        if (mine === attempt) publish('error');
      }
    },
    // The panel left the page: an attempt still under way changes nothing.
    dispose(): void {
      attempt++;
    },
  };
}
