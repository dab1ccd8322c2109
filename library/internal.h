// Declarations shared by the library's source files and by nothing else:
// never installed, never seen by callers.  Every name here starts with bbi_
// and is hidden from the shared library's exports.
//
// The sources stand in layers, and each calls only the layers below it:
//   1. basics      basics.cpp: allocation, byte order, the seek, the self-test,
//                  the small growable array and the texts of codes;
//                  facts.cpp: what the format fixes (calls nothing at all);
//                  record_rules.cpp: the record's value rules
//   2. the map     map.cpp: chunk scan, chunk loads, resource index, the cache
//   3. concerns    hints.cpp, content.cpp, story_info.cpp, metadata.cpp
//   4. stories     story.cpp: what a story file is, bare or wrapped (which
//                  parses a record a story carries)
//   5. the IFID    ifid.cpp: the collection's IFID (the metadata record, or
//                  the executable read as a story); beside it
//                  record_edit.cpp: a record edited in its own bytes
//   6. the whole   lifecycle.cpp: map creation and destruction, which run the
//      map         hint handlers and release every concern's cache
//   7. the top     the check (check.cpp, check_layouts.cpp, check_metadata.cpp,
//                  check_story.cpp), what a file is (classify.cpp) and the
//                  writer (writer_*.cpp), each a part a caller uses whole
//   8. the mend    mend.cpp: the check's findings answered through the writer
// The declarations below say which file defines them.
#ifndef BLORBMAP_INTERNAL_H
#define BLORBMAP_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "blorbmap.h"

// Allocation: every block the library owns goes through these, so that the
// test build can fail the k-th allocation and count the blocks still held.
void *bbi_alloc(size_t size);         // at least one byte; NULL on failure
void *bbi_alloc_zeroed(size_t size);  // the same, zeroed
void *bbi_grow(void *block, size_t size);  // on failure the old block stays
void bbi_release(void *block);        // NULL is passed over

// Big-endian numbers from raw bytes, and an absolute seek (false on failure).
uint32_t bbi_be32(const unsigned char *p);
uint16_t bbi_be16(const unsigned char *p);
bool bbi_seek(FILE *file, uint64_t pos);
// The self-test, run until it passes once (basics.cpp): BB_OK or BB_E_BUILD.
bb_error_code bbi_initialize_once();

// record_rules.cpp: the rules of a metadata record's values, for the check
// and the record editor.  bbi_is_count: one or more digits.
// bbi_count_value: the number they make, saturating at UINT64_MAX.
// bbi_is_positive: a count other than 0.  bbi_is_date: YYYY or a real
// YYYY-MM-DD.  bbi_is_language: 2 or 3 letters, then perhaps "-" and 2
// letters.  bbi_is_ifid: 8 to 63 digits, capital letters and hyphens.
// bbi_is_url: an absolute http:// or https:// address without a space.
// bbi_is_forgiveness: Merciful, Polite, Tough, Nasty or Cruel.  NULL is
// none of them.
bool bbi_is_count(const char *s);
uint64_t bbi_count_value(const char *s);
bool bbi_is_positive(const char *s);
bool bbi_is_date(const char *s);
bool bbi_is_language(const char *s);
bool bbi_is_ifid(const char *s, size_t n);
bool bbi_is_url(const char *s);
bool bbi_is_forgiveness(const char *s);

// The writer (writer.cpp), for the mend (mend.cpp), which stands above it.
// bbi_writer_from_map: bb_writer_create_from_map, keeping a resource chunk
// no entry names (as a plain chunk where it stands, listed as a mend of
// kind BB_MEND_UNINDEXED) when keep_unindexed is set.
// bbi_writer_drop_orphans: drops every scaling, repeat and description
// entry naming a resource the writer does not hold, calling each(context,
// hint chunk type, usage, number) for each one dropped.
bb_error_code bbi_writer_from_map(bb_map_record *map, bool keep_unindexed, bb_writer **out);
bb_error_code bbi_writer_drop_orphans(bb_writer *w, void (*each)(void *, uint32_t, uint32_t, int32_t),
                                      void *context);

// A growable array of plain records whose blocks come from bbi_grow, so the
// test build's allocation failures reach it.  A plain record with free
// helpers: bbi_push and bbi_reserve answer false when memory runs out and
// leave the array as it was; bbi_release_vec gives the block back.
template <typename T> struct bbi_vec {
    T *data = nullptr;
    size_t count = 0;
    size_t cap = 0;
};

