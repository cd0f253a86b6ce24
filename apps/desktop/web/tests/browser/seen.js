// What a person can reach and read on the window as drawn, for the flows that check that nothing
// lies over a control or an answer (the end-to-end flows and the browser flows share it; run as
// a script in the page, it installs window.__ledgroveSeen once).
// `controls()` brings every button and field drawn in the window into view with the least scroll
// (scrollIntoView, 'nearest', and none for one in view), as the keyboard and a person reaching
// for it do, from where the view is, from above and from below; asks which element is drawn at
// its centre, and puts every scroll back where it was. `whole(target)` (an
// element or a selector) looks at it as it is, without scrolling: all of it inside the window and
// inside what clips it, and itself drawn at its centre and at the centre of what it shows. Both
// answer {checked, problems}: a problem names the element, where it lies and what is drawn over it.
// `titleBar()` looks at the title bar the page draws: each of its buttons and labels whole inside
// its 40 px (the line under it not counted) and inside the window, its text not cut, none over
// another, each as `whole` finds it, and its small buttons ("btn-s") 34 px high as everywhere;
// it answers {checked, small (the small buttons), problems}.
window.__ledgroveSeen ??= (() => {
  const CONTROLS = 'button, input:not([type="hidden"]), select, textarea';
  const text = (e) => (e.getAttribute('aria-label') || e.innerText || e.value || e.id || '').replace(/\s+/g, ' ').trim().slice(0, 60);
  const name = (e) => (e === null ? 'nothing' : `${e.tagName.toLowerCase()}${e.classList.length > 0 ? `.${[...e.classList].join('.')}` : ''} "${text(e)}"`);
  const drawn = (e) => {
    if (e.closest('[hidden]') !== null || getComputedStyle(e).visibility !== 'visible') return false;
    const r = e.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  const span = (r) => `x ${Math.round(r.left)} to ${Math.round(r.right)}, y ${Math.round(r.top)} to ${Math.round(r.bottom)}`;
  // What is drawn at the centre of `r` (by default the box of `e`), or null when `e` is.
  const over = (e, r = e.getBoundingClientRect(), of = 'its centre') => {
    const x = (r.left + r.right) / 2;
    const y = (r.top + r.bottom) / 2;
    if (x < 0 || y < 0 || x >= window.innerWidth || y >= window.innerHeight) return `${of} is outside the window (${span(r)})`;
    const hit = document.elementFromPoint(x, y);
    return hit !== null && e.contains(hit) ? null : `${name(hit)} is drawn at ${of} (${span(r)})`;
  };
  // The box of what `e` shows, or null when it shows nothing of its own (a field): a line of text
  // fills only the left part of its block, where a card laid over it hides it while the block's
  // centre, past the text's end, is clear.
  const content = (e) => {
    const range = document.createRange();
    range.selectNodeContents(e);
    const r = range.getBoundingClientRect();
    return r.width > 0 && r.height > 0 ? r : null;
  };
  // The part of the window left to `e` by the boxes that clip it.
  const clip = (e) => {
    const box = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
    for (let a = e.parentElement; a !== null; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
      const c = a.getBoundingClientRect();
      box.left = Math.max(box.left, c.left);
      box.top = Math.max(box.top, c.top);
      box.right = Math.min(box.right, c.right);
      box.bottom = Math.min(box.bottom, c.bottom);
    }
    return box;
  };
  const inside = (r, v) => r.left >= v.left - 0.5 && r.top >= v.top - 0.5 && r.right <= v.right + 0.5 && r.bottom <= v.bottom + 0.5;
  return {
    controls() {
      const scrolled = [document.scrollingElement, ...document.querySelectorAll('*')]
        .filter((e) => e !== null && (e.scrollHeight > e.clientHeight || e.scrollWidth > e.clientWidth))
        .map((e) => [e, e.scrollTop, e.scrollLeft]);
      const restore = () => {
        for (const [e, top, left] of scrolled) {
          e.scrollTop = top;
          e.scrollLeft = left;
        }
      };
      const problems = [];
      const controls = [...document.querySelectorAll(CONTROLS)].filter(drawn);
      try {
        // From where the view is, then reached from above and from below: what scrolls it is put at
        // its start, or at its end, so that the control comes into view at each edge in turn. A
        // control wholly in its view already is not scrolled: the person points at it where it is.
        for (const from of ['where the view is', 'above', 'below']) {
          for (const c of controls) {
            restore();
            for (const [e] of from === 'where the view is' ? [] : scrolled) {
              if (e === c || !e.contains(c)) continue;
              e.scrollTop = from === 'below' ? e.scrollHeight : 0;
              e.scrollLeft = from === 'below' ? e.scrollWidth : 0;
            }
            if (!inside(c.getBoundingClientRect(), clip(c))) c.scrollIntoView({ block: 'nearest', inline: 'nearest' });
            const why = over(c);
            if (why !== null) problems.push(`${name(c)}, reached from ${from}: ${why}`);
          }
        }
      } finally {
        restore();
      }
      return { checked: controls.length, problems };
    },
    whole(target) {
      const e = typeof target === 'string' ? document.querySelector(target) : target;
      if (e === null) return { checked: 0, problems: [`nothing matches ${target}`] };
      if (!drawn(e)) return { checked: 1, problems: [`${name(e)} is not drawn`] };
      const r = e.getBoundingClientRect();
      const v = clip(e);
      const problems = [];
      if (!inside(r, v)) {
        problems.push(`${name(e)} (${span(r)}) is not whole in its view (${span(v)})`);
      }
      const why = over(e);
      if (why !== null) problems.push(`${name(e)}: ${why}`);
      const shows = why === null ? content(e) : null;
      const hidden = shows === null ? null : over(e, shows, 'the centre of its content');
      if (hidden !== null) problems.push(`${name(e)}: ${hidden}`);
      return { checked: 1, problems };
    },
    titleBar() {
      const bar = document.querySelector('.app-top');
      if (bar === null) return { checked: 0, small: 0, problems: ['no title bar'] };
      const b = bar.getBoundingClientRect();
      const bottom = b.bottom - parseFloat(getComputedStyle(bar).borderBottomWidth);
      const items = [...bar.querySelectorAll('button, .chip, .brand, .brand-mark, .app-top-identity, .app-top-expiry')].filter(drawn);
      const problems = [];
      items.forEach((e, i) => {
        const r = e.getBoundingClientRect();
        if (!inside(r, { left: 0, top: b.top, right: window.innerWidth, bottom })) {
          problems.push(`${name(e)} (${span(r)}) is not whole in the bar (y ${Math.round(b.top)} to ${Math.round(bottom)}) and the window`);
        }
        if (e.scrollWidth > e.clientWidth + 1) problems.push(`${name(e)} shows ${e.clientWidth} px of ${e.scrollWidth} px`);
        problems.push(...this.whole(e).problems);
        if (e.matches('.btn-s') && Math.abs(r.height - 34) > 0.5) problems.push(`${name(e)} is ${r.height} px high, not 34`);
        for (const o of items.slice(i + 1)) {
          if (o.contains(e) || e.contains(o)) continue;
          const q = o.getBoundingClientRect();
          if (Math.min(r.right, q.right) - Math.max(r.left, q.left) > 0.5 && Math.min(r.bottom, q.bottom) - Math.max(r.top, q.top) > 0.5) {
            problems.push(`${name(e)} (${span(r)}) overlaps ${name(o)} (${span(q)})`);
          }
        }
      });
      return { checked: items.length, small: items.filter((e) => e.matches('.btn-s')).length, problems };
    },
  };
})();
