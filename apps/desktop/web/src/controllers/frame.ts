// Process-wide hooks of the page and the window controls of the title bar.
import type { InvokeFn } from '../bridge/native';

export const RENDERER_REPORT_INTERVAL_MS = 60000;

// At most one report per code a minute reaches the native side, whatever the
// rate of errors; the answer and any failure are ignored.
export function createRendererErrorReporter(invoke: InvokeFn, now: () => number = Date.now) {
  const last = new Map<string, number>();
  return function reportRendererError(code: string, stage: string): void {
    const t = now();
    const before = last.get(code);
    if (before !== undefined && t - before < RENDERER_REPORT_INTERVAL_MS) return;
    last.set(code, t);
    try {
      invoke('report_renderer_error', { code, stage }).catch(() => undefined);
    } catch {
      // a throwing entry point is ignored like a failed report
    }
  };
}

export function installRendererErrorHook(target: Window, report: (code: string, stage: string) => void): boolean {
  const w = target as Window & { __ledgroveRendererHook?: boolean };
  if (w.__ledgroveRendererHook) return false;
  w.__ledgroveRendererHook = true;
  const onFailure = () => report('CRASH_REPORTED', 'crash');
  target.addEventListener('error', onFailure);
  target.addEventListener('unhandledrejection', onFailure);
  return true;
}

// A hidden page gets no animation frames; what waits for the first frame then
// starts after this long instead.
export const FIRST_FRAME_FALLBACK_MS = 250;

export interface FrameTimers {
  requestAnimationFrame: (callback: () => void) => unknown;
  setTimeout: (callback: () => void, ms: number) => unknown;
}

// Runs `start` once, in the task after the page's first rendering update (the
// update runs the animation-frame callback and paints before the task runs),
// or after the fallback time when no frame comes first.
export function runAfterFirstFrame(start: () => void, timers: FrameTimers, fallbackMs = FIRST_FRAME_FALLBACK_MS): void {
  let started = false;
  const once = () => {
    if (started) return;
    started = true;
    start();
  };
  timers.requestAnimationFrame(() => timers.setTimeout(once, 0));
  timers.setTimeout(once, fallbackMs);
}

export interface ViewportTarget {
  readonly innerWidth: number;
  readonly innerHeight: number;
  readonly document: { readonly documentElement: { readonly dataset: DOMStringMap } };
  addEventListener(type: 'resize', listener: () => void): void;
  requestAnimationFrame(callback: () => void): unknown;
}

// Keeps the window size the page last finished laying itself out for on the
// document element, as data-viewport="<width>x<height>". The window's own size
// changes first; the page's resize and media-query listeners (which hide or show
// parts of screens) run at the next rendering update, and the animation frame of
// that update sees what they did. So the size is written in that frame: whoever
// drives the window from outside waits for it, not for innerWidth.
export function recordHandledViewport(target: ViewportTarget): void {
  const record = () => {
    target.document.documentElement.dataset.viewport = `${target.innerWidth}x${target.innerHeight}`;
  };
  target.addEventListener('resize', () => target.requestAnimationFrame(record));
  target.requestAnimationFrame(record);
}

export function createWindowControls(invoke: InvokeFn) {
  const run = (name: string) => invoke(name, {}).then(() => undefined);
  return {
    minimize: () => run('minimize_main_window'),
    toggleMaximize: () => run('toggle_maximize_main_window'),
    close: () => run('close_main_window'),
    startDrag: () => run('start_main_window_drag'),
    isMaximized: async () => (await invoke('is_main_window_maximized', {})) === true,
  };
}
export type WindowControls = ReturnType<typeof createWindowControls>;

// A press on the title bar: its mouse button, its click count (the event's `detail`) and whether
// it went to one of the bar's buttons.
export interface StripPress { button: number; detail: number; onButton: boolean }

// The title bar's own presses, those with the primary button on the strip (not on a button): the
// second of a double click maximizes or restores the window, any other starts a drag. Presses on
// buttons are left to the buttons, and so are the presses that follow one on a button within the
// same double click: "Encerrar sessão" goes with the session at its first press, and the second
// lands on the strip where the button was, meant for the button, not for the window; it neither
// toggles nor starts a drag then. Answers whether the press is the strip's (its default action is
// then prevented). `afterToggle` runs once a toggle succeeded; every failure is ignored.
export function createStripPresses(controls: Pick<WindowControls, 'toggleMaximize' | 'startDrag'>, afterToggle: () => void) {
  let firstOnButton = false;
  return function press(p: StripPress): boolean {
    if (p.button !== 0) return false;
    if (p.detail <= 1) firstOnButton = p.onButton;
    if (p.onButton) return false;
    if (p.detail > 1 && firstOnButton) return true;
    if (p.detail === 2) controls.toggleMaximize().then(afterToggle, () => undefined);
    else controls.startDrag().catch(() => undefined);
    return true;
  };
}

export const MAXIMIZE_REFRESH_MS = 150;

// Resize bursts ask the native side at most once per interval: one refresh at
// once, then one delayed refresh for the rest of the burst.
export function createMaximizeRefresher(refresh: () => void, now: () => number = Date.now) {
  let last = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const run = () => {
    last = now();
    refresh();
  };
  return {
    now: run,
    onResize(): void {
      const since = now() - last;
      if (since >= MAXIMIZE_REFRESH_MS) {
        run();
      } else if (timer === null) {
        timer = setTimeout(() => {
          timer = null;
          run();
        }, MAXIMIZE_REFRESH_MS - since);
      }
    },
    dispose(): void {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    },
  };
}

// Focus cycling of a modal dialog: where Tab or Shift+Tab moves the focus, or
// null to let the key act normally.
export function trapTabTarget<T>(buttons: T[], active: T | null, inside: boolean, shift: boolean, dialog: T): T | null {
  if (buttons.length === 0) return dialog;
  if (!inside) return buttons[0];
  const first = buttons[0];
  const lastButton = buttons[buttons.length - 1];
  if (shift && (active === first || active === dialog)) return lastButton;
  if (!shift && active === lastButton) return first;
  return null;
}
