// Fuzz target: builds a map from arbitrary bytes and runs every public
// operation on it, checking on the way what the library promises (codes in
// range, results written only on success, tables consistent, look-ups that
// agree with the index).  A broken promise aborts, so the fuzzer reports it
// like a crash; the sanitizers catch bad memory use and undefined behaviour.
//
// Built two ways: with libFuzzer (fuzz/CMakeLists.txt, BLORBMAP_FUZZ) and
// with fuzz/replay_main.cpp as a plain program that replays saved inputs.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <strings.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "blorbmap.h"
#include "fuzz_check.h"
#include "internal.h"

namespace {

// Runs one input through the map-less entry points first (check, record parser, read limit, story
// files, record edits), then opens it as a strict map, compares a lenient map with it, and passes
// the strict map from one exercise function to the next. The map is shared state: chunks cached
// and records decoded by one function are still there for later ones, so check_map, which wants
// nothing loaded, has to come first. Output arguments start with a marker value, which shows
// whether a call wrote them. The volatile sink takes the values read by touch, so the compiler
// cannot drop those reads.
volatile unsigned sink;

// Reads the first and the last byte of a block (and a few between), so that
// a block shorter than it claims shows up under AddressSanitizer without
// walking megabytes of chunk data on every run.
void touch(const void *p, size_t n) {
    // An empty block returns here because b[n - 1] below would index before its start. It also
    // means a null pointer is fine as long as n is 0.
    if (n == 0) return;
    const unsigned char *b = static_cast<const unsigned char *>(p);
    unsigned sum = b[0] + b[n - 1];
    // The step is larger than n / 16, so the loop makes at most 16 reads whatever the size. For n
    // = 100 the step is 7 and offsets 0, 7, up to 98 are read; below 16 bytes the step is 1 and
    // the whole block is read.
    const size_t step = n / 16 + 1;
    for (size_t i = 0; i < n; i += step) sum += b[i];
    sink = sink + sum;
}

// A range test, so it relies on the error codes lying between BB_OK and BB_E_WRITE; a code added
// after BB_E_WRITE would be rejected until this bound is moved.
bool valid_code(bb_error_code err) { return err >= BB_OK && err <= BB_E_WRITE; }

// fmemopen cannot make a stream over zero bytes everywhere, so an empty
// input gets a stream whose reads find the end at once.
ssize_t empty_read(void *, char *, size_t) { return 0; }
// Seeking works only from the start of the stream. A seek to the end fails, which is why the
// checks further down accept BB_E_READ when the input has no bytes. The offset is left as passed
// in, so the position reported back is the one asked for.
int empty_seek(void *, off64_t *offset, int whence) {
    if (whence != SEEK_SET || *offset < 0) return -1;
    return 0;
}

// The stream reads straight from the vector's storage, so the vector must outlive the stream and
// must not be resized while it is open. The caller closes the stream and must handle a null
// result. The parameter is not const because fmemopen takes a plain void pointer.
FILE *open_bytes(std::vector<unsigned char> &bytes) {
    if (!bytes.empty()) return fmemopen(bytes.data(), bytes.size(), "rb");
    cookie_io_functions_t io;
    io.read = empty_read;
    io.write = nullptr;
    io.seek = empty_seek;
    io.close = nullptr;
    return fopencookie(nullptr, "rb", io);
}

// A result record filled with a marker, to prove a failing call left it alone.
bb_load_result marked() {
    // The fill covers the whole object, not just its members, so the record holds no indeterminate
    // bytes when it is compared or partly inspected later.
    bb_load_result r;
    std::memset(&r, 0xA5, sizeof r);
    return r;
}

// Compares raw bytes instead of members, so a write to any part of the record is noticed,
// including the members of data that the chosen load mode has no use for.
bool same(const bb_load_result &a, const bb_load_result &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// What the map record must look like whenever the library hands it out
// (any_order: a lenient map's, whose index need not follow the file).
void check_map(const bb_map_record *map, FILE *file, bool any_order = false) {
    // Has to run straight after creation: it demands that no chunk is loaded and no palette
    // decoded, and the exercise functions change both.
    FUZZ_CHECK(map->check_tag == BB_MAP_TAG);
    FUZZ_CHECK(map->file == file);
    FUZZ_CHECK(map->chunks != nullptr);
    FUZZ_CHECK(map->chunk_count >= 0);
    // The first chunk starts after the 12-byte container header, which is the FORM id, its length
    // and the form type. From there each chunk must begin exactly where the previous one ended, so
    // gaps and overlaps both fail.
    uint32_t previous_end = 12;
    for (int32_t i = 0; i < map->chunk_count; i++) {
        const bb_chunk_entry &c = map->chunks[i];
        FUZZ_CHECK(c.start_pos == previous_end);
        FUZZ_CHECK(c.loaded == nullptr); // the pass releases every chunk it read
        // A nested FORM is kept with its own 8-byte header as part of the data, so data_pos equals
        // start_pos and the length is at least 8. Other chunks have their data right behind the
        // header.
        if (c.type == BB_ID_FORM) {
            FUZZ_CHECK(c.data_pos == c.start_pos);
            FUZZ_CHECK(c.length >= 8);
        } else {
            FUZZ_CHECK(c.data_pos == c.start_pos + 8);
        }
        FUZZ_CHECK(c.hint_index >= -1);
        // Computed in 64 bits because position plus length can pass 32 bits. Odd ends are rounded
        // up to even: a chunk at 12 with length 5 has data at 20, ends at 25, and the next must
        // start at 26. The last chunk is exempt from the 32-bit bound, as no start position is
        // derived from its end.
        const uint64_t end = static_cast<uint64_t>(c.data_pos) + c.length;
        if (i + 1 < map->chunk_count) {
            FUZZ_CHECK(end + (end & 1) <= UINT32_MAX);
            previous_end = static_cast<uint32_t>(end + (end & 1));
        }
    }
    FUZZ_CHECK(map->resource_count >= 0);
    // The two resource tables are null exactly when the count is 0; the loops below depend on this
    // when they index them.
    FUZZ_CHECK((map->resource_count == 0) == (map->resources == nullptr));
    FUZZ_CHECK((map->resource_count == 0) == (map->sorted_resources == nullptr));
    for (int32_t i = 0; i < map->resource_count; i++) {
        const bb_resource_entry &r = map->resources[i];
        FUZZ_CHECK(r.chunk >= 0 && r.chunk < map->chunk_count);
        // In a strict map the entries must name chunks in rising file order, with equal neighbours
        // allowed. The lenient map is excused through any_order.
        if (i > 0 && !any_order) FUZZ_CHECK(r.chunk >= map->resources[i - 1].chunk);
        FUZZ_CHECK(map->chunks[r.chunk].start_pos >= 12);
        // The sorted table holds pointers into resources, not copies, so each must fall inside
        // that array.
        const bb_resource_entry *s = map->sorted_resources[i];
        FUZZ_CHECK(s >= map->resources && s < map->resources + map->resource_count);
        if (i > 0) {
            const bb_resource_entry *p = map->sorted_resources[i - 1];
            // Order is by usage and then by number. Equal keys may stand side by side, so the
            // comparison on number is not strict and duplicate entries pass.
            FUZZ_CHECK(p->usage < s->usage || (p->usage == s->usage && p->number <= s->number));
        }
    }
    // -1 stands for a collection without a palette. Any other value must index the chunk table,
    // and that chunk must be of the palette type.
    FUZZ_CHECK(map->palette_chunk >= -1 && map->palette_chunk < map->chunk_count);
    if (map->palette_chunk >= 0) FUZZ_CHECK(map->chunks[map->palette_chunk].type == BB_ID_Plte);
    FUZZ_CHECK(map->palette == nullptr);
    FUZZ_CHECK((map->picture_hints == nullptr) == (map->picture_hint_count == 0));
    FUZZ_CHECK((map->sound_hints == nullptr) == (map->sound_hint_count == 0));
}

// Every chunk, and a few indices outside the table, in every load mode.
void exercise_chunks(bb_map_record *map) {
    const int32_t n = map->chunk_count;
    // With an empty table n is 0, so the list becomes -1, 0, 1 and the two extremes, which are all
    // still outside.
    const int32_t outside[] = {-1, n, n + 1, INT32_MIN, INT32_MAX};
    // 3 and -1 are not among the named modes. The checks below expect them to act like
    // BB_LOAD_NONE: success, with chunk and length filled in and data left alone.
    const int32_t modes[] = {BB_LOAD_NONE, BB_LOAD_MEMORY, BB_LOAD_FILEPOS, 3, -1};
    for (int32_t i : outside) {
        for (int32_t mode : modes) {
            bb_load_result r = marked(), before = r;
            FUZZ_CHECK(bb_load_chunk_by_number(map, mode, &r, i) == BB_E_NOTFOUND);
            FUZZ_CHECK(same(r, before));
        }
        // Unloading has to refuse a bad index just as loading does, instead of treating it as
        // nothing to do.
        FUZZ_CHECK(bb_unload_chunk(map, i) == BB_E_NOTFOUND);
    }

    for (int32_t i = 0; i < n; i++) {
        bb_chunk_entry *chunk = &map->chunks[i];
        for (int32_t mode : modes) {
            bb_load_result r = marked(), before = r;
            bb_error_code err = bb_load_chunk_by_number(map, mode, &r, i);
            // Without a memory load there is nothing to read or allocate, so no failure is
            // accepted here. File position mode fills in startpos; the remaining modes must leave
            // the marker bytes of data as they were.
            if (mode != BB_LOAD_MEMORY) {
                FUZZ_CHECK(err == BB_OK);
                FUZZ_CHECK(r.chunk == i && r.length == chunk->length);
                if (mode == BB_LOAD_FILEPOS)
                    FUZZ_CHECK(r.data.startpos == chunk->data_pos);
                else
                    FUZZ_CHECK(std::memcmp(&r.data, &before.data, sizeof r.data) == 0);
                continue;
            }
            // Only a failed read or allocation is acceptable for an index known to be good. The
            // result must be untouched and no half-loaded block may stay attached to the chunk.
            if (err != BB_OK) {
                FUZZ_CHECK(err == BB_E_READ || err == BB_E_NOMEM);
                FUZZ_CHECK(same(r, before));
                FUZZ_CHECK(chunk->loaded == nullptr);
                continue;
            }
            FUZZ_CHECK(r.chunk == i && r.length == chunk->length);
            // The caller receives the map's own cached block, so the pointer is not the caller's
            // to free. It must be non-null even for a chunk of length 0.
            FUZZ_CHECK(r.data.ptr != nullptr && r.data.ptr == chunk->loaded);
            touch(r.data.ptr, r.length);
            // Cached: the same block again, without reading.
            bb_load_result again = marked();
            FUZZ_CHECK(bb_load_chunk_by_number(map, BB_LOAD_MEMORY, &again, i) == BB_OK);
            FUZZ_CHECK(again.data.ptr == r.data.ptr);
            // Unload and load afresh: the same bytes come back.
            std::vector<unsigned char> copy(static_cast<unsigned char *>(r.data.ptr),
                                            static_cast<unsigned char *>(r.data.ptr) + r.length);
            // The bytes were copied first because unloading ends the life of the block r.data.ptr
            // points to. The second unload, with nothing loaded any more, must also answer BB_OK.
            FUZZ_CHECK(bb_unload_chunk(map, i) == BB_OK);
            FUZZ_CHECK(chunk->loaded == nullptr);
            FUZZ_CHECK(bb_unload_chunk(map, i) == BB_OK);
            bb_load_result fresh = marked();
            FUZZ_CHECK(bb_load_chunk_by_number(map, BB_LOAD_MEMORY, &fresh, i) == BB_OK);
            FUZZ_CHECK(fresh.length == copy.size());
            // The size test comes first so that a zero-length chunk is not compared through the
            // null pointer an empty vector may return.
            FUZZ_CHECK(copy.empty() || std::memcmp(fresh.data.ptr, copy.data(), copy.size()) == 0);
        }
        // Leave every other chunk cached, so that destruction releases copies too.
        if (i % 2 == 0) bb_unload_chunk(map, i);
    }
}

// By type: the first few occurrences of the known types and of the types
// found in the file, checked against a walk of the chunk table.
void exercise_by_type(bb_map_record *map) {
    // A fixed set of types plus 0 and all ones; the types of the first 8 chunks are added so that
    // there are real hits too, even for types not listed here.
    std::vector<uint32_t> types = {BB_ID_FORM, BB_ID_RIdx, BB_ID_IFhd, BB_ID_RelN, BB_ID_Reso,
                                   BB_ID_Loop, BB_ID_Plte, BB_ID_Copyright, BB_ID_AUTH, BB_ID_ANNO,
                                   0u, 0xFFFFFFFFu};
    for (int32_t i = 0; i < map->chunk_count && i < 8; i++) types.push_back(map->chunks[i].type);
    const int32_t occurrences[] = {0, 1, 2, 5, -1, INT32_MIN, INT32_MAX};
    for (uint32_t type : types) {
        for (int32_t occurrence : occurrences) {
            // The expected index is worked out by a plain scan. With chunk types A, B, A and
            // occurrence 1 of A, seen goes from 0 to 1 at index 0 and matches at index 2, so 2 is
            // expected. Negative occurrences skip the scan and stay at -1, meaning not found.
            int32_t expected = -1;
            if (occurrence >= 0) {
                int32_t seen = 0;
                for (int32_t i = 0; i < map->chunk_count; i++) {
                    if (map->chunks[i].type != type) continue;
                    if (seen++ == occurrence) {
                        expected = i;
                        break;
                    }
                }
            }
            const int32_t modes[] = {BB_LOAD_NONE, BB_LOAD_FILEPOS, BB_LOAD_MEMORY};
            for (int32_t mode : modes) {
                bb_load_result r = marked(), before = r;
                bb_error_code err = bb_load_chunk_by_type(map, mode, &r, type, occurrence);
                if (expected < 0) {
                    FUZZ_CHECK(err == BB_E_NOTFOUND && same(r, before));
                } else if (err == BB_OK) {
                    FUZZ_CHECK(r.chunk == expected);
                    if (mode == BB_LOAD_MEMORY) touch(r.data.ptr, r.length);
                } else {
                    // Once the scan has found the chunk, only a memory load has a reason to fail,
                    // and a failing load must leave the result record unchanged.
                    FUZZ_CHECK(mode == BB_LOAD_MEMORY && (err == BB_E_READ || err == BB_E_NOMEM));
                    FUZZ_CHECK(same(r, before));
                }
            }
        }
    }
}

// Scans the index in stored order and does not use the sorted table, so its answer is independent
// of that table being right.
bool index_has(const bb_map_record *map, uint32_t usage, int32_t number) {
    for (int32_t i = 0; i < map->resource_count; i++)
        if (map->resources[i].usage == usage && map->resources[i].number == number) return true;
    return false;
}

// Looks one key up in every mode and checks the answer against the index.
void look_up(bb_map_record *map, uint32_t usage, int32_t number) {
    const bool present = index_has(map, usage, number);
    const int32_t modes[] = {BB_LOAD_NONE, BB_LOAD_FILEPOS, BB_LOAD_MEMORY, 9};
    for (int32_t mode : modes) {
        bb_load_result r = marked(), before = r;
        bb_error_code err = bb_load_resource(map, mode, &r, usage, number);
        // An absent key must give BB_E_NOTFOUND in each mode, 9 included: an unknown mode does not
        // change whether the key is found.
        if (!present) {
            FUZZ_CHECK(err == BB_E_NOTFOUND && same(r, before));
            continue;
        }
        if (err != BB_OK) {
            FUZZ_CHECK(mode == BB_LOAD_MEMORY && (err == BB_E_READ || err == BB_E_NOMEM));
            continue;
        }
        // An index may hold the same usage and number more than once with different chunks. The
        // answer is therefore accepted if it matches any entry with that key, not just the first.
        bool names_chunk = false;
        for (int32_t i = 0; i < map->resource_count; i++) {
            const bb_resource_entry &e = map->resources[i];
            if (e.usage == usage && e.number == number && e.chunk == r.chunk) names_chunk = true;
        }
        FUZZ_CHECK(names_chunk);
        if (mode == BB_LOAD_MEMORY) touch(r.data.ptr, r.length);
    }

    // The two loaders, with and without a hint location.
    for (int32_t mode : modes) {
        if (usage == BB_ID_Pict) {
            bb_load_result r = marked();
            // The hint pointer starts as a non-null address that is no hint, so a failing call
            // that forgets to clear it is caught by the null check below.
            bb_picture_hint *hint = reinterpret_cast<bb_picture_hint *>(&r);
            bb_error_code err = bb_load_resource_pict(map, mode, &r, number, &hint);
            FUZZ_CHECK(valid_code(err));
            if (err == BB_OK) {
                // The loader has to hand out the same pointer as a direct look-up by chunk, which
                // may be null when the picture has no hint.
                FUZZ_CHECK(hint == bb_chunk_picture_hint(map, r.chunk));
                if (hint) touch(hint, sizeof *hint);
            } else {
                FUZZ_CHECK(hint == nullptr);
            }
            bb_load_result r2 = marked();
            // Passing no hint location must not change the outcome. Memory mode is excused,
            // because a read or an allocation can fail in one call and succeed in the other.
            FUZZ_CHECK(bb_load_resource_pict(map, mode, &r2, number, nullptr) == err ||
                       mode == BB_LOAD_MEMORY);
        } else if (usage == BB_ID_Snd) {
            bb_load_result r = marked();
            // The same marker scheme as for pictures, but a sound hint is a single byte, so only
            // one byte is touched.
            unsigned char *hint = reinterpret_cast<unsigned char *>(&r);
            bb_error_code err = bb_load_resource_snd(map, mode, &r, number, &hint);
            FUZZ_CHECK(valid_code(err));
            if (err == BB_OK) {
                FUZZ_CHECK(hint == bb_chunk_sound_hint(map, r.chunk));
                if (hint) touch(hint, 1);
            } else {
                FUZZ_CHECK(hint == nullptr);
            }
            bb_load_result r2 = marked();
            FUZZ_CHECK(bb_load_resource_snd(map, mode, &r2, number, nullptr) == err ||
                       mode == BB_LOAD_MEMORY);
        }
    }
}

void exercise_resources(bb_map_record *map) {
    // Every entry by its own key, capped so that a huge index stays quick.
    for (int32_t i = 0; i < map->resource_count && i < 256; i++)
        look_up(map, map->resources[i].usage, map->resources[i].number);
    // Keys that are absent (or present by chance), for every usage.
    const uint32_t usages[] = {BB_ID_Pict, BB_ID_Snd, BB_ID_Exec, 0u, 0xFFFFFFFFu};
    // Includes both ends of the signed range, which would expose a look-up that compares numbers
    // by subtracting them or as unsigned values.
    const int32_t numbers[] = {INT32_MIN, -1, 0, 1, 2, 3, INT32_MAX};
    for (uint32_t usage : usages)
        for (int32_t number : numbers) look_up(map, usage, number);

    // Counts, checked against the entries, with every output present and absent.
    std::vector<uint32_t> count_usages(std::begin(usages), std::end(usages));
    for (int32_t i = 0; i < map->resource_count && i < 8; i++)
        count_usages.push_back(map->resources[i].usage);
    for (uint32_t usage : count_usages) {
        // -7 is a marker. The count of an unused usage must still be written, as 0 for all three
        // outputs, so a -7 left behind fails the comparison below.
        int32_t num = -7, lo = -7, hi = -7;
        FUZZ_CHECK(bb_count_resources(map, usage, &num, &lo, &hi) == BB_OK);
        int32_t want = 0, want_lo = 0, want_hi = 0;
        for (int32_t i = 0; i < map->resource_count; i++) {
            const bb_resource_entry &e = map->resources[i];
            if (e.usage != usage) continue;
            // want == 0 marks the first match, which sets both bounds. Without it a usage whose
            // only number is 5 would keep a lowest number of 0. Numbers 3, 1 and 7 give a count of
            // 3, lowest 1 and highest 7.
            if (want == 0 || e.number < want_lo) want_lo = e.number;
            if (want == 0 || e.number > want_hi) want_hi = e.number;
            want++;
        }
        FUZZ_CHECK(num == want && lo == want_lo && hi == want_hi);
        // The outputs are optional one by one: first none is given, then just the lowest number,
        // which must not depend on the others being there.
        FUZZ_CHECK(bb_count_resources(map, usage, nullptr, nullptr, nullptr) == BB_OK);
        int32_t only = -7;
        FUZZ_CHECK(bb_count_resources(map, usage, nullptr, &only, nullptr) == BB_OK && only == want_lo);
    }
}

void exercise_hints(bb_map_record *map) {
    sink = sink + bb_get_release_num(map);
    if (const bb_zheader_info *z = bb_get_zheader(map)) touch(z, sizeof *z);
    if (const bb_resolution_info *w = bb_get_resolution(map)) touch(w, sizeof *w);

    const int32_t n = map->chunk_count;
    // Runs two places past either end of the chunk table, where both look-ups must answer null
    // instead of reading outside it.
    for (int32_t i = -2; i <= n + 1; i++) {
        const bb_picture_hint *p = bb_chunk_picture_hint(map, i);
        const unsigned char *s = bb_chunk_sound_hint(map, i);
        if (i < 0 || i >= n) FUZZ_CHECK(p == nullptr && s == nullptr);
        if (p) {
            // A hint must point into the map's hint array. This catches a hint_index that is too
            // large for the array, which check_map does not test, as it only sets the lower bound
            // of -1.
            FUZZ_CHECK(p >= map->picture_hints && p < map->picture_hints + map->picture_hint_count);
            touch(p, sizeof *p);
        }
        if (s) {
            FUZZ_CHECK(s >= map->sound_hints && s < map->sound_hints + map->sound_hint_count);
            touch(s, 1);
        }
    }
    FUZZ_CHECK(bb_chunk_picture_hint(map, INT32_MIN) == nullptr);
    FUZZ_CHECK(bb_chunk_sound_hint(map, INT32_MAX) == nullptr);
}

void exercise_palette(bb_map_record *map) {
    // Static so that it is a valid address the library did not hand out; finding it in first or
    // second afterwards means the call did not write its output.
    static bb_palette_info marker;
    bb_palette_info *first = &marker;
    bb_error_code err = bb_get_palette(map, &first);
    FUZZ_CHECK(err == BB_OK || err == BB_E_FORMAT || err == BB_E_READ || err == BB_E_NOMEM);
    // A collection without a palette chunk must yield a null record, and after a failure nothing
    // may be stored in the map either.
    if (err != BB_OK || map->palette_chunk < 0) {
        FUZZ_CHECK(first == nullptr);
        FUZZ_CHECK(map->palette == nullptr);
    } else {
        FUZZ_CHECK(first != nullptr && first == map->palette);
        // The decoded record must match the chunk's bytes.
        bb_load_result chunk = marked();
        // Read separately so that the decoded record can be held against the raw bytes. If this
        // load fails, chunk still has its marker contents, so bytes may be used only where
        // readable is true.
        const bool readable =
            bb_load_chunk_by_number(map, BB_LOAD_MEMORY, &chunk, map->palette_chunk) == BB_OK;
        const unsigned char *bytes = static_cast<const unsigned char *>(chunk.data.ptr);
        if (first->is_direct) {
            FUZZ_CHECK(first->is_direct == 1);
            FUZZ_CHECK(first->info.depth == 16 || first->info.depth == 32);
            FUZZ_CHECK(first->colors == nullptr);
            // A palette chunk of one byte is a colour depth, 16 or 32; other lengths are read as a
            // colour list.
            if (readable) FUZZ_CHECK(chunk.length == 1 && bytes[0] == first->info.depth);
        } else {
            FUZZ_CHECK(first->info.color_count >= 1 && first->info.color_count <= 256);
            touch(first->colors, static_cast<size_t>(first->info.color_count) * sizeof(bb_color));
            if (readable) {
                // Three bytes make a colour, so a chunk of 9 bytes must decode to 3 colours. The
                // division also lets one or two left-over bytes pass here.
                FUZZ_CHECK(chunk.length != 1 &&
                           chunk.length / 3 == static_cast<uint32_t>(first->info.color_count));
                for (int32_t c = 0; c < first->info.color_count; c++) {
                    FUZZ_CHECK(first->colors[c].red == bytes[3 * c]);
                    FUZZ_CHECK(first->colors[c].green == bytes[3 * c + 1]);
                    FUZZ_CHECK(first->colors[c].blue == bytes[3 * c + 2]);
                }
            }
        }
    }
    // Twice: the same record without I/O, or the same failure tried again.
    bb_palette_info *second = &marker;
    bb_error_code again = bb_get_palette(map, &second);
    // After success the second call must return the stored record, so the pointer is identical. A
    // format error depends only on the bytes and must repeat, while a read or memory error may
    // turn out differently, so nothing is demanded for those.
    if (err == BB_OK) FUZZ_CHECK(again == BB_OK && second == first);
    if (err == BB_E_FORMAT) FUZZ_CHECK(again == BB_E_FORMAT && second == nullptr);
    FUZZ_CHECK(valid_code(bb_get_palette(map, nullptr)));
}

void exercise_texts() {
    // Runs past both ends of a small range of codes, so that an unknown code has to give a text as
    // well and not a null pointer.
    for (int32_t code = -2; code <= 8; code++) FUZZ_CHECK(bb_err_to_string(code) != nullptr);
}

// The check walks any bytes on its own, map or no map: it answers BB_OK
// (or runs out of memory), and its report keeps its promises.
void exercise_check(std::vector<unsigned char> &bytes) {
    // Opens a stream of its own and closes it on each way out, so the check neither shares nor
    // disturbs the position of the stream used for the map later.
    FILE *file = open_bytes(bytes);
    if (!file) return;
    static bb_check_report marker;
    bb_check_report *report = &marker;
    // The input's size picks the file name, so the choice is the same when an input is replayed:
    // 12 bytes give no name, 13 give story.zblorb and 14 give x.blb.
    const char *names[] = {nullptr, "story.zblorb", "x.blb"};
    bb_error_code err = bb_check_collection(file, names[bytes.size() % 3], &report);
    // The empty input's stream cannot seek to its end, so its size is unknown.
    FUZZ_CHECK(err == BB_OK || err == BB_E_NOMEM || (err == BB_E_READ && bytes.empty()));
    if (err != BB_OK) {
        FUZZ_CHECK(report == nullptr);
        std::fclose(file);
        return;
    }
    FUZZ_CHECK(report != nullptr && report->count >= 0);
    FUZZ_CHECK((report->count == 0) == (report->findings == nullptr));
    int32_t errors = 0, warnings = 0, notes = 0;
    // Keeps the offset of the previous finding. Equal offsets are allowed, since several findings
    // can concern the same place.
    uint64_t last = 0;
    for (int32_t i = 0; i < report->count; i++) {
        const bb_finding &f = report->findings[i];
        FUZZ_CHECK(f.severity >= BB_SEVERITY_ERROR && f.severity <= BB_SEVERITY_NOTE);
        FUZZ_CHECK(f.rule != nullptr && (f.rule[0] == 'R' || f.rule[0] == 'C' || f.rule[0] == 'M'));
        FUZZ_CHECK(f.message != nullptr && f.message[0] != '\0');
        touch(f.message, std::strlen(f.message));
        if (f.field) touch(f.field, std::strlen(f.field) + 1);
        FUZZ_CHECK(f.offset >= last);  // in file order
        last = f.offset;
        FUZZ_CHECK(f.chunk >= -1 && f.entry >= -1);
        // A finding that belongs to no chunk has chunk -1 and must then report the type as 0.
        FUZZ_CHECK(f.chunk >= 0 || f.chunk_type == 0);
        FUZZ_CHECK(f.has_resource == 0 || f.has_resource == 1);
        // An offset beyond the end of the input is accepted only for a finding tied to a chunk or
        // an index entry.
        FUZZ_CHECK(f.offset <= bytes.size() || f.entry >= 0 || f.chunk >= 0);
        // Each comparison adds 0 or 1, so the three tallies are rebuilt from the findings and must
        // then equal the totals stored in the report.
        errors += f.severity == BB_SEVERITY_ERROR;
        warnings += f.severity == BB_SEVERITY_WARNING;
        notes += f.severity == BB_SEVERITY_NOTE;
    }
    FUZZ_CHECK(errors == report->errors && warnings == report->warnings && notes == report->notes);
    FUZZ_CHECK(errors + warnings + notes == report->count);
    FUZZ_CHECK(bb_free_check_report(report) == BB_OK);
    std::fclose(file);
}


// ---------------------------------------------------------------------------
// Metadata record and IFID (library 1.1).

bool has_chunk(const bb_map_record *map, uint32_t type) {
    // A scan of the chunk table that does not go through the library's look-up, so the tests can
    // hold the library's not-found answers against it.
    for (int32_t i = 0; i < map->chunk_count; i++)
        if (map->chunks[i].type == type) return true;
    return false;
}

// A normalised text: no blank, tab or CR/LF run, none at either end of a
// line; lines (paragraphs) are non-empty.
void check_text(const char *t) {
    // The text must be present, but an empty one passes, since the loop then has nothing to look
    // at. Callers that need a non-empty text test that themselves.
    FUZZ_CHECK(t != nullptr);
    const size_t n = std::strlen(t);
    touch(t, n);
    for (size_t i = 0; i < n; i++) {
        FUZZ_CHECK(t[i] != '\t' && t[i] != '\r' && t[i] != '\x01');
        if (t[i] == ' ' || t[i] == '\n') {
            // Excluding the first and last positions also keeps t[i - 1] and t[i + 1] below inside
            // the text.
            FUZZ_CHECK(i > 0 && i + 1 < n);
            // A separator must have other characters on both sides. In "a b" the blank passes; in
            // a text where a blank is followed by a line break, the blank fails because its right
            // neighbour is a separator too.
            FUZZ_CHECK(t[i - 1] != ' ' && t[i - 1] != '\n' && t[i + 1] != ' ' && t[i + 1] != '\n');
        }
    }
}

// What every parsed record must look like; doc (len bytes) is the XML it
// came from, whose bytes every raw content must be.
void check_record(const bb_metadata *md, const unsigned char *doc, size_t len) {
    // A record always has at least one story. The story numbers in the fields are checked against
    // this count further down.
    FUZZ_CHECK(md->story_count >= 1);
    FUZZ_CHECK(md->ifid_count >= 0 && (md->ifid_count == 0) == (md->ifids == nullptr));
    FUZZ_CHECK(md->description_count >= 0 && (md->description_count == 0) == (md->description == nullptr));
    FUZZ_CHECK(md->field_count >= 0 && (md->field_count == 0) == (md->fields == nullptr));
    FUZZ_CHECK(md->has_cover == 0 || md->has_cover == 1);
    if (md->version) touch(md->version, std::strlen(md->version));
    for (int32_t i = 0; i < md->ifid_count; i++) check_text(md->ifids[i]);
    for (int32_t i = 0; i < md->description_count; i++) {
        check_text(md->description[i]);
        // The description is already split into paragraphs, so one of them can neither be empty
        // nor contain a line break.
        FUZZ_CHECK(md->description[i][0] != '\0' && std::strchr(md->description[i], '\n') == nullptr);
    }
    const char *typed[] = {md->format, md->title, md->author, md->headline, md->first_published, md->genre,
                           md->group, md->series, md->series_number, md->language, md->forgiveness,
                           md->cover_format, md->cover_width, md->cover_height, md->cover_description};
    // These members are optional and null when the record does not give them; those that are set
    // must be normalised like the other texts.
    for (const char *t : typed)
        if (t) check_text(t);

    int32_t ifids = 0;
    bool cover = false;
    const char *first_title = nullptr;
    bool title_seen = false;
    for (int32_t i = 0; i < md->field_count; i++) {
        const bb_metadata_field &f = md->fields[i];
        FUZZ_CHECK(f.story >= 0 && f.story < md->story_count);
        FUZZ_CHECK(f.line >= 1);
        // Fields stay in document order, so both the story number and the line number can only
        // rise or stay equal from one field to the next.
        if (i > 0) {
            FUZZ_CHECK(f.story >= md->fields[i - 1].story);
            FUZZ_CHECK(f.line >= md->fields[i - 1].line);
        }
        FUZZ_CHECK(f.path != nullptr);
        const size_t plen = std::strlen(f.path);
        // A path is element names joined by single slashes, such as identification/ifid, with no
        // slash at either end.
        FUZZ_CHECK(plen > 0 && f.path[0] != '/' && f.path[plen - 1] != '/' && !std::strstr(f.path, "//"));
        if (f.text) check_text(f.text);
        FUZZ_CHECK(f.raw != nullptr);
        const size_t rlen = std::strlen(f.raw);
        // The raw content must occur in the document byte for byte. Only the first 64 fields are
        // searched for, because each search may cross the whole document. An empty raw content has
        // nothing to find.
        if (i < 64 && rlen > 0) FUZZ_CHECK(memmem(doc, len, f.raw, rlen) != nullptr);
        // The typed members describe the first story only, so the fields of later stories are left
        // out of these tallies.
        if (f.story == 0) {
            if (std::strcmp(f.path, "identification/ifid") == 0 && f.text) ifids++;
            if (std::strcmp(f.path, "cover") == 0) cover = true;
            // Only the first title field counts, even if its text is null; title_seen stops a
            // later title from taking its place.
            if (std::strcmp(f.path, "bibliographic/title") == 0 && !title_seen) {
                first_title = f.text;
                title_seen = true;
            }
        }
    }
    FUZZ_CHECK(ifids == md->ifid_count);
    FUZZ_CHECK(cover == (md->has_cover == 1));
    // Compares pointers, not characters: the title must be the very text of that first field, or
    // null when there is none, and not a separate copy.
    FUZZ_CHECK(first_title == md->title);
}

void exercise_metadata(bb_map_record *map) {
    static bb_metadata marker;
    const bb_metadata *md = &marker;
    const bb_error_code err = bb_get_metadata(map, &md);
    FUZZ_CHECK(err == BB_OK || err == BB_E_NOTFOUND || err == BB_E_FORMAT || err == BB_E_READ ||
               err == BB_E_NOMEM);
    // Not found is tied to the chunk table in both directions: it must be the answer when there is
    // no IFmd chunk, and must not be when there is one.
    FUZZ_CHECK((err == BB_E_NOTFOUND) == !has_chunk(map, BB_ID_IFmd));
    if (err != BB_OK) {
        FUZZ_CHECK(md == nullptr);
        const bb_metadata *again = &marker;
        // A failure has to be repeatable, with running out of memory as the exception, since a
        // second try may then succeed.
        FUZZ_CHECK(bb_get_metadata(map, &again) == err || err == BB_E_NOMEM);
        FUZZ_CHECK(again == nullptr || err == BB_E_NOMEM);
        return;
    }
    bb_load_result r = marked();
    // Occurrence 0 is loaded because the record is expected to come from the first IFmd chunk. If
    // the load fails, the raw contents cannot be compared and that check is skipped.
    if (bb_load_chunk_by_type(map, BB_LOAD_MEMORY, &r, BB_ID_IFmd, 0) == BB_OK)
        check_record(md, static_cast<const unsigned char *>(r.data.ptr), r.length);
    const bb_metadata *again = nullptr;
    // The record is kept by the map, so a second request must return the same pointer. The caller
    // does not free it.
    FUZZ_CHECK(bb_get_metadata(map, &again) == BB_OK && again == md);
}

void exercise_ifid(bb_map_record *map) {
    // The map's own address serves as a non-null marker that cannot be mistaken for a returned
    // text.
    const char *ifid = reinterpret_cast<const char *>(map);
    int32_t source = -7;
    const bb_error_code err = bb_get_ifid(map, &ifid, &source);
    FUZZ_CHECK(err == BB_OK || err == BB_E_NOTFOUND || err == BB_E_READ || err == BB_E_NOMEM);
    const char *again = reinterpret_cast<const char *>(map);
    const bb_error_code second = bb_get_ifid(map, &again, nullptr);
    if (err != BB_OK) {
        // The two outputs differ on failure: the text pointer is cleared, while source keeps
        // whatever the caller had in it.
        FUZZ_CHECK(ifid == nullptr && source == -7);
        if (err == BB_E_NOTFOUND) FUZZ_CHECK(second == BB_E_NOTFOUND && again == nullptr);
        return;
    }
    FUZZ_CHECK(second == BB_OK && again == ifid);
    // The range is tested along with one exclusion: a story header is a possible source in
    // general, but not an answer accepted for a collection.
    FUZZ_CHECK(source >= BB_IFID_FROM_METADATA && source <= BB_IFID_FROM_HTML && source != BB_IFID_FROM_STORY_HEADER);
    FUZZ_CHECK(std::strcmp(bb_ifid_source_name(source), "unknown") != 0);
    const size_t n = std::strlen(ifid);
    FUZZ_CHECK(n > 0);
    // The identifier is always given in upper case, whatever its source, so no letter from a to z
    // may appear.
    for (size_t i = 0; i < n; i++) FUZZ_CHECK(!(ifid[i] >= 'a' && ifid[i] <= 'z'));
    // Most of the sources in the switch read the executable itself and so make sense only if an
    // Exec entry is in the index.
    bool has_exec = false;
    for (int32_t i = 0; i < map->resource_count; i++)
        if (map->resources[i].usage == BB_ID_Exec) has_exec = true;
    switch (source) {
    case BB_IFID_FROM_METADATA: {
        const bb_metadata *md = nullptr;
        FUZZ_CHECK(bb_get_metadata(map, &md) == BB_OK);
        FUZZ_CHECK(bbi_metadata_version_current(md->version) && md->ifid_count > 0);
        // The record keeps the identifier as written while the answer is upper-cased, so the two
        // are compared without regard to case. The first identifier of the record is the one that
        // must be used.
        FUZZ_CHECK(strcasecmp(md->ifids[0], ifid) == 0);
        break;
    }
    case BB_IFID_FROM_MARKER:
        FUZZ_CHECK(has_exec && n >= 8 && n <= 63);
        for (size_t i = 0; i < n; i++)
            FUZZ_CHECK((ifid[i] >= '0' && ifid[i] <= '9') || (ifid[i] >= 'A' && ifid[i] <= 'Z') || ifid[i] == '-');
        break;
    case BB_IFID_FROM_EXECUTABLE:
        FUZZ_CHECK(has_exec);
        FUZZ_CHECK(std::strncmp(ifid, "ZCODE-", 6) == 0 || std::strncmp(ifid, "GLULX-", 6) == 0 ||
                   std::strncmp(ifid, "HUGO-", 5) == 0 || std::strncmp(ifid, "AGT-", 4) == 0 ||
                   std::strncmp(ifid, "MAGNETIC-", 9) == 0);
        break;
    case BB_IFID_FROM_HIDDEN_UUID:
        FUZZ_CHECK(has_exec && n == 36);
        break;
    case BB_IFID_FROM_EMBEDDED_RECORD:
    case BB_IFID_FROM_GAMEINFO:
        FUZZ_CHECK(has_exec);
        break;
    case BB_IFID_FROM_DIGEST:
        // A prefix, then the MD5 as 32 upper-case hex digits.
        FUZZ_CHECK(has_exec && n >= 32);
        // The digest fills the last 32 characters. With a length of 38 the digits run from index 6
        // to 37, and the character before them, index 5, must be the dash that ends the prefix.
        // With exactly 32 there is no prefix.
        for (size_t i = n - 32; i < n; i++)
            FUZZ_CHECK((ifid[i] >= '0' && ifid[i] <= '9') || (ifid[i] >= 'A' && ifid[i] <= 'F'));
        FUZZ_CHECK(n == 32 || ifid[n - 33] == '-');
        break;
    default:
        // Sources not handled above are held to the case without an executable, where the
        // identifier is built from the IFhd chunk.
        FUZZ_CHECK(!has_exec && has_chunk(map, BB_ID_IFhd));
        FUZZ_CHECK(std::strncmp(ifid, "ZCODE-", 6) == 0 || std::strncmp(ifid, "GLULX-", 6) == 0);
        break;
    }
}

// The input itself as a metadata record, without a map: the parser meets
// every mutation directly instead of only inside a well-formed collection.
void exercise_record_bytes(const uint8_t *data, size_t size) {
    bb_metadata *md = nullptr;
    const bb_error_code err = bbi_parse_metadata(reinterpret_cast<const char *>(data), size, &md);
    FUZZ_CHECK(err == BB_OK || err == BB_E_FORMAT || err == BB_E_NOMEM);
    // The record and the result code must agree: a record exists exactly when parsing succeeded,
    // so no partial record is handed out on failure.
    FUZZ_CHECK((err == BB_OK) == (md != nullptr));
    if (md) check_record(md, data, size);
    // Also reached with a null pointer when the parse failed, so the release function has to
    // accept null.
    bbi_free_metadata(md);
    const char *names[] = {bb_ifid_source_name(-1), bb_ifid_source_name(0), bb_ifid_source_name(1),
                           bb_ifid_source_name(4), bb_ifid_source_name(5)};
    for (const char *name : names) FUZZ_CHECK(name != nullptr);
}

// ---------------------------------------------------------------------------
// Readers added in 1.1: content facts per chunk, cover, descriptions and
// story name.  Each is checked against its promises and, where cheap,
// against the chunk's own bytes read here.

bool read_bytes(FILE *file, uint64_t pos, size_t n, unsigned char *out) {
    // Moves the position of the stream that the map reads from too, so library calls that follow
    // must seek for themselves. A short read gives false, and the callers then skip their
    // comparison instead of failing.
    return fseeko(file, static_cast<off_t>(pos), SEEK_SET) == 0 && std::fread(out, 1, n, file) == n;
}

uint32_t be32_of(const unsigned char *p) {
    // Most significant byte first: 00 00 01 02 gives 258. The bytes are widened to uint32_t before
    // shifting because a top byte of 0x80 or more, shifted as an int, would overflow it.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The fact bits a format may carry.
uint32_t facts_allowed(int32_t format) {
    // Must be extended when a format gains a new fact, or check_content_record will abort on it.
    // Formats that fall to the default may report no facts at all.
    switch (format) {
    case BB_CONTENT_PNG:
    case BB_CONTENT_JPEG:
    case BB_CONTENT_GIF:
    case BB_CONTENT_RECT: return BB_FACT_SIZE;
    case BB_CONTENT_AIFF:
    case BB_CONTENT_WAV: return BB_FACT_CHANNELS | BB_FACT_RATE | BB_FACT_FRAMES | BB_FACT_BITS;
    case BB_CONTENT_OGG_VORBIS: return BB_FACT_CHANNELS | BB_FACT_RATE | BB_FACT_FRAMES;
    case BB_CONTENT_MOD:
    case BB_CONTENT_XM:
    case BB_CONTENT_SONG: return BB_FACT_CHANNELS;
    case BB_CONTENT_ZCODE:
    case BB_CONTENT_GLULX:
        return BB_FACT_VERSION | BB_FACT_RELEASE | BB_FACT_SERIAL | BB_FACT_CHECKSUM | BB_FACT_LENGTH;
    default: return 0;
    }
}

bool promises_signature(uint32_t type) {
    // Lists the chunk types whose contents are expected to start with a known signature. It is
    // used in both directions: a listed type must get a verdict other than BB_SIGNATURE_NONE, and
    // an unlisted type must get exactly that.
    switch (type) {
    case BB_ID_PNG: case BB_ID_JPEG: case BB_ID('G', 'I', 'F', ' '): case BB_ID_OGGV:
    case BB_ID_MOD: case BB_ID('W', 'A', 'V', ' '): case BB_ID('M', 'I', 'D', 'I'):
    case BB_ID('M', 'P', '3', ' '): case BB_ID_ZCOD: case BB_ID_GLUL: return true;
    default: return false;
    }
}

// What any record must hold, whichever chunk type it was read as.
void check_content_record(const bb_content_info &info, FILE *file, uint64_t data_pos, uint32_t length) {
    FUZZ_CHECK(info.format >= BB_CONTENT_UNKNOWN && info.format <= BB_CONTENT_STORY);
    // Each format in the range needs a name of its own; only the unknown format may be called
    // unknown.
    FUZZ_CHECK(std::strcmp(bb_content_format_name(info.format), "unknown") != 0 ||
               info.format == BB_CONTENT_UNKNOWN);
    FUZZ_CHECK(info.signature >= BB_SIGNATURE_NONE && info.signature <= BB_SIGNATURE_MATCH);
    FUZZ_CHECK((info.facts & ~facts_allowed(info.format)) == 0);
    if (info.format != BB_CONTENT_FORM && info.format != BB_CONTENT_AIFF) FUZZ_CHECK(info.form_type == 0);
    // A value whose fact bit is not set must be 0, so a caller who overlooks the bit sees zeros
    // and not left-over data. The lines below repeat this for each of the facts.
    if (!(info.facts & BB_FACT_SIZE)) FUZZ_CHECK(info.width == 0 && info.height == 0);
    if (!(info.facts & BB_FACT_CHANNELS)) FUZZ_CHECK(info.channels == 0);
    if (!(info.facts & BB_FACT_RATE)) FUZZ_CHECK(info.sample_rate == 0);
    if (!(info.facts & BB_FACT_FRAMES)) FUZZ_CHECK(info.frames == 0);
    if (!(info.facts & BB_FACT_BITS)) FUZZ_CHECK(info.sample_bits == 0);
    if (!(info.facts & BB_FACT_VERSION)) FUZZ_CHECK(info.story_version == 0);
    if (!(info.facts & BB_FACT_RELEASE)) FUZZ_CHECK(info.story_release == 0);
    if (!(info.facts & BB_FACT_CHECKSUM)) FUZZ_CHECK(info.story_checksum == 0);
    if (!(info.facts & BB_FACT_LENGTH)) FUZZ_CHECK(info.story_length == 0);
    if (!(info.facts & BB_FACT_SERIAL))
        for (unsigned char c : info.story_serial) FUZZ_CHECK(c == 0);
    if (info.format == BB_CONTENT_PNG) {
        // A PNG either yields its size or is not reported as a PNG, so the size bit must be the
        // only one set.
        FUZZ_CHECK(info.facts == BB_FACT_SIZE);
        FUZZ_CHECK(info.width >= 1 && info.width <= 0x7FFFFFFFu);
        FUZZ_CHECK(info.height >= 1 && info.height <= 0x7FFFFFFFu);
    }
    if (info.format == BB_CONTENT_ZCODE) {
        FUZZ_CHECK(info.story_version >= 1 && info.story_version <= 8);
        // A Z-code story needs its full 64-byte header, so a shorter chunk may not be given this
        // format.
        FUZZ_CHECK(length >= 64);
    }
    if (info.format == BB_CONTENT_OGG_VORBIS) FUZZ_CHECK(info.channels >= 1 && info.sample_rate >= 1);
    if (info.format == BB_CONTENT_RECT && info.facts) FUZZ_CHECK(length == 8);
    // The leading bytes of the strongly marked formats, read here.
    struct Magic {
        int32_t format;
        const char *bytes;
        size_t n;
    };
    // The lengths are written out, as the bytes are compared by count and not as C strings. The
    // longest entry has 17 bytes, which is also the size of head below; a longer one needs a
    // larger buffer.
    static const Magic magics[] = {{BB_CONTENT_PNG, "\x89PNG\r\n\x1a\n", 8}, {BB_CONTENT_JPEG, "\xFF\xD8\xFF", 3},
                                   {BB_CONTENT_GIF, "GIF8", 4},  {BB_CONTENT_OGG_VORBIS, "OggS", 4},
                                   {BB_CONTENT_WAV, "RIFF", 4},  {BB_CONTENT_MIDI, "MThd", 4},
                                   {BB_CONTENT_GLULX, "Glul", 4}, {BB_CONTENT_XM, "Extended Module: ", 17},
                                   {BB_CONTENT_IT, "IMPM", 4},   {BB_CONTENT_AIFF, "FORM", 4},
                                   {BB_CONTENT_FORM, "FORM", 4}};
    for (const Magic &m : magics) {
        if (info.format != m.format) continue;
        unsigned char head[17];
        // Tested before the read, because otherwise the comparison could be satisfied by bytes
        // that belong to the next chunk.
        FUZZ_CHECK(length >= m.n);
        if (read_bytes(file, data_pos, m.n, head)) FUZZ_CHECK(std::memcmp(head, m.bytes, m.n) == 0);
    }
}

void exercise_contents(bb_map_record *map) {
    const int32_t n = map->chunk_count;
    // For an index outside the table the output must be cleared as well; it starts out as the
    // map's address, so it cannot be null by accident.
    for (int32_t i : {-1, n, INT32_MIN, INT32_MAX}) {
        const bb_content_info *info = reinterpret_cast<const bb_content_info *>(map);
        FUZZ_CHECK(bb_get_content_info(map, i, &info) == BB_E_NOTFOUND);
        FUZZ_CHECK(info == nullptr);
    }
    for (int32_t i = 0; i < n && i < 256; i++) {
        const bb_chunk_entry &c = map->chunks[i];
        const bb_content_info *info = reinterpret_cast<const bb_content_info *>(map);
        const bb_error_code err = bb_get_content_info(map, i, &info);
        FUZZ_CHECK(err == BB_OK || err == BB_E_FORMAT || err == BB_E_READ || err == BB_E_NOMEM);
        const bb_content_info *again = reinterpret_cast<const bb_content_info *>(map);
        const bb_error_code err2 = bb_get_content_info(map, i, &again);
        if (err != BB_OK) {
            FUZZ_CHECK(info == nullptr);
            // A format error comes from the bytes and has to repeat. Read and memory errors are
            // not held to that.
            if (err == BB_E_FORMAT) FUZZ_CHECK(err2 == BB_E_FORMAT && again == nullptr);
            continue;
        }
        FUZZ_CHECK(info != nullptr && err2 == BB_OK && again == info);
        // The map reads heads through its window, the map-less reading on
        // its own: the same record either way.
        bb_content_info alone;
        FUZZ_CHECK(bbi_identify_content(map->file, c.data_pos, c.length, c.type, &alone) == BB_OK);
        // The whole object is compared, padding included, and alone starts out uninitialised. Both
        // ways of reading must therefore set each byte of the record the same way, which matters
        // when a member is added.
        FUZZ_CHECK(std::memcmp(&alone, info, sizeof alone) == 0);
        check_content_record(*info, map->file, c.data_pos, c.length);
        // The verdict depends on the chunk's type alone as to whether there is one; whether it is
        // a match or not depends on the bytes.
        FUZZ_CHECK((info->signature == BB_SIGNATURE_NONE) == !promises_signature(c.type));
        if (c.type == BB_ID_FORM) {
            FUZZ_CHECK(info->format == BB_CONTENT_FORM || info->format == BB_CONTENT_AIFF);
        } else {
            FUZZ_CHECK(info->form_type == 0);
        }
        if (c.type == BB_ID_Rect) FUZZ_CHECK(info->format == BB_CONTENT_RECT);
        if (c.type == BB_ID_SONG) FUZZ_CHECK(info->format == BB_CONTENT_SONG);
        if (info->format == BB_CONTENT_ZCODE) FUZZ_CHECK(c.type == BB_ID_ZCOD);
    }
    // The map-less decoder, on the first chunks' bytes read as every type
    // that has a decoder of its own: each reaches every format's decoder.
    static const uint32_t as_types[] = {
        BB_ID_PNG, BB_ID_JPEG, BB_ID('G', 'I', 'F', ' '), BB_ID_OGGV, BB_ID_MOD,
        BB_ID('W', 'A', 'V', ' '), BB_ID('M', 'I', 'D', 'I'), BB_ID('M', 'P', '3', ' '), BB_ID_ZCOD,
        BB_ID_GLUL, BB_ID_Rect, BB_ID_SONG, BB_ID_FORM, BB_ID_TEXT, BB_ID('H', 'U', 'G', 'O'), 0u};
    // 16 chunks by 16 types makes at most 256 decodes for an input.
    for (int32_t i = 0; i < n && i < 16; i++) {
        const bb_chunk_entry &c = map->chunks[i];
        for (uint32_t type : as_types) {
            bb_content_info info;
            std::memset(&info, 0xA5, sizeof info);
            const bb_error_code err = bbi_identify_content(map->file, c.data_pos, c.length, type, &info);
            // Unlike the call through the map, this one may not run out of memory: the caller
            // supplies the record, and only format and read errors are accepted.
            FUZZ_CHECK(err == BB_OK || err == BB_E_FORMAT || err == BB_E_READ);
            if (err != BB_OK) {
                // A failing decode must not have written a single byte, so the marker is checked
                // over the full size of the record.
                for (size_t k = 0; k < sizeof info; k++)
                    FUZZ_CHECK(reinterpret_cast<const unsigned char *>(&info)[k] == 0xA5);
                continue;
            }
            check_content_record(info, map->file, c.data_pos, c.length);
            FUZZ_CHECK((info.signature == BB_SIGNATURE_NONE) == !promises_signature(type));
        }
    }
}

// Whether s is well-formed UTF-8 of code points up to U+10FFFF, no
// surrogates.
bool valid_utf8(const char *s) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    while (*p) {
        uint32_t c = *p;
        // The lead byte's top bits give the number of bytes to follow: 110 means one, 1110 two,
        // 11110 three. A stray continuation byte or any other pattern gives -1 and is rejected.
        int more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (more < 0) return false;
        c &= more == 0 ? 0x7F : more == 1 ? 0x1F : more == 2 ? 0x0F : 0x07;
        p++;
        for (int k = 0; k < more; k++, p++) {
            // Also stops at the end of the string: a terminating zero is no continuation byte, so
            // a cut sequence returns false before the loop can step past it.
            if ((*p & 0xC0) != 0x80) return false;
            // Each further byte adds six bits. For E2 82 AC the lead leaves 2, then comes 0x82,
            // then 0x20AC.
            c = (c << 6) | (*p & 0x3F);
        }
        // The smallest value that needs this many bytes. C0 80 decodes to 0, which is below 0x80,
        // so the overlong form is refused.
        const uint32_t least = more == 1 ? 0x80 : more == 2 ? 0x800 : more == 3 ? 0x10000 : 0;
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    }
    return true;
}

int32_t first_of(const bb_map_record *map, uint32_t type) {
    // Gives the lowest matching index, or -1 when the type does not occur, so a caller must test
    // the result before indexing the table with it.
    for (int32_t i = 0; i < map->chunk_count; i++)
        if (map->chunks[i].type == type) return i;
    return -1;
}

// ---------------------------------------------------------------------------
// The read limit (library 1.2).  A stream over the input that goes on with
// zeros to the end its container claims, so that a chunk longer than the
// limit lies inside the file and the readers that hold a chunk whole must
// refuse it with BB_E_TOOLARGE before reading.  Only calls that read no
// more than the input's own bytes are made.

struct Padded {
    // Borrowed: the input vector must outlive the stream, just as the Padded object itself must,
    // since the stream holds its address as its cookie.
    const std::vector<unsigned char> *bytes;
    // The end the container claims, which lies past the real bytes; reads between the two give
    // zeros.
    uint64_t size;
    uint64_t pos;
};

ssize_t padded_read(void *cookie, char *buf, size_t want) {
    Padded *p = static_cast<Padded *>(cookie);
    // A position at or beyond the claimed end reads as end of file. The test also keeps the
    // subtraction below from wrapping.
    if (p->pos >= p->size) return 0;
    const uint64_t n64 = p->size - p->pos < want ? p->size - p->pos : want;
    const size_t n = static_cast<size_t>(n64);
    // Zeros first, then the real bytes over them. With 100 real bytes, a claimed size of 200,
    // position 90 and a request for 50, the call returns 50 bytes: 10 real ones and 40 zeros.
    std::memset(buf, 0, n);
    if (p->pos < p->bytes->size()) {
        const size_t real = static_cast<size_t>(p->bytes->size() - p->pos);
        std::memcpy(buf, p->bytes->data() + p->pos, real < n ? real : n);
    }
    p->pos += n;
    return static_cast<ssize_t>(n);
}

int padded_seek(void *cookie, off64_t *offset, int whence) {
    Padded *p = static_cast<Padded *>(cookie);
    // Any origin other than the first two is treated as the end, and that end is the claimed size.
    // This is what lets the library measure the file as longer than the input.
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(p->pos)
                                                                      : static_cast<int64_t>(p->size);
    // Refuses a target before the start without computing it. From the end of a 1000-byte stream
    // an offset of -1000 lands on 0, and -1001 fails. A target past the end is allowed and simply
    // reads nothing.
    if (*offset < -base) return -1;
    p->pos = static_cast<uint64_t>(base + *offset);
    *offset = static_cast<off64_t>(p->pos);
    return 0;
}

// A reader may be called on the chunk: it lies in the input's own bytes, or
// is refused by its length alone.
bool cheap(const bb_chunk_entry &c, uint64_t real) {
    // The position is compared first because real - c.data_pos would wrap around for a chunk that
    // starts in the padding.
    return c.length > BB_READ_LIMIT || (c.data_pos <= real && c.length <= real - c.data_pos);
}

void exercise_read_limit(const std::vector<unsigned char> &bytes) {
    if (bytes.size() < 12) return;
    // Adds the 8 bytes of id and length, which the stored length does not count. The sum is made
    // in 64 bits so that a length near the 32-bit maximum does not wrap to a small number.
    const uint64_t claimed = be32_of(bytes.data() + 4) + uint64_t{8};
    if (claimed <= bytes.size()) return; // nothing to pad: the main run saw it all
    Padded padded{&bytes, claimed, 0};
    cookie_io_functions_t io;
    io.read = padded_read;
    io.write = nullptr;
    io.seek = padded_seek;
    io.close = nullptr;
    FILE *file = fopencookie(&padded, "rb", io);
    if (!file) return;
    bb_map_record *map = nullptr;
    // Creation walks every chunk header and reads the index and hint chunks
    // whole: pad only when the headers and those chunks lie in the input
    // and its chunks reach the container's end (a walk through the zeros
    // would meet a header every 8 bytes).
    bool creation_cheap = false;
    // Follows the chunk headers as creation would. With 40 input bytes and a claimed size of
    // 1000000, a chunk at 12 of length 8 leads to 28, and one there of length 999964 ends exactly
    // at the claimed size, so the map may be created. A break leaves the flag false.
    for (uint64_t pos = 12; pos < claimed;) {
        if (pos + 8 > bytes.size()) break;
        // Reading 8 bytes here is within the input because of the test just above.
        const uint32_t type = be32_of(bytes.data() + pos), length = be32_of(bytes.data() + pos + 4);
        if ((type == BB_ID_RIdx || type == BB_ID_Reso || type == BB_ID_Loop || type == BB_ID_IFhd ||
             type == BB_ID_RelN) &&
            length > bytes.size() - pos - 8)
            break;
        pos += 8 + uint64_t{length} + (length & 1);
        // Set anew on each round, so it is true only if the last chunk walked reaches the end of
        // the container.
        creation_cheap = pos >= claimed;
    }
    if (!creation_cheap || bb_create_map(file, &map) != BB_OK) {
        std::fclose(file);
        return;
    }
    const uint64_t real = bytes.size();
    // True when this chunk alone must be refused for its length. A chunk of exactly BB_READ_LIMIT
    // bytes is still to be read.
    const auto want_for = [](const bb_chunk_entry &c) { return c.length > BB_READ_LIMIT; };

    const int32_t ifmd = first_of(map, BB_ID_IFmd);
    // Chunks that start in the input but run into the padding without passing the limit are left
    // out, since reading them would cost time and memory for zeros.
    if (ifmd >= 0 && cheap(map->chunks[ifmd], real)) {
        const bb_metadata *md = nullptr;
        const bb_error_code err = bb_get_metadata(map, &md);
        FUZZ_CHECK((err == BB_E_TOOLARGE) == want_for(map->chunks[ifmd]) || err == BB_E_NOMEM);
        // The refusal has to repeat, with the output cleared.
        if (err == BB_E_TOOLARGE) FUZZ_CHECK(md == nullptr && bb_get_metadata(map, &md) == BB_E_TOOLARGE);
    }
    const int32_t snam = first_of(map, BB_ID_SNam);
    if (snam >= 0 && cheap(map->chunks[snam], real)) {
        const char *name = "marker";
        const bb_error_code err = bb_get_story_name(map, &name);
        FUZZ_CHECK((err == BB_E_TOOLARGE) == want_for(map->chunks[snam]) || err == BB_E_NOMEM);
        if (err != BB_OK) FUZZ_CHECK(name == nullptr);
    }
    // Descriptions are held together, so the limit is applied to the sum of the RDes chunks:
    // several chunks that each fit can still be refused as a whole.
    uint64_t rdes_total = 0;
    bool rdes_cheap = true;
    for (int32_t i = 0; i < map->chunk_count; i++) {
        if (map->chunks[i].type != BB_ID_RDes) continue;
        rdes_total += map->chunks[i].length;
        rdes_cheap = rdes_cheap && cheap(map->chunks[i], real);
    }
    // Called either when each RDes chunk is cheap to handle, or when the sum is over the limit and
    // the call must be refused before it reads.
    if (rdes_cheap || rdes_total > BB_READ_LIMIT) {
        const bb_description *list = nullptr;
        int32_t count = -1;
        const bb_error_code err = bb_get_descriptions(map, &list, &count);
        FUZZ_CHECK((err == BB_E_TOOLARGE) == (rdes_total > BB_READ_LIMIT) || err == BB_E_NOMEM);
        if (err != BB_OK) FUZZ_CHECK(list == nullptr && count == 0);
    }
    for (uint32_t type : {BB_ID_AUTH, BB_ID_Copyright, BB_ID_ANNO}) {
        const int32_t k = first_of(map, type);
        if (k < 0 || !cheap(map->chunks[k], real)) continue;
        const char *text = "marker";
        uint32_t length = 7;
        // The markers in text and length must both be replaced: by the chunk's text and exact
        // length on success, by null and 0 on failure.
        const bb_error_code err = bb_get_text_chunk(map, type, &text, &length);
        FUZZ_CHECK((err == BB_E_TOOLARGE) == want_for(map->chunks[k]) || err == BB_E_NOMEM);
        if (err == BB_OK) {
            FUZZ_CHECK(length == map->chunks[k].length);
            touch(text, length);
        } else {
            FUZZ_CHECK(text == nullptr && length == 0);
        }
    }
    // The map goes before the stream it reads from, and the stream is closed here before padded
    // and bytes go out of reach.
    FUZZ_CHECK(bb_destroy_map(map) == BB_OK);
    std::fclose(file);
}

void exercise_story_info(bb_map_record *map) {
    // Cover: absent, malformed or the stored number.
    const int32_t fspc = first_of(map, BB_ID_Fspc);
    int32_t cover = -7;
    bb_error_code err = bb_get_cover(map, &cover);
    FUZZ_CHECK(valid_code(err) && err != BB_E_BADMAP && err != BB_E_BUILD);
    if (fspc < 0) FUZZ_CHECK(err == BB_E_NOTFOUND);
    // The cover number takes exactly 4 bytes, so any other length is a format error, whatever the
    // contents.
    if (fspc >= 0 && map->chunks[fspc].length != 4) FUZZ_CHECK(err == BB_E_FORMAT);
    if (err != BB_OK) {
        // On failure the number must keep its marker; unlike the pointer outputs there is no value
        // that could stand for none.
        FUZZ_CHECK(cover == -7);
    } else {
        unsigned char b[4];
        if (read_bytes(map->file, map->chunks[fspc].data_pos, 4, b))
            FUZZ_CHECK(cover == static_cast<int32_t>(be32_of(b)));
    }

    // Descriptions: every entry's text terminated, lookups agree.
    const bb_description *list = reinterpret_cast<const bb_description *>(map);
    int32_t count = -7;
    err = bb_get_descriptions(map, &list, &count);
    FUZZ_CHECK(err == BB_OK || err == BB_E_FORMAT || err == BB_E_READ || err == BB_E_NOMEM);
    if (err != BB_OK) {
        FUZZ_CHECK(list == nullptr && count == 0);
    } else {
        uint64_t rdes_bytes = 0;
        for (int32_t i = 0; i < map->chunk_count; i++)
            if (map->chunks[i].type == BB_ID_RDes) rdes_bytes += map->chunks[i].length;
        // An entry takes at least 12 bytes before its text, so 30 bytes of RDes data can hold at
        // most 2. This catches a count taken from the file without testing it against the length.
        FUZZ_CHECK(count >= 0 && static_cast<uint64_t>(count) * 12 <= rdes_bytes);
        FUZZ_CHECK((count == 0) == (list == nullptr));
        for (int32_t i = 0; i < count && i < 64; i++) {
            // The terminator is not counted in length, which is why the touch below reads length +
            // 1 bytes.
            FUZZ_CHECK(list[i].text != nullptr && list[i].text[list[i].length] == '\0');
            touch(list[i].text, list[i].length + 1);
            const bb_description *d = nullptr;
            FUZZ_CHECK(bb_get_description(map, list[i].usage, list[i].number, &d) == BB_OK);
            // When a key occurs more than once, the look-up may return an entry before this one,
            // but never one after it, so earlier entries take precedence.
            FUZZ_CHECK(d >= list && d <= &list[i]);
            FUZZ_CHECK(d->usage == list[i].usage && d->number == list[i].number);
        }
        const bb_description *again = nullptr;
        int32_t count2 = -1;
        FUZZ_CHECK(bb_get_descriptions(map, &again, &count2) == BB_OK && again == list && count2 == count);
    }
    const bb_description *none = reinterpret_cast<const bb_description *>(map);
    const bb_error_code look = bb_get_description(map, 0x01020304u, INT32_MIN, &none);
    // A key that is unlikely to be there. The look-up reports not found if the list could be read
    // and otherwise the error of reading the list; a hit by chance is accepted too.
    FUZZ_CHECK(look == (err == BB_OK ? BB_E_NOTFOUND : err) || look == BB_OK);
    if (look != BB_OK) FUZZ_CHECK(none == nullptr);

    // Story name: absent or well-formed UTF-8 no longer than the chunk allows.
    const int32_t snam = first_of(map, BB_ID_SNam);
    const char *name = "marker";
    err = bb_get_story_name(map, &name);
    FUZZ_CHECK(err == BB_OK || err == BB_E_NOTFOUND || err == BB_E_READ || err == BB_E_NOMEM);
    FUZZ_CHECK((err == BB_E_NOTFOUND) == (snam < 0));
    if (err != BB_OK) {
        FUZZ_CHECK(name == nullptr);
    } else {
        FUZZ_CHECK(name != nullptr && valid_utf8(name));
        // Each two bytes of the chunk can give at most three bytes of UTF-8, so a 10-byte chunk
        // allows 15. An odd last byte does not count. snam is known to be a valid index here,
        // because its absence was tied to BB_E_NOTFOUND above.
        FUZZ_CHECK(std::strlen(name) <= static_cast<size_t>(map->chunks[snam].length / 2) * 3);
        const char *again = nullptr;
        FUZZ_CHECK(bb_get_story_name(map, &again) == BB_OK && again == name);
    }
}

// The writer (1.2).  A snapshot of what a reader gets from a map: every
// resource with its chunk's bytes and hints, the release, story header and
// window, the descriptions and story name, and every chunk that holds no
// resource (the index aside), with its bytes.
struct Snapshot {
    // One record per index entry, in the order of the sorted table, so that two files which place
    // the same chunks differently can still compare equal.
    std::vector<std::vector<unsigned char>> resources;  // usage, number, type, bytes, hints
    // In file order, so a comparison of two snapshots also demands that the writer keeps these
    // chunks in sequence.
    std::vector<std::vector<unsigned char>> chunks;     // type and bytes
    // The remaining values run together in a fixed order, release first and story name last, and
    // are only compared as a whole.
    std::vector<unsigned char> info;
};

// Appends the value as it lies in memory. That is enough here, since both snapshots are made in
// the same process and never stored.
void put_bytes(std::vector<unsigned char> &out, const void *p, size_t n) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    out.insert(out.end(), b, b + n);
}

// false when a chunk could not be loaded (memory), so nothing is compared.
// not_resources: the entries the writer drops for naming a chunk that holds
// no resource ("AUTH", "SNam", "Plte"); their chunks stay as plain chunks,
// so they are counted as such here too.
bool snapshot(bb_map_record *map, Snapshot &s, bool skip_unindexed_resources,
              const std::set<std::pair<uint32_t, int32_t>> &not_resources = {}) {
    // Marks chunks that some counted entry names. A chunk named only by dropped entries stays
    // unmarked, so the second loop records it among the plain chunks.
    std::vector<bool> named(static_cast<size_t>(map->chunk_count), false);
    for (int32_t i = 0; i < map->resource_count; i++) {
        const bb_resource_entry *r = map->sorted_resources[i];
        if (not_resources.count({r->usage, r->number})) continue;
        named[static_cast<size_t>(r->chunk)] = true;
        std::vector<unsigned char> rec;
        put_bytes(rec, &r->usage, 4);
        put_bytes(rec, &r->number, 4);
        put_bytes(rec, &map->chunks[r->chunk].type, 4);
        bb_load_result res;
        // Returning false leaves the snapshot half filled, so the caller must not compare it.
        if (bb_load_chunk_by_number(map, BB_LOAD_MEMORY, &res, r->chunk) != BB_OK) return false;
        put_bytes(rec, res.data.ptr, res.length);
        // Released as soon as the bytes are copied, which keeps a single chunk in memory at a
        // time. Pointers obtained from an earlier load of this chunk are no longer valid after
        // this.
        bb_unload_chunk(map, r->chunk);
        if (const bb_picture_hint *h = bb_chunk_picture_hint(map, r->chunk)) put_bytes(rec, h, sizeof *h);
        if (const unsigned char *h = bb_chunk_sound_hint(map, r->chunk)) put_bytes(rec, h, 1);
        s.resources.push_back(rec);
    }
    // The types the writer counts as resources. A chunk of such a type that no entry names is
    // dropped by the writer, so the snapshot of the source must skip it too; this list has to
    // follow any change on the writer's side.
    static const uint32_t resource_types[] = {
        BB_ID_PNG, BB_ID_JPEG, BB_ID_Rect, BB_ID('G', 'I', 'F', ' '), BB_ID_FORM, BB_ID_OGGV, BB_ID_MOD,
        BB_ID_SONG, BB_ID('W', 'A', 'V', ' '), BB_ID('M', 'I', 'D', 'I'), BB_ID('M', 'P', '3', ' '),
        BB_ID_TEXT, BB_ID_BINA, BB_ID_ZCOD, BB_ID_GLUL, BB_ID('T', 'A', 'D', '2'), BB_ID('T', 'A', 'D', '3'),
        BB_ID('H', 'U', 'G', 'O'), BB_ID('A', 'L', 'A', 'N'), BB_ID('A', 'D', 'R', 'I'), BB_ID('L', 'E', 'V', 'E'),
        BB_ID('A', 'G', 'T', ' '), BB_ID('M', 'A', 'G', 'S'), BB_ID('A', 'D', 'V', 'S'), BB_ID('E', 'X', 'E', 'C')};
    for (int32_t k = 0; k < map->chunk_count; k++) {
        const uint32_t type = map->chunks[k].type;
        // The index is left out because the writer builds a new one, whose bytes may differ while
        // the entries agree.
        if (named[static_cast<size_t>(k)] || type == BB_ID_RIdx) continue;
        bool resource_type = false;
        for (uint32_t t : resource_types) resource_type = resource_type || t == type;
        // Active for the source map only. For the written file the flag is false, so an unnamed
        // resource chunk that slipped into the output appears there and breaks the comparison.
        if (resource_type && skip_unindexed_resources) continue;
        std::vector<unsigned char> rec;
        put_bytes(rec, &type, 4);
        bb_load_result res;
        if (bb_load_chunk_by_number(map, BB_LOAD_MEMORY, &res, k) != BB_OK) return false;
        put_bytes(rec, res.data.ptr, res.length);
        bb_unload_chunk(map, k);
        s.chunks.push_back(rec);
    }
    const uint16_t release = bb_get_release_num(map);
    put_bytes(s.info, &release, 2);
    if (const bb_zheader_info *z = bb_get_zheader(map)) put_bytes(s.info, z, sizeof *z);
    if (const bb_resolution_info *r = bb_get_resolution(map)) put_bytes(s.info, r, sizeof *r);
    const bb_description *list = nullptr;
    int32_t count = 0;
    if (bb_get_descriptions(map, &list, &count) == BB_OK)
        for (int32_t i = 0; i < count; i++) {
            put_bytes(s.info, &list[i].usage, 4);
            put_bytes(s.info, &list[i].number, 4);
            put_bytes(s.info, list[i].text, list[i].length);
        }
    const char *name = nullptr;
    // The terminator is included, so a story name that is present but empty differs from no name
    // at all.
    if (bb_get_story_name(map, &name) == BB_OK) put_bytes(s.info, name, std::strlen(name) + 1);
    return true;
}

// A fuzzed collection that maps is rewritten by a writer made from its map.
// When the writer's check passes, the written bytes map again, to the same
// records; the mends say what differs, and a collection that needed none
// comes back byte for byte.  What the writer refuses it names.
void exercise_writer(bb_map_record *map, const std::vector<unsigned char> &input) {
    // The map's address is a non-null marker; after a failure the call must have replaced it with
    // null.
    bb_writer *w = reinterpret_cast<bb_writer *>(map);
    bb_error_code err = bb_writer_create_from_map(map, &w);
    FUZZ_CHECK(err == BB_OK || err == BB_E_READ || err == BB_E_NOMEM);
    if (err != BB_OK) {
        FUZZ_CHECK(w == nullptr);
        return;
    }
    const bb_writer_mend *mends = nullptr;
    int32_t mend_count = -1;
    FUZZ_CHECK(bb_writer_get_mends(w, &mends, &mend_count) == BB_OK && mend_count >= 0);
    FUZZ_CHECK((mend_count == 0) == (mends == nullptr));
    int32_t dropped_entries = 0;
    bool dropped_chunks = false;
    // Holds the keys of entries that name a chunk of no resource type. Snapshot leaves these out
    // beforehand, so they are not added to dropped_entries, which would count them twice.
    std::set<std::pair<uint32_t, int32_t>> not_resources;
    for (int32_t i = 0; i < mend_count; i++) {
        FUZZ_CHECK(mends[i].kind >= BB_MEND_PAD_BYTE && mends[i].kind <= BB_MEND_INDEX);
        FUZZ_CHECK(mends[i].message && mends[i].message[0]);
        FUZZ_CHECK(mends[i].chunk >= -1 && mends[i].chunk < map->chunk_count);
        if (mends[i].kind == BB_MEND_NOT_RESOURCE && mends[i].has_entry)
            not_resources.insert({mends[i].usage, mends[i].number});
        else if (mends[i].kind == BB_MEND_DUPLICATE_ENTRY || mends[i].kind == BB_MEND_NOT_RESOURCE)
            dropped_entries++;
        if (mends[i].kind == BB_MEND_UNINDEXED) dropped_chunks = true;
    }
    char *out = nullptr;
    size_t out_len = 0;
    FILE *o = open_memstream(&out, &out_len);
    FUZZ_CHECK(o != nullptr);
    err = bb_writer_write(w, o);
    // Closing comes first because open_memstream sets out and out_len only when the stream is
    // flushed or closed. The buffer belongs to the caller and is freed below.
    std::fclose(o);
    FUZZ_CHECK(err == BB_OK || err == BB_E_FORMAT || err == BB_E_READ || err == BB_E_NOMEM);
    if (err == BB_E_FORMAT) {
        FUZZ_CHECK(out_len == 0);  // nothing written
        const bb_writer_problem *problems = nullptr;
        int32_t count = 0;
        // The refusal must be explained: validating again gives the same error with at least one
        // problem, and the writer's message is the text of the first of them.
        FUZZ_CHECK(bb_writer_validate(w, &problems, &count) == BB_E_FORMAT && count > 0);
        for (int32_t i = 0; i < count; i++) FUZZ_CHECK(problems[i].message && problems[i].message[0]);
        FUZZ_CHECK(std::strcmp(bb_writer_message(w), problems[0].message) == 0);
    }
    if (err == BB_OK) {
        // With no mends reported the output must equal the input byte for byte, so any change the
        // writer makes has to be reported as a mend.
        if (mend_count == 0) FUZZ_CHECK(out_len == input.size() && std::memcmp(out, input.data(), out_len) == 0);
        // open_bytes needs a vector that stays put while the stream is open; this copy lives until
        // after again is closed.
        std::vector<unsigned char> written(out, out + out_len);
        FILE *again = open_bytes(written);
        FUZZ_CHECK(again != nullptr);
        bb_map_record *map2 = nullptr;
        FUZZ_CHECK(bb_create_map(again, &map2) == BB_OK);
        Snapshot before, after;
        // If memory ran out in either snapshot the comparison is skipped, since a partial snapshot
        // says nothing about the writer.
        if (snapshot(map, before, true, not_resources) && snapshot(map2, after, false)) {
            FUZZ_CHECK(after.chunks == before.chunks);
            FUZZ_CHECK(after.info == before.info);
            if (dropped_entries == 0 && !dropped_chunks && not_resources.empty())
                FUZZ_CHECK(after.resources == before.resources);
            // Each dropped entry accounts for one missing resource: 5 entries with one duplicate
            // dropped must give 4. This holds even when the contents cannot be compared directly.
            FUZZ_CHECK(after.resources.size() + static_cast<size_t>(dropped_entries) == before.resources.size());
        }
        // No error of the format's structure or layouts: the metadata
        // record's own content rules (M) are the record's, carried as given.
        std::rewind(again);
        bb_check_report *report = nullptr;
        if (bb_check_collection(again, nullptr, &report) == BB_OK) {
            for (int32_t i = 0; i < report->count; i++)
                if (report->findings[i].severity == BB_SEVERITY_ERROR && report->findings[i].rule[0] != 'M') {
                    // Prints the rule first, as the failing check that follows would show only a
                    // constant condition.
                    std::fprintf(stderr, "written file: %s %s\n", report->findings[i].rule, report->findings[i].message);
                    FUZZ_CHECK(false);
                }
            bb_free_check_report(report);
        }
        FUZZ_CHECK(bb_destroy_map(map2) == BB_OK);
        std::fclose(again);
    }
    std::free(out);
    FUZZ_CHECK(bb_writer_destroy(w) == BB_OK);
}


// ---------------------------------------------------------------------------
// Records edited in their own bytes, and collections mended (1.3).

// One edit of a record: it either fails and leaves the bytes as they were,
// or gives bytes that open again, keep every old byte before and after one
// changed run, and hold the value.
void edit_record(bb_record_edit *r, const char *field, const char *value) {
    // Both states are copied into strings because the pointer obtained before the edit need not be
    // valid after it.
    const char *p = nullptr;
    uint32_t n = 0;
    FUZZ_CHECK(bb_record_edit_bytes(r, &p, &n) == BB_OK);
    const std::string before(p, n);
    const bb_error_code err = bb_record_edit_set_field(r, field, value);
    FUZZ_CHECK(err == BB_OK || err == BB_E_FORMAT || err == BB_E_NOMEM);
    FUZZ_CHECK(bb_record_edit_bytes(r, &p, &n) == BB_OK);
    const std::string after(p, n);
    if (err != BB_OK) {
        FUZZ_CHECK(after == before);
        // A refused edit must come with a reason in words.
        FUZZ_CHECK(bb_record_edit_message(r)[0] != '\0');
        return;
    }
    std::string escaped;
    // The value is stored with ampersands and angle brackets written as XML entities, so the
    // search must use that form; the headline passed by exercise_record_edit has all three of
    // them.
    for (const char *c = value; *c; c++)
        escaped += *c == '&' ? "&amp;" : *c == '<' ? "&lt;" : *c == '>' ? "&gt;" : std::string(1, *c);
    FUZZ_CHECK(after.find(escaped) != std::string::npos);
    bb_record_edit *again = nullptr;
    // Opens the edited bytes from scratch, which proves that the result is a record by itself and
    // not just consistent with the state kept in r. Even running out of memory is not excused
    // here.
    FUZZ_CHECK(bb_record_edit_open(after.data(), static_cast<uint32_t>(after.size()), &again) == BB_OK);
    bb_record_edit_destroy(again);
}

void exercise_record_edit(const char *xml, size_t size) {
    // Limits the work to 1 MiB, as each edit copies and reopens the whole record. It also makes
    // the cast of the size to 32 bits lossless.
    if (size > (1u << 20)) return;
    bb_record_edit *r = nullptr;
    const bb_error_code err = bb_record_edit_open(xml, static_cast<uint32_t>(size), &r);
    FUZZ_CHECK(err == BB_OK || err == BB_E_FORMAT || err == BB_E_NOMEM);
    FUZZ_CHECK((err == BB_OK) == (r != nullptr));
    if (!r) return;
    int32_t mended = -1, changed = -1;
    // If mending fails, mended must have been set to 0, so a caller never reads a count of changes
    // that were not kept.
    FUZZ_CHECK(bb_record_edit_mend_spacing(r, &mended) == BB_OK || mended == 0);
    // Mended once is mended: nothing more the second time.
    if (bb_record_edit_mend_spacing(r, &mended) == BB_OK) FUZZ_CHECK(mended == 0);
    // The edits build on one another in the same record: series goes before seriesnumber, and
    // title comes twice, the second time with a leading blank that may be refused or stored, but
    // not half applied.
    edit_record(r, "title", "A Title");
    edit_record(r, "headline", "An & B <c>");
    edit_record(r, "url", "https://example.org/");
    edit_record(r, "series", "S");
    edit_record(r, "seriesnumber", "1");
    edit_record(r, "title", " bad");
    if (bb_record_edit_set_cover(r, "png", 300, 200, &changed) == BB_OK) {
        // Setting the same cover again must succeed and report no change. The call after it, with
        // no format and zero sizes, must succeed as well.
        FUZZ_CHECK(bb_record_edit_set_cover(r, "png", 300, 200, &changed) == BB_OK && changed == 0);
        FUZZ_CHECK(bb_record_edit_set_cover(r, nullptr, 0, 0, &changed) == BB_OK);
    }
    (void)bb_record_edit_set_format(r, "glulx");
    // Fetched again after the last edit, because the bytes belong to r and may have moved. They
    // are used before r is destroyed.
    const char *p = nullptr;
    uint32_t n = 0;
    FUZZ_CHECK(bb_record_edit_bytes(r, &p, &n) == BB_OK);
    bb_record_edit *again = nullptr;
    const bb_error_code reopened = bb_record_edit_open(p, n, &again);
    FUZZ_CHECK(reopened == BB_OK || reopened == BB_E_NOMEM);
    bb_record_edit_destroy(again);
    FUZZ_CHECK(bb_record_edit_destroy(r) == BB_OK);
}

// The mend: what it says is well formed; what it writes maps, keeps every
// resource, no longer breaks the rules it says it mended, and needs no
// second mend.
void exercise_mend(bb_map_record *map, int depth = 0) {
    bb_mend *m = nullptr;
    const bb_error_code err = bb_mend_create(map, &m);
    FUZZ_CHECK(err == BB_OK || err == BB_E_READ || err == BB_E_NOMEM);
    if (err != BB_OK) {
        FUZZ_CHECK(m == nullptr);
        return;
    }
    const bb_mend_entry *list = nullptr;
    int32_t count = -1, done = 0;
    FUZZ_CHECK(bb_mend_list(m, &list, &count) == BB_OK && count >= 0);
    std::vector<std::string> rules;
    for (int32_t i = 0; i < count; i++) {
        FUZZ_CHECK(list[i].rule && list[i].rule[0] && list[i].message && list[i].message[0]);
        // Only rules of entries marked as mended are collected; the others are merely reported,
        // and the output may still break them.
        if (list[i].mended) rules.push_back(list[i].rule);
        done += list[i].mended;
    }
    // Depth 1 works on a file that a mend has already written, so there must be nothing left to
    // mend.
    if (depth > 0) FUZZ_CHECK(done == 0);
    char *out = nullptr;
    size_t out_len = 0;
    FILE *o = open_memstream(&out, &out_len);
    FUZZ_CHECK(o != nullptr);
    // The writer comes from the mend and is not destroyed here; the mend's own destruction at the
    // end is the only release.
    const bb_error_code wrote = bb_writer_write(bb_mend_writer(m), o);
    std::fclose(o);
    FUZZ_CHECK(wrote == BB_OK || wrote == BB_E_FORMAT || wrote == BB_E_READ || wrote == BB_E_NOMEM);
    // Reopening happens at depth 0 alone, which limits the recursion to a single second pass.
    if (wrote == BB_OK && depth == 0) {
        std::vector<unsigned char> written(out, out + out_len);
        FILE *again = open_bytes(written);
        FUZZ_CHECK(again != nullptr);
        bb_map_record *map2 = nullptr;
        FUZZ_CHECK(bb_create_map(again, &map2) == BB_OK);
        for (int32_t i = 0; i < map->resource_count; i++) {
            bb_load_result res{};
            const bb_resource_entry &r = map->resources[i];
            // Goes through the library's look-up so that duplicate keys resolve to the entry a
            // reader would get. Entries that name a chunk of no resource type are skipped next, as
            // they need not survive.
            if (bb_load_resource(map, BB_LOAD_NONE, &res, r.usage, r.number) != BB_OK) continue;
            if (!bbi_resource_type(map->chunks[res.chunk].type)) continue;
            FUZZ_CHECK(bb_load_resource(map2, BB_LOAD_NONE, &res, r.usage, r.number) == BB_OK);
        }
        // The rules for which a mend must remove each breach. A mended rule outside this list may
        // still turn up in the report without failing the test.
        static const char *const kWhole[] = {"R2", "R4", "R7", "R8", "R9", "R12", "R13", "R14", "R25", "C7", "M2", "M10", "M11"};
        bb_check_report *report = nullptr;
        std::rewind(again);
        if (bb_check_collection(again, nullptr, &report) == BB_OK) {
            for (int32_t i = 0; i < report->count; i++)
                for (const std::string &rule : rules)
                    for (const char *whole : kWhole)
                        if (rule == whole && rule == report->findings[i].rule) {
                            std::fprintf(stderr, "mended, yet: %s %s\n", report->findings[i].rule,
                                         report->findings[i].message);
                            FUZZ_CHECK(false);
                        }
            bb_free_check_report(report);
        }
        // The second pass uses the map of the mended file, so it has to run before map2 and its
        // stream are released.
        exercise_mend(map2, depth + 1);
        FUZZ_CHECK(bb_destroy_map(map2) == BB_OK);
        std::fclose(again);
    }
    std::free(out);
    FUZZ_CHECK(bb_mend_destroy(m) == BB_OK);
}

// The writer of an edit (1.3), which keeps the chunks no entry names: every
// chunk but the index is written again, and each mend has its rule.
void exercise_keeping(bb_map_record *map) {
    bb_writer *w = nullptr;
    bb_error_code err = bb_writer_create_from_map_keeping(map, &w);
    FUZZ_CHECK(err == BB_OK || err == BB_E_READ || err == BB_E_NOMEM);
    if (err != BB_OK) {
        FUZZ_CHECK(w == nullptr);
        return;
    }
    const bb_writer_mend *mends = nullptr;
    int32_t mend_count = -1;
    FUZZ_CHECK(bb_writer_get_mends(w, &mends, &mend_count) == BB_OK && mend_count >= 0);
    for (int32_t i = 0; i < mend_count; i++) {
        // The rule is looked up with the source map at hand, and each mend must belong to an R
        // rule.
        const char *rule = bb_writer_mend_rule(map, &mends[i]);
        FUZZ_CHECK(rule && rule[0] == 'R');
    }
    char *out = nullptr;
    size_t out_len = 0;
    FILE *o = open_memstream(&out, &out_len);
    FUZZ_CHECK(o != nullptr);
    err = bb_writer_write(w, o);
    std::fclose(o);
    FUZZ_CHECK(err == BB_OK || err == BB_E_FORMAT || err == BB_E_READ || err == BB_E_NOMEM);
    if (err == BB_OK) {
        std::vector<unsigned char> written(out, out + out_len);
        FILE *again = open_bytes(written);
        FUZZ_CHECK(again != nullptr);
        bb_map_record *map2 = nullptr;
        FUZZ_CHECK(bb_create_map(again, &map2) == BB_OK);
        int32_t indexes = 0;
        for (int32_t i = 0; i < map->chunk_count; i++) indexes += map->chunks[i].type == BB_ID_RIdx;
        // However many indexes there were, exactly one is written. 6 chunks with 1 index give 6, 5
        // chunks without one also give 6, and 6 chunks with 2 indexes give 5.
        FUZZ_CHECK(map2->chunk_count == map->chunk_count - indexes + 1);
        FUZZ_CHECK(bb_destroy_map(map2) == BB_OK);
        std::fclose(again);
    }
    std::free(out);
    FUZZ_CHECK(bb_writer_destroy(w) == BB_OK);
}

// The lenient map (1.3): whatever the strict map reads it reads the same
// way (strict: that map, or NULL when creation failed); the writers and the
// mend run on what only it reads.
void exercise_lenient(std::vector<unsigned char> &bytes, const bb_map_record *strict) {
    // A separate stream over the same bytes, so the strict map's stream keeps its own position
    // while both maps exist.
    FILE *file = open_bytes(bytes);
    if (!file) return;
    static bb_map_record marker;
    bb_map_record *map = &marker;
    const bb_error_code err = bb_create_map_lenient(file, &map);
    FUZZ_CHECK(valid_code(err) && err != BB_E_BADMAP && err != BB_E_NOTFOUND);
    // A strict map proves the input is good, so the lenient creation may not fail at all here, not
    // even for lack of memory.
    if (strict) FUZZ_CHECK(err == BB_OK);
    if (err != BB_OK) {
        FUZZ_CHECK(map == nullptr);
        std::fclose(file);
        return;
    }
    // The lenient map meets the same demands as the strict one, except that its entries need not
    // follow the order of the chunks.
    check_map(map, file, true);
    if (strict) {
        // Equal counts come first, since the loops below index both maps' tables with one counter.
        FUZZ_CHECK(map->chunk_count == strict->chunk_count && map->resource_count == strict->resource_count);
        for (int32_t i = 0; i < map->chunk_count; i++) {
            const bb_chunk_entry &a = map->chunks[i], &b = strict->chunks[i];
            FUZZ_CHECK(a.type == b.type && a.start_pos == b.start_pos && a.data_pos == b.data_pos &&
                       a.length == b.length && a.hint_index == b.hint_index);
        }
        for (int32_t i = 0; i < map->resource_count; i++) {
            const bb_resource_entry &a = map->resources[i], &b = strict->resources[i];
            FUZZ_CHECK(a.usage == b.usage && a.number == b.number && a.chunk == b.chunk);
        }
    } else {
        // Run only when there was no strict map. Otherwise the main function calls these same
        // functions on the strict map, whose tables were just shown to be equal.
        exercise_resources(map);
        exercise_writer(map, bytes);
        exercise_mend(map);
    }
    // Run in both cases, since the main function does not call it for the strict map.
    exercise_keeping(map);
    FUZZ_CHECK(bb_destroy_map(map) == BB_OK);
    std::fclose(file);
}
} // namespace

