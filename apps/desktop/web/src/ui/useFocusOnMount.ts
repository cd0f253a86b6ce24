import { useEffect, useRef } from 'react';

// A screen's heading takes the keyboard focus when the screen is shown.
export function useFocusOnMount<T extends HTMLElement>() {
  const ref = useRef<T>(null);
  useEffect(() => {
    ref.current?.focus();
  }, []);
  return ref;
}
