// blorbmap: the resource map of a Blorb collection: the chunk scan, the map
// record's own parts (chunk table, loads, the resource index and its
// lookups) and the cache record the concerns above keep their readings in.
// It calls only the basics (basics.cpp).  The whole map is made and
// destroyed in lifecycle.cpp, which also runs the hint handlers (hints.cpp)
// and releases each concern's cache.
//
// The map is built in two steps: a scan that reads only the container header
// and the 8-byte chunk headers into the chunk table, and one pass over the
// chunks in file order in which the handlers of the index and hint chunks
// decode what they need.  All file numbers are big-endian and are converted
// to host order once, as they are read.

#include "blorbmap.h"
#include "internal.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/types.h>

// The record of what is read on first use, made when first asked for.
bb_map_cache *bbi_cache(bb_map_record *map) {
    if (!map->cache) map->cache = static_cast<bb_map_cache *>(bbi_alloc_zeroed(sizeof(bb_map_cache)));
    return map->cache;
}

// ---------------------------------------------------------------------------
// Chunk loading.

bool bbi_chunk_in_range(const bb_map_record *map, int32_t chunknum) {
    return chunknum >= 0 && chunknum < map->chunk_count;
}

extern "C" bb_error_code bb_load_chunk_by_number(bb_map_record *map, int32_t method,
                                                 bb_load_result *res, int32_t chunknum) {
    if (!bbi_chunk_in_range(map, chunknum)) return BB_E_NOTFOUND;
    bb_chunk_entry *chunk = &map->chunks[chunknum];

    if (method == BB_LOAD_MEMORY) {
        if (!chunk->loaded) {
            // A length that runs past the end of the stream cannot be read:
            // say so before setting memory aside for it (which for a length
            // near 4 GiB would fail in 32-bit memory).  Then allocate before
            // seeking: when memory is short that is the answer.
            if (!bbi_within_file(map, chunk)) return BB_E_READ;
            void *block = bbi_alloc(chunk->length);
            if (!block) return BB_E_NOMEM;
            if (!bbi_seek(map->file, chunk->data_pos)) {
                bbi_release(block);
                return BB_E_READ;
            }
            if (chunk->length > 0 &&
                std::fread(block, 1, chunk->length, map->file) != chunk->length) {
                bbi_release(block);
                return BB_E_READ;
            }
            chunk->loaded = block;
        }
        res->data.ptr = chunk->loaded;
    } else if (method == BB_LOAD_FILEPOS) {
        res->data.startpos = chunk->data_pos;
    }
    res->chunk = chunknum;
    res->length = chunk->length;
    return BB_OK;
}

extern "C" bb_error_code bb_load_chunk_by_type(bb_map_record *map, int32_t method,
                                               bb_load_result *res, uint32_t chunktype,
                                               int32_t count) {
    if (count < 0) return BB_E_NOTFOUND;
    for (int32_t i = 0; i < map->chunk_count; i++) {
        if (map->chunks[i].type != chunktype) continue;
        if (count == 0) return bb_load_chunk_by_number(map, method, res, i);
        count--;
    }
    return BB_E_NOTFOUND;
}

extern "C" bb_error_code bb_unload_chunk(bb_map_record *map, int32_t chunknum) {
    if (!bbi_chunk_in_range(map, chunknum)) return BB_E_NOTFOUND;
    bb_chunk_entry *chunk = &map->chunks[chunknum];
    if (chunk->loaded) {
        bbi_release(chunk->loaded);
        chunk->loaded = nullptr;
    }
    return BB_OK;
}

// Reads chunk chunknum into memory for a handler or the palette to decode
// (hints.cpp); the caller unloads it again once it is done.
bb_error_code bbi_load_for_decoding(bb_map_record *map, int32_t chunknum,
                                       const unsigned char **data, uint32_t *length) {
    bb_load_result res;
    bb_error_code err = bb_load_chunk_by_number(map, BB_LOAD_MEMORY, &res, chunknum);
    if (err != BB_OK) return err;
    *data = static_cast<const unsigned char *>(res.data.ptr);
    *length = res.length;
    return BB_OK;
}

