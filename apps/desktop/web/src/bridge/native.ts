// The lowest layer between the page and the desktop program. The shell places
// one invoke entry point in the webview before the page's script runs; every
// command of the page goes through it and nothing else reaches the native side.

export type InvokeFn = (name: string, args?: Record<string, unknown>, options?: unknown) => Promise<unknown>;

interface NativeEntry {
  invoke: (name: string, args: Record<string, unknown>, options?: unknown) => Promise<unknown>;
}

declare global {
  interface Window {
    __LEDGROVE_IPC__?: NativeEntry;
  }
}

// Without the shell's entry point (a page opened outside the program) every
// command fails with one code, the way a native failure arrives: a bare text.
export const NATIVE_UNAVAILABLE = 'NATIVE_BRIDGE_UNAVAILABLE';

export const invokeCommand: InvokeFn = (name, args, options) => {
  const entry = typeof window === 'undefined' ? undefined : window.__LEDGROVE_IPC__;
  if (!entry || typeof entry.invoke !== 'function') return Promise.reject(NATIVE_UNAVAILABLE);
  return entry.invoke(name, args ?? {}, options);
};
