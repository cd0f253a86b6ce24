// The summary typed for a hand-off and its local preview. The summary belongs
// to the session it was typed in: once the session token moves on (a
// sign-out, or a sign-in of another user or company root) it starts over, so
// the next user never finds the previous one's text on the Suporte screen.
import { redactHandoffText } from './redact';

export interface HandoffState { raw: string; preview: string }
export const initialHandoff: HandoffState = { raw: '', preview: '' };

export function createHandoffController(publish: (s: HandoffState) => void) {
  let s = initialHandoff;
  let token: number | null = null;
  const set = (next: HandoffState) => {
    s = next;
    publish(s);
  };
  return {
    snapshot: () => s,
    // The preview is computed at every change; the raw text stays as typed.
    edit(raw: string): void {
      set({ raw, preview: redactHandoffText(raw) });
    },
    // The session token the screen is shown under.
    follow(next: number): void {
      if (token !== null && token !== next && s !== initialHandoff) set(initialHandoff);
      token = next;
    },
  };
}
export type HandoffController = ReturnType<typeof createHandoffController>;
