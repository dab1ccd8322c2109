// The page as an editor: one collection's record fields, its cover, its
// pictures and sounds (added, described, removed) and the mends the library
// lists, made into "the edited collection" by the edit module in the
// worker, as blorbpack makes it from the same changes (--mend, then
// --edit with a blurb of the same lines).  Nothing is uploaded.  Loaded
// only when a person starts editing; it imports nothing statically, so the
// built page can carry it as text.

// The record's fields as blorbpack's record lines name them, with their
// place in the record and what a person calls them.
const fields = [
  ['title', 'bibliographic/title', 'Title'],
  ['author', 'bibliographic/author', 'Author'],
  ['headline', 'bibliographic/headline', 'Headline'],
  ['genre', 'bibliographic/genre', 'Genre'],
  ['firstpublished', 'bibliographic/firstpublished', 'First published (YYYY or YYYY-MM-DD)'],
  ['language', 'bibliographic/language', 'Language (a code such as en)'],
  ['group', 'bibliographic/group', 'Group'],
  ['series', 'bibliographic/series', 'Series'],
  ['seriesnumber', 'bibliographic/seriesnumber', 'Number in the series'],
  ['forgiveness', 'bibliographic/forgiveness', 'Forgiveness (Merciful, Polite, Tough, Nasty or Cruel)'],
  ['url', 'contacts/url', 'Web address'],
  ['authoremail', 'contacts/authoremail', 'Author’s e-mail'],
  ['description', 'bibliographic/description', 'Description'],
];

// A picture by its first bytes (PNG or JPEG), else a sound: what a person
// adds is put in as one or the other, and the library says whether it
// holds what that needs.
async function kindOf(file) {
  const head = new Uint8Array(await file.slice(0, 4).arrayBuffer());
  const png = head[0] === 0x89 && head[1] === 0x50 && head[2] === 0x4e && head[3] === 0x47;
  const jpeg = head[0] === 0xff && head[1] === 0xd8 && head[2] === 0xff;
  return png || jpeg ? 'picture' : 'sound';
}

// The edited collection's file name: never the given file's name, an
// extension by the story's chunk type.
function editedName(c) {
  const type = c.story?.chunk_type;
  return `edited.${type === 'ZCOD' ? 'zblorb' : type === 'GLUL' ? 'gblorb' : 'blb'}`;
}

