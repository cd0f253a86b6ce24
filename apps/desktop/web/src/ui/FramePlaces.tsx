import { createContext, useContext, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

// The rows of the window that stay in place while the main area scrolls: the review's tab strip
// above it, the answer's line and the action bar below it. What a screen puts there is drawn
// in the row itself, outside the scrolling area, so it can never lie over the content; the rows
// of a screen that puts nothing there take no room.
export type FramePlace = 'strip' | 'answer' | 'bar';

export interface FramePlaces {
  // The frame's rows, once they are in the page.
  rows: Record<FramePlace, HTMLElement> | null;
  // Whether the section the screen belongs to is the one shown: every section stays mounted.
  shown: boolean;
}

export const FramePlacesContext = createContext<FramePlaces | null>(null);

// Draws `children` in the frame's row for `place` while their section is shown. Outside the
// frame (the tour's demonstration stage draws screens of its own) they stay where they are.
export function InFramePlace({ place, children }: { place: FramePlace; children: ReactNode }) {
  const frame = useContext(FramePlacesContext);
  if (frame === null) return <>{children}</>;
  if (frame.rows === null) return null;
  return createPortal(<div className="frame-place" hidden={!frame.shown}>{children}</div>, frame.rows[place]);
}