template <typename T> bool bbi_reserve(bbi_vec<T> &v, size_t want) {
    if (want <= v.cap) return true;
    size_t next = v.cap ? v.cap : 16;
    while (next < want) {
        if (next > SIZE_MAX / 2 / sizeof(T)) return false;
        next *= 2;
    }
    void *p = bbi_grow(v.data, next * sizeof(T));
    if (!p) return false;
    v.data = static_cast<T *>(p);
    v.cap = next;
    return true;
}

template <typename T> bool bbi_push(bbi_vec<T> &v, const T &item) {
    if (v.count == v.cap && !bbi_reserve(v, v.count + 1)) return false;
    v.data[v.count++] = item;
    return true;
}

template <typename T> void bbi_release_vec(bbi_vec<T> &v) {
    bbi_release(v.data);
    v.data = nullptr;
    v.count = v.cap = 0;
}

// Four printable characters of a type code, for messages: other bytes
// become '?' (basics.cpp).
struct bbi_code_text {
    char text[5];
};
bbi_code_text bbi_code(uint32_t id);

// The well-formed UTF-8 character at p (left bytes from there, at least 1):
// its length, with its value in *cp; 0 when none starts there: a stray or
// cut-short sequence, an overlong form, a surrogate or a value past
// U+10FFFF (basics.cpp).
size_t bbi_utf8_next(const unsigned char *p, size_t left, uint32_t *cp);

// What the format fixes (facts.cpp), asked by the map's content reader, the
// check and the writer alike.
// bbi_known_usage: "Pict", "Snd ", "Data" or "Exec".
// bbi_fits_usage: whether a chunk of this type may hold a resource of this
// usage: for the four usages the types the format lists for it; for any
// other usage any type but "RIdx" and the optional chunks'.
// bbi_resource_type: a type some usage lists.  bbi_optional_type: one of the
// optional chunks, which no entry may name.  bbi_once_type: an optional chunk
// of which a collection holds at most one.  bbi_adrift_type: a resource type
// only the ADRIFT profile uses ("GIF ", "WAV ", "MIDI", "MP3 ").
// bbi_optional_slot: the optional type's place among the
// BBI_OPTIONAL_TYPES of them (from 0), or -1.
// bbi_known_type_count, bbi_known_type: every type the table names.
bool bbi_known_usage(uint32_t usage);
bool bbi_fits_usage(uint32_t usage, uint32_t type);
bool bbi_resource_type(uint32_t type);
bool bbi_optional_type(uint32_t type);
bool bbi_once_type(uint32_t type);
bool bbi_adrift_type(uint32_t type);
constexpr size_t BBI_OPTIONAL_TYPES = 13;
int32_t bbi_optional_slot(uint32_t type);
size_t bbi_known_type_count();
uint32_t bbi_known_type(size_t i);

// Chunk access shared by the map (map.cpp) and the hint decoders (hints.cpp):
// whether chunknum names a chunk of the table, and a memory load of a chunk
// for a decoder to read, which the decoder unloads again once done.
bool bbi_chunk_in_range(const bb_map_record *map, int32_t chunknum);
bb_error_code bbi_load_for_decoding(bb_map_record *map, int32_t chunknum,
                                    const unsigned char **data, uint32_t *length);

// The map's own parts (map.cpp), for creation and destruction (lifecycle.cpp).
// bbi_open_map: checks the container header and reads the chunk table into
// a new record whose other parts are empty (*newmap NULL on failure, nothing
// left allocated); to_stream_end ends the scan at the stream's end when the
// container claims more and the chunks up to there are whole.
// bbi_handle_index: decodes the "RIdx" chunk chunknum; a second one
// (*index_seen already set) is BB_E_FORMAT; any_order takes entries whose
// starts go backwards too.  bbi_free_map: the chunk table, loaded blocks,
// index, cache record and the record itself.
bb_error_code bbi_open_map(FILE *file, bool to_stream_end, bb_map_record **newmap);
bb_error_code bbi_handle_index(bb_map_record *map, int32_t chunknum, bool *index_seen, bool any_order);
void bbi_free_map(bb_map_record *map);

// The hint chunks' handlers (hints.cpp), run by map creation on each chunk of
// their type in file order; each returns the code that ends creation.
bb_error_code bbi_handle_story_header(bb_map_record *map, int32_t chunknum);  // "IFhd"
bb_error_code bbi_handle_release(bb_map_record *map, int32_t chunknum);       // "RelN"
bb_error_code bbi_handle_resolution(bb_map_record *map, int32_t chunknum);    // "Reso"
bb_error_code bbi_handle_loop(bb_map_record *map, int32_t chunknum);          // "Loop"
// What the handlers and the palette made, released by map destruction.
void bbi_release_hints(bb_map_record *map);

