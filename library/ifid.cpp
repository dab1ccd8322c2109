// blorbmap: the story's IFID, read on first use.
//
// In order: the first <ifid> of a metadata record of version 1.0 or later;
// else the executable ("Exec" 0, or the first "Exec" entry of the index),
// read by the story rules a bare file of its format gets (story.cpp); else,
// with no executable at all, the form made from "IFhd", the IFID of the
// story the collection accompanies.  The executable is read in blocks, so a
// large story is never held whole.  It calls the stories (story.cpp), the
// metadata record (metadata.cpp), the map and the basics.

#include "blorbmap.h"
#include "internal.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kGlulxHeader = 60;  // the 36-byte header and an "Info" block
constexpr size_t kGlulxMinimum = 36;

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Reads n bytes at pos.
bb_error_code read_at(FILE *file, uint64_t pos, unsigned char *out, size_t n) {
    if (!bbi_seek(file, pos)) return BB_E_READ;
    if (n > 0 && std::fread(out, 1, n, file) != n) return BB_E_READ;
    return BB_OK;
}

struct Found {
    char ifid[80];
    int32_t source;
};

// The executable read as a story (story.cpp): its best IFID.
bb_error_code from_executable(bb_map_record *map, const bb_chunk_entry &chunk, Found *found) {
    if (chunk.type == BB_ID_FORM) return BB_E_NOTFOUND; // a nested form is no story format
    bb_story_id *id = nullptr;
    const bb_error_code err = bbi_identify_story(map->file, chunk.data_pos, chunk.length, chunk.type, nullptr,
                                                 true, &id);
    if (err != BB_OK) return err;
    bb_error_code result = BB_E_NOTFOUND;
    if (id->ifid_count > 0) {
        std::snprintf(found->ifid, sizeof found->ifid, "%s", id->ifids[0].ifid);
        found->source = id->ifids[0].source;
        result = BB_OK;
    }
    bb_free_story_id(id);
    return result;
}

// With no executable: the last "IFhd" (the one bb_get_zheader gives), the
// header of the story this collection accompanies.  One that starts as a
// Glulx story holds that story's first bytes.
bb_error_code from_story_header(bb_map_record *map, Found *found) {
    const bb_chunk_entry *chunk = nullptr;
    for (int32_t i = 0; i < map->chunk_count; i++)
        if (map->chunks[i].type == BB_ID_IFhd) chunk = &map->chunks[i];
    if (!chunk) return BB_E_NOTFOUND;
    if (chunk->length >= kGlulxMinimum) {
        unsigned char head[kGlulxHeader];
        const size_t n = chunk->length < kGlulxHeader ? chunk->length : kGlulxHeader;
        bb_error_code err = read_at(map->file, chunk->data_pos, head, n);
        if (err != BB_OK) return err;
        if (std::memcmp(head, "Glul", 4) == 0) {
            bbi_glulx_ifid(head, n, found->ifid);
            found->source = BB_IFID_FROM_ACCOMPANIED_STORY;
            return BB_OK;
        }
    }
    const bb_zheader_info *z = map->story_header;
    if (!z) return BB_E_NOTFOUND;
    bbi_zcode_ifid(z->release, z->serial, z->checksum, found->ifid);
    found->source = BB_IFID_FROM_ACCOMPANIED_STORY;
    return BB_OK;
}

// Finds the IFID.  A metadata IFID is borrowed from the record (*text);
// a made one is written into found.
bb_error_code find_ifid(bb_map_record *map, const char **text, Found *found) {
    *text = nullptr;
    const bb_metadata *md = nullptr;
    bb_error_code err = bb_get_metadata(map, &md);
    if (err == BB_E_NOMEM || err == BB_E_READ) return err;
    if (err == BB_OK && bbi_metadata_version_current(md->version) && md->ifid_count > 0 &&
        md->ifids[0][0] != '\0') {
        *text = md->ifids[0];
        found->source = BB_IFID_FROM_METADATA;
        return BB_OK;
    }

    int32_t exec = -1;
    bb_load_result where;
    if (bb_load_resource(map, BB_LOAD_NONE, &where, BB_ID_Exec, 0) == BB_OK) {
        exec = where.chunk;
    } else {
        for (int32_t i = 0; i < map->resource_count; i++) {
            if (map->resources[i].usage == BB_ID_Exec) {
                exec = map->resources[i].chunk;
                break;
            }
        }
    }
    if (exec < 0) return from_story_header(map, found);
    return from_executable(map, map->chunks[exec], found);
}

} // namespace

// The cached answer: the IFID and its source, or none (BB_E_NOTFOUND).
struct bbi_ifid_cache {
    char *ifid;
    int32_t source;
};

extern "C" bb_error_code bb_get_ifid(bb_map_record *map, const char **ifid, int32_t *source) {
    *ifid = nullptr;
    bb_map_cache *cache = bbi_cache(map);
    if (!cache) return BB_E_NOMEM;
    if (!cache->ifid) {
        const char *text = nullptr;
        Found found{};
        const bb_error_code err = find_ifid(map, &text, &found);
        if (err != BB_OK && err != BB_E_NOTFOUND) return err;
        bbi_ifid_cache *entry = static_cast<bbi_ifid_cache *>(bbi_alloc(sizeof(bbi_ifid_cache)));
        if (!entry) return BB_E_NOMEM;
        entry->ifid = nullptr;
        entry->source = 0;
        if (err == BB_OK) {
            if (!text) text = found.ifid;
            const size_t n = std::strlen(text);
            entry->ifid = static_cast<char *>(bbi_alloc(n + 1));
            if (!entry->ifid) {
                bbi_release(entry);
                return BB_E_NOMEM;
            }
            for (size_t i = 0; i < n; i++) entry->ifid[i] = upper(text[i]);
            entry->ifid[n] = '\0';
            entry->source = found.source;
        }
        cache->ifid = entry;
    }
    if (!cache->ifid->ifid) return BB_E_NOTFOUND;
    *ifid = cache->ifid->ifid;
    if (source) *source = cache->ifid->source;
    return BB_OK;
}

extern "C" const char *bb_ifid_source_name(int32_t source) {
    switch (source) {
    case BB_IFID_FROM_METADATA: return "the metadata";
    case BB_IFID_FROM_MARKER: return "the executable's UUID marker";
    case BB_IFID_FROM_EXECUTABLE: return "the executable's header";
    case BB_IFID_FROM_STORY_HEADER: return "the story header";
    case BB_IFID_FROM_DIGEST: return "the executable's MD5";
    case BB_IFID_FROM_ACCOMPANIED_STORY: return "the story this collection accompanies";
    case BB_IFID_FROM_HIDDEN_UUID: return "the executable's hidden UUID";
    case BB_IFID_FROM_EMBEDDED_RECORD: return "the executable's embedded record";
    case BB_IFID_FROM_GAMEINFO: return "the executable's GameInfo";
    case BB_IFID_FROM_HTML: return "the story's HTML markers";
    default: return "unknown";
    }
}

void bbi_release_ifid_cache(bb_map_record *map) {
    if (!map->cache || !map->cache->ifid) return;
    bbi_release(map->cache->ifid->ifid);
    bbi_release(map->cache->ifid);
    map->cache->ifid = nullptr;
}
