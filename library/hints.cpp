// blorbmap: the presentation hints: the handlers that decode "IFhd",
// "RelN", "Reso" and "Loop" during map creation, the palette ("Plte"),
// decoded on first request, and the accessors of all of them.  Each handler
// loads its chunk through bbi_load_for_decoding and unloads it when done.
// It calls the map (map.cpp) and the basics below it; map creation
// (lifecycle.cpp) runs the handlers and releases what they made.

#include "blorbmap.h"
#include "internal.h"

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Handlers, run by map creation on each hint chunk in file order.

bb_error_code bbi_handle_story_header(bb_map_record *map, int32_t chunknum) {
    // The chunk must be loaded before its bytes are read, and data is not used after the unload at
    // the end, so each value the map keeps is copied out first.
    const unsigned char *data;
    uint32_t length;
    bb_error_code err = bbi_load_for_decoding(map, chunknum, &data, &length);
    if (err != BB_OK) return err;
    // The fields read below end at byte 9: release in bytes 0-1, serial in 2-7, checksum in 8-9.
    // The test asks for more than that, so 13 bytes is the shortest chunk accepted.
    if (length <= 12) return BB_E_FORMAT;
    bb_zheader_info *head = static_cast<bb_zheader_info *>(bbi_alloc(sizeof(bb_zheader_info)));
    if (!head) return BB_E_NOMEM;
    head->release = bbi_be16(data);
    for (int i = 0; i < 6; i++) head->serial[i] = data[2 + i];
    head->checksum = bbi_be16(data + 8);
    // The new record is complete by now, so an earlier one is dropped only when its replacement is
    // ready; with several such chunks the last one wins.
    bbi_release(map->story_header);
    map->story_header = head;
    bb_unload_chunk(map, chunknum);
    return BB_OK;
}

bb_error_code bbi_handle_release(bb_map_record *map, int32_t chunknum) {
    const unsigned char *data;
    uint32_t length;
    bb_error_code err = bbi_load_for_decoding(map, chunknum, &data, &length);
    if (err != BB_OK) return err;
    // The number fills the whole chunk, so any length other than two bytes is refused.
    if (length != 2) return BB_E_FORMAT;
    map->release_number = bbi_be16(data);
    bb_unload_chunk(map, chunknum);
    return BB_OK;
}

// Ties the resource (usage, number) to the hint slot k of the table with the
// given serial.  A resource that is not in the index is passed over; a chunk
// that already carries a hint index is a format error.
static bb_error_code tie_hint(bb_map_record *map, uint32_t usage, int32_t number, int32_t k,
                              uint32_t serial, bool *tied) {
    bb_load_result found;
    *tied = false;
    // BB_LOAD_NONE is passed because only found.chunk is needed here, not the data. Any lookup
    // error ends in BB_OK with tied false, so callers must read tied, not the return code, to
    // learn whether the slot is in use.
    if (bb_load_resource(map, BB_LOAD_NONE, &found, usage, number) != BB_OK) return BB_OK;
    bb_chunk_entry *chunk = &map->chunks[found.chunk];
    // The value -1 marks a chunk without a hint. Picture and sound hints share this one field, so
    // a table whose entries 0 and 3 both name the same picture fails at entry 3.
    if (chunk->hint_index != -1) return BB_E_FORMAT;
    chunk->hint_index = k;
    // The serial records which table the index belongs to; the accessors compare it with the
    // serial of the current table before they use the index.
    chunk->hint_table = serial;
    *tied = true;
    return BB_OK;
}

