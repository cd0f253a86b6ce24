import { describe, expect, it } from 'vitest';
import { createStripPresses, type StripPress } from '../../src/controllers/frame';

const strip = (detail: number): StripPress => ({ button: 0, detail, onButton: false });
const onButton = (detail: number): StripPress => ({ button: 0, detail, onButton: true });

describe('title bar presses', () => {
  // Each row: the presses as the title bar receives them, then how often the window was toggled
  // and dragged, and which presses the strip took.
  it.each([
    ['a double click on the strip toggles once', [strip(1), strip(2)], 1, 1, [true, true]],
    // "Encerrar sessão" goes at the first press; the second lands where it was.
    ['a double click on the logout button that took it away', [onButton(1), strip(2)], 0, 0, [false, true]],
    ['a double click on another button', [onButton(1), onButton(2)], 0, 0, [false, false]],
    ['a triple click that began on a button', [onButton(1), strip(2), strip(3)], 0, 0, [false, true, true]],
    ['a double click on the strip that ends on a button', [strip(1), onButton(2)], 0, 1, [true, false]],
    ['a press on the strip after one on a button', [onButton(1), strip(1)], 0, 1, [false, true]],
    ['a double click on the strip after one on a button', [onButton(1), onButton(2), strip(1), strip(2)], 1, 1, [false, false, true, true]],
    ['presses of the other mouse buttons', [{ button: 2, detail: 1, onButton: false }, { button: 1, detail: 2, onButton: false }], 0, 0, [false, false]],
  ] as const)('%s', async (_name, presses, toggles, drags, taken) => {
    const calls = { toggle: 0, drag: 0, refresh: 0 };
    const press = createStripPresses({
      toggleMaximize: async () => { calls.toggle++; },
      startDrag: async () => { calls.drag++; },
    }, () => { calls.refresh++; });
    expect(presses.map((p) => press(p))).toEqual(taken);
    await Promise.resolve();
    expect(calls).toEqual({ toggle: toggles, drag: drags, refresh: toggles });
  });
});
