// The page: each file dropped or chosen is read by blorbmap.mjs (the
// library and blorbinfo's JSON presentation in wasm) in a worker, and shown
// as one section: what the story is, its cover, the check's findings, its
// pictures and sounds, and the resource and chunk tables.  The worker keeps
// each collection open; the page asks it for the rows and bytes it shows,
// so a collection of a million chunks costs the page no more than a small
// one.

// The page's other modules: carried inside the built page as text (it
// opens from file://, where browsers load no module files) and loaded from
// data: addresses, else beside the page.  (From file://, neither a module
// worker nor an import from blob: in a worker starts; data: does.)
const carried = (() => {
  const holder = document.getElementById('modules');
  return holder ? JSON.parse(holder.textContent) : null;
})();
// The modules only editing needs are read when editing starts.
function carriedText(name) {
  if (!(name in carried)) {
    const later = document.getElementById('modules-later');
    if (later) Object.assign(carried, JSON.parse(later.textContent));
  }
  return carried[name];
}
const encoder = new TextEncoder();
function base64(text) {
  const bytes = encoder.encode(text);
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}
const moduleUrls = new Map();
function moduleUrl(name) {
  if (!moduleUrls.has(name)) {
    moduleUrls.set(name, carried ? `data:text/javascript;base64,${base64(carriedText(name))}`
      : new URL(name, document.baseURI).href);
  }
  return moduleUrls.get(name);
}

const { el, paged, numberText } = await import(moduleUrl('pager.js'));

const results = document.getElementById('results');
const drop = document.getElementById('drop');
const chooser = document.getElementById('chooser');
const status = document.getElementById('status');
const viewer = document.getElementById('viewer');

// The worker, made from a blob: address so that it starts from file://
// as well; the module starts at once, before any file comes.  Its first
// lines keep the messages that come before worker.js has loaded.
const boot = `const early = []; self.onmessage = (e) => early.push(e.data);
import(${JSON.stringify(moduleUrl('worker.js'))}).then((w) => w.serve(early),
  (e) => self.postMessage({ id: 0, error: 'the worker could not start: ' + e }));`;
const worker = new Worker(URL.createObjectURL(new Blob([boot], { type: 'text/javascript' })), { name: 'blorbmap' });
const waiting = new Map();
let calls = 0;
const failAll = (message) => {
  for (const w of waiting.values()) w.fail(new Error(message));
  waiting.clear();
};
worker.addEventListener('message', ({ data }) => {
  const w = waiting.get(data.id);
  if (!w) { failAll(data.error); return; }
  waiting.delete(data.id);
  if ('error' in data) w.fail(new Error(data.error)); else w.done(data.value);
});
worker.addEventListener('error', (e) => failAll(e.message || 'the worker stopped'));
function ask(call, args = {}) {
  const id = ++calls;
  return new Promise((done, fail) => {
    waiting.set(id, { done, fail });
    worker.postMessage({ ...args, id, call });  // args name a collection by its handle
  });
}
const started = ask('start', { modules: { blorbmap: moduleUrl('blorbmap.mjs'), aiff: moduleUrl('aiff.js') } });

// What the page shows, for a test or a curious reader: one entry a file,
// in the order they were read ({name, size, status, document, counts} or
// {name, failure}); rows(k, list, start, end) gives a slice of entry k's
// lists as the page shows them.
const shown = [];
const opened = [];
window.blorbmapPage = {
  shown, idle: Promise.resolve(), started,
  rows: (k, list, start, end) => ask('rows', { handle: opened[k], list, start, end }),
};

const sourceText = {
  metadata: 'from the metadata record',
  uuid_marker: 'from the UUID marker in the story file',
  executable_header: 'made from the story file’s header',
  executable: 'from the story file’s chunk type',
  story_header: 'from the IFhd chunk',
  story_name: 'from the SNam chunk',
  texts: 'from the AUTH chunk',
  accompanied_story: 'the IFID of the story this file accompanies',
  hidden_uuid: 'from the UUID hidden in the story file',
  embedded_record: 'from the record embedded in the story file',
  gameinfo: 'from the story file’s GameInfo',
  html_marker: 'from the story file’s HTML markers',
  header: 'made from the story file’s header',
  md5: 'made from the MD5 of the file',
  unknown: 'from a source the library does not name',
};

