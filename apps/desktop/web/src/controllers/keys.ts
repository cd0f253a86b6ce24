// Which key a keyboard event is, for the keys the page's handlers act on.
//
// The window is WebKitGTK, which does not name every key: Shift+Tab arrives as key
// "Unidentified" with code "Tab" and keyCode 9 (GTK reports that combination as a key of its
// own, which has no name in the DOM's list). So the name comes from `key` when it gives one, else
// from `code`, the physical key (for these keys it does not depend on the keyboard's layout),
// else from the legacy `keyCode`. Printable keys are never named from `code`: there the layout
// decides.
export interface KeyLike {
  readonly key: string;
  readonly code?: string;
  readonly keyCode?: number;
  readonly shiftKey?: boolean;
}

const BY_CODE: Readonly<Record<string, string>> = {
  Tab: 'Tab', Escape: 'Escape', Enter: 'Enter', NumpadEnter: 'Enter',
  ArrowLeft: 'ArrowLeft', ArrowRight: 'ArrowRight', ArrowUp: 'ArrowUp', ArrowDown: 'ArrowDown', Home: 'Home', End: 'End',
};

const BY_KEY_CODE: Readonly<Record<number, string>> = {
  9: 'Tab', 13: 'Enter', 27: 'Escape', 35: 'End', 36: 'Home', 37: 'ArrowLeft', 38: 'ArrowUp', 39: 'ArrowRight', 40: 'ArrowDown',
};

export function keyOf(e: KeyLike): string {
  if (e.key !== '' && e.key !== 'Unidentified') return e.key;
  return (e.code !== undefined ? BY_CODE[e.code] : undefined) ?? (e.keyCode !== undefined ? BY_KEY_CODE[e.keyCode] : undefined) ?? 'Unidentified';
}

// What a key does to a modal layer: "escape" asks to close it, "tab" and "shift-tab" move the
// focus within it; null leaves the key alone.
export type ModalKey = 'escape' | 'tab' | 'shift-tab';

export function modalKey(e: KeyLike): ModalKey | null {
  const k = keyOf(e);
  if (k === 'Escape') return 'escape';
  if (k === 'Tab') return e.shiftKey ? 'shift-tab' : 'tab';
  return null;
}

// The tab a key moves to in a strip of `count` tabs whose tab `index` is selected: the arrows go
// round, Home and End go to the ends; null for a key the strip leaves alone.
export function tabStripMove(e: KeyLike, index: number, count: number): number | null {
  switch (keyOf(e)) {
    case 'ArrowRight': return (index + 1) % count;
    case 'ArrowLeft': return (index - 1 + count) % count;
    case 'Home': return 0;
    case 'End': return count - 1;
    default: return null;
  }
}
