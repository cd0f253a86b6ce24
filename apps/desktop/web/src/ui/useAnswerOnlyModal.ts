import { useEffect, useRef } from 'react';

// Opens the dialog as a modal for as long as it is mounted. Only one of its answers may end the
// question, so the cancel gesture (Escape, the browser's close request) is suppressed.
export function useAnswerOnlyModal() {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (typeof d.showModal === 'function') {
      if (!d.open) d.showModal();
    } else {
      d.setAttribute('open', '');
    }
    const cancel = (e: Event) => e.preventDefault();
    d.addEventListener('cancel', cancel);
    return () => {
      d.removeEventListener('cancel', cancel);
      if (d.open && typeof d.close === 'function') d.close();
    };
  }, []);
  return ref;
}
