// Orders session reads, sign-ins and sign-outs so that a late answer can never
// bring back a session the user has already left.
import type { PartialBridge } from '../bridge/bridge';
import type { SessionSummary } from '../bridge/shapes';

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
