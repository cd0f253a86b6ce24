// The usage-metrics consent kept by the frame for the current session, and the
// rule that gates activity marks on it.
import type { PartialBridge } from '../bridge/bridge';
import type { Consent } from '../bridge/patterns';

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
        set({ error: choice === 'denied' ? NOT_SAVED_NOTICE : SAVE_FAILED_NOTICE });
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