bool bbi_within_file(const bb_map_record *map, const bb_chunk_entry *chunk) {
    const uint64_t size = reinterpret_cast<const bbi_map *>(map)->file_size;
    return chunk->data_pos <= size && chunk->length <= size - chunk->data_pos;
}

bb_error_code bbi_readable(const bb_map_record *map, const bb_chunk_entry *chunk) {
    if (!bbi_within_file(map, chunk)) return BB_E_READ;
    return chunk->length > BB_READ_LIMIT ? BB_E_TOOLARGE : BB_OK;
}

// Reads chunk chunknum whole into a new block for the caller to release, for
// a reader that decodes it; the chunk's cached copy, if the caller made one,
// is neither used nor dropped.
bb_error_code bbi_read_chunk(bb_map_record *map, int32_t chunknum, unsigned char **out) {
    const bb_chunk_entry *chunk = &map->chunks[chunknum];
    const bb_error_code err = bbi_readable(map, chunk);
    if (err != BB_OK) return err;
    unsigned char *block = static_cast<unsigned char *>(bbi_alloc(chunk->length));
    if (!block) return BB_E_NOMEM;
    if (!bbi_seek(map->file, chunk->data_pos) ||
        (chunk->length > 0 && std::fread(block, 1, chunk->length, map->file) != chunk->length)) {
        bbi_release(block);
        return BB_E_READ;
    }
    *out = block;
    return BB_OK;
}

extern "C" bb_error_code bb_get_text_chunk(bb_map_record *map, uint32_t chunktype, const char **text,
                                           uint32_t *length) {
    *text = nullptr;
    *length = 0;
    for (int32_t i = 0; i < map->chunk_count; i++) {
        if (map->chunks[i].type != chunktype) continue;
        bb_error_code err = bbi_readable(map, &map->chunks[i]);
        bb_load_result res;
        if (err == BB_OK) err = bb_load_chunk_by_number(map, BB_LOAD_MEMORY, &res, i);
        if (err != BB_OK) return err;
        *text = static_cast<const char *>(res.data.ptr);
        *length = res.length;
        return BB_OK;
    }
    return BB_E_NOTFOUND;
}

// ---------------------------------------------------------------------------
// Resource index.

// The one ordering of resource entries: usage as an unsigned code, then the
// number as a signed value.  Three-way comparisons only: a subtraction would
// wrap across the signed range.
static int sortsplot(const bb_resource_entry *left, const bb_resource_entry *right) {
    if (left->usage < right->usage) return -1;
    if (left->usage > right->usage) return 1;
    if (left->number < right->number) return -1;
    if (left->number > right->number) return 1;
    return 0;
}

