// The page: each file dropped or chosen is read by blorbmap.mjs (the
// library and blorbinfo's JSON presentation in wasm) and shown as one
// section: what the story is, its cover, the check's findings, its pictures
// and sounds, and the resource and chunk tables.
import { analyse } from './blorbmap.mjs';
import { aiffToWav } from './aiff.js';
import { el, paged, numberText } from './pager.js';

const results = document.getElementById('results');
const drop = document.getElementById('drop');
const chooser = document.getElementById('chooser');
const busy = document.getElementById('busy');
const viewer = document.getElementById('viewer');

// What the page shows, for a test or a curious reader: one entry a file,
// in the order they were read ({name, size, status, document} or {name,
// failure}).
const shown = [];
window.blorbmapPage = { shown, idle: Promise.resolve() };

const sourceText = {
  metadata: 'from the metadata record',
  uuid_marker: 'from the UUID marker in the story file',
  executable_header: 'made from the story file’s header',
  executable: 'from the story file’s chunk type',
  story_header: 'from the IFhd chunk',
  story_name: 'from the SNam chunk',
  accompanied_story: 'the IFID of the story this file accompanies',
  hidden_uuid: 'from the UUID hidden in the story file',
  embedded_record: 'from the record embedded in the story file',
  gameinfo: 'from the story file’s GameInfo',
  html_marker: 'from the story file’s HTML markers',
};

const pictureTypes = { PNG: ['png', 'image/png'], JPEG: ['jpg', 'image/jpeg'], GIF: ['gif', 'image/gif'] };
const soundTypes = {
  'Ogg Vorbis': ['ogg', 'audio/ogg; codecs=vorbis'], AIFF: ['aiff', 'audio/aiff'], WAV: ['wav', 'audio/wav'],
  MP3: ['mp3', 'audio/mpeg'], MIDI: ['mid', 'audio/midi'], MOD: ['mod', 'audio/x-mod'], S3M: ['s3m', ''],
  XM: ['xm', ''], IT: ['it', ''], SONG: ['song', ''],
};
const storyExtensions = { Glulx: 'ulx', TAD2: 'gam', TAD3: 't3', HUGO: 'hex', ADRI: 'taf', ALAN: 'a3c', AGT: 'agx', MAGS: 'mag', EXEC: 'exe' };
const otherExtensions = { text: 'txt', binary: 'bin', form: 'iff', Rect: 'rect' };

