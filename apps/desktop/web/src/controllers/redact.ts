// The support hand-off preview: everything that could name a person, a
// company, an account, a file or an amount is replaced before the text is
// shown. The patterns run one after another, in this order, over the whole
// text; `\d` and `\b` are ASCII-only here (no `u` flag). `\s` and `\S` mean
// the Unicode White_Space property and its complement: JavaScript's own `\s`
// differs (it takes U+FEFF and leaves U+0085), so the patterns are written
// with them and compiled with the class below in their place.
export const REDACTED = '[removido]';
export const HANDOFF_PREVIEW_MAX = 1000;

// Unicode White_Space, as the body of a character class.
const WHITE_SPACE = '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';

// Compiles a pattern whose `\s` and `\S` stand for White_Space and its
// complement, inside a character class as well as outside.
function pattern(source: string, flags: string): RegExp {
  let out = '';
  let inClass = false;
  for (let i = 0; i < source.length; i++) {
    const c = source[i];
    if (c === '\\' && i + 1 < source.length) {
      const next = source[++i];
      if (next === 's') out += inClass ? WHITE_SPACE : `[${WHITE_SPACE}]`;
      else if (next === 'S' && !inClass) out += `[^${WHITE_SPACE}]`;
      else if (next === 'S') throw new Error('\\S inside a character class');
      else out += c + next;
      continue;
    }
    if (c === '[' && !inClass) inClass = true;
    else if (c === ']' && inClass) inClass = false;
    out += c;
  }
  return new RegExp(out, flags);
}

export const redactionPatterns: readonly [string, RegExp][] = [
  ['web address', pattern(String.raw`https?:\/\/\S+`, 'gi')],
  ['e-mail', pattern(String.raw`[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}`, 'g')],
  ['uuid', pattern(String.raw`\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b`, 'g')],
  ['cpf', pattern(String.raw`\b\d{3}\.\d{3}\.\d{3}-\d{2}\b`, 'g')],
  ['cnpj', pattern(String.raw`\b\d{2}\.\d{3}\.\d{3}\/\d{4}-\d{2}\b`, 'g')],
  ['cnpj without punctuation', pattern(String.raw`\b[A-Za-z0-9]{12}\d{2}\b`, 'g')],
  ['branch and account', pattern(String.raw`\b(?:ag[eê]ncia|ag\.?|conta corrente|conta|c\/c|cc)[:.]?\s*\d[\d-]*`, 'gi')],
  ['timestamp', pattern(String.raw`\b\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(?::\d{2})?(?:\.\d+)?(?:Z|[+-]\d{2}(?::?\d{2})?)?(?!\d)`, 'g')],
  ['date', pattern(String.raw`\b\d{2}\/\d{2}\/\d{4}\b|\b\d{4}-\d{2}-\d{2}\b`, 'g')],
  ['short date, month/year', pattern(String.raw`\b\d{2}\/\d{2}\/\d{2}\b|\b(?:jan|fev|mar|abr|mai|jun|jul|ago|set|out|nov|dez)\/\d{4}\b`, 'gi')],
  ['time', pattern(String.raw`\b\d{1,2}:\d{2}(?::\d{2})?(?:\.\d+)?(?:Z|[+-]\d{2}(?::?\d{2})?)?(?!\d)|\b\d{1,2}\s?h(?:\s?\d{2})?(?!\w)`, 'g')],
  ['amount with decimal comma', pattern(String.raw`(?:R\$\s?)?\d[\d.]*,\d{1,3}(?!\d)`, 'g')],
  ['currency amount, thousands', pattern(String.raw`\b(?:R\$|BRL)\s?\d[\d.]*\b|\b\d{1,3}(?:\.\d{3})+\b`, 'g')],
  ['telephone', pattern(String.raw`\(\d{2}\)\s?\d{4,5}-?\d{4}`, 'g')],
  ['drive path', pattern(String.raw`[A-Za-z]:[\\/]\S+`, 'g')],
  ['network path', pattern(String.raw`\\\\[A-Za-z0-9_.-]+\\\S*`, 'g')],
  ['home or system path', pattern(String.raw`(?:~|\/(?:home|Users|var|etc|tmp|opt|mnt|srv))\/\S+`, 'gi')],
  ['document file name', pattern(String.raw`\S*\.(?:csv|xlsx|ofx|xls|pdf|txt)\b`, 'gi')],
  ['digit group', pattern(String.raw`\b[A-Za-z]{0,4}\d(?:[\s.-]*\d){2,}\b`, 'g')],
];

// Any remaining word holding a decimal digit of any script.
const DIGIT_WORD = pattern(String.raw`\S*\p{Nd}\S*`, 'gu');
const WHITE_SPACE_RUN = pattern(String.raw`\s+`, 'g');
// eslint-disable-next-line no-control-regex
const CONTROLS = /[\u0000-\u001f\u007f]/g;

export function redactHandoffText(text: string): string {
  // After the runs collapse, a blank at either end is all there is to trim
  // (String.prototype.trim would take U+FEFF as well).
  let t = text.replace(CONTROLS, '').replace(WHITE_SPACE_RUN, ' ').replace(/^ | $/g, '');
  for (const [, compiled] of redactionPatterns) t = t.replace(compiled, REDACTED);
  t = t.replace(DIGIT_WORD, REDACTED);
  // Counted in UTF-16 code units, like the counter beside the preview.
  return t.length > HANDOFF_PREVIEW_MAX ? t.slice(0, HANDOFF_PREVIEW_MAX) : t;
}
