// Search texts: the normalisation of what the user typed, and the accent- and
// case-insensitive folding that marks a match inside a description.

// Unicode White_Space (U+FEFF is not among them).
const WHITE_SPACE = new Set([
  0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
  0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000,
]);
export const MAX_SEARCH_CODE_POINTS = 100;
export const MIN_SEARCH_CODE_POINTS = 2;

export type NormalizedSearch = { tooShort: true } | { tooShort: false; search: string };

export function normalizeReviewSearch(text: string): NormalizedSearch {
  const cps = Array.from(text);
  let a = 0;
  let b = cps.length;
  while (a < b && WHITE_SPACE.has(cps[a].codePointAt(0) as number)) a++;
  while (b > a && WHITE_SPACE.has(cps[b - 1].codePointAt(0) as number)) b--;
  const kept = cps.slice(a, b);
  if (kept.length === 1) return { tooShort: true };
  return { tooShort: false, search: kept.slice(0, MAX_SEARCH_CODE_POINTS).join('') };
}

const LETTER_FOLDS: Record<string, string> = {
  'á': 'a', 'à': 'a', 'â': 'a', 'ã': 'a', 'ä': 'a', 'é': 'e', 'è': 'e', 'ê': 'e', 'ë': 'e', 'í': 'i', 'ì': 'i',
  'î': 'i', 'ï': 'i', 'ó': 'o', 'ò': 'o', 'ô': 'o', 'õ': 'o', 'ö': 'o', 'ú': 'u', 'ù': 'u', 'û': 'u', 'ü': 'u',
  'ç': 'c',
};

// The fold of one code point (lower-cased first; may be empty or longer).
function foldCodePoint(cp: string): string {
  let out = '';
  for (const c of Array.from(cp.toLowerCase())) {
    const n = c.codePointAt(0) as number;
    if (n >= 0x300 && n <= 0x36f) continue;
    out += LETTER_FOLDS[c] ?? c;
  }
  return out;
}

export function foldForSearch(text: string): string {
  return Array.from(text).map(foldCodePoint).join('');
}

export interface MatchParts { pre: string; hit: string; post: string }

export function splitOnMatch(text: string, term: string): MatchParts {
  const folded = foldForSearch(term);
  const none = { pre: text, hit: '', post: '' };
  if (folded === '') return none;
  const cps = Array.from(text);
  let hay = '';
  const origin: number[] = []; // for every UTF-16 unit of hay, the code point it came from
  cps.forEach((cp, i) => {
    const f = foldCodePoint(cp);
    hay += f;
    for (let u = 0; u < f.length; u++) origin.push(i);
  });
  const at = hay.indexOf(folded);
  if (at < 0) return none;
  const first = origin[at];
  let end = origin[at + folded.length - 1] + 1;
  while (end < cps.length && foldCodePoint(cps[end]) === '') end++;
  return { pre: cps.slice(0, first).join(''), hit: cps.slice(first, end).join(''), post: cps.slice(end).join('') };
}

export const MAX_CLUSTERS_BEFORE_MATCH = 40;

function graphemes(text: string): string[] {
  const Seg = (Intl as unknown as { Segmenter?: new (l?: string, o?: object) => { segment(t: string): Iterable<{ segment: string }> } }).Segmenter;
  if (!Seg) return Array.from(text);
  return Array.from(new Seg(undefined, { granularity: 'grapheme' }).segment(text), (s) => s.segment);
}

export function trimBeforeMatch(parts: MatchParts): MatchParts {
  if (parts.hit === '') return parts;
  const clusters = graphemes(parts.pre);
  if (clusters.length <= MAX_CLUSTERS_BEFORE_MATCH) return parts;
  return { ...parts, pre: '\u2026' + clusters.slice(-MAX_CLUSTERS_BEFORE_MATCH).join('') };
}