bb_error_code bbi_handle_index(bb_map_record *map, int32_t chunknum, bool *index_seen, bool any_order) {
    if (*index_seen) return BB_E_FORMAT;

    const unsigned char *data;
    uint32_t length;
    bb_error_code err = bbi_load_for_decoding(map, chunknum, &data, &length);
    if (err != BB_OK) return err;
    if (length < 4) return BB_E_FORMAT;
    const uint32_t count = bbi_be32(data);

    if (count > 0) {
        // 4 + 12 * count must equal the length without wrapping: compare in
        // 64 bits, which holds 4 + 12 * (2^32 - 1) easily.
        if (static_cast<uint64_t>(count) * 12u + 4u != length) return BB_E_FORMAT;
        // count < 2^32 / 12 here, so it fits int32_t and the sizes below.
        bb_resource_entry *entries = static_cast<bb_resource_entry *>(
            bbi_alloc(static_cast<size_t>(count) * sizeof(bb_resource_entry)));
        bb_resource_entry **sorted = static_cast<bb_resource_entry **>(
            bbi_alloc(static_cast<size_t>(count) * sizeof(bb_resource_entry *)));
        if (!entries || !sorted) {
            bbi_release(entries);
            bbi_release(sorted);
            return BB_E_NOMEM;
        }

        // One forward sweep over the chunk table serves every entry, which
        // is why the start positions must not go backwards.  An index read
        // in any order searches back for an entry that does (the table is
        // in file order, so a binary search finds it).
        int32_t cursor = 0;
        for (uint32_t i = 0; i < count; i++) {
            const unsigned char *rec = data + 4 + 12 * static_cast<size_t>(i);
            const uint32_t start = bbi_be32(rec + 8);
            entries[i].usage = bbi_be32(rec);
            entries[i].number = static_cast<int32_t>(bbi_be32(rec + 4));
            if (any_order && cursor > 0 &&
                (cursor >= map->chunk_count || start < map->chunks[cursor].start_pos)) {
                const bb_chunk_entry *found = std::lower_bound(
                    map->chunks, map->chunks + cursor, start,
                    [](const bb_chunk_entry &c, uint32_t at) { return c.start_pos < at; });
                cursor = static_cast<int32_t>(found - map->chunks);
            }
            while (cursor < map->chunk_count && start > map->chunks[cursor].start_pos)
                cursor++;
            if (cursor >= map->chunk_count || map->chunks[cursor].start_pos != start) {
                bbi_release(entries);
                bbi_release(sorted);
                return BB_E_FORMAT;
            }
            entries[i].chunk = cursor;
            sorted[i] = &entries[i];
        }
        // Writers usually put the index in order already: one look tells,
        // and spares the sort.  Only strictly rising entries count as in
        // order, so that equal ones end up as the sort leaves them.
        bool in_order = true;
        for (uint32_t i = 1; i < count && in_order; i++)
            in_order = sortsplot(&entries[i - 1], &entries[i]) < 0;
        if (!in_order)
            std::sort(sorted, sorted + count,
                      [](const bb_resource_entry *a, const bb_resource_entry *b) {
                          return sortsplot(a, b) < 0;
                      });
        map->resource_count = static_cast<int32_t>(count);
        map->resources = entries;
        map->sorted_resources = sorted;
    }

    bb_unload_chunk(map, chunknum);
    *index_seen = true;
    return BB_OK;
}