bb_error_code bbi_handle_resolution(bb_map_record *map, int32_t chunknum) {
    const unsigned char *data;
    uint32_t length;
    bb_error_code err = bbi_load_for_decoding(map, chunknum, &data, &length);
    if (err != BB_OK) return err;
    // Six 32-bit values come first and must be present; the per-picture entries after them are
    // optional.
    if (length < 24) return BB_E_FORMAT;

    bb_resolution_info *win =
        static_cast<bb_resolution_info *>(bbi_alloc(sizeof(bb_resolution_info)));
    if (!win) return BB_E_NOMEM;
    win->std_width = bbi_be32(data);
    win->std_height = bbi_be32(data + 4);
    win->min_width = bbi_be32(data + 8);
    win->min_height = bbi_be32(data + 12);
    win->max_width = bbi_be32(data + 16);
    win->max_height = bbi_be32(data + 20);
    bbi_release(map->window_hints);
    map->window_hints = win;

    // Each entry takes 28 bytes. A length of 90 gives (90 - 24) / 28 = 2 entries and the 10 bytes
    // left over are ignored; a length of 24 gives none and leaves any earlier table in place.
    const uint32_t n = (length - 24) / 28;
    if (n > 0) {
        // Slot k always matches entry k, even when the entry is passed over, so the table is
        // zeroed to give unused slots a defined content.
        bb_picture_hint *table =
            static_cast<bb_picture_hint *>(bbi_alloc_zeroed(n * sizeof(bb_picture_hint)));
        if (!table) return BB_E_NOMEM;
        // Picture and sound tables draw serials from the same counter, so a picture table and a
        // sound table installed in one map never carry the same serial.
        const uint32_t serial = map->last_hint_serial + 1;
        for (uint32_t k = 0; k < n; k++) {
            const unsigned char *entry = data + 24 + 28 * static_cast<size_t>(k);
            bool tied;
            err = tie_hint(map, BB_ID_Pict, static_cast<int32_t>(bbi_be32(entry)),
                           static_cast<int32_t>(k), serial, &tied);
            // The map does not own the table yet, so it is released here, and the table installed
            // earlier stays as it was.
            if (err != BB_OK) {
                bbi_release(table);
                return err;
            }
            if (!tied) continue;
            table[k].std_num = bbi_be32(entry + 4);
            table[k].std_den = bbi_be32(entry + 8);
            table[k].min_num = bbi_be32(entry + 12);
            table[k].min_den = bbi_be32(entry + 16);
            table[k].max_num = bbi_be32(entry + 20);
            table[k].max_den = bbi_be32(entry + 24);
        }
        // Chunks tied to a replaced table keep its old serial, so the accessor returns null for
        // them instead of reading an unrelated slot of the new table.
        bbi_release(map->picture_hints);
        map->picture_hints = table;
        map->picture_hint_count = static_cast<int32_t>(n);
        map->picture_hints_serial = serial;
        map->last_hint_serial = serial;
    }
    bb_unload_chunk(map, chunknum);
    return BB_OK;
}

bb_error_code bbi_handle_loop(bb_map_record *map, int32_t chunknum) {
    const unsigned char *data;
    uint32_t length;
    bb_error_code err = bbi_load_for_decoding(map, chunknum, &data, &length);
    if (err != BB_OK) return err;

    // An entry is 8 bytes, the resource number and then the repeat count, both big-endian. A
    // length of 20 gives 2 entries and ignores the last 4 bytes; below 8 nothing is installed,
    // which is not an error.
    const uint32_t n = length / 8;
    if (n > 0) {
        unsigned char *table = static_cast<unsigned char *>(bbi_alloc_zeroed(n));
        if (!table) return BB_E_NOMEM;
        const uint32_t serial = map->last_hint_serial + 1;
        for (uint32_t k = 0; k < n; k++) {
            // Byte 7 of the entry is the last of the count: one stored as 00 00 01 03 is kept as
            // 3.
            const unsigned char *entry = data + 8 * static_cast<size_t>(k);
            bool tied;
            err = tie_hint(map, BB_ID_Snd, static_cast<int32_t>(bbi_be32(entry)),
                           static_cast<int32_t>(k), serial, &tied);
            if (err != BB_OK) {
                bbi_release(table);
                return err;
            }
            // Only the low byte of the repeat count is kept.
            if (tied) table[k] = entry[7];
        }
        // Table, count and serial must change together, since bb_chunk_sound_hint checks an index
        // against all three.
        bbi_release(map->sound_hints);
        map->sound_hints = table;
        map->sound_hint_count = static_cast<int32_t>(n);
        map->sound_hints_serial = serial;
        map->last_hint_serial = serial;
    }
    bb_unload_chunk(map, chunknum);
    return BB_OK;
}

// ---------------------------------------------------------------------------
// Accessors.

extern "C" uint16_t bb_get_release_num(bb_map_record *map) {
    return static_cast<uint16_t>(map->release_number);
}

// The record remains the map's property and is freed by bbi_release_hints, so callers must not
// release it or use it afterwards.
extern "C" bb_zheader_info *bb_get_zheader(bb_map_record *map) { return map->story_header; }

extern "C" bb_resolution_info *bb_get_resolution(bb_map_record *map) {
    return map->window_hints;
}