export async function openEditor({ c, doc, holder, start, ask, say, offer, moduleUrl }) {
  const { el, paged } = await import(moduleUrl('pager.js'));
  say('Starting the editor…');
  const mendInfo = await ask('editStart', { handle: c.id, module: moduleUrl('blorbedit.mjs') });
  const id = `edit-${c.id}`;

  // The numbers the collection holds, so that what is added takes free ones.
  const index = await ask('rows', { handle: c.id, list: 'resources', start: 0, end: c.resourceCount });
  const taken = { picture: new Set(), sound: new Set() };
  for (const r of index) {
    if (r.usage === 'Pict') taken.picture.add(r.number);
    if (r.usage === 'Snd ') taken.sound.add(r.number);
  }
  const firstFree = { picture: 1, sound: 3 };

  // The record: each field as the record holds it; only a field a person
  // changes becomes a change.
  const held = new Map();
  for (const f of doc.metadata?.fields ?? []) {
    if (f.story === 0 && !held.has(f.path)) held.set(f.path, f.text ?? '');
  }
  const inputs = fields.map(([name, path, label]) => {
    const value = held.get(path) ?? '';
    const attributes = { id: `${id}-${name}`, name, 'data-field': name, 'aria-describedby': `${id}-${name}-problem` };
    const input = name === 'description'
      ? el('textarea', { ...attributes, rows: 4 }, value)
      : el('input', { ...attributes, type: 'text', value, autocomplete: 'off' });
    input.held = value;
    return { name, input, row: el('div', { class: 'edit-field' }, el('label', { for: input.id }, label), input,
      el('span', { class: 'edit-problem', id: `${id}-${name}-problem` })) };
  });

  // The cover: a picture dropped or chosen becomes it.
  let cover = null;
  const coverName = el('span', { class: 'edit-chosen' }, 'No new cover.');
  const coverUndo = el('button', { type: 'button', hidden: true, onclick: () => { cover = null; showCover(); } }, 'Keep the cover');
  const showCover = () => {
    coverName.textContent = cover ? `New cover: ${cover.name}` : 'No new cover.';
    coverUndo.hidden = !cover;
  };
  const coverDrop = dropZone(el, 'Drop a picture here to make it the cover, or choose one', 'image/png,image/jpeg', false, (files) => {
    cover = files[0];
    showCover();
    say(`${cover.name} will be the cover.`);
  });

  // Pictures and sounds added: each takes the next free number of its kind.
  const added = [];
  const addedList = el('ul', { class: 'edit-added' });
  const nextNumber = (kind) => {
    const used = new Set([...taken[kind], ...added.filter((a) => a.kind === kind).map((a) => a.number)]);
    let n = firstFree[kind];
    while (used.has(n)) n++;
    return n;
  };
  const showAdded = () => addedList.replaceChildren(...added.map((a) => {
    const description = el('input', { type: 'text', value: a.description, 'aria-label': `Description of ${a.kind} ${a.number}`,
      oninput: (e) => { a.description = e.target.value; } });
    return el('li', { 'data-kind': a.kind, 'data-number': a.number }, `${a.kind === 'picture' ? 'Picture' : 'Sound'} ${a.number}: ${a.file.name} `,
      el('label', {}, 'description ', description),
      el('button', { type: 'button', onclick: () => { added.splice(added.indexOf(a), 1); showAdded(); say(`${a.file.name} will not be added.`); } },
        `Do not add ${a.kind} ${a.number}`));
  }));
  const addDrop = dropZone(el, 'Drop pictures or sounds here to add them, or choose them', null, true, async (files) => {
    for (const file of files) {
      const kind = await kindOf(file);
      added.push({ kind, number: nextNumber(kind), file, description: '' });
    }
    showAdded();
    say(`${files.length === 1 ? files[0].name : `${files.length} files`} will be added.`);
  });

  // The pictures and sounds it holds, a page at a time: each may be given
  // a new description or removed.
  const existing = new Map();  // "picture 3" -> {remove, description}
  const holdsList = (list, kind, count) => paged(count, 50, () => el('ul', { class: 'edit-held' }), async (s, e) =>
    (await ask('rows', { handle: c.id, list, start: s, end: e })).map((r) => {
      const key = `${kind} ${r.number}`;
      const state = existing.get(key) ?? { remove: false, description: null };
      existing.set(key, state);
      const describe = el('input', { type: 'text', value: state.description ?? r.description ?? '', 'aria-label': `Description of ${key}`,
        oninput: (ev) => { state.description = ev.target.value === (r.description ?? '') ? null : ev.target.value; } });
      const remove = el('input', { type: 'checkbox', checked: state.remove, id: `${id}-remove-${kind}-${r.number}`,
        onchange: (ev) => { state.remove = ev.target.checked; } });
      return el('li', { 'data-kind': kind, 'data-number': r.number }, `${kind === 'picture' ? 'Picture' : 'Sound'} ${r.number} `,
        el('label', {}, 'description ', describe), ' ',
        remove, el('label', { for: remove.id }, `Remove ${key}`));
    }), kind === 'picture' ? 'pictures' : 'sounds');

  // The mends the library lists.
  const mendable = mendInfo.mendable > 0;
  const applyMends = el('input', { type: 'checkbox', id: `${id}-mend`, disabled: !mendable });
  const mendView = mendInfo.list.length === 0
    ? el('p', {}, 'Nothing to mend.')
    : [el('ul', { class: 'edit-mends' }, mendInfo.list.map((m) => el('li', { class: m.mended ? 'mendable' : 'left' },
      el('b', {}, m.rule), ` ${m.message}`, m.mended ? '' : ' (left as it is)'))),
    el('p', {}, applyMends, el('label', { for: applyMends.id }, mendable ? 'Apply the mends listed' : 'Nothing here can be mended without guessing'))];

  const problems = el('ul', { class: 'edit-problems', id: `${id}-problems` });
  const download = el('button', { type: 'button', class: 'edit-download' }, 'Download the edited collection');
  const heading = el('h3', { id: `${id}-heading`, tabindex: -1 }, 'Edit this collection');
  const form = el('section', { class: 'editor', 'aria-labelledby': heading.id },
    heading,
    el('p', { class: 'edit-note' }, 'The edited file is made on this device; nothing is uploaded. blorbpack makes the same file from the same changes.'),
    el('fieldset', {}, el('legend', {}, 'The record'), inputs.map((i) => i.row)),
    el('fieldset', {}, el('legend', {}, 'Cover'), coverDrop, el('p', {}, coverName, ' ', coverUndo)),
    el('fieldset', {}, el('legend', {}, 'Add pictures and sounds'), addDrop, addedList),
    el('fieldset', {}, el('legend', {}, 'Pictures and sounds it holds'),
      c.pictureCount ? holdsList('pictures', 'picture', c.pictureCount) : el('p', {}, 'No pictures.'),
      c.soundCount ? holdsList('sounds', 'sound', c.soundCount) : el('p', {}, 'No sounds.')),
    el('fieldset', {}, el('legend', {}, 'Mends'), mendView),
    download, problems);

  // The changes in blorbpack's order for the same blurb: removals, then
  // what is added, then descriptions, then the cover, then the record.
  const changes = () => {
    const list = [];
    const described = [];
    for (const [key, state] of existing) {
      const [usage, number] = [key.split(' ')[0], Number(key.split(' ')[1])];
      if (state.remove) list.push({ kind: 'remove', usage, number, what: `removing ${key}` });
      else if (state.description !== null) described.push({ kind: 'description', usage, number, text: state.description, what: `the description of ${key}` });
    }
    for (const a of added) {
      list.push({ kind: a.kind, number: a.number, file: a.file, what: `adding ${a.kind} ${a.number} (${a.file.name})`,
        ...(a.kind === 'picture' && a.description ? { description: a.description } : {}) });
      if (a.kind === 'sound' && a.description) {
        described.push({ kind: 'description', usage: 'sound', number: a.number, text: a.description, what: `the description of sound ${a.number}` });
      }
    }
    list.push(...described);
    if (cover) {
      // A cover that is none of the pictures becomes the collection's cover
      // picture, else picture 1; when picture 1 is another, the cover's
      // file is added as a picture of its own at a free number (blorbpack's
      // advice for that blurb).
      const one = taken.picture.has(1) || added.some((a) => a.kind === 'picture' && a.number === 1);
      if (doc.cover == null && one) {
        const number = nextNumber('picture');
        list.splice(list.length - described.length, 0, { kind: 'picture', number, file: cover, what: `adding the cover as picture ${number}` });
      }
      list.push({ kind: 'cover', file: cover, what: `the cover (${cover.name})` });
    }
    for (const { name, input } of inputs) {
      if (input.value !== input.held) list.push({ kind: 'record', field: name, text: input.value, what: `the record's ${name}`, input });
    }
    return list;
  };

  download.addEventListener('click', async () => {
    const list = changes();
    const mend = applyMends.checked;
    download.disabled = true;
    problems.replaceChildren();
    for (const { input } of inputs) {
      input.removeAttribute('aria-invalid');
      input.nextElementSibling.textContent = '';
    }
    say('Making the edited collection…');
    try {
      const result = await ask('edit', { handle: c.id, mend, changes: list.map(({ what, input, ...change }) => change) });
      const lines = [];
      for (const p of result.problems) {
        const change = list[p.change - 1];
        if (change?.input) {
          change.input.setAttribute('aria-invalid', 'true');
          change.input.nextElementSibling.textContent = p.message;
        }
        lines.push(el('li', {}, change ? `${change.what}: ${p.message}` : p.message));
      }
      for (const w of result.warnings ?? []) lines.push(el('li', { class: 'warning' }, `warning: ${w.message}`));
      problems.replaceChildren(...lines);
      if (result.written) {
        offer(result.bytes, editedName(c), 'application/x-blorb');
        say(`The edited collection is ready: ${result.bytes.length} bytes, ${result.resources} resources.`);
      } else {
        say(`The edited collection was not made: ${result.problems.length} problem${result.problems.length === 1 ? '' : 's'}, listed below the button.`);
        (list[result.problems[0]?.change - 1]?.input ?? download).focus();
      }
    } catch (e) {
      problems.replaceChildren(el('li', {}, e.message));
      say(`The edited collection was not made: ${e.message}`);
    } finally {
      download.disabled = false;
    }
  });

  holder.replaceChildren(form);
  await Promise.all([...form.querySelectorAll('.paged')].map((p) => p.ready));
  // The start button now shows and hides the editor.
  const show = (open) => {
    holder.hidden = !open;
    start.setAttribute('aria-expanded', String(open));
    start.textContent = open ? 'Hide the editor' : 'Edit this collection';
    if (open) heading.focus();
  };
  show(true);
  say(`The editor is open${mendInfo.mendable ? `; ${mendInfo.mendable} mend${mendInfo.mendable === 1 ? '' : 's'} can be applied` : ''}.`);
  return { toggle: () => show(holder.hidden) };
}

// A zone that takes files dropped on it, and is a button that opens a
// chooser (click, Enter or Space), as the page's own drop zone is.
function dropZone(el, text, accept, multiple, take) {
  const chooser = el('input', { type: 'file', tabindex: -1, 'aria-hidden': 'true', accept, multiple, hidden: true,
    onchange: () => { if (chooser.files.length) take([...chooser.files]); chooser.value = ''; } });
  const zone = el('div', { class: 'drop edit-drop', role: 'button', tabindex: 0,
    onclick: (e) => { if (e.target !== chooser) chooser.click(); },
    onkeydown: (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); chooser.click(); } },
    ondragover: (e) => { e.preventDefault(); e.stopPropagation(); zone.classList.add('over'); },
    ondragleave: () => zone.classList.remove('over'),
    ondrop: (e) => {
      e.preventDefault();
      e.stopPropagation();
      zone.classList.remove('over');
      if (e.dataTransfer.files.length) take([...e.dataTransfer.files]);
    } }, el('p', {}, text), chooser);
  return zone;
}
