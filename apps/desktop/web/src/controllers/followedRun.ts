// The run the wizard follows, kept where the page loaded again finds it. The page's process can
// end under the program, which then loads the page again while the native side keeps the session
// and the run: the wizard built anew asks here and follows that same run, running or ended, as it
// does after a visit to another section. The window's session storage outlives the page's process
// and ends with the program; the wizard forgets the run when it ends for good (a sign-out, or a
// sign-in of another identity). A storage the page may not use keeps nothing.
//
// The names the review shows the run's sources by are kept with it: they come from the files as
// the person picked them and the sources they were mapped to, which only the page that started
// the run knew; without them the page loaded again could name a source only by its file's id.
// A source id is text the person typed: the names are kept as pairs and handed out in an object
// with no prototype, so that no id ("constructor", "__proto__") is read as a member every object
// has.
import { isListOf, isPlainObject, isPreparedRun, type PreparedRun } from '../bridge/shapes';
import type { SourceSummaryItem } from './sourceMap';

export const FOLLOWED_RUN_KEY = 'ledgrove.followedRun';

export interface FollowedRun {
  run: PreparedRun;
  sourceNames: Record<string, string>;  // source id -> the name the review shows it by
}

function storage(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

function namesOf(pairs: [string, string][]): Record<string, string> {
  const names: Record<string, string> = Object.create(null);
  for (const [id, name] of pairs) names[id] = name;
  return names;
}

const isNamePair = (v: unknown): v is [string, string] =>
  Array.isArray(v) && v.length === 2 && typeof v[0] === 'string' && typeof v[1] === 'string';

export function rememberFollowedRun(run: PreparedRun, sourceNames: Record<string, string>): void {
  try {
    storage()?.setItem(FOLLOWED_RUN_KEY, JSON.stringify({ run, sourceNames: Object.entries(sourceNames) }));
  } catch {
    // Nothing kept: a page loaded again opens at the first step.
  }
}

export function followedRun(): FollowedRun | null {
  try {
    const text = storage()?.getItem(FOLLOWED_RUN_KEY);
    if (text == null) return null;
    const kept: unknown = JSON.parse(text);
    if (!isPlainObject(kept) || !isPreparedRun(kept.run) || !isListOf(kept.sourceNames, isNamePair)) return null;
    return { run: kept.run, sourceNames: namesOf(kept.sourceNames) };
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

// The names the review shows the sources by: those of the wizard's own source map while it has
// one; a wizard built after the page was loaded again has none, and takes those kept with the run.
export function reviewSourceNames(sources: SourceSummaryItem[], kept: FollowedRun | null): Record<string, string> {
  if (sources.length > 0 || kept === null) return namesOf(sources.map((s) => [s.sourceId, s.displayName]));
  return kept.sourceNames;
}
