// The usage-metrics consent kept by the frame for the current session, and the
// rule that gates activity marks on it.
import type { PartialBridge } from '../bridge/bridge';
import type { Consent } from '../bridge/patterns';
import type { ConsentStatus } from '../bridge/shapes';

export const NOT_SAVED_NOTICE =
  'A revogação não foi salva. Ela vale somente enquanto este aplicativo estiver aberto. Tente novamente para mantê-la após reiniciar.';
export const READ_FAILED_NOTICE =
  'Não foi possível consultar a preferência atual. Você ainda pode desligar as métricas de uso abaixo.';
export const SAVE_FAILED_NOTICE = 'Não foi possível salvar sua escolha. Tente novamente.';

export interface ConsentState { consent: Consent | null; saving: boolean; error: string | null }
export const initialConsent: ConsentState = { consent: null, saving: false, error: null };

export function createConsentController(publish: (s: ConsentState) => void) {
  let state: ConsentState = initialConsent;
  let epoch = 0; // advanced whenever the session changes or the frame goes away
  const set = (patch: Partial<ConsentState>) => {
    state = { ...state, ...patch };
    publish(state);
  };
  // The native side refuses a denial it could not write with the same code as any other failure,
  // yet keeps it in force until the program ends. Read back, such a denial answers "denied" (not
  // saved, unless the read's own retry wrote it): the consent follows that answer, so the
  // question closes instead of staying open with no way out. Any other answer, or a failed read,
  // is a real failure.
  async function denialInForce(bridge: PartialBridge): Promise<ConsentStatus | null> {
    if (!bridge.getDesktopActivityConsent) return null;
    try {
      const v = await bridge.getDesktopActivityConsent();
      return v.consent === 'denied' ? v : null;
    } catch {
      return null;
    }
  }
  return {
    snapshot: () => state,
    // A sign-in or a sign-out: forget the consent; answers under way are dropped.
    reset(): void {
      epoch++;
      set({ consent: null, error: null, saving: false });
    },
    async read(bridge: PartialBridge): Promise<void> {
      if (!bridge.getDesktopActivityConsent) return;
      const mine = epoch;
      try {
        const v = await bridge.getDesktopActivityConsent();
        if (mine !== epoch) return;
        set({ consent: v.consent, error: v.persisted ? null : NOT_SAVED_NOTICE });
      } catch {
        if (mine !== epoch) return;
        set({ consent: null, error: READ_FAILED_NOTICE });
      }
    },
    async choose(bridge: PartialBridge, choice: 'granted' | 'denied'): Promise<void> {
      if (!bridge.setDesktopActivityConsent) return;
      const mine = epoch;
      set({ saving: true, error: null });
      try {
        const v = await bridge.setDesktopActivityConsent(choice);
        if (mine !== epoch) return;
        set({ consent: v.consent, error: v.persisted ? null : NOT_SAVED_NOTICE });
      } catch {
        if (mine !== epoch) return;
        const denied = choice === 'denied' ? await denialInForce(bridge) : null;
        if (mine !== epoch) return;
        if (denied) set({ consent: 'denied', error: denied.persisted ? null : NOT_SAVED_NOTICE });
        else set({ error: choice === 'denied' ? NOT_SAVED_NOTICE : SAVE_FAILED_NOTICE });
      } finally {
        if (mine === epoch) set({ saving: false });
      }
    },
  };
}

export const ACTIVITY_MARK_INTERVAL_MS = 30000;

// At most one mark per interval, over the life of the page (sign-outs do not
// reset it). Returns whether a mark was sent.
export function createActivityMarker(now: () => number = Date.now) {
  let last: number | null = null;
  return {
    maybeMark(bridge: PartialBridge, consent: Consent | null, signedIn: boolean): boolean {
      if (!signedIn || consent !== 'granted' || !bridge.markDesktopActivity) return false;
      const t = now();
      if (last !== null && t - last < ACTIVITY_MARK_INTERVAL_MS) return false;
      last = t;
      bridge.markDesktopActivity().catch(() => undefined);
      return true;
    },
  };
}