extern "C" bb_error_code bb_load_resource(bb_map_record *map, int32_t method,
                                          bb_load_result *res, uint32_t usage,
                                          int32_t resnum) {
    bb_resource_entry key;
    key.usage = usage;
    key.number = resnum;
    key.chunk = -1;

    // Binary search over [lo, hi); an empty index makes no comparison.
    int32_t lo = 0;
    int32_t hi = map->resource_count;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const int cmp = sortsplot(&key, map->sorted_resources[mid]);
        if (cmp == 0)
            return bb_load_chunk_by_number(map, method, res, map->sorted_resources[mid]->chunk);
        if (cmp < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return BB_E_NOTFOUND;
}

extern "C" bb_error_code bb_count_resources(bb_map_record *map, uint32_t usage, int32_t *num,
                                            int32_t *min, int32_t *max) {
    int32_t count = 0, lowest = 0, highest = 0;
    for (int32_t i = 0; i < map->resource_count; i++) {
        const bb_resource_entry *entry = &map->resources[i];
        if (entry->usage != usage) continue;
        if (count == 0) {
            lowest = highest = entry->number;
        } else {
            if (entry->number < lowest) lowest = entry->number;
            if (entry->number > highest) highest = entry->number;
        }
        count++;
    }
    if (num) *num = count;
    if (min) *min = lowest;
    if (max) *max = highest;
    return BB_OK;
}

// ---------------------------------------------------------------------------
// The chunk scan and the map record.

// The chunk headers are read through a window of file bytes: one seek and
// one read fetch every header that falls inside it, and a header outside it
// starts a new window there.  The scan then costs a system call per window
// instead of per chunk (a seek resynchronises the descriptor even when the
// target lies in the stream's own buffer).  The bytes it reads stay near the
// headers: after a chunk too large for two of its kind to share a window the
// next one asks for little, so that a scan over large chunks reads hardly
// more than their headers.
namespace {

const size_t kWindowMax = size_t{64} * 1024; // the buffer
// What the first window asks for, and a window after a large chunk: about
// what a stream's own buffer would fetch for a lone header anyway.
const size_t kWindowMin = 4096;

struct HeaderWindow {
    FILE *file;
    uint64_t total;           // the container's end
    unsigned char *buffer;    // kWindowMax bytes, allocated on first use
    uint64_t start;           // file offset of buffer[0]
    size_t filled;            // bytes of the buffer that hold file data
};

// The bytes the window starting at pos asks for: at least a header, at most
// the buffer, never past the container's end unless the header itself runs
// past it (its bytes are read all the same, as a lone header would be).
// span is the distance from the previous header, 0 for the first one.
size_t window_request(const HeaderWindow &w, uint64_t pos, uint64_t span) {
    uint64_t want = span > 0 && span <= kWindowMax / 2 ? kWindowMax : kWindowMin;
    // pos < total here: the scan reads no header at or past the end.
    want = std::min<uint64_t>(want, w.total - pos);
    return static_cast<size_t>(std::max<uint64_t>(want, 8));
}

// Points *head at the 8 header bytes at pos, reading a new window when they
// are not all in the current one.  A failing seek, a failing read, or a file
// that ends before the header does give BB_E_READ.
bb_error_code window_header(HeaderWindow &w, uint64_t pos, uint64_t span,
                            const unsigned char **head) {
    if (w.filled >= 8 && pos >= w.start && pos - w.start <= w.filled - 8) {
        *head = w.buffer + (pos - w.start);
        return BB_OK;
    }
    if (!w.buffer) {
        w.buffer = static_cast<unsigned char *>(bbi_alloc(kWindowMax));
        if (!w.buffer) return BB_E_NOMEM;
    }
    w.filled = 0;
    if (!bbi_seek(w.file, pos)) return BB_E_READ;
    const size_t want = window_request(w, pos, span);
    // The stream's error flag tells a failing read from the end of the file,
    // so it must describe this read alone.
    std::clearerr(w.file);
    const size_t got = std::fread(w.buffer, 1, want, w.file);
    if (got < want && std::ferror(w.file)) return BB_E_READ;
    if (got < 8) return BB_E_READ;
    w.start = pos;
    w.filled = got;
    *head = w.buffer;
    return BB_OK;
}

} // namespace

// Reads the chunk headers from offset 12 up to the container's end into a
// new table.  On failure nothing is left allocated.  to_stream_end: a
// container that claims more than the stream holds (file_size) ends where
// the stream does, when the chunk before that point is whole.
static bb_error_code scan_chunks(FILE *file, uint64_t total, uint64_t file_size, bool to_stream_end,
                                 bb_chunk_entry **table_out, int32_t *count_out) {
    size_t capacity = 8;
    size_t count = 0;
    bb_chunk_entry *table =
        static_cast<bb_chunk_entry *>(bbi_alloc(capacity * sizeof(bb_chunk_entry)));
    if (!table) return BB_E_NOMEM;

    HeaderWindow window = {file, total, nullptr, 0, 0};
    bb_error_code err = BB_OK;
    uint64_t pos = 12;
    uint64_t span = 0; // from the previous header to this one
    uint64_t data_end = 12; // where the previous chunk's data ends
    while (pos < total) {
        // A missing pad byte after the last chunk counts as the end too:
        // the chunk itself is whole.
        if (to_stream_end && pos >= file_size && data_end <= file_size) break;
        // Positions are 32-bit offsets: a chunk that starts beyond them (only
        // possible in a file over 4 GiB) lies past what the format reaches.
        if (pos > UINT32_MAX) {
            err = BB_E_FORMAT;
            break;
        }
        const unsigned char *head = nullptr;
        err = window_header(window, pos, span, &head);
        if (err != BB_OK) break;
        if (count == capacity) {
            if (capacity > SIZE_MAX / 2 / sizeof(bb_chunk_entry)) {
                err = BB_E_NOMEM;
                break;
            }
            bb_chunk_entry *bigger = static_cast<bb_chunk_entry *>(
                bbi_grow(table, capacity * 2 * sizeof(bb_chunk_entry)));
            if (!bigger) {
                err = BB_E_NOMEM;
                break;
            }
            table = bigger;
            capacity *= 2;
        }
        const uint32_t type = bbi_be32(head);
        const uint32_t length = bbi_be32(head + 4);
        if (type != BB_ID_FORM && pos + 8 > UINT32_MAX) {
            err = BB_E_FORMAT; // its data position would not fit either
            break;
        }
        // A nested form's entry length is N + 8; a larger N could not end
        // inside any container anyway, so refuse it before the sum wraps.
        if (type == BB_ID_FORM && length > UINT32_MAX - 8) {
            err = BB_E_FORMAT;
            break;
        }
        bb_chunk_entry *entry = &table[count];
        entry->type = type;
        entry->start_pos = static_cast<uint32_t>(pos);
        if (type == BB_ID_FORM) {
            // A nested form is kept whole, its own header included.
            entry->data_pos = static_cast<uint32_t>(pos);
            entry->length = length + 8u;
        } else {
            entry->data_pos = static_cast<uint32_t>(pos + 8);
            entry->length = length;
        }
        entry->loaded = nullptr;
        entry->hint_index = -1;
        entry->hint_table = 0;
        count++;

        // 64-bit arithmetic: a length near 2^32 runs past the end instead of
        // wrapping back to an earlier offset.
        span = 8 + static_cast<uint64_t>(length) + (length & 1);
        data_end = pos + 8 + static_cast<uint64_t>(length);
        pos += span;
        if (pos > total) {
            err = BB_E_FORMAT;
            break;
        }
    }
    bbi_release(window.buffer);
    if (err == BB_OK && count > INT32_MAX) err = BB_E_FORMAT;
    if (err != BB_OK) {
        bbi_release(table);
        return err;
    }
    *table_out = table;
    *count_out = static_cast<int32_t>(count);
    return BB_OK;
}

// Checks the container header and reads the chunk table into a new map
// record, its other parts empty.  On failure nothing is left allocated.
bb_error_code bbi_open_map(FILE *file, bool to_stream_end, bb_map_record **newmap) {
    *newmap = nullptr;
    if (!bbi_seek(file, 0)) return BB_E_READ;
    unsigned char head[12];
    if (std::fread(head, 4, 3, file) != 3) return BB_E_READ;
    if (bbi_be32(head) != BB_ID_FORM) return BB_E_FORMAT;
    if (bbi_be32(head + 8) != BB_ID_IFRS) return BB_E_FORMAT;
    const uint64_t total = static_cast<uint64_t>(bbi_be32(head + 4)) + 8;

    // The stream's size, measured once, against which every load is held.
    // A stream that reports less than the header just read (a device that
    // tells no size) is taken as of unknown size.
    if (fseeko(file, 0, SEEK_END) != 0) return BB_E_READ;
    const off_t end = ftello(file);
    if (end < 0) return BB_E_READ;
    const uint64_t file_size = end >= 12 ? static_cast<uint64_t>(end) : UINT64_MAX;

    bb_chunk_entry *chunks = nullptr;
    int32_t chunk_count = 0;
    bb_error_code err = scan_chunks(file, total, file_size, to_stream_end, &chunks, &chunk_count);
    if (err != BB_OK) return err;

    bbi_map *whole = static_cast<bbi_map *>(bbi_alloc_zeroed(sizeof(bbi_map)));
    if (!whole) {
        bbi_release(chunks);
        return BB_E_NOMEM;
    }
    whole->file_size = file_size;
    bb_map_record *map = &whole->record;
    map->check_tag = BB_MAP_TAG;
    map->file = file;
    map->chunk_count = chunk_count;
    map->chunks = chunks;
    map->resource_count = 0;
    map->resources = nullptr;
    map->sorted_resources = nullptr;
    map->story_header = nullptr;
    map->release_number = 0;
    map->window_hints = nullptr;
    map->palette_chunk = -1;
    map->palette = nullptr;
    map->sound_hints = nullptr;
    map->picture_hints = nullptr;
    *newmap = map;
    return BB_OK;
}

// Releases what bbi_open_map and the index made, the cache record (whose
// entries the concerns have released by now) and the record itself.
void bbi_free_map(bb_map_record *map) {
    for (int32_t i = 0; i < map->chunk_count; i++) {
        if (map->chunks[i].loaded) {
            bbi_release(map->chunks[i].loaded);
            map->chunks[i].loaded = nullptr;
        }
    }
    bbi_release(map->chunks);
    map->chunks = nullptr;
    map->chunk_count = 0;

    bbi_release(map->resources);
    map->resources = nullptr;
    bbi_release(map->sorted_resources);
    map->sorted_resources = nullptr;
    map->resource_count = 0;

    bbi_release(map->cache);
    map->cache = nullptr;

    map->file = nullptr;
    map->check_tag = 0;
    bbi_release(map);
}
