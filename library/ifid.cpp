// blorbmap: the story's IFID, read on first use.
//
// In order: the first <ifid> of a metadata record of version 1.0 or later;
// else the executable ("Exec" 0, or the first "Exec" entry of the index): a
// "UUID://...//" marker in it, or the form made from its header, or a prefix
// and the MD5 of the whole story; else, with no executable at all, the form
// made from "IFhd".  The executable is read in blocks, so a large story is
// never held whole.  It calls the metadata record (metadata.cpp), the map
// and the basics.

#include "blorbmap.h"
#include "internal.h"

#include <cstdio>
#include <cstring>
#include <md5.h>

namespace {

const char kMarkerStart[] = "UUID://";
constexpr size_t kMarkerStartLength = sizeof kMarkerStart - 1;
constexpr size_t kIfidMin = 8, kIfidMax = 63;
// The longest marker: "UUID://", 63 characters, "//".
constexpr size_t kMarkerMax = kMarkerStartLength + kIfidMax + 2;

// Z-code: what the story can reach as bytes, the only place a marker counts.
constexpr uint64_t kZcodeByteMemory = 0x10000;
constexpr size_t kZcodeHeader = 64;
constexpr size_t kGlulxHeader = 60;  // the 36-byte header and an "Info" block
constexpr size_t kGlulxMinimum = 36;

bool is_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The six serial characters, each one that is not a letter or digit as "-".
void put_serial(const unsigned char serial[6], char *out) {
    for (int i = 0; i < 6; i++) out[i] = is_alnum(serial[i]) ? upper(static_cast<char>(serial[i])) : '-';
    out[6] = '\0';
}

// A marker at p (avail bytes readable from there): its IFID into out.
bool marker_at(const unsigned char *p, size_t avail, char *out) {
    if (avail < kMarkerStartLength + kIfidMin + 2) return false;
    if (std::memcmp(p, kMarkerStart, kMarkerStartLength) != 0) return false;
    size_t n = 0;
    while (n <= kIfidMax && kMarkerStartLength + n < avail) {
        const unsigned char c = p[kMarkerStartLength + n];
        if (!(is_alnum(c) || c == '-')) break;
        n++;
    }
    if (n < kIfidMin || n > kIfidMax) return false;
    const size_t slash = kMarkerStartLength + n;
    if (avail - slash < 2 || p[slash] != '/' || p[slash + 1] != '/') return false;
    for (size_t i = 0; i < n; i++) out[i] = upper(static_cast<char>(p[kMarkerStartLength + i]));
    out[n] = '\0';
    return true;
}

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

// The first marker in len bytes of the story at pos: *hit tells whether
// there was one, which is then the answer.
bb_error_code scan_for_marker(bb_map_record *map, uint64_t pos, uint64_t len, Found *found, bool *hit) {
    const bb_error_code err = bbi_find_uuid_marker(map->file, pos, len, found->ifid, hit);
    if (err == BB_OK && *hit) found->source = BB_IFID_FROM_MARKER;
    return err;
}

bb_error_code from_zcode(bb_map_record *map, const bb_chunk_entry &chunk, Found *found) {
    if (chunk.length < kZcodeHeader) return BB_E_NOTFOUND;
    unsigned char head[kZcodeHeader];
    bb_error_code err = read_at(map->file, chunk.data_pos, head, sizeof head);
    if (err != BB_OK) return err;
    const unsigned char *serial = head + 0x12;
    if (bbi_zcode_serial_scans(serial)) {
        const uint64_t span = chunk.length < kZcodeByteMemory ? chunk.length : kZcodeByteMemory;
        bool marker = false;
        err = scan_for_marker(map, chunk.data_pos, span, found, &marker);
        if (err != BB_OK || marker) return err;
    }
    bbi_zcode_ifid(bbi_be16(head + 2), serial, bbi_be16(head + 0x1C), found->ifid);
    found->source = BB_IFID_FROM_EXECUTABLE;
    return BB_OK;
}

bb_error_code from_glulx(bb_map_record *map, const bb_chunk_entry &chunk, Found *found) {
    if (chunk.length < kGlulxMinimum) return BB_E_NOTFOUND;
    bool marker = false;
    bb_error_code err = scan_for_marker(map, chunk.data_pos, chunk.length, found, &marker);
    if (err != BB_OK || marker) return err;
    unsigned char head[kGlulxHeader];
    const size_t n = chunk.length < kGlulxHeader ? chunk.length : kGlulxHeader;
    err = read_at(map->file, chunk.data_pos, head, n);
    if (err != BB_OK) return err;
    bbi_glulx_ifid(head, n, found->ifid);
    found->source = BB_IFID_FROM_EXECUTABLE;
    return BB_OK;
}

// The MD5 of len bytes at pos, as 32 upper-case hex digits and a zero byte,
// read through a block of its own.
constexpr size_t kDigestBlock = 65536;
constexpr size_t kDigestHex = size_t{2} * MD5_DIGEST_LENGTH;

bb_error_code md5_hex(FILE *file, uint64_t pos, uint64_t len, char out[kDigestHex + 1]) {
    unsigned char *block = static_cast<unsigned char *>(bbi_alloc(kDigestBlock));
    if (!block) return BB_E_NOMEM;
    if (!bbi_seek(file, pos)) {
        bbi_release(block);
        return BB_E_READ;
    }
    MD5_CTX context;
    MD5Init(&context);
    uint64_t left = len;
    while (left > 0) {
        const size_t want = left < kDigestBlock ? static_cast<size_t>(left) : kDigestBlock;
        if (std::fread(block, 1, want, file) != want) {
            bbi_release(block);
            return BB_E_READ;
        }
        MD5Update(&context, block, want);
        left -= want;
    }
    bbi_release(block);
    unsigned char digest[MD5_DIGEST_LENGTH];
    MD5Final(digest, &context);
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < MD5_DIGEST_LENGTH; i++) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    out[kDigestHex] = '\0';
    return BB_OK;
}

