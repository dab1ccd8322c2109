// The page's worker: blorbmap.mjs runs here, so that reading a collection
// never holds up the page.  The page makes it from a blob: address (the
// page opens from file:// too), whose first lines import this module and
// call serve; the page tells it where the other modules are; each
// collection stays open here, and the page asks for a slice of a list or
// the bytes of one resource when it shows them.  Messages: {id, call,
// ...arguments} (a collection named by its handle); answers: {id, value}
// or {id, error}.

let blorbmap = null;
let aiff = null;
let blorbedit = null;  // the edit module, loaded when editing starts
const collections = new Map();
let serial = 0;

const code = (n) => String.fromCharCode(n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255);
const PICT = 0x50696374; // 'Pict'
const SND = 0x536e6420;  // 'Snd '
const EXEC = 0x45786563; // 'Exec'

// One index entry as the page shows it: the document's resource fields and
// its chunk's type and length.
function resourceRow(c, i) {
  const usage = c.index[3 * i], number = c.index[3 * i + 1], chunk = c.index[3 * i + 2];
  const [ch] = c.result.chunks(chunk, chunk + 1);
  return {
    usage: code(usage), number, chunk, chunk_type: ch?.type ?? null, length: ch?.length ?? null,
    content: c.result.content(chunk), description: c.result.description(usage, number),
  };
}

// The positions in the index of the entries of one usage, by number.
function byNumber(index, usage) {
  const list = [];
  for (let i = 0; i < index.length; i += 3) if (index[i] === usage) list.push(i / 3);
  return Int32Array.from(list).sort((a, b) => index[3 * a + 1] - index[3 * b + 1] || a - b);
}

// A collection of one Z-code story of version 5 (a 64-byte header).
function warmUp() {
  const bytes = new Uint8Array(12 + 8 + 16 + 8 + 64);
  const view = new DataView(bytes.buffer);
  const text = (at, t) => { for (let i = 0; i < 4; i++) bytes[at + i] = t.charCodeAt(i); };
  text(0, 'FORM'); view.setUint32(4, bytes.length - 8); text(8, 'IFRS');
  text(12, 'RIdx'); view.setUint32(16, 16); view.setUint32(20, 1);
  text(24, 'Exec'); view.setUint32(28, 0); view.setUint32(32, 36);
  text(36, 'ZCOD'); view.setUint32(40, 64); bytes[44] = 5;
  return bytes;
}

