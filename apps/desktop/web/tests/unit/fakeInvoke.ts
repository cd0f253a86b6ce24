import { vi } from 'vitest';

// A fake native side: answers per command name (a value, a function of the
// arguments, or a rejection), and records every call.
export type Answer = unknown | ((args: Record<string, unknown>) => unknown);
export function fakeInvoke(answers: Record<string, Answer>) {
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  const invoke = vi.fn(async (name: string, args: Record<string, unknown> = {}) => {
    calls.push({ name, args });
    if (!(name in answers)) throw 'UNEXPECTED_COMMAND';
    const a = answers[name];
    return typeof a === 'function' ? (a as (x: Record<string, unknown>) => unknown)(args) : a;
  });
  return { invoke, calls };
}
export const reject = (code: unknown) => () => Promise.reject(code);
export const deferred = <T>() => {
  let resolve!: (v: T) => void;
  let rejectFn!: (e: unknown) => void;
  const promise = new Promise<T>((r, j) => { resolve = r; rejectFn = j; });
  return { promise, resolve, reject: rejectFn };
};
export const flush = () => new Promise((r) => setTimeout(r, 0));
