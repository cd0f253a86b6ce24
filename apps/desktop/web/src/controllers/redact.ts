// The support hand-off preview: everything that could name a person, a
// company, an account, a file or an amount is replaced before the text is
// shown. The patterns run one after another, in this order, over the whole
// text; `\d` and `\b` are ASCII-only here (no `u` flag), `\s` is Unicode.
export const REDACTED = '[removido]';
export const HANDOFF_PREVIEW_MAX = 1000;

export const redactionPatterns: readonly [string, RegExp][] = [
  ['web address', /https?:\/\/\S+/gi],
  ['e-mail', /[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g],
  ['uuid', /\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b/g],
  ['cpf', /\b\d{3}\.\d{3}\.\d{3}-\d{2}\b/g],
  ['cnpj', /\b\d{2}\.\d{3}\.\d{3}\/\d{4}-\d{2}\b/g],
  ['cnpj without punctuation', /\b[A-Za-z0-9]{12}\d{2}\b/g],
  ['branch and account', /\b(?:ag[eê]ncia|ag\.?|conta corrente|conta|c\/c|cc)[:.]?\s*\d[\d-]*/gi],
  ['timestamp', /\b\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(?::\d{2})?(?:\.\d+)?(?:Z|[+-]\d{2}(?::?\d{2})?)?(?!\d)/g],
  ['date', /\b\d{2}\/\d{2}\/\d{4}\b|\b\d{4}-\d{2}-\d{2}\b/g],
  ['short date, month/year', /\b\d{2}\/\d{2}\/\d{2}\b|\b(?:jan|fev|mar|abr|mai|jun|jul|ago|set|out|nov|dez)\/\d{4}\b/gi],
  ['time', /\b\d{1,2}:\d{2}(?::\d{2})?(?:\.\d+)?(?:Z|[+-]\d{2}(?::?\d{2})?)?(?!\d)|\b\d{1,2}\s?h(?:\s?\d{2})?(?!\w)/g],
  ['amount with decimal comma', /(?:R\$\s?)?\d[\d.]*,\d{1,3}(?!\d)/g],
  ['currency amount, thousands', /\b(?:R\$|BRL)\s?\d[\d.]*\b|\b\d{1,3}(?:\.\d{3})+\b/g],
  ['telephone', /\(\d{2}\)\s?\d{4,5}-?\d{4}/g],
  ['drive path', /[A-Za-z]:[\\/]\S+/g],
  ['network path', /\\\\[A-Za-z0-9_.-]+\\\S*/g],
  ['home or system path', /(?:~|\/(?:home|Users|var|etc|tmp|opt|mnt|srv))\/\S+/gi],
  ['document file name', /\S*\.(?:csv|xlsx|ofx|xls|pdf|txt)\b/gi],
  ['digit group', /\b[A-Za-z]{0,4}\d(?:[\s.-]*\d){2,}\b/g],
];

// Any remaining word holding a decimal digit of any script.
const DIGIT_WORD = /\S*\p{Nd}\S*/gu;
// eslint-disable-next-line no-control-regex
const CONTROLS = /[\u0000-\u001f\u007f]/g;

export function redactHandoffText(text: string): string {
  let t = text.replace(CONTROLS, '').replace(/\s+/g, ' ').trim();
  for (const [, pattern] of redactionPatterns) t = t.replace(pattern, REDACTED);
  t = t.replace(DIGIT_WORD, REDACTED);
  // Counted in UTF-16 code units, like the counter beside the preview.
  return t.length > HANDOFF_PREVIEW_MAX ? t.slice(0, HANDOFF_PREVIEW_MAX) : t;
}
