// blorbmap: the map made and destroyed whole.  Creation runs the self-test
// once, reads the chunk table (map.cpp) and then makes one pass over the
// chunks in file order, giving the index to the map and each hint chunk to
// its handler (hints.cpp); destruction releases the hints, every concern's
// cache and then the map's own parts.  This is the one file that knows every
// concern, so it sits above them all; only the top (a part a caller uses
// whole, such as a writer) may call it.

#include "blorbmap.h"
#include "internal.h"

static bb_error_code run_handlers(bb_map_record *map, bool lenient) {
    bool index_seen = false;
    for (int32_t i = 0; i < map->chunk_count; i++) {
        bb_error_code err = BB_OK;
        switch (map->chunks[i].type) {
        case BB_ID_RIdx: err = bbi_handle_index(map, i, &index_seen, lenient); break;
        case BB_ID_IFhd: err = bbi_handle_story_header(map, i); break;
        case BB_ID_RelN: err = bbi_handle_release(map, i); break;
        case BB_ID_Reso: err = bbi_handle_resolution(map, i); break;
        case BB_ID_Loop: err = bbi_handle_loop(map, i); break;
        case BB_ID_Plte: map->palette_chunk = i; break;
        default: break;
        }
        if (err != BB_OK) return err;
    }
    return BB_OK;
}

// lenient: the map a rewrite starts from, which also reads an index out of
// file order and a container whose length runs past the stream's end.
static bb_error_code create_map(FILE *file, bool lenient, bb_map_record **newmap) {
    *newmap = nullptr;
    bb_error_code err = bbi_initialize_once();
    if (err != BB_OK) return err;

    bb_map_record *map = nullptr;
    err = bbi_open_map(file, lenient, &map);
    if (err != BB_OK) return err;
    err = run_handlers(map, lenient);
    if (err != BB_OK) {
        bb_destroy_map(map);
        return err;
    }
    *newmap = map;
    return BB_OK;
}

extern "C" bb_error_code bb_create_map(FILE *file, bb_map_record **newmap) {
    return create_map(file, false, newmap);
}

extern "C" bb_error_code bb_create_map_lenient(FILE *file, bb_map_record **newmap) {
    return create_map(file, true, newmap);
}

extern "C" bb_error_code bb_destroy_map(bb_map_record *map) {
    if (!map || !map->chunks || map->check_tag != BB_MAP_TAG) return BB_E_BADMAP;
    bbi_release_hints(map);
    if (map->cache) {
        bbi_release_content_cache(map);
        bbi_release_story_info_cache(map);
        bbi_release_metadata_cache(map);
        bbi_release_ifid_cache(map);
    }
    bbi_free_map(map);
    return BB_OK;
}