// What the map reads on first use.  Each concern keeps its own record,
// defined in its own source file, and releases it in its release function,
// which map destruction (lifecycle.cpp) runs.
struct bbi_content_cache;     // content.cpp: facts per chunk
struct bbi_story_info_cache;  // story_info.cpp: cover, descriptions, story name
struct bbi_metadata_cache;    // metadata.cpp: the parsed "IFmd" record
struct bbi_ifid_cache;        // ifid.cpp: the story's IFID

struct bb_map_cache {
    bbi_content_cache *content;
    bbi_story_info_cache *story_info;
    bbi_metadata_cache *metadata;
    bbi_ifid_cache *ifid;
};

// The map's cache record, made (zeroed) on first use; NULL when out of memory.
bb_map_cache *bbi_cache(bb_map_record *map);

// The metadata record, for callers that have its text but no map (a
// checker walking a file the map cannot be built for).  bbi_parse_metadata
// parses len bytes of XML exactly as bb_get_metadata does and returns the
// same codes (never BB_E_READ or BB_E_NOTFOUND); *out is set to NULL first
// and, on BB_OK, receives a record owned by the caller until
// bbi_free_metadata (NULL is passed over).  The text is not kept; one longer
// than BB_READ_LIMIT gives BB_E_TOOLARGE.
// *too_costly (when given) tells after a BB_E_FORMAT whether the record was
// refused for its nesting or the size of its copies, not its XML or root.
bb_error_code bbi_parse_metadata(const char *xml, size_t len, bb_metadata **out,
                                 bool *too_costly = nullptr);
void bbi_free_metadata(bb_metadata *md);
// Whether a version attribute names 1.0 or later ("1.0", "1", "2.13"; not
// "0.90", "", "1.", "v1" or NULL).
bool bbi_metadata_version_current(const char *version);
// The story formats a record may name ("zcode", "glulx", "tads2", ...): true
// when name is one of them, with *exec set to the executable chunk type the
// format means (0 for "html", which has none).  One of the format's facts
// (facts.cpp).
bool bbi_story_format_exec(const char *name, uint32_t *exec);

// facts.cpp: the format of the record's list at index (0 for "zcode",
// in the order of bb_story_format less one), with *exec (may be NULL) its
// executable chunk type (0 for "html"); NULL past the list's end.
const char *bbi_story_format_at(int32_t index, uint32_t *exec);
// metadata.cpp: whether len bytes of text start as XML whose root element
// is <ifindex> in the iFiction namespace (read up to the root's start tag
// only).  BB_OK or BB_E_NOMEM.
bb_error_code bbi_probe_record_root(const char *xml, size_t len, bool *ifiction);

// story.cpp: what a story is, bare or a collection's executable.
// bbi_identify_story reads len bytes of file from pos as
// bb_identify_story_at does; first_only stops at the first IFID (all that
// bb_get_ifid needs) and makes no carried record for a bare marker.
bb_error_code bbi_identify_story(FILE *file, uint64_t pos, uint64_t len, uint32_t chunk_type,
                                 const char *hint, bool first_only, bb_story_id **out);
// The format whose claim wins over the first n bytes (of a story of size
// bytes), as bb_identify_story decides it; BB_STORY_UNKNOWN for none.
int32_t bbi_claim_story(const unsigned char *head, size_t n, uint64_t size, const char *hint);
// The stream's size by a seek to its end (false when it cannot be told).
bool bbi_stream_size(FILE *file, uint64_t *size);

// story.cpp: the IFID rules over header bytes, for callers that have the
// header but not the story (a collection's "IFhd", the check).  Each
// writes a terminated, upper-cased IFID of at most 40 bytes into out.
// bbi_zcode_ifid: from release, the six serial bytes and checksum.
// bbi_glulx_ifid: from the first 36 to 60 bytes of a Glulx story (n of
// them); false when n is under 36.  bbi_zcode_serial_scans: whether a
// story with this serial may carry a "UUID://" marker at all.
void bbi_zcode_ifid(uint16_t release, const unsigned char serial[6], uint16_t checksum, char *out);
bool bbi_glulx_ifid(const unsigned char *header, size_t n, char *out);
bool bbi_zcode_serial_scans(const unsigned char serial[6]);
// bbi_marker_block: how many bytes of a story the identification reads at
// a time when it looks for a "UUID://<IFID>//" marker.
extern const size_t bbi_marker_block;

void bbi_release_content_cache(bb_map_record *map);
void bbi_release_story_info_cache(bb_map_record *map);
void bbi_release_metadata_cache(bb_map_record *map);
void bbi_release_ifid_cache(bb_map_record *map);