const calls = {
  // Starts the module, and runs it once over a small collection of its own
  // so that the first file a person gives is read as quickly as the next.
  async start({ modules }) {
    [blorbmap, aiff] = await Promise.all([import(modules.blorbmap), import(modules.aiff)]);
    await blorbmap.start();
    const warm = await blorbmap.openCollection(warmUp(), 'warm-up.zblorb', { check: true });
    warm.chunks(0, warm.chunkCount);
    warm.content(1);
    warm.close();
  },

  // Reads the file, and gives the document without its long lists, the
  // lists' lengths, and the rows the first screen needs.
  async open({ file, check }) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    const started = performance.now();
    const result = await blorbmap.openCollection(bytes, file.name, { check });
    const id = ++serial;
    // The file is kept for editing, which starts from its bytes.
    const c = { result, file, index: new Int32Array(0), pictures: null, sounds: null };
    collections.set(id, c);
    const doc = result.document;
    const head = { id, document: doc, status: result.status, chunkCount: result.chunkCount,
      resourceCount: result.resourceCount, pictureCount: 0, soundCount: 0, story: null, cover: null, record: -1 };
    if (doc.mapped && result.chunkCount > 0) {
      c.index = result.index();
      c.pictures = byNumber(c.index, PICT);
      c.sounds = byNumber(c.index, SND);
      head.pictureCount = c.pictures.length;
      head.soundCount = c.sounds.length;
      for (let i = 0; i < result.resourceCount; i++) {
        if (c.index[3 * i] === EXEC) { head.story = resourceRow(c, i); break; }
      }
      if (doc.cover !== null && doc.cover !== undefined) {
        const at = c.pictures.find((i) => c.index[3 * i + 1] === doc.cover);
        if (at !== undefined) head.cover = resourceRow(c, at);
      }
      // The metadata record the library read, if any.
      if (doc.metadata) {
        for (let i = 0; i < result.chunkCount && head.record < 0; i += 4096) {
          const found = result.chunks(i, i + 4096).findIndex((ch) => ch.type === 'IFmd');
          if (found >= 0) head.record = i + found;
        }
      }
    }
    head.analysed = performance.now() - started;
    return head;
  },

  // Items start..end-1 of a list: 'resources' (index order), 'pictures' and
  // 'sounds' (by number), 'chunks' (file order).
  rows({ handle, list, start, end }) {
    const c = collections.get(handle);
    if (!c) throw new Error('the collection is closed');
    // A chunk's content, for its download's name.
    if (list === 'chunks') return c.result.chunks(start, end).map((ch, k) => ({ ...ch, content: c.result.content(start + k) }));
    const positions = list === 'pictures' ? c.pictures : list === 'sounds' ? c.sounds : null;
    const count = positions ? positions.length : c.result.resourceCount;
    const rows = [];
    for (let k = Math.max(0, start); k < Math.min(end, count); k++) rows.push(resourceRow(c, positions ? positions[k] : k));
    return rows;
  },

  // The bytes of a resource ({usage, number}) or a chunk ({chunk}); an AIFF
  // sound as WAV with wav set.
  bytes({ handle, usage, number, chunk, wav }) {
    const c = collections.get(handle);
    if (!c) throw new Error('the collection is closed');
    const bytes = chunk !== undefined ? c.result.chunkBytes(chunk) : c.result.resourceBytes(usage, number);
    return wav ? aiff.aiffToWav(bytes) : bytes;
  },

  // Editing starts: the edit module is loaded (module: its address), and
  // what the mend would mend and leave is listed.
  async editStart({ handle, module }) {
    const c = collections.get(handle);
    if (!c) throw new Error('the collection is closed');
    blorbedit ??= await import(module);
    return blorbedit.mends(new Uint8Array(await c.file.arrayBuffer()));
  },

  // The edited collection: the mend first when mend is set (blorbpack
  // --mend), then the changes (blorbpack --edit with a blurb of the same
  // lines), each change's file ({file: File}) given as its bytes.  With the
  // mend and no change, what the mend wrote.
  async edit({ handle, changes, mend }) {
    const c = collections.get(handle);
    if (!c) throw new Error('the collection is closed');
    let bytes = new Uint8Array(await c.file.arrayBuffer());
    let mended = null;
    if (mend) {
      mended = await blorbedit.mend(bytes);
      if (!mended.written || changes.length === 0) return mended;
      bytes = mended.bytes;
    }
    // One file given for two changes (a picture that is also the cover) is
    // one file to the edit module too, as it is one file in a blurb.
    const read = new Map();
    const given = [];
    for (const { file, ...rest } of changes) {
      if (file && !read.has(file)) read.set(file, new Uint8Array(await file.arrayBuffer()));
      given.push(file ? { ...rest, name: file.name, bytes: read.get(file) } : rest);
    }
    const result = await blorbedit.edit(bytes, given);
    if (mended) result.mendList = mended.list;
    return result;
  },

  close({ handle }) {
    collections.get(handle)?.result.close();
    collections.delete(handle);
  },
};

async function answer(data) {
  try {
    const value = await calls[data.call](data);
    const transfer = value instanceof Uint8Array ? [value.buffer]
      : value?.bytes instanceof Uint8Array ? [value.bytes.buffer] : [];
    self.postMessage({ id: data.id, value }, transfer);
  } catch (e) {
    self.postMessage({ id: data.id, error: e?.message ?? String(e) });
  }
}

// Called by the worker's first lines with the messages that came before
// this module: answers those, then each one as it comes.
export function serve(early) {
  self.onmessage = ({ data }) => answer(data);
  early.forEach(answer);
}
