// blorbedit.mjs's own interface, appended to the edit module by the build:
// the page's changes to a collection made as blorbpack --edit makes them,
// and the mend as blorbpack --mend makes it (edit.cpp).  Loaded only when a
// person starts editing, so that the reading module stays small.

let runtime = null;
let serial = 0;

function instance() {
  runtime ??= unpackWasm().then((wasmBinary) => createBlorbedit({ wasmBinary, locateFile: (path) => path }));
  return runtime;
}

// Runs call(m, folder) in a folder of its own holding the collection (as
// "collection") and the changes' files (as "file-K"), and gives the folder
// back afterwards; the output, when there is one, is read from "output".
async function inFolder(bytes, files, call) {
  if (!(bytes instanceof Uint8Array)) throw new TypeError('blorbedit: bytes must be a Uint8Array');
  const m = await instance();
  const dir = `/edits/${++serial}`;
  m.FS.mkdirTree(dir);
  try {
    m.FS.writeFile(`${dir}/collection`, bytes);
    files.forEach((f, k) => m.FS.writeFile(`${dir}/file-${k}`, f));
    const result = call(m, dir);
    if (result.written) result.bytes = m.FS.readFile(`${dir}/output`);
    return result;
  } finally {
    for (const name of m.FS.readdir(dir)) if (name !== '.' && name !== '..') m.FS.unlink(`${dir}/${name}`);
    m.FS.rmdir(dir);
  }
}

function parsed(m, text, length) {
  if (!text) throw new Error('blorbedit: out of memory');
  try {
    return JSON.parse(new TextDecoder().decode(m.HEAPU8.subarray(text, text + length)));
  } finally {
    m._bbe_free(text);
  }
}

function run(m, name, types, args) {
  const scratch = m._malloc(4);
  try {
    const text = m.ccall(name, 'number', [...types, 'number'], [...args, scratch]);
    return parsed(m, text, m.HEAPU32[scratch >> 2]);
  } finally {
    m._free(scratch);
  }
}

// The changes, each {kind, ...} with its file's bytes in bytes (and the
// file's own name in name): the result {written, bytes, resources,
// problems, warnings, mended, blurb}.
// One bytes object given for two changes is one file (a picture that is
// also the cover, as a blurb names one file on two lines).
export async function edit(bytes, changes) {
  const files = [];
  const at = new Map();
  const list = changes.map((c) => {
    if (!c.bytes) return c;
    const { bytes: data, ...rest } = c;
    if (!at.has(data)) at.set(data, files.push(data) - 1);
    return { ...rest, fileIndex: at.get(data) };
  });
  return inFolder(bytes, files, (m, dir) => {
    const named = list.map(({ fileIndex, ...c }) => (fileIndex === undefined ? c : { ...c, file: `${dir}/file-${fileIndex}` }));
    return run(m, 'bbe_edit', ['string', 'string', 'string'], [`${dir}/collection`, JSON.stringify(named), `${dir}/output`]);
  });
}

// What the mend would mend and leave: {list, mendable, problems}.
export async function mends(bytes) {
  return inFolder(bytes, [], (m, dir) => {
    const r = run(m, 'bbe_mend', ['string', 'number'], [`${dir}/collection`, 0]);
    r.written = false;
    return r;
  });
}

// The mended collection: {list, mendable, written, bytes, problems, warnings}.
export async function mend(bytes) {
  return inFolder(bytes, [], (m, dir) => run(m, 'bbe_mend', ['string', 'string'], [`${dir}/collection`, `${dir}/output`]));
}
