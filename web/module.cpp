// The wasm module's C entry points, called by analyse.js: blorbinfo's report,
// run as blorbinfo --json runs it, over a file the page has put into the
// module's memory file system, and a map kept open on it hands out the
// resources' bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <emscripten/emscripten.h>

#include "report.h"

namespace {

// An open collection: its stream and map, and the chunk whose bytes were
// last handed out (released at the next load).
struct Collection {
    FILE *file = nullptr;
    bb_map_record *map = nullptr;
    int32_t loaded = -1;
};

// Releases the chunk handed out last, then loads with load (a resource or a
// chunk by number): *data and *length give its bytes, valid until the next
// load or bbw_close.  Returns the library's code.
template <class Load> int hand_out(Collection *c, void **data, uint32_t *length, Load load) {
    if (c->loaded >= 0) bb_unload_chunk(c->map, c->loaded);
    c->loaded = -1;
    bb_load_result res;
    const bb_error_code err = load(&res);
    if (err != BB_OK) return err;
    c->loaded = res.chunk;
    *data = res.data.ptr;
    *length = res.length;
    return BB_OK;
}

} // namespace

extern "C" {

// The document blorbinfo --json (with --check when check is non-zero)
// prints for the file name, as a NUL-terminated text of *length bytes that
// the caller gives back with bbw_free; *status is the tool's exit status.
// NULL when no memory was left for the text.
EMSCRIPTEN_KEEPALIVE char *bbw_analyse(const char *name, int check, size_t *length, int *status) {
    blorbinfo::Selection sel;
    sel.byusage = sel.resources = sel.chunks = sel.release = true;
    sel.zheader = sel.resolution = sel.palette = sel.extras = true;
    sel.metadata = sel.contents = true;
    sel.check = check != 0;
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    if (!out) return nullptr;
    const int run_status = blorbinfo::run(name, sel, true, out);
    if (std::fclose(out) != 0) {
        std::free(text);
        return nullptr;
    }
    *length = size;
    *status = run_status;
    return text;
}

EMSCRIPTEN_KEEPALIVE void bbw_free(void *p) { std::free(p); }

// Opens the file and its map for bbw_resource; NULL when either fails.
EMSCRIPTEN_KEEPALIVE Collection *bbw_open(const char *name) {
    FILE *file = std::fopen(name, "rb");
    if (!file) return nullptr;
    bb_map_record *map = nullptr;
    if (bb_create_map(file, &map) != BB_OK) {
        std::fclose(file);
        return nullptr;
    }
    Collection *c = new (std::nothrow) Collection;
    if (!c) {
        bb_destroy_map(map);
        std::fclose(file);
        return nullptr;
    }
    c->file = file;
    c->map = map;
    return c;
}

// The bytes of the resource (usage, number), as hand_out gives them.
EMSCRIPTEN_KEEPALIVE int bbw_resource(Collection *c, uint32_t usage, int32_t number, void **data,
                                      uint32_t *length) {
    return hand_out(c, data, length, [&](bb_load_result *res) {
        return bb_load_resource(c->map, BB_LOAD_MEMORY, res, usage, number);
    });
}

// The bytes of the chunk with that index (in file order), likewise.
EMSCRIPTEN_KEEPALIVE int bbw_chunk(Collection *c, int32_t chunk, void **data, uint32_t *length) {
    return hand_out(c, data, length, [&](bb_load_result *res) {
        return bb_load_chunk_by_number(c->map, BB_LOAD_MEMORY, res, chunk);
    });
}

EMSCRIPTEN_KEEPALIVE void bbw_close(Collection *c) {
    if (!c) return;
    bb_destroy_map(c->map);
    std::fclose(c->file);
    delete c;
}

// The library's text for a result code.
EMSCRIPTEN_KEEPALIVE const char *bbw_error_text(int code) { return bb_err_to_string(code); }

} // extern "C"