// A story format as the page says it, by the record's name of it, with
// its article.
const formatWords = {
  zcode: ['a', 'Z-code'], glulx: ['a', 'Glulx'], tads2: ['a', 'TADS 2'], tads3: ['a', 'TADS 3'],
  hugo: ['a', 'Hugo'], alan: ['an', 'Alan'], adrift: ['an', 'ADRIFT'], level9: ['a', 'Level 9'],
  agt: ['an', 'AGT'], magscrolls: ['a', 'Magnetic Scrolls'], advsys: ['an', 'AdvSys'], html: ['an', 'HTML'],
};
// The format's name in a record, in words where the page knows it.
const formatName = (name) => formatWords[name]?.[1] ?? name;

// What a bare story file is: "a Z-code story file"; with its version,
// "a Z-code story file, version 5".
function storyKind(story, withVersion) {
  if (story.format === 'executable') return `an executable program${story.kind ? ` (${story.kind})` : ''}`;
  const words = formatWords[story.format];
  if (!words) return 'a file no story format claims';
  const kind = `${words[0]} ${words[1]} story file`;
  if (!withVersion || story.version === null) return kind;
  // TADS 2 stores its version as "v2.5.0".
  return `${kind}, ${/^v/i.test(story.version) ? story.version : `version ${story.version}`}`;
}

// Downloads and players: the extension and media type by the content
// format the library found, from this fixed list and nothing else.
const byFormat = {
  PNG: ['png', 'image/png'], JPEG: ['jpg', 'image/jpeg'], GIF: ['gif', 'image/gif'],
  AIFF: ['aiff', 'audio/aiff'], 'Ogg Vorbis': ['ogg', 'audio/ogg'], WAV: ['wav', 'audio/wav'],
  MP3: ['mp3', 'audio/mpeg'], MIDI: ['mid', 'audio/midi'], MOD: ['mod', 'audio/x-mod'],
  S3M: ['s3m'], XM: ['xm'], IT: ['it'], SONG: ['song'], Glulx: ['ulx'], text: ['txt', 'text/plain'],
  form: ['iff'],
};
const pictureTypes = new Set(['PNG', 'JPEG', 'GIF']);
const trackers = new Set(['MOD', 'S3M', 'XM', 'IT', 'SONG']);

function extensionOf(content) {
  if (content?.format === 'Z-code') {
    const v = content.story?.version;
    return Number.isInteger(v) && v >= 1 && v <= 8 ? `z${v}` : 'zcode';
  }
  return byFormat[content?.format]?.[0] ?? 'bin';
}
const mediaType = (content) => byFormat[content?.format]?.[1] ?? 'application/octet-stream';

// What a usage is called in names and labels.
const usageWords = { Pict: 'picture', 'Snd ': 'sound', Exec: 'story', Data: 'data' };
const usageWord = (usage) => usageWords[usage] ?? 'resource';

// The name of a download: made here from the usage and number alone, never
// from the file's name, its chunk types or its texts.
const resourceFile = (r) => `${usageWord(r.usage)}-${r.number}.${extensionOf(r.content)}`;

const count = (n) => numberText.format(n);
function sizeText(n) {
  return n < 1024 ? `${count(n)} bytes` : n < 1024 * 1024 ? `${count(Math.round(n / 102.4) / 10)} KB`
    : `${count(Math.round(n / (1024 * 102.4)) / 10)} MB`;
}

// A four-character code as the page shows it (trailing blanks kept visible
// in tables through the quotes).
const code = (c) => `'${c}'`;

// Where a finding is, in the words blorbinfo's check section uses.
function placeText(f) {
  if (f.field) return f.line ? `metadata ${f.field}, line ${f.line}` : `metadata ${f.field}`;
  const resource = f.usage !== null ? `${code(f.usage)} ${f.number}` : null;
  const chunk = f.chunk !== null ? `chunk ${f.chunk} ${code(f.chunk_type)}` : null;
  if (f.entry !== null) return `index entry ${f.entry} at ${f.offset}` + (resource ? `, ${resource}` : '') + (chunk ? ` (${chunk})` : '');
  if (resource) return resource + (chunk ? ` (${chunk})` : '');
  if (chunk) return `${chunk} at ${f.offset}`;
  return f.offset > 0 ? `offset ${f.offset}` : 'file';
}