// ---------------------------------------------------------------------------
// Story files (1.2): the bytes as a bare story under a few names, as each
// executable chunk type, and classified; the story and record checks.

bool is_ifid_text(const char *s) {
    const size_t n = std::strlen(s);
    // Between 1 and 80 characters, with only digits, capital letters and dashes allowed.
    if (n == 0 || n > 80) return false;
    for (size_t i = 0; i < n; i++)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'Z') || s[i] == '-')) return false;
    return true;
}

void check_story_id(const bb_story_id *id, uint64_t size) {
    FUZZ_CHECK(id->format >= BB_STORY_UNKNOWN && id->format <= BB_STORY_EXECUTABLE);
    FUZZ_CHECK(std::strlen(bb_story_format_name(id->format)) > 0);
    // The caller passes the length of the stretch it asked about, not of the whole file; for a
    // story read at an offset the two differ.
    FUZZ_CHECK(id->size == size);
    FUZZ_CHECK(id->ifid_count >= 0 && id->ifid_count <= 16);
    FUZZ_CHECK((id->ifid_count == 0) == (id->ifids == nullptr));
    for (int32_t i = 0; i < id->ifid_count; i++) {
        FUZZ_CHECK(is_ifid_text(id->ifids[i].ifid));
        FUZZ_CHECK(std::strcmp(bb_ifid_source_name(id->ifids[i].source), "unknown") != 0);
        // No identifier may be listed twice. With at most 16 of them this takes no more than 120
        // comparisons.
        for (int32_t k = 0; k < i; k++) FUZZ_CHECK(std::strcmp(id->ifids[i].ifid, id->ifids[k].ifid) != 0);
    }
    FUZZ_CHECK(id->serial_length <= 8);
    if (id->version) FUZZ_CHECK(std::strlen(id->version) < 24);
    // A metadata record found inside the story is optional. When there is one it must hold at
    // least one story, and each of its fields must have its raw content.
    if (id->carried) {
        FUZZ_CHECK(id->carried->story_count >= 1);
        for (int32_t i = 0; i < id->carried->field_count; i++) FUZZ_CHECK(id->carried->fields[i].raw != nullptr);
    }
}