// content.cpp: what the content of one chunk is, from its first bytes (and,
// for Ogg, its last few KiB), without a map.  data_pos and length are those
// of the chunk's entry (for a nested "FORM" the header is part of the
// content), chunk_type its type code.  *out is written only on BB_OK; the
// codes are those of bb_get_content_info, less BB_E_NOTFOUND, and less
// BB_E_NOMEM without a window (nothing is allocated then).  The stream is
// left wherever the last read left it.  The map passes the window of file
// bytes its cache keeps (content.cpp; its buffer allocated on first use):
// the record is the same with or without it.
struct bbi_content_window;
bb_error_code bbi_identify_content(FILE *file, uint64_t data_pos, uint32_t length,
                                   uint32_t chunk_type, bb_content_info *out,
                                   bbi_content_window *window = nullptr);

// content.cpp: the one reading of the signature a chunk type promises, for
// the content reader (bb_content_info.signature) and the check (R26, M2b).
// p holds the first n bytes of the chunk's content, whose length is
// length; bbi_signature_need(type) is how much of it the judgement of that
// type looks at, at most (a module's tag stands at 1080, so 1084 for
// "MOD ").  verdict is a BB_SIGNATURE_ value; detail says more where the
// check words it its own way.
enum bbi_signature_detail {
    BBI_SIGNATURE_PLAIN = 0,       // nothing more to say
    BBI_SIGNATURE_NOT_JFIF,        // a JPEG (a match) without the JFIF header
    BBI_SIGNATURE_UNTAGGED_MODULE, // a "MOD " with no tracker signature (a match
                                   // only when the 15-sample layout holds)
    BBI_SIGNATURE_NOT_VORBIS,      // an Ogg page whose first packet is no Vorbis header
    BBI_SIGNATURE_SHORT_ZCODE      // a Z-machine version byte (a match) in fewer
                                   // than the 64 bytes of the header
};
struct bbi_signature {
    int32_t verdict;
    int32_t detail;
};
uint32_t bbi_signature_need(uint32_t chunk_type);
bbi_signature bbi_judge_signature(uint32_t chunk_type, const unsigned char *p, uint32_t n,
                                  uint32_t length);

// story_info.cpp: decoders of chunk bytes in memory, without a map.
//
// bbi_parse_descriptions: the entries of one "RDes" chunk of length bytes.
// *list and *count are set to NULL and 0 first; on BB_OK *list is one
// block (entries, then the texts, each with a zero byte after it) that the
// caller gives back with bbi_release, NULL when the chunk has no entries.
// BB_E_FORMAT: under 4 bytes, or the entries do not fill it exactly.
bb_error_code bbi_parse_descriptions(const unsigned char *data, uint32_t length,
                                     bb_description **list, int32_t *count);
// bbi_decode_story_name: UTF-16 big-endian to UTF-8 with a zero byte: an
// odd last byte is ignored, a leading byte-order mark dropped, an unpaired
// surrogate becomes U+FFFD, and a U+0000 ends the name.  *name is set to NULL
// first; on BB_OK it is a new block for bbi_release.  Only BB_E_NOMEM fails.
bb_error_code bbi_decode_story_name(const unsigned char *data, uint32_t length, char **name);

// The map as bb_create_map allocates it: the caller's record first, then
// what only the library reads.
struct bbi_map {
    bb_map_record record;
    // The stream's size when the map was made (one seek to its end), or
    // UINT64_MAX when the stream tells none.
    uint64_t file_size;
};

// Whether the chunk's data lies inside the stream as it was measured at
// creation (always true when its size is unknown): a chunk that runs past
// the end is refused before memory is set aside for it.
bool bbi_within_file(const bb_map_record *map, const bb_chunk_entry *chunk);

// The readers that hold chunks whole (metadata, story name, descriptions,
// text chunks).  bbi_readable: BB_OK when they may take in the chunk;
// BB_E_READ when it runs past the end of the stream, else BB_E_TOOLARGE
// when it is longer than BB_READ_LIMIT; no I/O.  bbi_read_chunk: chunk
// chunknum read whole into a new block for the caller to release, after
// that test (BB_OK, BB_E_TOOLARGE, BB_E_NOMEM, BB_E_READ); the chunk's
// cached copy is neither used nor dropped.
bb_error_code bbi_readable(const bb_map_record *map, const bb_chunk_entry *chunk);
bb_error_code bbi_read_chunk(bb_map_record *map, int32_t chunknum, unsigned char **out);

// content.cpp, for the writer: what length bytes held in memory are, as
// bbi_identify_content tells it of a chunk (data may be NULL when length is
// 0).  No stream is read, and only BB_E_FORMAT fails.
bb_error_code bbi_identify_content_in_memory(const unsigned char *data, uint32_t length,
                                             uint32_t chunk_type, bb_content_info *out);

#endif
