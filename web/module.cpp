// The wasm module's C entry points, called by analyse.js: blorbinfo's report,
// run as blorbinfo --json runs it, over a file the page has put into the
// module's memory file system, and a map kept open on it hands out the
// resources' bytes.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <emscripten/emscripten.h>

#include "report.h"

namespace {

// An open collection: its stream and map, and the chunk whose bytes were
// last handed out (released at the next load).
struct Collection {
    FILE *file = nullptr;
    bb_map_record *map = nullptr;
    int32_t loaded = -1;
    // The descriptions' keys (usage, number) sorted once, ties in list
    // order, for bbw_description: the library's own look-up walks the list.
    bool described = false;
    const bb_description *descriptions = nullptr;
    std::vector<std::pair<uint64_t, int32_t>> by_key;
};

uint64_t description_key(uint32_t usage, int32_t number) {
    return (static_cast<uint64_t>(usage) << 32) | static_cast<uint32_t>(number);
}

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

// The document blorbinfo --json (with --check when flags has bit 0) prints
// for the file name, as a NUL-terminated text of *length bytes that the
// caller gives back with bbw_free; *status is the tool's exit status.  With
// bit 1 the document leaves out the sections that grow with the number of
// chunks (resources, chunks and their contents): a caller that shows them
// a page at a time reads them from the map instead.  NULL when no memory
// was left for the text.
EMSCRIPTEN_KEEPALIVE char *bbw_analyse(const char *name, int flags, size_t *length, int *status) {
    const bool whole = (flags & 2) == 0;
    blorbinfo::Selection sel;
    sel.byusage = sel.release = true;
    sel.resources = sel.chunks = sel.contents = whole;
    sel.zheader = sel.resolution = sel.palette = sel.extras = true;
    sel.metadata = true;
    sel.check = (flags & 1) != 0;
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

EMSCRIPTEN_KEEPALIVE int32_t bbw_chunk_count(const Collection *c) { return c->map->chunk_count; }
EMSCRIPTEN_KEEPALIVE int32_t bbw_resource_count(const Collection *c) {
    return c->map->resource_count;
}

// Chunks start..start+count-1 (in file order), four words each: type,
// start, length, data position.  Returns the number copied.
EMSCRIPTEN_KEEPALIVE int32_t bbw_chunk_rows(const Collection *c, int32_t start, int32_t count,
                                            uint32_t *out) {
    const int32_t total = c->map->chunk_count;
    if (start < 0 || count < 0 || start > total) return 0;
    const int32_t n = std::min(count, total - start);
    for (int32_t i = 0; i < n; i++) {
        const bb_chunk_entry &e = c->map->chunks[start + i];
        out[4 * i] = e.type;
        out[4 * i + 1] = e.start_pos;
        out[4 * i + 2] = e.length;
        out[4 * i + 3] = e.data_pos;
    }
    return n;
}

// The whole index in its own order, three words each: usage, number, chunk.
EMSCRIPTEN_KEEPALIVE void bbw_index_rows(const Collection *c, uint32_t *out) {
    for (int32_t i = 0; i < c->map->resource_count; i++) {
        const bb_resource_entry &e = c->map->resources[i];
        out[3 * i] = e.usage;
        out[3 * i + 1] = static_cast<uint32_t>(e.number);
        out[3 * i + 2] = static_cast<uint32_t>(e.chunk);
    }
}

// What chunk holds, as 18 words: format, form type, signature, fact bits,
// width, height, channels, sample rate, frames (low, high word), sample
// bits, story version, release, checksum, length, and the six serial bytes
// in the last two words.  Returns the library's code.
EMSCRIPTEN_KEEPALIVE int bbw_content(Collection *c, int32_t chunk, uint32_t *out) {
    const bb_content_info *info = nullptr;
    const bb_error_code err = bb_get_content_info(c->map, chunk, &info);
    if (err != BB_OK) return err;
    const uint32_t words[16] = {static_cast<uint32_t>(info->format), info->form_type,
                                static_cast<uint32_t>(info->signature), info->facts, info->width,
                                info->height, info->channels, info->sample_rate,
                                static_cast<uint32_t>(info->frames),
                                static_cast<uint32_t>(info->frames >> 32), info->sample_bits,
                                info->story_version, info->story_release, info->story_checksum,
                                info->story_length, 0};
    std::memcpy(out, words, 15 * sizeof(uint32_t));
    out[15] = out[16] = out[17] = 0;
    std::memcpy(out + 16, info->story_serial, sizeof info->story_serial);
    return BB_OK;
}

// The first index entry from on whose content cannot be read, and *code
// the library's reason; -1 when there is none.
EMSCRIPTEN_KEEPALIVE int32_t bbw_next_content_failure(Collection *c, int32_t from, int *code) {
    for (int32_t i = std::max(from, 0); i < c->map->resource_count; i++) {
        const bb_content_info *info = nullptr;
        const bb_error_code err = bb_get_content_info(c->map, c->map->resources[i].chunk, &info);
        if (err != BB_OK) {
            *code = err;
            return i;
        }
    }
    return -1;
}

EMSCRIPTEN_KEEPALIVE const char *bbw_format_name(int32_t format) {
    return bb_content_format_name(format);
}

// The first description of (usage, number), its bytes as stored, and
// *length; NULL when there is none or the descriptions cannot be read
// (*length is then the library's code, 0 for none).
EMSCRIPTEN_KEEPALIVE const char *bbw_description(Collection *c, uint32_t usage, int32_t number,
                                                 uint32_t *length) {
    *length = 0;
    if (!c->described) {
        int32_t count = 0;
        const bb_error_code err = bb_get_descriptions(c->map, &c->descriptions, &count);
        if (err != BB_OK) {
            *length = static_cast<uint32_t>(err);
            return nullptr;
        }
        try {
            c->by_key.reserve(static_cast<size_t>(count));
        } catch (const std::bad_alloc &) {
            *length = BB_E_NOMEM;
            return nullptr;
        }
        for (int32_t i = 0; i < count; i++)
            c->by_key.emplace_back(description_key(c->descriptions[i].usage, c->descriptions[i].number), i);
        std::sort(c->by_key.begin(), c->by_key.end());
        c->described = true;
    }
    const uint64_t key = description_key(usage, number);
    const auto found = std::lower_bound(c->by_key.begin(), c->by_key.end(), std::make_pair(key, INT32_MIN));
    if (found == c->by_key.end() || found->first != key) return nullptr;
    const bb_description &d = c->descriptions[found->second];
    *length = d.length;
    return d.text;
}

// Reads the descriptions (once) for bbw_description; the library's code.
EMSCRIPTEN_KEEPALIVE int bbw_descriptions_error(Collection *c) {
    uint32_t code = 0;
    bbw_description(c, 0, 0, &code);
    return c->described ? BB_OK : static_cast<int>(code);
}

// The library's text for a result code.
EMSCRIPTEN_KEEPALIVE const char *bbw_error_text(int code) { return bb_err_to_string(code); }

} // extern "C"