// Offers bytes as a file called name (a link clicked on the reader's behalf).
function offer(bytes, name, type) {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const a = el('a', { href: url, download: name, hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

// A download button: label is what it says, name what a screen reader
// says ("download picture 3"), file the file's name.
function downloadButton(label, name, getBytes, file, type = 'application/octet-stream') {
  return el('button', {
    type: 'button', class: 'download', 'data-name': file, 'aria-label': name === label ? null : name,
    onclick: async (event) => {
      const button = event.currentTarget;
      try {
        offer(await getBytes(), file, type);
      } catch (e) {
        button.replaceWith(el('span', { class: 'refused' }, `${file}: ${e.message}`));
      }
    },
  }, label);
}

// One section's object URLs, given back when the section goes.
class Urls {
  constructor() { this.list = []; }
  make(bytes, type) {
    const url = URL.createObjectURL(new Blob([bytes], { type }));
    this.list.push(url);
    return url;
  }
  release() { this.list.forEach((u) => URL.revokeObjectURL(u)); this.list = []; }
}

let viewerDownload = null;
function openViewer(src, alt, caption, download) {
  const image = document.getElementById('viewer-image');
  image.src = src;
  image.alt = alt;
  document.getElementById('viewer-caption').textContent = caption;
  viewerDownload?.remove();
  viewerDownload = download;
  document.getElementById('viewer-caption').after(download);
  viewer.showModal();
}
document.getElementById('viewer-close').addEventListener('click', () => viewer.close());

// The story file's release and serial, and the RelN chunk's number.
function releaseText(doc, story) {
  const s = story?.content?.story;
  const parts = [];
  if (s && s.release !== null) parts.push(`Release ${s.release}` + (s.serial ? `, serial ${s.serial}` : ''));
  if (doc.release_number) parts.push(`Release ${doc.release_number} (RelN chunk)`);
  return parts.join('; ') || null;
}

const plural = (n, one) => `${count(n)} ${one}${n === 1 ? '' : 's'}`;
const checkSummary = (check) => `${plural(check.errors, 'error')}, ${plural(check.warnings, 'warning')}, ${plural(check.notes, 'note')}`;

// A list of facts: add(label, value, source) leaves out a value that is
// missing or empty; a label may come more than once (an IFID for each).
function factList() {
  const rows = [];
  const add = (label, value, source) => {
    if (value === null || value === undefined || value === '') return;
    rows.push(el('dt', {}, label), el('dd', { 'data-fact': label.toLowerCase() }, value,
      source ? el('span', { class: 'source' }, ` (${sourceText[source] ?? source})`) : null));
  };
  return { add, view: () => el('dl', { class: 'facts' }, rows) };
}

function facts(doc, story) {
  const md = doc.metadata;
  const id = doc.identity ?? {};
  const texts = doc.texts ?? {};
  const { add, view } = factList();
  add('Title', id.title?.value, id.title?.source);
  if (md?.author) add('Author', md.author);
  else add('Author', texts.author, 'texts');
  add('Copyright', texts.copyright);
  add('Headline', md?.headline);
  add('IFID', id.ifid?.value, id.ifid?.source);
  add('Format', id.format?.value, id.format?.source);
  add('Story file', releaseText(doc, story));
  add('First published', md?.first_published);
  add('Genre', md?.genre);
  add('Language', md?.language);
  if (doc.check) add('Check', checkSummary(doc.check));
  return view();
}

// The bibliographic facts of one story of a record, after its author
// and headline.
function laterFacts(add, b) {
  add('First published', b.first_published);
  add('Genre', b.genre);
  add('Group', b.group);
  add('Series', b.series && (b.series_number ? `${b.series}, number ${b.series_number}` : b.series));
  add('Language', b.language);
  add('Forgiveness', b.forgiveness);
}

const descriptionView = (paragraphs) => (paragraphs?.length
  ? el('div', { class: 'description' }, paragraphs.map((p) => el('p', {}, p))) : null);
const bytesText = (n) => (n === null ? null : `${count(n)} bytes`);

// A bare story file's facts: what it carries of a record, its IFIDs, what
// its header gives, its size.
function storyFacts(doc) {
  const story = doc.story;
  const carried = story.carried ?? {};
  const h = story.header;
  const { add, view } = factList();
  add('Author', carried.author);
  add('Headline', carried.headline);
  for (const id of story.ifids) add('IFID', id.ifid, id.source);
  add('Release', h.release === null ? null : count(h.release));
  add('Serial', h.serial);
  // As the record and the interpreters write it: 4 hex digits for Z-code, 8 for Glulx.
  add('Checksum', h.checksum === null ? null
    : `0x${h.checksum.toString(16).toUpperCase().padStart(story.format === 'zcode' ? 4 : 8, '0')}`);
  add('Length in the header', bytesText(h.length));
  add('Memory size', bytesText(h.memory_size));
  add('Stack size', bytesText(h.stack_size));
  add('Size', bytesText(story.size));
  laterFacts(add, carried);
  if (doc.check) add('Check', checkSummary(doc.check));
  return view();
}

// Each story of a record, from its fields: the text of the first element
// of a path, as the library gives the first story's, and every IFID.
const recordPaths = {
  title: 'bibliographic/title', author: 'bibliographic/author', headline: 'bibliographic/headline',
  first_published: 'bibliographic/firstpublished', genre: 'bibliographic/genre', group: 'bibliographic/group',
  series: 'bibliographic/series', series_number: 'bibliographic/seriesnumber', language: 'bibliographic/language',
  forgiveness: 'bibliographic/forgiveness', description: 'bibliographic/description', format: 'identification/format',
};
function recordStories(record) {
  const stories = Array.from({ length: record.story_count }, () => ({ ifids: [] }));
  const names = Object.fromEntries(Object.entries(recordPaths).map(([k, v]) => [v, k]));
  for (const f of record.fields) {
    const story = stories[f.story];
    if (!story) continue;
    if (f.path === 'identification/ifid') {
      if (f.text !== null) story.ifids.push(f.text);
      continue;
    }
    const name = names[f.path];
    if (name && !(name in story)) story[name] = f.text;
  }
  // A description's paragraphs come joined by line breaks.
  for (const story of stories) story.description = story.description ? story.description.split('\n') : null;
  return stories;
}

function recordStoryView(story, k, total) {
  const { add, view } = factList();
  add('Author', story.author);
  add('Headline', story.headline);
  for (const ifid of story.ifids) add('IFID', ifid);
  add('Format', story.format && formatName(story.format));
  laterFacts(add, story);
  // One story is headed by the section's heading; each of several by its own.
  const heading = total > 1 ? el('h3', { class: 'story-title' }, `Story ${numberText.format(k + 1)}` + (story.title ? `: ${story.title}` : '')) : null;
  return el('article', { class: 'record-story', 'data-story': k }, heading, view(), descriptionView(story.description));
}

// Groups of more findings than this, and groups of notes, start folded.
const openGroupLimit = 5;

// The check's findings as blorbinfo's text shows them: one line for each
// group of findings that say one thing (check.groups), where its first
// finding stands.  A group of several folds open onto its findings, which
// are made only when it is first opened.
function findingsView(check, noun = 'collection') {
  if (!check) return null;
  const heading = el('h3', {}, 'Check: ', el('span', { class: 'check-summary' }, checkSummary(check)));
  if (check.findings.length === 0) return [heading, el('p', { class: 'sound-check' }, `The ${noun} follows every rule the check knows.`)];
  const lead = (severity, rule) => [el('span', { class: 'severity' }, severity), el('b', {}, rule), ' '];
  const groupView = (g) => {
    const attributes = { class: g.severity, 'data-rule': g.rule, 'data-count': g.count };
    if (g.count === 1) {
      const f = check.findings[g.first];
      return el('li', attributes, lead(f.severity, f.rule), el('span', { class: 'place' }, placeText(f)), ': ', f.message);
    }
    const members = () => paged(g.findings.length, 100, () => el('ul', { class: 'members' }), (start, end) =>
      g.findings.slice(start, end).map((i) => {
        const f = check.findings[i];
        return el('li', {}, el('span', { class: 'place' }, placeText(f)), ': ', f.message);
      }), 'findings');
    const details = el('details', { open: g.severity !== 'note' && g.count <= openGroupLimit },
      el('summary', {}, lead(g.severity, g.rule), el('span', { class: 'place' }, g.places.join('; ')),
        el('span', { class: 'count' }, ` (${numberText.format(g.count)} findings)`), ': ', g.message));
    if (details.open) details.append(members());
    else details.addEventListener('toggle', () => { if (details.open && details.childElementCount === 1) details.append(members()); });
    return el('li', attributes, details);
  };
  const list = paged(check.groups.length, 100, () => el('ul', { class: 'findings' }), (start, end) =>
    check.groups.slice(start, end).map(groupView), 'lines');
  return [heading, list];
}

// One collection open in the worker: its rows and bytes on request.
class Collection {
  constructor(head) { Object.assign(this, head); }
  rows(list, start, end) { return ask('rows', { handle: this.id, list, start, end }); }
  resourceBytes(usage, number) { return ask('bytes', { handle: this.id, usage, number }); }
  chunkBytes(chunk) { return ask('bytes', { handle: this.id, chunk }); }
  wav(number) { return ask('bytes', { handle: this.id, usage: 'Snd ', number, wav: true }); }
  close() { return ask('close', { handle: this.id }); }
}

function resourceDownload(c, r, label = 'download') {
  return downloadButton(label, `download ${usageWord(r.usage)} ${r.number}`, () => c.resourceBytes(r.usage, r.number),
    resourceFile(r), mediaType(r.content));
}

// A thumbnail: one button, which opens the picture full size (with its
// download beside it there).
async function pictureView(c, p, urls) {
  const info = p.content?.picture;
  const format = p.content?.format ?? 'unknown';
  const size = info ? `${info.width}×${info.height}` : 'size unknown';
  const alt = p.description ?? `Picture ${p.number}`;
  const caption = `Picture ${p.number} · ${size} · ${format}`;
  const figure = (...children) => el('figure', { class: 'picture', 'data-number': p.number }, ...children);
  if (!pictureTypes.has(format)) {
    return figure(el('div', { class: 'thumb no-player' }, format === 'Rect' ? 'an empty rectangle, no image' : 'no image the browser shows'),
      el('figcaption', {}, caption, ' ', resourceDownload(c, p)));
  }
  let src;
  try {
    src = urls.make(await c.resourceBytes('Pict', p.number), mediaType(p.content));
  } catch (e) {
    return figure(el('div', { class: 'thumb refused' }, e.message), el('figcaption', {}, caption));
  }
  return figure(
    el('button', { type: 'button', class: 'thumb', 'aria-label': `${caption}: open full size`,
      onclick: () => openViewer(src, alt, caption, resourceDownload(c, p, `Download picture ${p.number}`)) },
    el('img', { src, alt, loading: 'lazy', width: info?.width, height: info?.height })),
    el('figcaption', { 'aria-hidden': 'true' }, caption));
}

async function soundView(c, s, urls) {
  const format = s.content?.format ?? 'unknown';
  const info = s.content?.sound;
  const meta = [`Sound ${s.number}`, format];
  if (info?.channels) meta.push(`${count(info.channels)} channel${info.channels === 1 ? '' : 's'}`);
  if (info?.sample_rate) meta.push(`${count(info.sample_rate)} Hz`);
  if (info?.frames && info?.sample_rate) meta.push(`${count(Math.round(10 * info.frames / info.sample_rate) / 10)} s`);
  const probe = document.createElement('audio');
  const type = byFormat[format]?.[1];
  let player;
  try {
    if (format === 'AIFF') {
      player = el('audio', { controls: true, preload: 'none', src: urls.make(await c.wav(s.number), 'audio/wav') });
    } else if (type && probe.canPlayType(type)) {
      player = el('audio', { controls: true, preload: 'none', src: urls.make(await c.resourceBytes('Snd ', s.number), type) });
    } else {
      player = el('p', { class: 'no-player' }, trackers.has(format)
        ? `${format} music: browsers have no player for tracker modules`
        : format === 'MIDI' ? 'MIDI: browsers have no player for MIDI files'
          : `${format}: this browser has no player for it`);
    }
  } catch (e) {
    player = el('p', { class: 'no-player' }, `no player: ${e.message}`);
  }
  if (player.localName === 'audio') player.setAttribute('aria-label', `Sound ${s.number}`);
  return el('li', { class: 'sound', 'data-number': s.number },
    el('div', { class: 'meta' }, meta.join(' · '), s.description ? ` · ${s.description}` : '', ' ',
      resourceDownload(c, s)),
    player);
}

function detailsText(r) {
  const c = r.content;
  if (!c) return '';
  if (c.picture) return `${c.picture.width}×${c.picture.height}`;
  if (c.sound) return [c.sound.channels && `${count(c.sound.channels)} ch`, c.sound.sample_rate && `${count(c.sound.sample_rate)} Hz`].filter(Boolean).join(', ');
  if (c.story) return `release ${c.story.release ?? '?'}` + (c.story.serial ? `, serial ${c.story.serial}` : '');
  return c.form_type ? `form ${c.form_type}` : '';
}

// A table that scrolls sideways in its own box when it is wider than the
// screen: the box says so, shows a shadow on the side with more, and takes
// the keyboard's arrows.
function tableBox(label, table) {
  const hint = el('p', { class: 'scroll-hint', hidden: true }, 'Scroll sideways for more columns →');
  const box = el('div', { class: 'table-wrap', role: 'region', 'aria-label': label, tabindex: 0 }, table);
  new ResizeObserver(() => { hint.hidden = box.scrollWidth <= box.clientWidth + 1; }).observe(box);
  return [hint, box];
}

const headed = (heads) => el('thead', {}, el('tr', {}, heads.map(([h, num]) => el('th', { scope: 'col', class: num ? 'num' : null }, h))));
const num = (n) => el('td', { class: 'num' }, n === null || n === undefined ? '' : count(n));

function resourceTable(c) {
  const heads = [['Usage'], ['Number', 1], ['Chunk', 1], ['Type'], ['Format'], ['Size', 1], ['Details'], ['Description'], ['Download']];
  const view = paged(c.resourceCount, 100, () => el('div'), async (start, end) => {
    const rows = await c.rows('resources', start, end);
    return tableBox('Resources', el('table', {}, headed(heads), el('tbody', {}, rows.map((r) => el('tr', {},
      el('td', {}, code(r.usage)), num(r.number), num(r.chunk), el('td', {}, r.chunk_type !== null ? code(r.chunk_type) : '?'),
      el('td', {}, r.content?.format ?? ''), num(r.length), el('td', {}, detailsText(r)), el('td', {}, r.description ?? ''),
      el('td', {}, resourceDownload(c, r)))))));
  }, 'resources');
  view.dataset.table = 'resources';
  return [el('h3', {}, `Resources (${count(c.resourceCount)})`), view];
}

function chunkTable(c) {
  const heads = [['Index', 1], ['Type'], ['Start', 1], ['Length', 1], ['Data at', 1], ['Download']];
  const view = paged(c.chunkCount, 100, () => el('div'), async (start, end) => {
    const rows = await c.rows('chunks', start, end);
    return tableBox('Chunks', el('table', {}, headed(heads), el('tbody', {}, rows.map((ch, k) => {
      const i = start + k;
      const file = i === c.record ? 'metadata.iFiction' : `chunk-${i}.${extensionOf(ch.content)}`;
      return el('tr', {}, num(i), el('td', {}, code(ch.type)), num(ch.start), num(ch.length), num(ch.data_position),
        el('td', {}, downloadButton('download', `download chunk ${i}`, () => c.chunkBytes(i), file,
          i === c.record ? 'application/xml' : mediaType(ch.content))));
    }))));
  }, 'chunks');
  view.dataset.table = 'chunks';
  return [el('h3', {}, `Chunks (${count(c.chunkCount)})`), view];
}

// What a file other than a collection is, in a few words: "a Z-code story
// file", "an iFiction record of 2 stories"; null for a collection.
function whatText(doc, withVersion) {
  if (doc.describes === 'story') return doc.story ? storyKind(doc.story, withVersion) : 'a story file';
  if (doc.describes !== 'record') return null;
  if (!doc.record) return 'an iFiction record';
  const n = doc.record.story_count;
  return `an iFiction record of ${count(n)} ${n === 1 ? 'story' : 'stories'}` +
    (withVersion && doc.record.version !== null ? ` (version ${doc.record.version})` : '');
}

// The title a file gives itself: a collection's identity, a story's
// carried record, a record's first story.
function titleOf(doc) {
  if (doc.describes === 'story') return doc.story?.carried?.title || null;
  if (doc.describes === 'record') return doc.record?.title || null;
  return doc.identity?.title?.value ?? null;
}

// The section of a bare story file or a record: what it is, its facts,
// and the check; nothing to edit, no resources.
function renderOther(section, doc) {
  const noun = doc.describes === 'story' ? 'story file' : 'record';
  const read = doc.describes === 'story' ? doc.story : doc.record;
  if (!read) section.dataset.refused = '';
  if (doc.errors.length > 0) {
    section.append(el('div', { class: 'refused' },
      el('strong', {}, read ? 'Some parts could not be read' : `This ${noun} could not be read`),
      el('ul', { class: 'errors' }, doc.errors.map((e) => el('li', {}, e.message)))));
  }
  if (doc.describes === 'story' && read) {
    section.append(el('div', { class: 'overview' }, storyFacts(doc)), descriptionView(read.carried?.description) ?? []);
  } else if (read) {
    const stories = recordStories(read);
    section.append(paged(stories.length, 50, () => el('div', { class: 'stories' }), (start, end) =>
      stories.slice(start, end).map((story, i) => recordStoryView(story, start + i, stories.length)), 'stories'));
  }
  section.append(...(findingsView(doc.check, noun) ?? []));
}

// The section of one analysed file.
async function render(file, c) {
  const doc = c.document;
  const urls = new Urls();
  const section = el('section', { class: 'collection', 'data-file': file.name, 'data-status': c.status, 'aria-labelledby': `title-${c.id}` });
  if (doc.describes === 'story' || doc.describes === 'record') section.dataset.describes = doc.describes;
  const remove = el('button', { type: 'button', class: 'remove', onclick: () => { urls.release(); c.close(); section.remove(); } }, 'Remove');
  const title = titleOf(doc);
  const what = whatText(doc, true);
  // An untitled file is headed by its name, said once; the line below says
  // what a story file or record is, and a collection's size.
  const line = what ? [el('span', { class: 'what' }, what),
    doc.story?.certain === false ? el('span', { class: 'source' }, ' (known by its layout: the format has no signature)') : null]
    : [sizeText(file.size)];
  section.append(remove, el('h2', { class: 'title', id: `title-${c.id}` }, title ?? file.name),
    el('p', { class: 'file-line' }, title ? [`${file.name} · `, ...line] : line));
  remove.setAttribute('aria-label', `Remove ${title ?? file.name}`);
  if (what) {
    renderOther(section, doc);
    await Promise.all([...section.querySelectorAll('.paged')].map((p) => p.ready));
    c.close();
    return section;
  }

  if (!doc.mapped) section.dataset.refused = '';
  if (doc.errors.length > 0) {
    section.append(el('div', { class: 'refused' },
      el('strong', {}, doc.mapped ? 'Some parts could not be read' : 'This file is not a Blorb collection blorbmap can read'),
      el('ul', { class: 'errors' }, doc.errors.map((e) => el('li', {}, e.message)))));
  }
  if (!doc.mapped) {
    section.append(...(findingsView(doc.check) ?? []));
    c.close();
    return section;
  }

  const overview = el('div', { class: 'overview' });
  const cover = c.cover;
  if (cover && pictureTypes.has(cover.content?.format)) {
    try {
      const src = urls.make(await c.resourceBytes('Pict', cover.number), mediaType(cover.content));
      overview.append(el('div', { class: 'cover' }, el('img', {
        class: 'cover-image', src, alt: doc.metadata?.cover?.description ?? cover.description ?? `Cover (picture ${cover.number})`,
      })));
    } catch (e) {
      overview.append(el('div', { class: 'cover refused' }, `cover: ${e.message}`));
    }
  }
  overview.append(facts(doc, c.story));
  section.append(overview);
  section.append(descriptionView(doc.metadata?.description) ?? []);

  const downloads = el('div', { class: 'downloads' });
  if (c.story) {
    downloads.append(downloadButton('Download the story file', 'Download the story file',
      () => c.resourceBytes('Exec', c.story.number), `story.${extensionOf(c.story.content)}`, mediaType(c.story.content)));
  }
  if (c.record >= 0) {
    downloads.append(downloadButton('Download the metadata record', 'Download the metadata record',
      () => c.chunkBytes(c.record), 'metadata.iFiction', 'application/xml'));
  }
  // Editing: its module and the page's part of it load when it starts.
  const editing = el('div', { class: 'editing', id: `editing-${c.id}` });
  let editor = null;
  const edit = el('button', { type: 'button', class: 'edit-start', 'aria-expanded': 'false', 'aria-controls': editing.id, onclick: async () => {
    if (editor) { editor.toggle(); return; }
    edit.disabled = true;
    try {
      const { openEditor } = await import(moduleUrl('editor.js'));
      editor = await openEditor({ c, doc, holder: editing, start: edit, ask, say, offer, moduleUrl });
    } catch (e) {
      say(`Editing could not start: ${e.message}`);
    } finally {
      edit.disabled = false;
    }
  } }, 'Edit this collection');
  downloads.append(edit);
  section.append(downloads, editing);

  section.append(...(findingsView(doc.check) ?? []));
  section.append(el('h3', {}, `Pictures (${count(c.pictureCount)})`));
  section.append(c.pictureCount === 0 ? el('p', { class: 'none' }, 'No pictures.')
    : paged(c.pictureCount, 48, () => el('div', { class: 'gallery' }),
      async (start, end) => Promise.all((await c.rows('pictures', start, end)).map((p) => pictureView(c, p, urls))), 'pictures'));
  section.append(el('h3', {}, `Sounds (${count(c.soundCount)})`));
  section.append(c.soundCount === 0 ? el('p', { class: 'none' }, 'No sounds.')
    : paged(c.soundCount, 50, () => el('ul', { class: 'sounds' }),
      async (start, end) => Promise.all((await c.rows('sounds', start, end)).map((s) => soundView(c, s, urls))), 'sounds'));
  section.append(...resourceTable(c), ...chunkTable(c));
  // Every paged list has drawn its first page.
  await Promise.all([...section.querySelectorAll('.paged')].map((p) => p.ready));
  return section;
}

// The next frame drawn after now.
const painted = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));

const say = (text) => { status.textContent = text; };

async function showFile(file, received) {
  const entry = { name: file.name, size: file.size };
  shown.push(entry);
  const k = shown.length - 1;
  say(`Reading ${file.name}…`);
  try {
    await started;
    const head = await ask('open', { file, check: true });
    opened[k] = head.id;
    entry.analysed = head.analysed;
    entry.status = head.status;
    entry.document = head.document;
    entry.counts = { chunks: head.chunkCount, resources: head.resourceCount, pictures: head.pictureCount, sounds: head.soundCount };
    const c = new Collection(head);
    results.prepend(await render(file, c));
    await painted();
    // Milliseconds from the file's arrival (drop or choice) to its section
    // on screen.
    entry.shown = performance.now() - received;
    const doc = head.document;
    const what = whatText(doc, false);
    const checked = `check: ${doc.check ? checkSummary(doc.check) : 'not run'}`;
    say(what ? `${titleOf(doc) ?? file.name} is shown: ${what}; ${checked}.`
      : !doc.mapped ? `${file.name}: not a Blorb collection blorbmap can read.`
        : `${titleOf(doc) ?? file.name} is shown: ${count(head.resourceCount)} resources; ${checked}.`);
  } catch (e) {
    entry.failure = e.message;
    results.prepend(el('section', { class: 'collection', 'data-file': file.name, 'data-refused': '' },
      el('h2', { class: 'title' }, file.name), el('div', { class: 'refused' },
        el('strong', {}, 'This file could not be read: '), e.message)));
    say(`${file.name} could not be read: ${e.message}`);
  }
}

// Files are read one after another, in the order they came.
function take(files) {
  const list = [...files];
  if (list.length === 0) return;
  const received = performance.now();
  drop.setAttribute('aria-busy', 'true');
  window.blorbmapPage.idle = list.reduce((p, f) => p.then(() => showFile(f, received)), window.blorbmapPage.idle)
    .finally(() => { drop.removeAttribute('aria-busy'); });
}

chooser.addEventListener('change', () => { take(chooser.files); chooser.value = ''; });
// The drop zone is the button that opens the chooser, by click, Enter or
// Space.
drop.addEventListener('click', (e) => { if (e.target !== chooser) chooser.click(); });
drop.addEventListener('keydown', (e) => {
  if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    chooser.click();
  }
});
drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  take(e.dataTransfer.files);
});
// A file dropped beside the zone is taken too, rather than opened by the
// browser in place of the page.
document.addEventListener('dragover', (e) => e.preventDefault());
document.addEventListener('drop', (e) => { if (!drop.contains(e.target)) { e.preventDefault(); take(e.dataTransfer.files); } });
document.body.dataset.ready = '';