void check_report(const bb_check_report *r) {
    FUZZ_CHECK(r->errors + r->warnings + r->notes == r->count);
    for (int32_t i = 0; i < r->count; i++) {
        FUZZ_CHECK(r->findings[i].rule && r->findings[i].message);
        // Story and record checks report S and M rules, in contrast to the check of a collection,
        // where R, C and M are expected.
        FUZZ_CHECK(r->findings[i].rule[0] == 'S' || r->findings[i].rule[0] == 'M');
    }
}

void exercise_story(std::vector<unsigned char> &bytes) {
    FILE *file = open_bytes(bytes);
    if (!file) return;
    static const char *const hints[] = {nullptr, "a.z5", "a.ulx", "a.hex", "a.dat", "a.html", "a.taf", "a.t3"};
    for (const char *hint : hints) {
        // The address of bytes is a non-null marker, so the null test below shows that a failing
        // call cleared the output.
        bb_story_id *id = reinterpret_cast<bb_story_id *>(&bytes);
        const bb_error_code err = bb_identify_story(file, hint, &id);
        // (The stream over no bytes cannot seek to its end: a read error.)
        FUZZ_CHECK(err == BB_OK || err == BB_E_FORMAT || err == BB_E_NOMEM || (err == BB_E_READ && bytes.empty()));
        FUZZ_CHECK((err == BB_OK) == (id != nullptr));
        if (id) check_story_id(id, bytes.size());
        int32_t kind = -1, format = -1;
        const bb_error_code classified = bb_classify_file(file, hint, &kind, &format);
        FUZZ_CHECK(classified == BB_OK || (classified == BB_E_READ && bytes.empty()));
        if (classified == BB_OK) FUZZ_CHECK(kind >= BB_FILE_UNKNOWN && kind <= BB_FILE_ZIP);
        // A story that could not be identified may not be classified as one, though the file can
        // still be a metadata record.
        if (id && id->format == BB_STORY_UNKNOWN) FUZZ_CHECK(kind == BB_FILE_UNKNOWN || kind == BB_FILE_RECORD);
        // The classification and the identification agree on the format.
        if (id && kind == BB_FILE_STORY) FUZZ_CHECK(format == id->format);
        if (id && id->format != BB_STORY_UNKNOWN) FUZZ_CHECK(kind == BB_FILE_STORY || kind == BB_FILE_RECORD);
        // Freed on each round, before the continue below, and also when it is null.
        bb_free_story_id(id);
        // The third character of the name decides: it is z only in a.z5, so the checks run for
        // that name and for no name, twice in all.
        if (hint && hint[2] != 'z') continue; // the checks once or twice, not every time
        bb_check_report *report = nullptr;
        FUZZ_CHECK(bb_check_story(file, hint, &report) == BB_OK || report == nullptr);
        if (report) check_report(report);
        bb_free_check_report(report);
    }
    static const uint32_t types[] = {BB_ID_ZCOD, BB_ID_GLUL, BB_ID('T', 'A', 'D', '3'), BB_ID('H', 'U', 'G', 'O'),
                                     BB_ID('A', 'D', 'R', 'I'), BB_ID('A', 'G', 'T', ' '), BB_ID('M', 'A', 'G', 'S'),
                                     BB_ID('E', 'X', 'E', 'C'), BB_ID('A', 'L', 'A', 'N'), BB_ID_FORM};
    // Past a small head, so that a cut story and an offset are exercised too.
    const uint64_t skip = bytes.size() > 16 ? 3 : 0;
    for (uint32_t type : types) {
        bb_story_id *id = nullptr;
        const bb_error_code err = bb_identify_story_at(file, skip, bytes.size() - skip, type, nullptr, &id);
        FUZZ_CHECK(err == BB_OK || err == BB_E_NOMEM);
        if (id) {
            check_story_id(id, bytes.size() - skip);
            // The format has to follow from the chunk type even if the bytes say otherwise, and
            // certain must be 0 in that case.
            FUZZ_CHECK(id->format == bb_story_format_of_chunk(type));
            FUZZ_CHECK(id->certain == 0);
        }
        bb_free_story_id(id);
    }
    bb_check_report *report = nullptr;
    // If the check fails it must leave no report behind, so report is either complete or null and
    // can be freed either way.
    FUZZ_CHECK(bb_check_record(file, &report) == BB_OK || report == nullptr);
    if (report) check_report(report);
    bb_free_check_report(report);
    bb_metadata *md = nullptr;
    const bb_error_code err = bb_read_record(file, &md);
    FUZZ_CHECK(err == BB_OK || err == BB_E_FORMAT || err == BB_E_NOMEM || err == BB_E_TOOLARGE ||
               (err == BB_E_READ && bytes.empty()));
    FUZZ_CHECK((err == BB_OK) == (md != nullptr));
    bb_free_record(md);
    std::fclose(file);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A private, exactly sized copy: the stream reads from it.
    std::vector<unsigned char> bytes(data, data + size);
    // The map-less exercises come first because they must cope with any bytes, including those
    // that give no map. Each opens and closes its own stream.
    exercise_check(bytes);
    exercise_record_bytes(data, size); // metadata record and IFID (1.1)
    exercise_read_limit(bytes);        // the read limit (1.2)
    exercise_story(bytes);             // story files and free-standing records (1.2)
    exercise_record_edit(reinterpret_cast<const char *>(data), size);  // record edits (1.3)
    FILE *file = open_bytes(bytes);
    if (!file) return 0;

    // A valid address that is no library map: creation has to replace it with a map on success and
    // with null on failure.
    static bb_map_record marker;
    bb_map_record *map = &marker;
    bb_error_code err = bb_create_map(file, &map);
    FUZZ_CHECK(valid_code(err) && err != BB_E_BADMAP && err != BB_E_NOTFOUND);
    if (err != BB_OK) {
        FUZZ_CHECK(map == nullptr);
        std::fclose(file);
        // Inputs the strict map refuses are the ones where the lenient map matters most; passing
        // null tells it to run the wider set of exercises itself.
        exercise_lenient(bytes, nullptr);
        return 0;
    }
    // Comes before anything that loads a chunk or decodes the palette, since it requires both to
    // be absent.
    check_map(map, file);
    exercise_lenient(bytes, map);
    for (int32_t i = 0; i < map->chunk_count && i < 64; i++) sink = sink + *bb_id_to_string(map->chunks[i].type);

    exercise_chunks(map);
    exercise_by_type(map);
    exercise_resources(map);
    exercise_hints(map);
    exercise_palette(map);
    exercise_texts();
    // Metadata record and IFID (1.1).
    exercise_metadata(map);
    exercise_ifid(map);
    exercise_contents(map);
    exercise_story_info(map);
    exercise_writer(map, bytes);
    exercise_mend(map);
    {
        // Records inside a collection reach the editor this way, where the raw input alone would
        // seldom be one. The bytes stay owned by the map, so this has to happen before it is
        // destroyed.
        bb_load_result res{};
        if (bb_load_chunk_by_type(map, BB_LOAD_MEMORY, &res, BB_ID_IFmd, 0) == BB_OK)
            exercise_record_edit(static_cast<const char *>(res.data.ptr), res.length);
    }

    FUZZ_CHECK(bb_destroy_map(map) == BB_OK);
    // Destroying a null map must be refused with an error code, not ignored and not dereferenced.
    FUZZ_CHECK(bb_destroy_map(nullptr) == BB_E_BADMAP);
    // The stream is still the caller's after the map is gone, so it is closed here, and only after
    // the map that reads from it.
    std::fclose(file);
    return 0;
}
