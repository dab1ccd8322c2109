// blorbmap: the collection writer: a writer made from the map of an existing collection,
// with its mends
// (writer_internal.h says how its files share the work).

#include "blorbmap.h"
#include "internal.h"
#include "writer_internal.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>

using namespace bbi_writer;

// ===========================================================================
// A writer made from the map of an existing collection.
// ===========================================================================
// Every chunk but the index is taken over in file order, its bytes still in
// the map's stream; the hint chunks whose entries the calls edit, and the
// cover, are read and decoded now.  The index is rebuilt from the map's
// entries.  What the collection does against the rules and a written file
// cannot repeat is mended on the way and listed: pad bytes, the container's
// length, the index's order, entries given twice or naming chunks that hold
// no resource, and resource chunks no entry names.

namespace {

struct Building {
    bb_writer *w = nullptr;
    const bb_map_record *map = nullptr;
    bool keep_unindexed = false;  // a mend keeps what no entry names (as a plain chunk)
    bool out_of_memory = false;
    uint64_t file_size = 0;  // the stream's
};

// Lists a mend with the given text.
void add_mend(Building &b, int32_t kind, int32_t chunk, bool has_entry, uint32_t usage, int32_t number,
              const char *text) {
    const size_t len = std::strlen(text);
    char *copy = static_cast<char *>(bbi_alloc(len + 1));
    if (!copy) {
        b.out_of_memory = true;
        return;
    }
    std::memcpy(copy, text, len + 1);
    bb_writer_mend m;
    m.kind = kind;
    m.chunk = chunk;
    m.chunk_type = chunk >= 0 ? b.map->chunks[chunk].type : 0;
    m.offset = chunk >= 0 ? b.map->chunks[chunk].start_pos : 0;
    m.has_entry = has_entry ? 1 : 0;
    m.usage = has_entry ? usage : 0;
    m.number = has_entry ? number : 0;
    m.message = copy;
    if (!bbi_push(b.w->mends, m)) {
        bbi_release(copy);
        b.out_of_memory = true;
    }
}

// Lists a mend whose text is formatted with printf rules.
#define BBI_MEND(b, kind, chunk, has_entry, usage, number, ...)                     \
    do {                                                                            \
        char bbi_text_[400];                                                        \
        std::snprintf(bbi_text_, sizeof bbi_text_, __VA_ARGS__);                    \
        add_mend((b), (kind), (chunk), (has_entry), (usage), (number), bbi_text_);  \
    } while (0)

// The container's length against the stream's size.
bb_error_code mend_form_length(Building &b) {
    FILE *f = b.map->file;
    unsigned char h[8];
    if (!bbi_seek(f, 0) || std::fread(h, 1, 8, f) != 8) return BB_E_READ;
    if (fseeko(f, 0, SEEK_END) != 0) return BB_E_READ;
    const off_t end = ftello(f);
    if (end < 0) return BB_E_READ;
    b.file_size = static_cast<uint64_t>(end);
    const uint64_t stated = static_cast<uint64_t>(bbi_be32(h + 4)) + 8;
    if (stated != static_cast<uint64_t>(end))
        BBI_MEND(b, BB_MEND_FORM_LENGTH, -1, false, 0, 0,
             "the FORM length gives %" PRIu64 " bytes, but the file holds %" PRIu64
             ": the written form holds its chunks exactly",
             stated, static_cast<uint64_t>(end));
    return BB_OK;
}

// The pad byte after chunk k, when its length is odd.
bb_error_code mend_pad(Building &b, int32_t k) {
    const bb_chunk_entry &c = b.map->chunks[k];
    if ((c.length & 1) == 0) return BB_OK;
    FILE *f = b.map->file;
    if (!bbi_seek(f, static_cast<uint64_t>(c.data_pos) + c.length)) return BB_E_READ;
    std::clearerr(f);
    const int byte = std::fgetc(f);
    if (byte == EOF) {
        if (std::ferror(f)) return BB_E_READ;
        BBI_MEND(b, BB_MEND_PAD_BYTE, k, false, 0, 0, "'%s' at %" PRIu32 ": the pad byte after its odd length is missing; written as 0",
             code(c.type).text, c.start_pos);
    } else if (byte != 0) {
        BBI_MEND(b, BB_MEND_PAD_BYTE, k, false, 0, 0, "'%s' at %" PRIu32 ": the pad byte was 0x%02X; written as 0",
             code(c.type).text, c.start_pos, static_cast<unsigned>(byte));
    }
    return BB_OK;
}

// Takes chunk k over, holding no resource: hint chunks decoded, the cover
// read, anything else left in the stream.
bb_error_code take_chunk(Building &b, int32_t k) {
    const bb_chunk_entry &e = b.map->chunks[k];
    const bool decoded = e.type == BB_ID_Reso || e.type == BB_ID_Loop || e.type == BB_ID_RDes;
    Chunk *c = new_chunk(e.type, Kind::kRaw);
    if (!c) return BB_E_NOMEM;
    c->map_chunk = k;
    c->map_offset = e.start_pos;
    c->source.file = b.map->file;
    c->source.offset = e.data_pos;
    c->source.length = e.length;
    // A chunk the stream does not hold whole stays raw (and the check says
    // so): nothing is allocated for bytes that are not there.
    const bool held = e.data_pos <= b.file_size && e.length <= b.file_size - e.data_pos;
    if (held && (decoded || e.type == BB_ID_Fspc)) {
        unsigned char *p = static_cast<unsigned char *>(bbi_alloc(e.length));
        bb_error_code err = p ? read_source(c->source, 0, p, e.length) : BB_E_NOMEM;
        if (err == BB_OK && decoded) {
            err = e.type == BB_ID_Reso   ? decode_resolution(*c, p, e.length)
                  : e.type == BB_ID_Loop ? decode_loop(*c, p, e.length)
                                         : decode_descriptions(*c, p, e.length);
            if (err == BB_OK) {
                c->kind = e.type == BB_ID_Reso ? Kind::kResolution : e.type == BB_ID_Loop ? Kind::kLoop
                                                                                             : Kind::kDescriptions;
                bbi_release(p);
                p = nullptr;
            } else if (err == BB_E_FORMAT) {
                err = BB_OK;  // kept raw; the check names its layout
            }
        }
        if (err == BB_OK && p) {
            c->source.data = p;
            c->source.file = nullptr;
            c->source.offset = 0;
        } else {
            bbi_release(p);
        }
        if (err != BB_OK) {
            free_chunk(c);
            return err;
        }
    }
    if (!bbi_push(b.w->chunks, Slot{c})) {
        free_chunk(c);
        return BB_E_NOMEM;
    }
    return BB_OK;
}

bb_error_code build(Building &b) {
    const bb_map_record *map = b.map;
    bb_writer *w = b.w;
    bb_error_code err = mend_form_length(b);
    if (err != BB_OK) return err;

    // The entries kept, in index order, each still naming a map chunk; a
    // second entry of one usage and number is found next to the first in
    // an order sorted by usage, number and place in the index.
    struct Kept {
        uint32_t usage;
        int32_t number;
        int32_t chunk;
        int32_t order;  // place in the index
        bool dropped;
    };
    const size_t n = map->resource_count > 0 ? static_cast<size_t>(map->resource_count) : 0;
    Vec<Kept> kept;
    if (n > 0 && !bbi_reserve(kept, n)) return BB_E_NOMEM;
    for (size_t i = 0; i < n; i++) {
        const bb_resource_entry &r = map->resources[i];
        kept.data[kept.count++] = Kept{r.usage, r.number, r.chunk, static_cast<int32_t>(i), false};
    }
    Kept *begin = kept.data, *end = kept.data + kept.count;
    std::sort(begin, end, [](const Kept &a, const Kept &x) {
        if (a.usage != x.usage) return a.usage < x.usage;
        if (a.number != x.number) return a.number < x.number;
        return a.order < x.order;
    });
    for (Kept *e = begin; e != end; e++) {
        const uint32_t type = map->chunks[e->chunk].type;
        if (is_optional(type) || type == BB_ID_RIdx) {
            e->dropped = true;
        } else if (e != begin) {
            // The nearest earlier entry of the same pair that was kept.
            for (Kept *p = e; p-- != begin && p->usage == e->usage && p->number == e->number;)
                if (!p->dropped) {
                    e->dropped = true;
                    break;
                }
        }
    }
    std::sort(begin, end, [](const Kept &a, const Kept &x) { return a.order < x.order; });
    bool out_of_order = false;
    uint32_t previous = 0;
    bool any = false;
    for (Kept *e = begin; e != end; e++) {
        const bb_chunk_entry &c = map->chunks[e->chunk];
        if (e->dropped && (is_optional(c.type) || c.type == BB_ID_RIdx)) {
            BBI_MEND(b, BB_MEND_NOT_RESOURCE, e->chunk, true, e->usage, e->number,
                 "%s %d: the entry names a '%s' chunk, which holds no resource; dropped", code(e->usage).text,
                 e->number, code(c.type).text);
        } else if (e->dropped) {
            BBI_MEND(b, BB_MEND_DUPLICATE_ENTRY, e->chunk, true, e->usage, e->number,
                 "%s %d: a second entry of the same usage and number; dropped", code(e->usage).text, e->number);
        } else {
            if (any && c.start_pos < previous) out_of_order = true;
            previous = c.start_pos;
            any = true;
        }
    }
    int32_t index_at = -1;
    for (int32_t k = 0; k < map->chunk_count && index_at < 0; k++)
        if (map->chunks[k].type == BB_ID_RIdx) index_at = k;
    if (index_at < 0)
        BBI_MEND(b, BB_MEND_INDEX, -1, false, 0, 0, "the collection had no resource index; one is written first");
    else if (index_at > 0)
        BBI_MEND(b, BB_MEND_INDEX, index_at, false, 0, 0, "the resource index was chunk %d; written first", index_at);
    if (index_at >= 0 && map->chunks[index_at].length != 4 + 12 * static_cast<uint64_t>(n))
        BBI_MEND(b, BB_MEND_INDEX, index_at, false, 0, 0,
             "the resource index of %zu entries was %" PRIu32 " bytes long; written without the bytes past them", n,
             map->chunks[index_at].length);
    if (out_of_order)
        BBI_MEND(b, BB_MEND_INDEX_ORDER, -1, false, 0, 0, "the index did not list its entries in file order; written in it");
    // The kept entries by chunk, then index order, walked beside the chunks.
    // (std::sort on both keys rather than std::stable_sort, which would set
    // a buffer aside outside the library's allocator.)
    std::sort(begin, end, [](const Kept &a, const Kept &x) {
        return a.chunk != x.chunk ? a.chunk < x.chunk : a.order < x.order;
    });
    const Kept *next = begin;

    for (int32_t k = 0; k < map->chunk_count && err == BB_OK && !b.out_of_memory; k++) {
        const bb_chunk_entry &c = map->chunks[k];
        if (c.type == BB_ID_RIdx) continue;
        err = mend_pad(b, k);
        if (err != BB_OK) break;
        Chunk *holder = nullptr;
        for (; next != end && next->chunk <= k && err == BB_OK; next++) {
            if (next->chunk < k || next->dropped) continue;
            if (!holder) {
                holder = new_chunk(c.type, Kind::kRaw);
                if (!holder || !bbi_push(w->chunks, Slot{holder})) {
                    free_chunk(holder);
                    err = BB_E_NOMEM;
                    break;
                }
                holder->resource = true;
                holder->map_chunk = k;
                holder->map_offset = c.start_pos;
                holder->source.file = map->file;
                holder->source.offset = c.data_pos;
                holder->source.length = c.length;
            }
            if (!bbi_push(w->entries, Entry{next->usage, next->number, holder})) err = BB_E_NOMEM;
        }
        if (holder || err != BB_OK) continue;
        if (is_resource_type(c.type) && b.keep_unindexed) {
            BBI_MEND(b, BB_MEND_UNINDEXED, k, false, 0, 0,
                     "'%s' at %" PRIu32 ": a resource chunk no entry names; kept where it stands, as which "
                     "resource it is cannot be told",
                     code(c.type).text, c.start_pos);
        } else if (is_resource_type(c.type)) {
            BBI_MEND(b, BB_MEND_UNINDEXED, k, false, 0, 0, "'%s' at %" PRIu32 ": a resource chunk no entry names; left out",
                 code(c.type).text, c.start_pos);
            continue;
        }
        err = take_chunk(b, k);
    }
    bbi_release_vec(kept);
    if (err == BB_OK && b.out_of_memory) err = BB_E_NOMEM;
    return err;
}

} // namespace

