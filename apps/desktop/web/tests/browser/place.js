// The person's place on a long screen, for the flows that check that an answer moves nothing:
// the row shown nearest the middle of the main area (a table row, a suggestion), or, on a screen
// with no row in view, the element drawn at that middle. `keep()` takes it; `measure()` finds the
// same row again (by itself, or by its content if the list drew it anew) and answers its top.
// A row that is gone or hidden (no size, inside a hidden panel) is answered as such, never read
// as a place at the top of the window. Both answer {top, what} or {error}.
// Run as a script in the page (the end-to-end flows and the browser flows share it); it installs
// window.__ledgrovePlace once.
window.__ledgrovePlace ??= (() => {
  const ROWS = 'tbody tr, [data-testid^="suggestion-"]';
  const main = () => document.querySelector('.app-main');
  const content = (e) => (e.dataset.testid ?? e.innerText ?? e.textContent ?? '').replace(/\s+/g, ' ').trim();
  const name = (e) => {
    const text = content(e);
    return `${e.tagName.toLowerCase()} ${JSON.stringify(text.length > 60 ? `${text.slice(0, 60)}...` : text)}`;
  };
  // Why an element is not seen, or null when it is drawn with a size.
  const unseen = (e) => {
    if (!e.isConnected) return 'gone from the page';
    const hidden = e.closest('[hidden]');
    if (hidden !== null) {
      const id = hidden.id ? `#${hidden.id}` : '';
      return `inside a hidden ${hidden.getAttribute('role') ?? hidden.tagName.toLowerCase()}${id}`;
    }
    const r = e.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return `of no size (${Math.round(r.width)}x${Math.round(r.height)}, not displayed)`;
    if (getComputedStyle(e).visibility !== 'visible') return 'invisible';
    return null;
  };
  let kept = null;
  return {
    keep() {
      kept = null;
      const area = main();
      if (area === null) return { error: 'the page has no main area' };
      const m = area.getBoundingClientRect();
      const top = Math.max(m.top, 0);
      const bottom = Math.min(m.bottom, window.innerHeight);
      const middle = (top + bottom) / 2;
      const rows = [...area.querySelectorAll(ROWS)]
        .filter((e) => unseen(e) === null)
        .map((e) => ({ e, r: e.getBoundingClientRect() }))
        .filter(({ r }) => r.bottom > top && r.top < bottom)
        .sort((a, b) => Math.abs((a.r.top + a.r.bottom) / 2 - middle) - Math.abs((b.r.top + b.r.bottom) / 2 - middle));
      let e = rows.length > 0 ? rows[0].e : document.elementFromPoint(m.left + m.width / 2, middle);
      if (e === null || !area.contains(e)) return { error: `nothing of the main area is drawn at its middle (y ${Math.round(middle)})` };
      const row = rows.length > 0;
      kept = { e, row, content: content(e), what: `the ${row ? 'row' : 'element'} ${name(e)}` };
      return { top: Math.round(e.getBoundingClientRect().top), what: kept.what };
    },
    measure() {
      if (kept === null) return { error: 'no place was kept' };
      let e = kept.e;
      if (!e.isConnected && kept.row) e = [...main().querySelectorAll(ROWS)].find((x) => content(x) === kept.content) ?? e;
      const why = unseen(e);
      if (why !== null) return { error: `${kept.what} is ${why}` };
      return { top: Math.round(e.getBoundingClientRect().top), what: kept.what };
    },
  };
})();
