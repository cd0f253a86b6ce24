// The page's code-carrying error: its message and its code are the same text,
// so a screen can take the code out of any failure by one rule.
export class DomainError extends Error {
  readonly code: string;
  constructor(code: string) {
    super(code);
    this.name = 'DomainError';
    this.code = code;
  }
}

// A failure that is a text is the code itself (native failures arrive so); an
// error gives its message; anything else gives the screen's default.
export function codeOf(failure: unknown, fallback = ''): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  return fallback;
}

// Like codeOf, but an empty code also falls back (an error without a message).
export function codeOr(failure: unknown, fallback: string): string {
  const code = codeOf(failure, fallback);
  return code === '' ? fallback : code;
}