// Hugo: "HUGO-" version (byte 0, decimal) "-" the two bytes of the id (1
// and 2, hex) "-" the eight serial characters (3 to 10).
constexpr size_t kHugoHeader = 11;
// ADRIFT: the version is four characters at 8 to 11, each XORed with a key.
constexpr size_t kAdriftHeader = 12;
const unsigned char kAdriftKey[4] = {0xA7, 0x6B, 0x0E, 0x51};

// The IFIDs of the other formats: a prefix (for TADS, AdvSys, Alan and
// ADRIFT) and the story's MD5, Alan's own marker, Hugo's header form.
bb_error_code from_other_format(bb_map_record *map, const bb_chunk_entry &chunk, Found *found) {
    const char *prefix = "";
    char adrift[16];
    switch (chunk.type) {
    case BB_ID('T', 'A', 'D', '2'): prefix = "TADS2-"; break;
    case BB_ID('T', 'A', 'D', '3'): prefix = "TADS3-"; break;
    case BB_ID('A', 'D', 'V', 'S'): prefix = "ADVSYS-"; break;
    case BB_ID('A', 'L', 'A', 'N'): {
        // An Alan 3 story carries its IFID as a marker; an older one has none.
        bool marker = false;
        bb_error_code err = scan_for_marker(map, chunk.data_pos, chunk.length, found, &marker);
        if (err != BB_OK || marker) return err;
        prefix = "ALAN-";
        break;
    }
    case BB_ID('H', 'U', 'G', 'O'): {
        if (chunk.length < kHugoHeader) return BB_E_NOTFOUND;
        unsigned char head[kHugoHeader];
        bb_error_code err = read_at(map->file, chunk.data_pos, head, sizeof head);
        if (err != BB_OK) return err;
        const int n = std::snprintf(found->ifid, sizeof found->ifid, "HUGO-%u-%02X-%02X-",
                                    static_cast<unsigned>(head[0]), static_cast<unsigned>(head[1]),
                                    static_cast<unsigned>(head[2]));
        for (size_t i = 3; i < kHugoHeader; i++)
            found->ifid[static_cast<size_t>(n) + i - 3] = is_alnum(head[i]) ? upper(static_cast<char>(head[i])) : '-';
        found->ifid[static_cast<size_t>(n) + kHugoHeader - 3] = '\0';
        found->source = BB_IFID_FROM_EXECUTABLE;
        return BB_OK;
    }
    case BB_ID('A', 'D', 'R', 'I'): {
        // "ADRIFT-", the version's letters and digits ("4.00" gives 400), "-".
        if (chunk.length < kAdriftHeader) return BB_E_NOTFOUND;
        unsigned char head[kAdriftHeader];
        bb_error_code err = read_at(map->file, chunk.data_pos, head, sizeof head);
        if (err != BB_OK) return err;
        std::memcpy(adrift, "ADRIFT-", 7);
        size_t n = 7;
        for (size_t i = 0; i < 4; i++) {
            const unsigned char c = head[8 + i] ^ kAdriftKey[i];
            if (is_alnum(c)) adrift[n++] = upper(static_cast<char>(c));
        }
        adrift[n++] = '-';
        adrift[n] = '\0';
        prefix = adrift;
        break;
    }
    case BB_ID_FORM: return BB_E_NOTFOUND; // a nested form is no story format
    default: break;                        // the bare MD5
    }
    char digest[kDigestHex + 1];
    bb_error_code err = md5_hex(map->file, chunk.data_pos, chunk.length, digest);
    if (err != BB_OK) return err;
    std::snprintf(found->ifid, sizeof found->ifid, "%s%s", prefix, digest);
    found->source = BB_IFID_FROM_DIGEST;
    return BB_OK;
}

