import { describe, expect, it } from 'vitest';
import { keyOf, modalKey, tabStripMove, type KeyLike } from '../../src/controllers/keys';

// Key events as each engine sends them. WebKitGTK names Shift+Tab "Unidentified"; a synthetic
// event may carry only a key, or only a keyCode.
const webkitShiftTab: KeyLike = { key: 'Unidentified', code: 'Tab', keyCode: 9, shiftKey: true };
const chromiumShiftTab: KeyLike = { key: 'Tab', code: 'Tab', keyCode: 9, shiftKey: true };
const tab: KeyLike = { key: 'Tab', code: 'Tab', keyCode: 9, shiftKey: false };
const keyCodeShiftTab: KeyLike = { key: 'Unidentified', code: '', keyCode: 9, shiftKey: true };
const escape: KeyLike = { key: 'Escape', code: 'Escape', keyCode: 27 };
const unnamedEscape: KeyLike = { key: 'Unidentified', code: 'Escape', keyCode: 27 };
const keyOnlyEscape: KeyLike = { key: 'Escape' };
const unnamedLetter: KeyLike = { key: 'Unidentified', code: 'KeyA', keyCode: 65 };
const unnamed = (code: string, keyCode: number): KeyLike => ({ key: 'Unidentified', code, keyCode });

describe('keys the page reads', () => {
  it.each([
    ['a named key is its own name', { key: 'Tab', code: 'Tab', keyCode: 9 }, 'Tab'],
    ['an unnamed key is named by its physical key', webkitShiftTab, 'Tab'],
    ['an unnamed key without a code is named by its keyCode', keyCodeShiftTab, 'Tab'],
    ['an empty key is named like an unnamed one', { key: '', code: 'Escape', keyCode: 0 }, 'Escape'],
    ['the keypad\'s Enter is Enter', unnamed('NumpadEnter', 13), 'Enter'],
    ['a name wins over the physical key (another layout\'s key there)', { key: 'q', code: 'Tab', keyCode: 81 }, 'q'],
    ['a printable key is never named from its physical place', unnamedLetter, 'Unidentified'],
    ['nothing to go by stays unnamed', { key: 'Unidentified', code: '', keyCode: 0 }, 'Unidentified'],
  ])('%s', (_n, e, name) => {
    expect(keyOf(e)).toBe(name);
  });

  // Every handler of the page that acts on a key, fed the events of each engine: the bulk
  // acceptance dialog, the consent question, the tour's invitation and card (Escape, Tab), and
  // the review's tab strip (arrows, Home, End).
  const modal = (e: KeyLike) => modalKey(e);
  const strip = (e: KeyLike) => tabStripMove(e, 0, 2);
  it.each([
    ['modal layers: WebKitGTK\'s Shift+Tab', modal, webkitShiftTab, 'shift-tab'],
    ['modal layers: Chromium\'s Shift+Tab', modal, chromiumShiftTab, 'shift-tab'],
    ['modal layers: Shift+Tab known by its keyCode only', modal, keyCodeShiftTab, 'shift-tab'],
    ['modal layers: Tab', modal, tab, 'tab'],
    ['modal layers: Escape', modal, escape, 'escape'],
    ['modal layers: an unnamed Escape', modal, unnamedEscape, 'escape'],
    ['modal layers: an Escape with only a key', modal, keyOnlyEscape, 'escape'],
    ['modal layers: an unnamed letter is left alone', modal, unnamedLetter, null],
    ['modal layers: Enter is left alone', modal, unnamed('Enter', 13), null],
    ['tab strip: an unnamed right arrow', strip, unnamed('ArrowRight', 39), 1],
    ['tab strip: an unnamed left arrow goes round', strip, unnamed('ArrowLeft', 37), 1],
    ['tab strip: an unnamed End', strip, unnamed('End', 35), 1],
    ['tab strip: a named Home', strip, { key: 'Home', code: 'Home', keyCode: 36 }, 0],
    ['tab strip: WebKitGTK\'s Shift+Tab is left alone', strip, webkitShiftTab, null],
    ['tab strip: an unnamed letter is left alone', strip, unnamedLetter, null],
  ])('%s', (_n, handler, e, action) => {
    expect(handler(e)).toBe(action);
  });

  it.each([
    ['in a strip of three the left arrow steps back', 2, 3, unnamed('ArrowLeft', 37), 1],
    ['in a strip of three the right arrow goes round', 2, 3, unnamed('ArrowRight', 39), 0],
    ['in a strip of three End is the last', 0, 3, unnamed('End', 35), 2],
  ])('%s', (_n, index, count, e, target) => {
    expect(tabStripMove(e, index, count)).toBe(target);
  });
});