extern "C" bb_error_code bb_writer_create_from_map(bb_map_record *map, bb_writer **out) {
    return bbi_writer_from_map(map, false, out);
}

// The rule each of the writer's container mends answers.
extern "C" const char *bb_writer_mend_rule(const bb_map_record *map, const bb_writer_mend *mend) {
    switch (mend->kind) {
    case BB_MEND_PAD_BYTE: return "R4";
    case BB_MEND_FORM_LENGTH: return "R2";
    case BB_MEND_INDEX_ORDER: return "R14";
    case BB_MEND_DUPLICATE_ENTRY: return "R12";
    case BB_MEND_NOT_RESOURCE: return "R13";
    case BB_MEND_UNINDEXED: return "R16";
    case BB_MEND_INDEX: break;
    default: return "writer";
    }
    // The index: missing (R8), not first (R7), or longer than its entries (R9).
    for (int32_t k = 0; k < map->chunk_count; k++)
        if (map->chunks[k].type == BB_ID_RIdx) return k == 0 ? "R9" : "R7";
    return "R8";
}

extern "C" bb_error_code bb_writer_create_from_map_keeping(bb_map_record *map, bb_writer **out) {
    return bbi_writer_from_map(map, true, out);
}

bb_error_code bbi_writer_from_map(bb_map_record *map, bool keep_unindexed, bb_writer **out) {
    *out = nullptr;
    if (!map || map->check_tag != BB_MAP_TAG || !map->chunks) return BB_E_BADMAP;
    bb_writer *w = nullptr;
    bb_error_code err = bb_writer_create(&w);
    if (err != BB_OK) return err;
    Building b;
    b.w = w;
    b.map = map;
    b.keep_unindexed = keep_unindexed;
    err = build(b);
    if (err != BB_OK) {
        bb_writer_destroy(w);
        return err;
    }
    *out = w;
    return BB_OK;
}

extern "C" bb_error_code bb_writer_get_mends(const bb_writer *w, const bb_writer_mend **list, int32_t *count) {
    if (list) *list = nullptr;
    if (count) *count = 0;
    if (!live(w)) return BB_E_BADMAP;
    if (list) *list = w->mends.count ? w->mends.data : nullptr;
    if (count) *count = static_cast<int32_t>(w->mends.count);
    return BB_OK;
}