// With no executable: the last "IFhd" (the one bb_get_zheader gives).  One
// that starts as a Glulx story holds that story's first bytes.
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
            found->source = BB_IFID_FROM_STORY_HEADER;
            return BB_OK;
        }
    }
    const bb_zheader_info *z = map->story_header;
    if (!z) return BB_E_NOTFOUND;
    bbi_zcode_ifid(z->release, z->serial, z->checksum, found->ifid);
    found->source = BB_IFID_FROM_STORY_HEADER;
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
    const bb_chunk_entry &chunk = map->chunks[exec];
    if (chunk.type == BB_ID_ZCOD) return from_zcode(map, chunk, found);
    if (chunk.type == BB_ID_GLUL) return from_glulx(map, chunk, found);
    return from_other_format(map, chunk, found);
}

} // namespace

const size_t bbi_marker_block = 16384;

bool bbi_zcode_serial_scans(const unsigned char serial[6]) {
    if (serial[0] == '8' || serial[0] == '9') return false;
    if (serial[0] == '0' && serial[1] >= '0' && serial[1] <= '5') return false;
    return true;
}

void bbi_zcode_ifid(uint16_t release, const unsigned char serial[6], uint16_t checksum, char *out) {
    char s[7];
    put_serial(serial, s);
    int n = std::snprintf(out, 40, "ZCODE-%u-%s", static_cast<unsigned>(release), s);
    const bool dated = (serial[0] >= '0' && serial[0] <= '7') || serial[0] == '9';
    if (dated && std::memcmp(serial, "000000", 6) != 0 && std::memcmp(serial, "999999", 6) != 0 &&
        std::memcmp(serial, "------", 6) != 0)
        std::snprintf(out + n, static_cast<size_t>(40 - n), "-%04X", static_cast<unsigned>(checksum));
}

bool bbi_glulx_ifid(const unsigned char *header, size_t n, char *out) {
    if (n < kGlulxMinimum) return false;
    const uint32_t checksum = bbi_be32(header + 32);
    if (n >= kGlulxHeader && std::memcmp(header + 36, "Info", 4) == 0) {
        char s[7];
        put_serial(header + 54, s);
        std::snprintf(out, 40, "GLULX-%u-%s-%08X", static_cast<unsigned>(bbi_be16(header + 52)), s,
                      static_cast<unsigned>(checksum));
    } else {
        std::snprintf(out, 40, "GLULX-%08X-%08X", static_cast<unsigned>(bbi_be32(header + 12)),
                      static_cast<unsigned>(checksum));
    }
    return true;
}

bb_error_code bbi_find_uuid_marker(FILE *file, uint64_t pos, uint64_t len, char *out, bool *found) {
    *found = false;
    if (len == 0) return BB_OK;
    // A block and the tail of the one before it: a marker that starts in
    // the last kMarkerMax - 1 bytes of a block is looked at with the next.
    const size_t keep = kMarkerMax - 1;
    unsigned char *buffer = static_cast<unsigned char *>(bbi_alloc(bbi_marker_block + keep));
    if (!buffer) return BB_E_NOMEM;
    if (!bbi_seek(file, pos)) {
        bbi_release(buffer);
        return BB_E_READ;
    }
    bb_error_code err = BB_OK;
    size_t have = 0;
    uint64_t left = len;
    while (left > 0 && !*found) {
        const size_t want = left < bbi_marker_block ? static_cast<size_t>(left) : bbi_marker_block;
        if (std::fread(buffer + have, 1, want, file) != want) {
            err = BB_E_READ;
            break;
        }
        have += want;
        left -= want;
        // Start positions whose whole marker is in the buffer, or all of
        // them once the span has been read.
        const size_t limit = left == 0 ? have : (have > keep ? have - keep : 0);
        for (size_t p = 0; p < limit; p++) {
            const void *u = std::memchr(buffer + p, 'U', limit - p);
            if (!u) break;
            p = static_cast<size_t>(static_cast<const unsigned char *>(u) - buffer);
            if (marker_at(buffer + p, have - p, out)) {
                *found = true;
                break;
            }
        }
        std::memmove(buffer, buffer + limit, have - limit);
        have -= limit;
    }
    bbi_release(buffer);
    return err;
}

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
    default: return "unknown";
    }
}

void bbi_release_ifid_cache(bb_map_record *map) {
    if (!map->cache || !map->cache->ifid) return;
    bbi_release(map->cache->ifid->ifid);
    bbi_release(map->cache->ifid);
    map->cache->ifid = nullptr;
}
