// Paged views for long lists: only the rows of the page shown exist in the
// document, so a collection of 100,000 chunks stays quick to show and to
// move through.  It imports nothing, so the built page can carry it as text.

// el(tag, attributes, ...children): an element with its attributes and
// children (strings become text, null and false are left out).
export function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === null || value === undefined || value === false) continue;
    if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

const numberText = new Intl.NumberFormat('en');

// Builds the controls and a body above them; render(start, end) gives (or
// promises) the nodes for items start..end-1, and body is filled with them
// once they come.  Returns the element holding both; its ready property is
// a promise of the first page shown.
export function paged(count, pageSize, makeBody, render, noun) {
  const body = makeBody();
  const status = el('span', { class: 'pager-status', 'aria-live': 'polite' });
  const previous = el('button', { type: 'button', class: 'pager-previous' }, 'Previous');
  const next = el('button', { type: 'button', class: 'pager-next' }, 'Next');
  const pages = Math.max(1, Math.ceil(count / pageSize));
  const jump = el('input', { type: 'number', min: 1, max: pages, value: 1, 'aria-label': `Page of ${noun}` });
  let page = 0;
  let shown = 0;  // the latest page asked for is the one drawn
  const show = async (p) => {
    page = Math.min(Math.max(0, p), pages - 1);
    const asked = ++shown;
    const start = page * pageSize;
    const end = Math.min(count, start + pageSize);
    previous.disabled = page === 0;
    next.disabled = page >= pages - 1;
    jump.value = page + 1;
    const nodes = await render(start, end);
    if (asked !== shown) return;
    body.replaceChildren(...[nodes].flat());
    status.textContent = count === 0 ? `no ${noun}`
      : `${noun} ${numberText.format(start + 1)}–${numberText.format(end)} of ${numberText.format(count)}`;
    view.dataset.page = String(page + 1);
  };
  previous.addEventListener('click', () => show(page - 1));
  next.addEventListener('click', () => show(page + 1));
  jump.addEventListener('change', () => show(Number(jump.value) - 1));
  const controls = count > pageSize
    ? el('div', { class: 'pager' }, previous, next, el('label', {}, 'page ', jump, ` of ${numberText.format(pages)}`), status)
    : el('div', { class: 'pager', hidden: true }, status);
  const view = el('div', { class: 'paged' }, controls, body);
  view.ready = show(0);
  return view;
}

export { numberText };
