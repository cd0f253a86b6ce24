// The run the wizard follows, kept where the page loaded again finds it. The page's process can
// end under the program, which then loads the page again while the native side keeps the session
// and the run: the wizard built anew asks here and follows that same run, running or ended, as it
// does after a visit to another section. The window's session storage outlives the page's process
// and ends with the program; the wizard forgets the run when it ends for good (a sign-out, or a
// sign-in of another identity). A storage the page may not use keeps nothing.
import { isPreparedRun, type PreparedRun } from '../bridge/shapes';

export const FOLLOWED_RUN_KEY = 'ledgrove.followedRun';

function storage(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

export function rememberFollowedRun(run: PreparedRun): void {
  try {
    storage()?.setItem(FOLLOWED_RUN_KEY, JSON.stringify(run));
  } catch {
    // Nothing kept: a page loaded again opens at the first step.
  }
}

export function followedRun(): PreparedRun | null {
  try {
    const text = storage()?.getItem(FOLLOWED_RUN_KEY);
    if (text == null) return null;
    const run: unknown = JSON.parse(text);
    return isPreparedRun(run) ? run : null;
  } catch {
    return null;
  }
}

export function forgetFollowedRun(): void {
  try {
    storage()?.removeItem(FOLLOWED_RUN_KEY);
  } catch {
    // Nothing was kept.
  }
}
