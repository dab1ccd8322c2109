// blorbmap: the cover, resource descriptions and story name, read on first use.
//
// Each is read from its chunks when first asked for and kept in the map's
// story-info record; "none" is kept too, a failure is not, so the next call
// reads again.  The decoders of "RDes" and "SNam" work on bytes in memory,
// so that a caller without a map can use them (internal.h).

#include "blorbmap.h"
#include "internal.h"

#include <climits>
#include <cstring>

namespace {

enum class State : unsigned char { kUnread, kAbsent, kRead };

} // namespace

struct bbi_story_info_cache {
    State cover_state;
    int32_t cover;

    State descriptions_state;
    int32_t description_count;
    bb_description *descriptions; // all entries, in file order, or NULL
    int32_t block_count;
    bb_description **blocks;      // what bbi_parse_descriptions made per chunk

    State name_state;
    char *name;
};

namespace {

// The story-info record, made (zeroed) on first use.
bbi_story_info_cache *story_cache(bb_map_record *map) {
    bb_map_cache *cache = bbi_cache(map);
    if (!cache) return nullptr;
    if (!cache->story_info)
        cache->story_info =
            static_cast<bbi_story_info_cache *>(bbi_alloc_zeroed(sizeof(bbi_story_info_cache)));
    return cache->story_info;
}

int32_t first_chunk_of(const bb_map_record *map, uint32_t type) {
    for (int32_t i = 0; i < map->chunk_count; i++)
        if (map->chunks[i].type == type) return i;
    return -1;
}

// Appends one UTF-8 sequence of code point c at out; returns its end.
char *put_utf8(char *out, uint32_t c) {
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------
// Decoders of chunk bytes in memory.

bb_error_code bbi_parse_descriptions(const unsigned char *data, uint32_t length,
                                     bb_description **list, int32_t *count) {
    *list = nullptr;
    *count = 0;
    if (length < 4) return BB_E_FORMAT;
    const uint32_t num = bbi_be32(data);
    // Each entry takes 12 bytes at least: a count that cannot fit is wrong
    // before any of it is walked.
    if (num > (length - 4) / 12) return BB_E_FORMAT;

    // First pass: the entries must fill the chunk exactly.
    uint32_t remaining = length - 4;
    const unsigned char *p = data + 4;
    for (uint32_t i = 0; i < num; i++) {
        if (remaining < 12) return BB_E_FORMAT;
        const uint32_t tlen = bbi_be32(p + 8);
        remaining -= 12;
        if (tlen > remaining) return BB_E_FORMAT;
        remaining -= tlen;
        p += 12 + static_cast<size_t>(tlen);
    }
    if (remaining != 0) return BB_E_FORMAT;
    if (num == 0) return BB_OK;

    // One block: the entries, then every text with its zero byte.  The
    // texts take at most length - 4 - 12 * num bytes plus num zeros.
    const size_t entries_size = static_cast<size_t>(num) * sizeof(bb_description);
    const size_t texts_size = static_cast<size_t>(length) - 4 - 12 * static_cast<size_t>(num) + num;
    unsigned char *block = static_cast<unsigned char *>(bbi_alloc(entries_size + texts_size));
    if (!block) return BB_E_NOMEM;
    bb_description *entries = reinterpret_cast<bb_description *>(block);
    char *text = reinterpret_cast<char *>(block + entries_size);
    p = data + 4;
    for (uint32_t i = 0; i < num; i++) {
        const uint32_t tlen = bbi_be32(p + 8);
        entries[i].usage = bbi_be32(p);
        entries[i].number = static_cast<int32_t>(bbi_be32(p + 4));
        entries[i].length = tlen;
        entries[i].text = text;
        std::memcpy(text, p + 12, tlen);
        text[tlen] = '\0';
        text += static_cast<size_t>(tlen) + 1;
        p += 12 + static_cast<size_t>(tlen);
    }
    *list = entries;
    *count = static_cast<int32_t>(num); // num < 2^32 / 12
    return BB_OK;
}

bb_error_code bbi_decode_story_name(const unsigned char *data, uint32_t length, char **name) {
    *name = nullptr;
    const uint32_t units = length / 2; // an odd last byte is no code unit
    // At most 3 bytes per unit: a pair of units makes 4.
    char *out = static_cast<char *>(bbi_alloc(static_cast<size_t>(units) * 3 + 1));
    if (!out) return BB_E_NOMEM;
    char *end = out;
    uint32_t i = 0;
    if (units > 0 && bbi_be16(data) == 0xFEFF) i = 1; // a byte-order mark
    for (; i < units; i++) {
        uint32_t c = bbi_be16(data + 2 * static_cast<size_t>(i));
        if (c == 0) break; // a terminator: the name ends there
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
            const uint32_t low = bbi_be16(data + 2 * (static_cast<size_t>(i) + 1));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i++;
            } else {
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD; // a surrogate without its other half
        }
        end = put_utf8(end, c);
    }
    *end = '\0';
    *name = out;
    return BB_OK;
}

// ---------------------------------------------------------------------------
// The map's readers.

extern "C" bb_error_code bb_get_cover(bb_map_record *map, int32_t *picture) {
    bbi_story_info_cache *cache = story_cache(map);
    if (!cache) return BB_E_NOMEM;
    if (cache->cover_state == State::kUnread) {
        const int32_t chunknum = first_chunk_of(map, BB_ID_Fspc);
        if (chunknum < 0) {
            cache->cover_state = State::kAbsent;
        } else {
            const bb_chunk_entry *chunk = &map->chunks[chunknum];
            if (chunk->length != 4) return BB_E_FORMAT;
            unsigned char bytes[4];
            if (!bbi_seek(map->file, chunk->data_pos) || std::fread(bytes, 1, 4, map->file) != 4)
                return BB_E_READ;
            cache->cover = static_cast<int32_t>(bbi_be32(bytes));
            cache->cover_state = State::kRead;
        }
    }
    if (cache->cover_state == State::kAbsent) return BB_E_NOTFOUND;
    *picture = cache->cover;
    return BB_OK;
}

namespace {

void release_descriptions(bbi_story_info_cache *cache) {
    for (int32_t k = 0; k < cache->block_count; k++) bbi_release(cache->blocks[k]);
    bbi_release(cache->blocks);
    if (cache->block_count != 1) bbi_release(cache->descriptions);
    cache->blocks = nullptr;
    cache->block_count = 0;
    cache->descriptions = nullptr;
    cache->description_count = 0;
}

// Reads and parses every "RDes" chunk into the cache: one block per chunk,
// and (with more than one) an array of all their entries in file order.
bb_error_code read_descriptions(bb_map_record *map, bbi_story_info_cache *cache) {
    // The chunks' entries are all kept, so the limit is on all of them
    // together; each must lie inside the file.
    int32_t chunks = 0;
    uint64_t bytes_in_all = 0;
    bb_error_code err = BB_OK;
    for (int32_t i = 0; i < map->chunk_count && err == BB_OK; i++) {
        if (map->chunks[i].type != BB_ID_RDes) continue;
        chunks++;
        bytes_in_all += map->chunks[i].length;
        err = bbi_readable(map, &map->chunks[i]);
    }
    if (err == BB_OK && bytes_in_all > BB_READ_LIMIT) err = BB_E_TOOLARGE;
    if (err != BB_OK || chunks == 0) return err;

    cache->blocks = static_cast<bb_description **>(bbi_alloc_zeroed(
        static_cast<size_t>(chunks) * sizeof(bb_description *)));
    if (!cache->blocks) return BB_E_NOMEM;
    int32_t *counts = static_cast<int32_t *>(bbi_alloc(static_cast<size_t>(chunks) * sizeof(int32_t)));
    if (!counts) return BB_E_NOMEM;

    int64_t total = 0;
    for (int32_t i = 0; i < map->chunk_count && err == BB_OK; i++) {
        if (map->chunks[i].type != BB_ID_RDes) continue;
        unsigned char *bytes = nullptr;
        err = bbi_read_chunk(map, i, &bytes);
        if (err != BB_OK) break;
        const int32_t k = cache->block_count;
        err = bbi_parse_descriptions(bytes, map->chunks[i].length, &cache->blocks[k], &counts[k]);
        bbi_release(bytes);
        if (err != BB_OK) break;
        cache->block_count++;
        total += counts[k];
        if (total > INT32_MAX) err = BB_E_FORMAT;
    }
    if (err == BB_OK && cache->block_count == 1) {
        cache->descriptions = cache->blocks[0];
    } else if (err == BB_OK && total > 0) {
        cache->descriptions = static_cast<bb_description *>(
            bbi_alloc(static_cast<size_t>(total) * sizeof(bb_description)));
        if (!cache->descriptions) {
            err = BB_E_NOMEM;
        } else {
            size_t at = 0;
            for (int32_t k = 0; k < cache->block_count; k++) {
                if (counts[k] > 0)
                    std::memcpy(cache->descriptions + at, cache->blocks[k],
                                static_cast<size_t>(counts[k]) * sizeof(bb_description));
                at += static_cast<size_t>(counts[k]);
            }
        }
    }
    bbi_release(counts);
    if (err == BB_OK) cache->description_count = static_cast<int32_t>(total);
    return err;
}

} // namespace

extern "C" bb_error_code bb_get_descriptions(bb_map_record *map, const bb_description **list,
                                             int32_t *count) {
    *list = nullptr;
    *count = 0;
    bbi_story_info_cache *cache = story_cache(map);
    if (!cache) return BB_E_NOMEM;
    if (cache->descriptions_state == State::kUnread) {
        bb_error_code err = read_descriptions(map, cache);
        if (err != BB_OK) {
            release_descriptions(cache);
            return err;
        }
        cache->descriptions_state = State::kRead;
    }
    *list = cache->descriptions;
    *count = cache->description_count;
    return BB_OK;
}

extern "C" bb_error_code bb_get_description(bb_map_record *map, uint32_t usage, int32_t number,
                                            const bb_description **desc) {
    *desc = nullptr;
    const bb_description *list;
    int32_t count;
    bb_error_code err = bb_get_descriptions(map, &list, &count);
    if (err != BB_OK) return err;
    for (int32_t i = 0; i < count; i++) {
        if (list[i].usage == usage && list[i].number == number) {
            *desc = &list[i];
            return BB_OK;
        }
    }
    return BB_E_NOTFOUND;
}

extern "C" bb_error_code bb_get_story_name(bb_map_record *map, const char **name) {
    *name = nullptr;
    bbi_story_info_cache *cache = story_cache(map);
    if (!cache) return BB_E_NOMEM;
    if (cache->name_state == State::kUnread) {
        const int32_t chunknum = first_chunk_of(map, BB_ID_SNam);
        if (chunknum < 0) {
            cache->name_state = State::kAbsent;
        } else {
            unsigned char *bytes = nullptr;
            bb_error_code err = bbi_read_chunk(map, chunknum, &bytes);
            if (err != BB_OK) return err;
            err = bbi_decode_story_name(bytes, map->chunks[chunknum].length, &cache->name);
            bbi_release(bytes);
            if (err != BB_OK) return err;
            cache->name_state = State::kRead;
        }
    }
    if (cache->name_state == State::kAbsent) return BB_E_NOTFOUND;
    *name = cache->name;
    return BB_OK;
}

void bbi_release_story_info_cache(bb_map_record *map) {
    bbi_story_info_cache *cache = map->cache->story_info;
    if (!cache) return;
    release_descriptions(cache);
    bbi_release(cache->name);
    bbi_release(cache);
    map->cache->story_info = nullptr;
}