// The decoded palette is cached in the map and later calls return the same pointer. A failure is
// not cached, so the next call decodes again. Passing null for res just performs the decoding.
extern "C" bb_error_code bb_get_palette(bb_map_record *map, bb_palette_info **res) {
    if (res) *res = nullptr;
    // A map without a palette is not an error: the result is BB_OK with *res null, so callers must
    // test the pointer as well as the code.
    if (map->palette_chunk < 0) return BB_OK;

    if (!map->palette) {
        bb_palette_info *pal = static_cast<bb_palette_info *>(bbi_alloc(sizeof(bb_palette_info)));
        if (!pal) return BB_E_NOMEM;
        const unsigned char *data;
        uint32_t length;
        bb_error_code err = bbi_load_for_decoding(map, map->palette_chunk, &data, &length);
        if (err != BB_OK) {
            bbi_release(pal);
            return err;
        }
        // The length selects the form: a single byte is a direct colour depth, anything else a
        // list of three-byte colours. is_direct tells readers which member of info was set.
        if (length == 1) {
            if (data[0] != 16 && data[0] != 32) {
                bbi_release(pal);
                return BB_E_FORMAT;
            }
            pal->is_direct = 1;
            pal->info.depth = data[0];
            pal->colors = nullptr;
        } else {
            // A length of 50 gives 16 colours; the 2 bytes left over are ignored.
            const uint32_t count = length / 3;
            bb_color *colors = static_cast<bb_color *>(bbi_alloc(count * sizeof(bb_color)));
            if (!colors) {
                bbi_release(pal);
                return BB_E_NOMEM;
            }
            // Between 1 and 256 colours are accepted: 768 bytes give 256 and pass, 771 give 257
            // and are refused.
            if (count == 0 || count > 256) {
                bbi_release(colors);
                bbi_release(pal);
                return BB_E_FORMAT;
            }
            for (size_t c = 0; c < count; c++) {
                colors[c].red = data[3 * c];
                colors[c].green = data[3 * c + 1];
                colors[c].blue = data[3 * c + 2];
            }
            pal->is_direct = 0;
            pal->info.color_count = static_cast<int32_t>(count);
            pal->colors = colors;
        }
        // The colours have been copied, so the raw chunk can go. The palette is stored in the map
        // only once it is complete, so a half-filled one is never returned.
        bb_unload_chunk(map, map->palette_chunk);
        map->palette = pal;
    }
    if (res) *res = map->palette;
    return BB_OK;
}

extern "C" bb_picture_hint *bb_chunk_picture_hint(bb_map_record *map, int32_t chunknum) {
    if (!bbi_chunk_in_range(map, chunknum) || !map->picture_hints) return nullptr;
    const bb_chunk_entry *chunk = &map->chunks[chunknum];
    // The range test alone is not enough: a sound chunk with hint index 0 would also fit the
    // picture table. Only the serial shows that the index was meant for this table.
    if (chunk->hint_index < 0 || chunk->hint_index >= map->picture_hint_count ||
        chunk->hint_table != map->picture_hints_serial)
        return nullptr;
    return &map->picture_hints[chunk->hint_index];
}

extern "C" unsigned char *bb_chunk_sound_hint(bb_map_record *map, int32_t chunknum) {
    if (!bbi_chunk_in_range(map, chunknum) || !map->sound_hints) return nullptr;
    const bb_chunk_entry *chunk = &map->chunks[chunknum];
    if (chunk->hint_index < 0 || chunk->hint_index >= map->sound_hint_count ||
        chunk->hint_table != map->sound_hints_serial)
        return nullptr;
    return &map->sound_hints[chunk->hint_index];
}

// The caller's hint is cleared first, so it is null after a failed load. It is also null after a
// successful load of a picture without a hint, which still returns BB_OK.
extern "C" bb_error_code bb_load_resource_pict(bb_map_record *map, int32_t method,
                                               bb_load_result *res, int32_t resnum,
                                               bb_picture_hint **hint) {
    if (hint) *hint = nullptr;
    bb_error_code err = bb_load_resource(map, method, res, BB_ID_Pict, resnum);
    if (err != BB_OK) return err;
    if (hint) *hint = bb_chunk_picture_hint(map, res->chunk);
    return BB_OK;
}

extern "C" bb_error_code bb_load_resource_snd(bb_map_record *map, int32_t method,
                                              bb_load_result *res, int32_t resnum,
                                              unsigned char **hint) {
    if (hint) *hint = nullptr;
    bb_error_code err = bb_load_resource(map, method, res, BB_ID_Snd, resnum);
    if (err != BB_OK) return err;
    // The chunk number in res is filled in by the load, so the hint can be looked up only after it
    // succeeds.
    if (hint) *hint = bb_chunk_sound_hint(map, res->chunk);
    return BB_OK;
}


// ---------------------------------------------------------------------------
// Release, run by map destruction.

void bbi_release_hints(bb_map_record *map) {
    bbi_release(map->story_header);
    map->story_header = nullptr;
    bbi_release(map->window_hints);
    map->window_hints = nullptr;

    if (map->palette) {
        // The colour array hangs off the palette record, so it must be released first; a direct
        // palette has none.
        if (!map->palette->is_direct && map->palette->colors) bbi_release(map->palette->colors);
        bbi_release(map->palette);
        map->palette = nullptr;
    }

    // Counts and serials may keep their values, because the accessors test the table pointer for
    // null before looking at them.
    bbi_release(map->sound_hints);
    map->sound_hints = nullptr;
    bbi_release(map->picture_hints);
    map->picture_hints = nullptr;
}