function kilobytes(n) {
  return n < 1024 ? `${numberText.format(n)} bytes` : `${numberText.format(Math.round(n / 102.4) / 10)} KB`;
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

// The file name without its last suffix, for the names of downloads.
function baseName(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

function extensionFor(resource, chunk) {
  const format = resource.content?.format;
  if (pictureTypes[format]) return pictureTypes[format][0];
  if (soundTypes[format]) return soundTypes[format][0];
  if (format === 'Z-code') {
    const v = resource.content.story?.version;
    return Number.isInteger(v) && v >= 1 && v <= 8 ? `z${v}` : 'zcode';
  }
  if (format === 'Glulx') return 'ulx';
  const type = chunk ? chunk.type.trim() : '';
  if (storyExtensions[type]) return storyExtensions[type];
  return otherExtensions[format] ?? 'bin';
}

// Offers bytes as a file called name (a link clicked on the reader's behalf).
function offer(bytes, name, type = 'application/octet-stream') {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const a = el('a', { href: url, download: name, hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

function downloadButton(label, getBytes, name, type) {
  return el('button', {
    type: 'button', class: 'download', 'data-name': name,
    onclick: (event) => {
      try {
        offer(getBytes(), name, type);
      } catch (e) {
        event.target.replaceWith(el('span', { class: 'refused' }, `${name}: ${e.message}`));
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

function openViewer(src, alt, caption) {
  const image = document.getElementById('viewer-image');
  image.src = src;
  image.alt = alt;
  document.getElementById('viewer-caption').textContent = caption;
  viewer.showModal();
}

function facts(doc, release) {
  const md = doc.metadata;
  const id = doc.identity ?? {};
  const rows = [];
  const add = (label, value, source) => {
    if (value === null || value === undefined || value === '') return;
    rows.push(el('dt', {}, label), el('dd', { 'data-fact': label.toLowerCase() }, value,
      source ? el('span', { class: 'source' }, ` (${sourceText[source] ?? source})`) : null));
  };
  add('Title', id.title?.value, id.title?.source);
  add('Author', md?.author);
  add('Headline', md?.headline);
  add('IFID', id.ifid?.value, id.ifid?.source);
  add('Format', id.format?.value, id.format?.source);
  add('Release', release);
  add('First published', md?.first_published);
  add('Genre', md?.genre);
  add('Language', md?.language);
  return el('dl', { class: 'facts' }, rows);
}

// The story file's release and serial, and the RelN chunk's number.
function releaseText(doc) {
  const story = doc.resources?.find((r) => r.usage === 'Exec' && r.content?.story)?.content.story;
  const parts = [];
  if (story && story.release !== null && story.release !== undefined) {
    parts.push(`${story.release}` + (story.serial ? ` / ${story.serial}` : ''));
  }
  if (doc.release_number) parts.push(`${doc.release_number} (RelN chunk)`);
  return parts.join('; ') || null;
}

function findingsView(check) {
  if (!check) return null;
  const summary = `${check.errors} error${check.errors === 1 ? '' : 's'}, ${check.warnings} warning${check.warnings === 1 ? '' : 's'}, ${check.notes} note${check.notes === 1 ? '' : 's'}`;
  const heading = el('h3', {}, 'Check: ', el('span', { class: 'check-summary' }, summary));
  if (check.findings.length === 0) return [heading, el('p', { class: 'sound-check' }, 'The collection follows every rule the check knows.')];
  const list = paged(check.findings.length, 100, () => el('ul', { class: 'findings' }), (start, end) =>
    check.findings.slice(start, end).map((f) => el('li', { class: f.severity, 'data-rule': f.rule },
      el('span', { class: 'severity' }, f.severity), el('b', {}, f.rule), ' ',
      el('span', { class: 'place' }, placeText(f)), ': ', f.message)), 'findings');
  return [heading, list];
}

function pictureView(result, resource, urls, name) {
  const info = resource.content?.picture;
  const format = resource.content?.format;
  const size = info ? `${info.width}×${info.height}` : 'size unknown';
  const alt = resource.description ?? `Picture ${resource.number}`;
  const caption = `Pict ${resource.number} · ${size} · ${format ?? 'unknown'}`;
  const type = pictureTypes[format]?.[1];
  if (!type) {
    return el('figure', { class: 'picture', 'data-number': resource.number },
      el('div', { class: 'no-player' }, format === 'Rect' ? 'an empty rectangle, no image' : 'no image the browser shows'),
      el('figcaption', {}, caption));
  }
  let src;
  try {
    src = urls.make(result.resourceBytes('Pict', resource.number), type);
  } catch (e) {
    return el('figure', { class: 'picture' }, el('div', { class: 'refused' }, e.message), el('figcaption', {}, caption));
  }
  return el('figure', { class: 'picture', 'data-number': resource.number },
    el('button', { type: 'button', title: 'Open full size', onclick: () => openViewer(src, alt, caption) },
      el('img', { src, alt, loading: 'lazy', width: info?.width, height: info?.height })),
    el('figcaption', {}, caption, ' ',
      downloadButton('download', () => result.resourceBytes('Pict', resource.number),
        `${name}-Pict${resource.number}.${pictureTypes[format][0]}`, type)));
}

function soundView(result, resource, urls, name) {
  const format = resource.content?.format ?? 'unknown';
  const s = resource.content?.sound;
  const meta = [`Snd ${resource.number}`, format];
  if (s?.channels) meta.push(`${s.channels} channel${s.channels === 1 ? '' : 's'}`);
  if (s?.sample_rate) meta.push(`${numberText.format(s.sample_rate)} Hz`);
  if (s?.frames && s?.sample_rate) meta.push(`${(s.frames / s.sample_rate).toFixed(1)} s`);
  const probe = document.createElement('audio');
  let player;
  try {
    if (format === 'AIFF') {
      player = el('audio', { controls: true, preload: 'none', src: urls.make(aiffToWav(result.resourceBytes('Snd ', resource.number)), 'audio/wav') });
    } else if (soundTypes[format]?.[1] && probe.canPlayType(soundTypes[format][1])) {
      player = el('audio', { controls: true, preload: 'none', src: urls.make(result.resourceBytes('Snd ', resource.number), soundTypes[format][1].split(';')[0]) });
    } else {
      player = el('p', { class: 'no-player' }, format === 'MOD' || format === 'S3M' || format === 'XM' || format === 'IT' || format === 'SONG'
        ? `${format} music: browsers have no player for tracker modules`
        : format === 'MIDI' ? 'MIDI: browsers have no player for MIDI files'
          : `${format}: this browser has no player for it`);
    }
  } catch (e) {
    player = el('p', { class: 'no-player' }, `no player: ${e.message}`);
  }
  const ext = soundTypes[format]?.[0] ?? 'bin';
  return el('li', { class: 'sound', 'data-number': resource.number },
    el('div', { class: 'meta' }, meta.join(' · '), resource.description ? ` · ${resource.description}` : '', ' ',
      downloadButton('download', () => result.resourceBytes('Snd ', resource.number), `${name}-Snd${resource.number}.${ext}`)),
    player);
}

function detailsText(r) {
  const c = r.content;
  if (!c) return '';
  if (c.picture) return `${c.picture.width}×${c.picture.height}`;
  if (c.sound) return [c.sound.channels && `${c.sound.channels} ch`, c.sound.sample_rate && `${c.sound.sample_rate} Hz`].filter(Boolean).join(', ');
  if (c.story) return `release ${c.story.release ?? '?'}` + (c.story.serial ? `, serial ${c.story.serial}` : '');
  return c.form_type ? `form ${c.form_type}` : '';
}

function resourceTable(result, doc, name) {
  const rows = doc.resources;
  const table = () => el('table', {}, el('thead', {}, el('tr', {},
    ['Usage', 'Number', 'Chunk', 'Type', 'Format', 'Size', 'Details', 'Description', ''].map((h, i) =>
      el('th', { class: i === 1 || i === 2 || i === 5 ? 'num' : null }, h)))), el('tbody'));
  const view = paged(rows.length, 100, () => el('div', { class: 'table-wrap' }, table()), (start, end) => {
    const body = rows.slice(start, end).map((r) => {
      const chunk = doc.chunks[r.chunk];
      const ext = extensionFor(r, chunk);
      return el('tr', {},
        el('td', {}, code(r.usage)), el('td', { class: 'num' }, r.number), el('td', { class: 'num' }, r.chunk),
        el('td', {}, chunk ? code(chunk.type) : '?'), el('td', {}, r.content?.format ?? ''),
        el('td', { class: 'num' }, chunk ? numberText.format(chunk.length) : ''), el('td', {}, detailsText(r)),
        el('td', {}, r.description ?? ''),
        el('td', {}, downloadButton('download', () => result.resourceBytes(r.usage, r.number),
          `${name}-${r.usage.trim()}${r.number}.${ext}`)));
    });
    const t = table();
    t.querySelector('tbody').replaceChildren(...body);
    return [t];
  }, 'resources');
  view.dataset.table = 'resources';
  return [el('h3', {}, `Resources (${numberText.format(rows.length)})`), view];
}

function chunkTable(result, doc, name) {
  const rows = doc.chunks;
  const view = paged(rows.length, 100, () => el('div', { class: 'table-wrap' }), (start, end) => {
    const body = [];
    for (let i = start; i < end; i++) {
      const c = rows[i];
      body.push(el('tr', {}, el('td', { class: 'num' }, i), el('td', {}, code(c.type)),
        el('td', { class: 'num' }, c.start), el('td', { class: 'num' }, numberText.format(c.length)),
        el('td', { class: 'num' }, c.data_position),
        el('td', {}, downloadButton('download', () => result.chunkBytes(i), `${name}-chunk${i}.${c.type.trim() || 'chunk'}`))));
    }
    return [el('table', {}, el('thead', {}, el('tr', {},
      ['Index', 'Type', 'Start', 'Length', 'Data at', ''].map((h, i) => el('th', { class: i !== 1 && i !== 5 ? 'num' : null }, h)))),
      el('tbody', {}, body))];
  }, 'chunks');
  view.dataset.table = 'chunks';
  return [el('h3', {}, `Chunks (${numberText.format(rows.length)})`), view];
}

// The section of one analysed file.
function render(file, result) {
  const doc = result.document;
  const name = baseName(file.name);
  const urls = new Urls();
  const section = el('section', { class: 'collection', 'data-file': file.name, 'data-status': result.status });
  const remove = el('button', { type: 'button', class: 'remove', onclick: () => { urls.release(); result.close(); section.remove(); } }, 'Remove');
  const title = doc.identity?.title?.value ?? file.name;
  section.append(remove, el('h2', { class: 'title' }, title),
    el('p', { class: 'file-line' }, `${file.name} · ${kilobytes(file.size)} · exit status ${result.status}`));

  if (!doc.mapped) section.dataset.refused = '';
  if (doc.errors.length > 0) {
    section.append(el('div', { class: 'refused', role: 'alert' },
      el('strong', {}, doc.mapped ? 'Some parts could not be read' : 'This file is not a Blorb collection blorbmap can read'),
      el('ul', { class: 'errors' }, doc.errors.map((e) => el('li', {}, e.message)))));
  }

  if (doc.mapped) {
    // The galleries go by resource number; the tables keep the index's order.
    const byNumber = (a, b) => a.number - b.number;
    const pictures = doc.resources.filter((r) => r.usage === 'Pict').sort(byNumber);
    const sounds = doc.resources.filter((r) => r.usage === 'Snd ').sort(byNumber);
    const overview = el('div', { class: 'overview' });
    const cover = doc.cover !== null ? pictures.find((p) => p.number === doc.cover) : null;
    if (cover && pictureTypes[cover.content?.format]) {
      try {
        const src = urls.make(result.resourceBytes('Pict', cover.number), pictureTypes[cover.content.format][1]);
        overview.append(el('div', { class: 'cover' }, el('img', {
          class: 'cover-image', src, alt: doc.metadata?.cover?.description ?? cover.description ?? `Cover (picture ${cover.number})`,
        })));
      } catch (e) {
        overview.append(el('div', { class: 'cover refused' }, `cover: ${e.message}`));
      }
    }
    overview.append(facts(doc, releaseText(doc)));
    section.append(overview);
    const description = doc.metadata?.description ?? [];
    if (description.length) section.append(el('div', { class: 'description' }, description.map((p) => el('p', {}, p))));

    const downloads = el('div', { class: 'downloads' });
    const story = doc.resources.find((r) => r.usage === 'Exec');
    if (story) {
      downloads.append(downloadButton('Download the story file', () => result.resourceBytes('Exec', story.number),
        `${name}.${extensionFor(story, doc.chunks[story.chunk])}`));
    }
    const record = doc.chunks.findIndex((c) => c.type === 'IFmd');
    if (record >= 0) {
      downloads.append(downloadButton('Download the metadata record', () => result.chunkBytes(record),
        `${name}.iFiction`, 'application/xml'));
    }
    if (downloads.childElementCount) section.append(downloads);

    section.append(...(findingsView(doc.check) ?? []));
    section.append(el('h3', {}, `Pictures (${numberText.format(pictures.length)})`));
    section.append(pictures.length === 0 ? el('p', { class: 'none' }, 'No pictures.')
      : paged(pictures.length, 48, () => el('div', { class: 'gallery' }),
        (start, end) => pictures.slice(start, end).map((p) => pictureView(result, p, urls, name)), 'pictures'));
    section.append(el('h3', {}, `Sounds (${numberText.format(sounds.length)})`));
    section.append(sounds.length === 0 ? el('p', { class: 'none' }, 'No sounds.')
      : paged(sounds.length, 50, () => el('ul', { class: 'sounds' }),
        (start, end) => sounds.slice(start, end).map((s) => soundView(result, s, urls, name)), 'sounds'));
    section.append(...resourceTable(result, doc, name), ...chunkTable(result, doc, name));
  } else {
    section.append(...(findingsView(doc.check) ?? []));
    result.close();
  }
  return section;
}

// The next frame drawn after now.
const painted = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));

async function showFile(file, received) {
  const entry = { name: file.name, size: file.size };
  shown.push(entry);
  try {
    const bytes = new Uint8Array(await file.arrayBuffer());
    const started = performance.now();
    const result = await analyse(bytes, file.name, { check: true });
    entry.analysed = performance.now() - started;
    entry.status = result.status;
    entry.document = result.document;
    results.prepend(render(file, result));
    await painted();
    // Milliseconds from the file's arrival (drop or choice) to its section
    // on screen.
    entry.shown = performance.now() - received;
  } catch (e) {
    entry.failure = e.message;
    results.prepend(el('section', { class: 'collection', 'data-file': file.name, 'data-refused': '' },
      el('h2', { class: 'title' }, file.name), el('div', { class: 'refused', role: 'alert' },
        el('strong', {}, 'This file could not be read: '), e.message)));
  }
}

// Files are read one after another, in the order they came.
function take(files) {
  const list = [...files];
  if (list.length === 0) return;
  const received = performance.now();
  busy.hidden = false;
  window.blorbmapPage.idle = list.reduce((p, f) => p.then(() => showFile(f, received)), window.blorbmapPage.idle)
    .finally(() => { busy.hidden = true; });
}

chooser.addEventListener('change', () => { take(chooser.files); chooser.value = ''; });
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
