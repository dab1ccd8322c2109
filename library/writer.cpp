// blorbmap: the collection writer, a concern of the library's top layer
// (it reads maps and the concerns below; nothing of the library calls it).
//
// The writer is a list of chunks in the order they will be written, and a
// list of index entries naming the chunks that hold resources.  Raw chunks
// keep their bytes as a memory copy or a range of a stream; the hint chunks
// whose entries the calls edit one at a time ("Reso", "Loop", "RDes") keep
// their entries, and the check makes their bytes.  Every call that can fail
// allocates what it needs before it changes anything, so a failure leaves
// the writer as it was.
//
// In this file, in order: the record and its helpers; the calls that fill
// it; a writer made from a map, with its mends; the rules checked before a
// byte is written; the one-pass write.

#include "blorbmap.h"
#include "check_internal.h"  // Vec, the growable array of plain records (inline only)
#include "internal.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>

namespace bbi_writer {

using bbi_check::Vec;

// How a chunk's bytes are held.
enum class Kind : uint8_t {
    kRaw,          // as given: a memory copy or a stream range
    kResolution,   // "Reso": the window and scaling entries, made into bytes when checked
    kLoop,         // "Loop": the repeat entries
    kDescriptions, // "RDes": the description entries
    kHeaderFromExec // "IFhd" made from the executable when checked
};

// Where raw bytes come from: data (owned) when not NULL, else length bytes
// of file from offset.
struct Source {
    unsigned char *data = nullptr;
    FILE *file = nullptr;
    uint64_t offset = 0;
    uint32_t length = 0;
};

struct Scale {
    int32_t number;
    bb_picture_hint hint;
};

struct Repeat {
    int32_t number;
    uint32_t value;
};

struct Description {
    uint32_t usage;
    int32_t number;
    uint32_t length;
    char *text;  // owned, length bytes, no terminator
};

// One chunk of the collection to be written.
struct Chunk {
    uint32_t type = 0;
    Kind kind = Kind::kRaw;
    bool resource = false;  // holds resources: index entries name it
    Source source;
    // kResolution
    bool has_window = false;
    bb_resolution_info window{};
    Vec<Scale> scales;
    // kLoop
    Vec<Repeat> repeats;
    // kDescriptions
    Vec<Description> descriptions;
    // Where it came from in a map's collection: chunk number and header
    // position, or -1 and 0.
    int32_t map_chunk = -1;
    uint64_t map_offset = 0;
    // Made by the check for every kind but kRaw: the bytes to write.
    unsigned char *made = nullptr;
    uint32_t made_length = 0;
    // Scratch of the check and the write: the first entry naming the chunk,
    // and where its header will stand.
    const struct Entry *first_entry = nullptr;
    uint32_t start = 0;
    size_t slot = 0;
};

// The writer's list holds chunks through this record, so that the list's
// elements are plain records, not bare pointers.
struct Slot {
    Chunk *chunk;
};

// One index entry: a resource and the chunk that holds it.
struct Entry {
    uint32_t usage;
    int32_t number;
    Chunk *chunk;
};

// A chunk's length as written (for a nested "FORM" the whole form).
uint32_t length_of(const Chunk &c);

// Releases everything a chunk holds, and the chunk.
void free_chunk(Chunk *c);

// Reads n bytes at offset off of a raw chunk's source into out; BB_E_READ
// when the source does not hold them.
bb_error_code read_source(const Source &s, uint32_t off, void *out, uint32_t n);

// Decoders of the hint chunks' bytes into a chunk's entries,
// shared by the writer's calls and a writer made from a map.  BB_E_FORMAT
// when the entries do not fill the bytes; BB_E_NOMEM.
bb_error_code decode_resolution(Chunk &c, const unsigned char *p, uint32_t n);
bb_error_code decode_loop(Chunk &c, const unsigned char *p, uint32_t n);
bb_error_code decode_descriptions(Chunk &c, const unsigned char *p, uint32_t n);

// The resource types each usage may hold.
bool fits_usage(uint32_t usage, uint32_t type);
// The optional chunk types, which no index entry may name.
bool is_optional(uint32_t type);
// Types that hold resources (a chunk of one that no entry names is left out).
bool is_resource_type(uint32_t type);

} // namespace bbi_writer

struct bb_writer {
    uint32_t tag = 0;
    bbi_writer::Vec<bbi_writer::Slot> chunks;     // in the order they are written
    bbi_writer::Vec<bbi_writer::Entry> entries;
    bbi_writer::Vec<bb_writer_mend> mends;        // messages owned, each a block
    bbi_writer::Vec<bb_writer_problem> problems;  // of the last check; messages owned
    char message[512] = {};                       // why the last call failed, or ""
};

#define BBI_WRITER_TAG 0x57524954U

namespace bbi_writer {

// Sets the writer's message with printf rules; the expression's value is
// the code err.
#define BBI_FAIL(w, err, ...) (std::snprintf((w)->message, sizeof(w)->message, __VA_ARGS__), (err))
// Clears the message and returns BB_OK.
bb_error_code ok(bb_writer *w);

// The problems of the last check: released and emptied.
void clear_problems(bb_writer *w);

// Runs every rule over the writer (below), making the bytes of
// the chunks that are not raw.  BB_OK, BB_E_FORMAT (problems listed),
// BB_E_READ, BB_E_NOMEM.
bb_error_code check_all(bb_writer *w);

// A new chunk, zeroed; NULL when memory runs out.
Chunk *new_chunk(uint32_t type, Kind kind);

// Four printable characters of a type code, for messages (others as '?').
struct Code {
    char text[5];
};
Code code(uint32_t id);

// The well-formed UTF-8 character at p (left bytes from there, at least 1):
// its length, with its value in *cp; 0 when none starts there.
size_t utf8_next(const unsigned char *p, size_t left, uint32_t *cp);

} // namespace bbi_writer


// ===========================================================================
// The record and the calls that fill it.
// ===========================================================================

using namespace bbi_writer;

namespace bbi_writer {

namespace {

const uint32_t kOptional[] = {BB_ID_IFhd, BB_ID_RelN, BB_ID_Plte, BB_ID_Fspc, BB_ID_RDes,
                              BB_ID_IFmd, BB_ID_Reso, BB_ID_APal, BB_ID_Loop, BB_ID_SNam,
                              BB_ID_AUTH, BB_ID_Copyright, BB_ID_ANNO};
const uint32_t kPictures[] = {BB_ID_PNG, BB_ID_JPEG, BB_ID_Rect, BB_ID('G', 'I', 'F', ' ')};
const uint32_t kSounds[] = {BB_ID_FORM,           BB_ID_OGGV, BB_ID_MOD, BB_ID_SONG,
                            BB_ID('W', 'A', 'V', ' '), BB_ID('M', 'I', 'D', 'I'),
                            BB_ID('M', 'P', '3', ' ')};
const uint32_t kData[] = {BB_ID_TEXT, BB_ID_BINA, BB_ID_FORM};
const uint32_t kStories[] = {
    BB_ID_ZCOD,                BB_ID_GLUL,                BB_ID('T', 'A', 'D', '2'),
    BB_ID('T', 'A', 'D', '3'), BB_ID('H', 'U', 'G', 'O'), BB_ID('A', 'L', 'A', 'N'),
    BB_ID('A', 'D', 'R', 'I'), BB_ID('L', 'E', 'V', 'E'), BB_ID('A', 'G', 'T', ' '),
    BB_ID('M', 'A', 'G', 'S'), BB_ID('A', 'D', 'V', 'S'), BB_ID('E', 'X', 'E', 'C')};

template <size_t N> bool among(const uint32_t (&list)[N], uint32_t v) {
    return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

} // namespace

bool fits_usage(uint32_t usage, uint32_t type) {
    switch (usage) {
    case BB_ID_Pict: return among(kPictures, type);
    case BB_ID_Snd: return among(kSounds, type);
    case BB_ID_Data: return among(kData, type);
    case BB_ID_Exec: return among(kStories, type);
    default: return !is_optional(type) && type != BB_ID_RIdx;
    }
}

bool is_optional(uint32_t type) { return among(kOptional, type); }

bool is_resource_type(uint32_t type) {
    return among(kPictures, type) || among(kSounds, type) || among(kData, type) || among(kStories, type);
}

Code code(uint32_t id) {
    Code c{};
    for (int i = 0; i < 4; i++) {
        const unsigned char b = static_cast<unsigned char>(id >> (24 - 8 * i));
        c.text[i] = b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '?';
    }
    c.text[4] = '\0';
    return c;
}

size_t utf8_next(const unsigned char *p, size_t left, uint32_t *cp) {
    const unsigned char b = p[0];
    size_t n;
    uint32_t v, least;
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2, v = b & 0x1Fu, least = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3, v = b & 0x0Fu, least = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4, v = b & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    if (left < n) return 0;
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (p[i] & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no characters.
    if (v < least || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0;
    *cp = v;
    return n;
}

uint32_t length_of(const Chunk &c) { return c.kind == Kind::kRaw ? c.source.length : c.made_length; }

void free_chunk(Chunk *c) {
    if (!c) return;
    bbi_release(c->source.data);
    bbi_check::release(c->scales);
    bbi_check::release(c->repeats);
    for (size_t i = 0; i < c->descriptions.count; i++) bbi_release(c->descriptions.data[i].text);
    bbi_check::release(c->descriptions);
    bbi_release(c->made);
    bbi_release(c);
}

Chunk *new_chunk(uint32_t type, Kind kind) {
    void *block = bbi_alloc(sizeof(Chunk));
    if (!block) return nullptr;
    Chunk *c = new (block) Chunk();
    c->type = type;
    c->kind = kind;
    return c;
}

bb_error_code read_source(const Source &s, uint32_t off, void *out, uint32_t n) {
    if (off > s.length || n > s.length - off) return BB_E_READ;
    if (s.data) {
        std::memcpy(out, s.data + off, n);
        return BB_OK;
    }
    if (n == 0) return BB_OK;
    if (!bbi_seek(s.file, s.offset + off)) return BB_E_READ;
    if (std::fread(out, 1, n, s.file) != n) return BB_E_READ;
    return BB_OK;
}

bb_error_code ok(bb_writer *w) {
    w->message[0] = '\0';
    return BB_OK;
}

void clear_problems(bb_writer *w) {
    for (size_t i = 0; i < w->problems.count; i++)
        bbi_release(const_cast<char *>(w->problems.data[i].message));
    bbi_check::release(w->problems);
}

bb_error_code decode_resolution(Chunk &c, const unsigned char *p, uint32_t n) {
    if (n < 24 || (n - 24) % 28 != 0) return BB_E_FORMAT;
    const uint32_t count = (n - 24) / 28;
    Vec<Scale> scales;
    if (count > 0 && !bbi_check::reserve(scales, count)) return BB_E_NOMEM;
    for (uint32_t i = 0; i < count; i++) {
        const unsigned char *e = p + 24 + 28 * static_cast<size_t>(i);
        Scale s{};
        s.number = static_cast<int32_t>(bbi_be32(e));
        s.hint = {bbi_be32(e + 4),  bbi_be32(e + 8),  bbi_be32(e + 12),
                  bbi_be32(e + 16), bbi_be32(e + 20), bbi_be32(e + 24)};
        scales.data[scales.count++] = s;
    }
    c.has_window = true;
    c.window = {bbi_be32(p), bbi_be32(p + 4), bbi_be32(p + 8), bbi_be32(p + 12), bbi_be32(p + 16), bbi_be32(p + 20)};
    bbi_check::release(c.scales);
    c.scales = scales;
    return BB_OK;
}

bb_error_code decode_loop(Chunk &c, const unsigned char *p, uint32_t n) {
    if (n % 8 != 0) return BB_E_FORMAT;
    Vec<Repeat> repeats;
    if (n > 0) {
        if (!bbi_check::reserve(repeats, n / 8) || !repeats.data) return BB_E_NOMEM;
        for (uint32_t i = 0; i < n; i += 8)
            repeats.data[repeats.count++] = Repeat{static_cast<int32_t>(bbi_be32(p + i)), bbi_be32(p + i + 4)};
    }
    bbi_check::release(c.repeats);
    c.repeats = repeats;
    return BB_OK;
}

bb_error_code decode_descriptions(Chunk &c, const unsigned char *p, uint32_t n) {
    bb_description *list = nullptr;
    int32_t count = 0;
    bb_error_code err = bbi_parse_descriptions(p, n, &list, &count);
    if (err != BB_OK) return err;
    Vec<Description> out;
    bool failed = count > 0 && !bbi_check::reserve(out, static_cast<size_t>(count));
    for (int32_t i = 0; i < count && !failed; i++) {
        char *text = static_cast<char *>(bbi_alloc(list[i].length));
        if (!text) {
            failed = true;
            break;
        }
        std::memcpy(text, list[i].text, list[i].length);
        out.data[out.count++] = Description{list[i].usage, list[i].number, list[i].length, text};
    }
    bbi_release(list);
    if (failed) {
        for (size_t i = 0; i < out.count; i++) bbi_release(out.data[i].text);
        bbi_check::release(out);
        return BB_E_NOMEM;
    }
    for (size_t i = 0; i < c.descriptions.count; i++) bbi_release(c.descriptions.data[i].text);
    bbi_check::release(c.descriptions);
    c.descriptions = out;
    return BB_OK;
}

} // namespace bbi_writer

namespace {

bool live(const bb_writer *w) { return w && w->tag == BBI_WRITER_TAG; }

// The types the typed calls make, of which the writer holds one chunk.
bool held_once(uint32_t type) { return is_optional(type) && type != BB_ID_ANNO && type != BB_ID_RDes; }

// The first chunk of this type that holds no resource, or -1.
int32_t find_chunk(const bb_writer *w, uint32_t type) {
    for (size_t i = 0; i < w->chunks.count; i++)
        if (w->chunks.data[i].chunk->type == type && !w->chunks.data[i].chunk->resource) return static_cast<int32_t>(i);
    return -1;
}

void remove_chunk_at(bb_writer *w, size_t at) {
    free_chunk(w->chunks.data[at].chunk);
    std::memmove(w->chunks.data + at, w->chunks.data + at + 1, (w->chunks.count - at - 1) * sizeof(Slot));
    w->chunks.count--;
}

// Puts c in the writer: in place of the first chunk of its type that holds
// no resource when the collection holds that type once (dropping any later
// ones), else after the last chunk.  On failure (BB_E_NOMEM) c is released.
bb_error_code place(bb_writer *w, Chunk *c) {
    const int32_t at = held_once(c->type) ? find_chunk(w, c->type) : -1;
    if (at < 0) {
        if (!bbi_check::push(w->chunks, Slot{c})) {
            const uint32_t type = c->type;
            free_chunk(c);
            return BBI_FAIL(w, BB_E_NOMEM, "%s: out of memory", code(type).text);
        }
        return ok(w);
    }
    Chunk *old = w->chunks.data[at].chunk;
    c->map_chunk = old->map_chunk;
    c->map_offset = old->map_offset;
    free_chunk(old);
    w->chunks.data[at].chunk = c;
    for (size_t i = w->chunks.count; i-- > static_cast<size_t>(at) + 1;)
        if (w->chunks.data[i].chunk->type == c->type && !w->chunks.data[i].chunk->resource) remove_chunk_at(w, i);
    return ok(w);
}

// A raw chunk of length bytes copied from data.
Chunk *raw_chunk(uint32_t type, const void *data, uint32_t length) {
    unsigned char *copy = static_cast<unsigned char *>(bbi_alloc(length));
    if (!copy) return nullptr;
    if (length > 0) std::memcpy(copy, data, length);
    Chunk *c = new_chunk(type, Kind::kRaw);
    if (!c) {
        bbi_release(copy);
        return nullptr;
    }
    c->source.data = copy;
    c->source.length = length;
    return c;
}

bb_error_code set_raw(bb_writer *w, uint32_t type, const void *data, uint32_t length) {
    Chunk *c = raw_chunk(type, data, length);
    if (!c) return BBI_FAIL(w, BB_E_NOMEM, "%s: out of memory", code(type).text);
    return place(w, c);
}

// The writer's chunk of a hint type whose entries the calls edit, made
// (and placed after the others) when it has none; NULL when memory ran out.
Chunk *hint_chunk(bb_writer *w, uint32_t type, Kind kind) {
    const int32_t at = find_chunk(w, type);
    if (at >= 0) return w->chunks.data[at].chunk;
    Chunk *c = new_chunk(type, kind);
    if (!c) return nullptr;
    if (!bbi_check::push(w->chunks, Slot{c})) {
        free_chunk(c);
        return nullptr;
    }
    return c;
}

// Drops a hint chunk made by hint_chunk that was left empty by a failure.
void drop_if_empty(bb_writer *w, Chunk *c) {
    if (c->scales.count || c->repeats.count || c->descriptions.count || c->has_window) return;
    for (size_t i = 0; i < w->chunks.count; i++)
        if (w->chunks.data[i].chunk == c && c->map_chunk < 0) {
            remove_chunk_at(w, i);
            return;
        }
}

// Drops the entries of this number from a hint chunk's list.
template <typename T> void drop_number(Vec<T> &entries, int32_t number) {
    size_t kept = 0;
    for (size_t j = 0; j < entries.count; j++)
        if (entries.data[j].number != number) entries.data[kept++] = entries.data[j];
    entries.count = kept;
}

// Drops the descriptions of (usage, number) from every "RDes".
void drop_descriptions(bb_writer *w, uint32_t usage, int32_t number) {
    for (size_t i = 0; i < w->chunks.count; i++) {
        Chunk *c = w->chunks.data[i].chunk;
        if (c->kind != Kind::kDescriptions) continue;
        size_t kept = 0;
        for (size_t j = 0; j < c->descriptions.count; j++) {
            Description &d = c->descriptions.data[j];
            if (d.usage == usage && d.number == number)
                bbi_release(d.text);
            else
                c->descriptions.data[kept++] = d;
        }
        c->descriptions.count = kept;
    }
}

bool valid_utf8(const char *text, size_t n) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    for (size_t at = 0; at < n;) {
        uint32_t cp;
        const size_t len = utf8_next(p + at, n - at, &cp);
        if (len == 0) return false;
        at += len;
    }
    return true;
}

bool printable_ascii(const char *text) {
    for (const char *p = text; *p; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) > 0x7E) return false;
    return true;
}

bool ratio_ok(uint32_t num, uint32_t den) { return (num == 0) == (den == 0); }

bb_error_code add_resource(bb_writer *w, uint32_t usage, int32_t number, Chunk *c) {
    c->resource = true;
    if (!bbi_check::reserve(w->entries, w->entries.count + 1) ||
        !bbi_check::reserve(w->chunks, w->chunks.count + 1)) {
        free_chunk(c);
        return BBI_FAIL(w, BB_E_NOMEM, "%s %d: out of memory", code(usage).text, number);
    }
    w->chunks.data[w->chunks.count++] = Slot{c};
    w->entries.data[w->entries.count++] = Entry{usage, number, c};
    return ok(w);
}

bb_error_code refuse_type(bb_writer *w, const char *who, uint32_t type, uint32_t length, bool from_file) {
    if (type == BB_ID_RIdx)
        return BBI_FAIL(w, BB_E_FORMAT, "%s: the writer makes the resource index itself", who);
    if (type == BB_ID_FORM && !from_file && length < 8)
        return BBI_FAIL(w, BB_E_FORMAT, "%s: a nested FORM of %u bytes cannot hold its own 8-byte header", who,
                    static_cast<unsigned>(length));
    return BB_OK;
}

} // namespace

extern "C" bb_error_code bb_writer_create(bb_writer **out) {
    *out = nullptr;
    void *block = bbi_alloc_zeroed(sizeof(bb_writer));
    if (!block) return BB_E_NOMEM;
    bb_writer *w = new (block) bb_writer();
    w->tag = BBI_WRITER_TAG;
    w->message[0] = '\0';
    *out = w;
    return BB_OK;
}

extern "C" bb_error_code bb_writer_destroy(bb_writer *w) {
    if (!live(w)) return BB_OK;
    for (size_t i = 0; i < w->chunks.count; i++) free_chunk(w->chunks.data[i].chunk);
    bbi_check::release(w->chunks);
    bbi_check::release(w->entries);
    for (size_t i = 0; i < w->mends.count; i++) bbi_release(const_cast<char *>(w->mends.data[i].message));
    bbi_check::release(w->mends);
    clear_problems(w);
    w->tag = 0;
    bbi_release(w);
    return BB_OK;
}

extern "C" const char *bb_writer_message(const bb_writer *w) { return live(w) ? w->message : ""; }

extern "C" bb_error_code bb_writer_add_resource(bb_writer *w, uint32_t usage, int32_t number, uint32_t chunk_type,
                                                const void *data, uint32_t length) {
    if (!live(w)) return BB_E_BADMAP;
    char who[32];
    std::snprintf(who, sizeof who, "%s %d", code(usage).text, number);
    if (bb_error_code err = refuse_type(w, who, chunk_type, length, false)) return err;
    Chunk *c = raw_chunk(chunk_type, data, length);
    if (!c) return BBI_FAIL(w, BB_E_NOMEM, "%s: out of memory", who);
    return add_resource(w, usage, number, c);
}

extern "C" bb_error_code bb_writer_add_resource_from_file(bb_writer *w, uint32_t usage, int32_t number,
                                                          uint32_t chunk_type, FILE *file, uint64_t offset,
                                                          uint32_t length) {
    if (!live(w)) return BB_E_BADMAP;
    char who[32];
    std::snprintf(who, sizeof who, "%s %d", code(usage).text, number);
    if (bb_error_code err = refuse_type(w, who, chunk_type, length, true)) return err;
    Chunk *c = new_chunk(chunk_type, Kind::kRaw);
    if (!c) return BBI_FAIL(w, BB_E_NOMEM, "%s: out of memory", who);
    c->source.file = file;
    c->source.offset = offset;
    c->source.length = length;
    return add_resource(w, usage, number, c);
}

extern "C" bb_error_code bb_writer_remove_resource(bb_writer *w, uint32_t usage, int32_t number) {
    if (!live(w)) return BB_E_BADMAP;
    bool found = false;
    for (size_t i = 0; i < w->entries.count;) {
        Entry e = w->entries.data[i];
        if (e.usage != usage || e.number != number) {
            i++;
            continue;
        }
        found = true;
        std::memmove(w->entries.data + i, w->entries.data + i + 1, (w->entries.count - i - 1) * sizeof(Entry));
        w->entries.count--;
        bool named = false;
        for (size_t j = 0; j < w->entries.count; j++) named = named || w->entries.data[j].chunk == e.chunk;
        if (named) continue;
        for (size_t j = 0; j < w->chunks.count; j++)
            if (w->chunks.data[j].chunk == e.chunk) {
                remove_chunk_at(w, j);
                break;
            }
    }
    if (!found) return BBI_FAIL(w, BB_E_NOTFOUND, "%s %d: the writer holds no such resource", code(usage).text, number);
    // What named the resource goes with it.
    drop_descriptions(w, usage, number);
    for (size_t i = w->chunks.count; i-- > 0;) {
        Chunk *c = w->chunks.data[i].chunk;
        if (c->resource) continue;
        if (usage == BB_ID_Pict && c->kind == Kind::kResolution) {
            drop_number(c->scales, number);
        } else if (usage == BB_ID_Snd && c->kind == Kind::kLoop) {
            drop_number(c->repeats, number);
        } else if (usage == BB_ID_Pict && c->type == BB_ID_Fspc && c->source.data && c->source.length == 4 &&
                   static_cast<int32_t>(bbi_be32(c->source.data)) == number) {
            remove_chunk_at(w, i);
        }
    }
    return ok(w);
}

extern "C" bb_error_code bb_writer_set_release(bb_writer *w, uint16_t release) {
    if (!live(w)) return BB_E_BADMAP;
    const unsigned char b[2] = {static_cast<unsigned char>(release >> 8), static_cast<unsigned char>(release)};
    return set_raw(w, BB_ID_RelN, b, 2);
}

extern "C" bb_error_code bb_writer_set_story_header(bb_writer *w, const bb_zheader_info *header) {
    if (!live(w)) return BB_E_BADMAP;
    unsigned char b[13] = {0};
    b[0] = static_cast<unsigned char>(header->release >> 8);
    b[1] = static_cast<unsigned char>(header->release);
    std::memcpy(b + 2, header->serial, 6);
    b[8] = static_cast<unsigned char>(header->checksum >> 8);
    b[9] = static_cast<unsigned char>(header->checksum);
    return set_raw(w, BB_ID_IFhd, b, sizeof b);
}

extern "C" bb_error_code bb_writer_set_story_header_from_story(bb_writer *w, const void *story, uint32_t length) {
    if (!live(w)) return BB_E_BADMAP;
    const unsigned char *p = static_cast<const unsigned char *>(story);
    if (length >= 4 && std::memcmp(p, "Glul", 4) == 0) {
        if (length < 128)
            return BBI_FAIL(w, BB_E_FORMAT, "IFhd: a Glulx story header is its first 128 bytes, and only %u were given",
                        static_cast<unsigned>(length));
        return set_raw(w, BB_ID_IFhd, p, 128);
    }
    if (length < 64 || p[0] < 1 || p[0] > 8)
        return BBI_FAIL(w, BB_E_FORMAT, "IFhd: the bytes given are neither a Glulx story nor a Z-code story's 64-byte header");
    bb_zheader_info h;
    h.release = bbi_be16(p + 2);
    std::memcpy(h.serial, p + 0x12, 6);
    h.checksum = bbi_be16(p + 0x1C);
    return bb_writer_set_story_header(w, &h);
}

extern "C" bb_error_code bb_writer_set_story_header_from_exec(bb_writer *w) {
    if (!live(w)) return BB_E_BADMAP;
    Chunk *c = new_chunk(BB_ID_IFhd, Kind::kHeaderFromExec);
    if (!c) return BBI_FAIL(w, BB_E_NOMEM, "IFhd: out of memory");
    return place(w, c);
}

extern "C" bb_error_code bb_writer_set_window(bb_writer *w, const bb_resolution_info *win) {
    if (!live(w)) return BB_E_BADMAP;
    if (win->std_width == 0 || win->std_height == 0)
        return BBI_FAIL(w, BB_E_FORMAT, "Reso: the standard window is %ux%u, and both sides must be non-zero",
                    static_cast<unsigned>(win->std_width), static_cast<unsigned>(win->std_height));
    if ((win->min_width && win->min_width > win->std_width) || (win->min_height && win->min_height > win->std_height) ||
        (win->max_width && win->max_width < win->std_width) || (win->max_height && win->max_height < win->std_height))
        return BBI_FAIL(w, BB_E_FORMAT, "Reso: the standard window %ux%u lies outside its limits %ux%u to %ux%u",
                    static_cast<unsigned>(win->std_width), static_cast<unsigned>(win->std_height),
                    static_cast<unsigned>(win->min_width), static_cast<unsigned>(win->min_height),
                    static_cast<unsigned>(win->max_width), static_cast<unsigned>(win->max_height));
    Chunk *c = hint_chunk(w, BB_ID_Reso, Kind::kResolution);
    if (!c) return BBI_FAIL(w, BB_E_NOMEM, "Reso: out of memory");
    c->has_window = true;
    c->window = *win;
    return ok(w);
}

extern "C" bb_error_code bb_writer_set_picture_scaling(bb_writer *w, int32_t picture, const bb_picture_hint *hint) {
    if (!live(w)) return BB_E_BADMAP;
    if (!hint) {
        const int32_t at = find_chunk(w, BB_ID_Reso);
        if (at >= 0) drop_number(w->chunks.data[at].chunk->scales, picture);
        return ok(w);
    }
    if (!ratio_ok(hint->min_num, hint->min_den) || !ratio_ok(hint->max_num, hint->max_den))
        return BBI_FAIL(w, BB_E_FORMAT, "Pict %d: a scaling ratio has one half 0 (0/0 is no limit; n/0 and 0/n mean nothing)",
                    picture);
    Chunk *c = hint_chunk(w, BB_ID_Reso, Kind::kResolution);
    if (!c) return BBI_FAIL(w, BB_E_NOMEM, "Pict %d: out of memory", picture);
    for (size_t j = 0; j < c->scales.count; j++)
        if (c->scales.data[j].number == picture) {
            c->scales.data[j].hint = *hint;
            return ok(w);
        }
    if (!bbi_check::push(c->scales, Scale{picture, *hint})) {
        drop_if_empty(w, c);
        return BBI_FAIL(w, BB_E_NOMEM, "Pict %d: out of memory", picture);
    }
    return ok(w);
}

extern "C" bb_error_code bb_writer_set_sound_repeat(bb_writer *w, int32_t sound, uint32_t repeats) {
    if (!live(w)) return BB_E_BADMAP;
    Chunk *c = hint_chunk(w, BB_ID_Loop, Kind::kLoop);
    if (!c) return BBI_FAIL(w, BB_E_NOMEM, "Snd %d: out of memory", sound);
    for (size_t j = 0; j < c->repeats.count; j++)
        if (c->repeats.data[j].number == sound) {
            c->repeats.data[j].value = repeats;
            return ok(w);
        }
    if (!bbi_check::push(c->repeats, Repeat{sound, repeats})) {
        drop_if_empty(w, c);
        return BBI_FAIL(w, BB_E_NOMEM, "Snd %d: out of memory", sound);
    }
    return ok(w);
}

extern "C" bb_error_code bb_writer_clear_sound_repeat(bb_writer *w, int32_t sound) {
    if (!live(w)) return BB_E_BADMAP;
    const int32_t at = find_chunk(w, BB_ID_Loop);
    if (at >= 0) drop_number(w->chunks.data[at].chunk->repeats, sound);
    return ok(w);
}

extern "C" bb_error_code bb_writer_set_palette_depth(bb_writer *w, int32_t depth) {
    if (!live(w)) return BB_E_BADMAP;
    if (depth != 16 && depth != 32)
        return BBI_FAIL(w, BB_E_FORMAT, "Plte: a colour depth must be 16 or 32, not %d", depth);
    const unsigned char b = static_cast<unsigned char>(depth);
    return set_raw(w, BB_ID_Plte, &b, 1);
}

extern "C" bb_error_code bb_writer_set_palette_colors(bb_writer *w, const bb_color *colors, int32_t count) {
    if (!live(w)) return BB_E_BADMAP;
    if (count < 1 || count > 256)
        return BBI_FAIL(w, BB_E_FORMAT, "Plte: a palette holds 1 to 256 colours, not %d", count);
    unsigned char b[3 * 256];
    for (size_t i = 0; i < static_cast<size_t>(count); i++) {
        b[3 * i] = colors[i].red;
        b[3 * i + 1] = colors[i].green;
        b[3 * i + 2] = colors[i].blue;
    }
    return set_raw(w, BB_ID_Plte, b, static_cast<uint32_t>(3 * count));
}

extern "C" bb_error_code bb_writer_set_cover(bb_writer *w, int32_t picture) {
    if (!live(w)) return BB_E_BADMAP;
    const uint32_t v = static_cast<uint32_t>(picture);
    const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    return set_raw(w, BB_ID_Fspc, b, 4);
}

extern "C" bb_error_code bb_writer_set_description(bb_writer *w, uint32_t usage, int32_t number, const char *text) {
    if (!live(w)) return BB_E_BADMAP;
    const Code who = code(usage);
    if (!text) {
        drop_descriptions(w, usage, number);
        return ok(w);
    }
    const size_t n = std::strlen(text);
    if (n > UINT32_MAX - 16) return BBI_FAIL(w, BB_E_FORMAT, "%s %d: the description is too long", who.text, number);
    if (!valid_utf8(text, n))
        return BBI_FAIL(w, BB_E_FORMAT, "%s %d: the description is not well-formed UTF-8", who.text, number);
    char *copy = static_cast<char *>(bbi_alloc(n));
    if (!copy) return BBI_FAIL(w, BB_E_NOMEM, "%s %d: out of memory", who.text, number);
    std::copy(text, text + n, copy);  // kept without a terminator, as written
    // An existing description of the resource is replaced where it stands.
    for (size_t i = 0; i < w->chunks.count; i++) {
        Chunk *c = w->chunks.data[i].chunk;
        if (c->kind != Kind::kDescriptions) continue;
        for (size_t j = 0; j < c->descriptions.count; j++) {
            Description &d = c->descriptions.data[j];
            if (d.usage != usage || d.number != number) continue;
            bbi_release(d.text);
            d.text = copy;
            d.length = static_cast<uint32_t>(n);
            return ok(w);
        }
    }
    Chunk *c = hint_chunk(w, BB_ID_RDes, Kind::kDescriptions);
    if (!c || !bbi_check::push(c->descriptions, Description{usage, number, static_cast<uint32_t>(n), copy})) {
        bbi_release(copy);
        if (c) drop_if_empty(w, c);
        return BBI_FAIL(w, BB_E_NOMEM, "%s %d: out of memory", who.text, number);
    }
    return ok(w);
}

extern "C" bb_error_code bb_writer_set_story_name(bb_writer *w, const char *name) {
    if (!live(w)) return BB_E_BADMAP;
    const size_t n = std::strlen(name);
    if (!valid_utf8(name, n)) return BBI_FAIL(w, BB_E_FORMAT, "SNam: the story name is not well-formed UTF-8");
    // Each UTF-8 character of 1 to 3 bytes becomes 2 bytes, of 4 bytes 4:
    // never more bytes than the text has, and 2 for a 1-byte text.
    unsigned char *out = static_cast<unsigned char *>(bbi_alloc(2 * n));
    if (!out) return BBI_FAIL(w, BB_E_NOMEM, "SNam: out of memory");
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
    size_t len = 0;
    for (size_t at = 0; at < n;) {
        uint32_t cp = 0;
        at += utf8_next(p + at, n - at, &cp);  // well-formed: checked above
        if (cp >= 0x10000) {
            cp -= 0x10000;
            const uint32_t hi = 0xD800 + (cp >> 10), lo = 0xDC00 + (cp & 0x3FF);
            out[len++] = static_cast<unsigned char>(hi >> 8);
            out[len++] = static_cast<unsigned char>(hi);
            out[len++] = static_cast<unsigned char>(lo >> 8);
            out[len++] = static_cast<unsigned char>(lo);
        } else {
            out[len++] = static_cast<unsigned char>(cp >> 8);
            out[len++] = static_cast<unsigned char>(cp);
        }
    }
    if (len > UINT32_MAX) {
        bbi_release(out);
        return BBI_FAIL(w, BB_E_FORMAT, "SNam: the story name is too long");
    }
    const bb_error_code err = set_raw(w, BB_ID_SNam, out, static_cast<uint32_t>(len));
    bbi_release(out);
    return err;
}

namespace {

bb_error_code set_text(bb_writer *w, uint32_t type, const char *text) {
    if (!printable_ascii(text))
        return BBI_FAIL(w, BB_E_FORMAT, "%s: the text holds a character outside printable ASCII (0x20 to 0x7E)",
                    code(type).text);
    const size_t n = std::strlen(text);
    if (n > UINT32_MAX) return BBI_FAIL(w, BB_E_FORMAT, "%s: the text is too long", code(type).text);
    return set_raw(w, type, text, static_cast<uint32_t>(n));
}

} // namespace

extern "C" bb_error_code bb_writer_set_author(bb_writer *w, const char *text) {
    if (!live(w)) return BB_E_BADMAP;
    return set_text(w, BB_ID_AUTH, text);
}

extern "C" bb_error_code bb_writer_set_copyright(bb_writer *w, const char *text) {
    if (!live(w)) return BB_E_BADMAP;
    return set_text(w, BB_ID_Copyright, text);
}

extern "C" bb_error_code bb_writer_add_annotation(bb_writer *w, const char *text) {
    if (!live(w)) return BB_E_BADMAP;
    return set_text(w, BB_ID_ANNO, text);
}

extern "C" bb_error_code bb_writer_set_metadata(bb_writer *w, const void *xml, uint32_t length) {
    if (!live(w)) return BB_E_BADMAP;
    bb_metadata *md = nullptr;
    const bb_error_code err = bbi_parse_metadata(static_cast<const char *>(xml), length, &md);
    bbi_free_metadata(md);
    if (err == BB_E_NOMEM) return BBI_FAIL(w, err, "IFmd: out of memory");
    if (err != BB_OK)
        return BBI_FAIL(w, BB_E_FORMAT, "IFmd: the record is not well-formed XML, or no <ifindex> holding a <story>");
    return set_raw(w, BB_ID_IFmd, xml, length);
}

extern "C" bb_error_code bb_writer_set_adaptive_palette(bb_writer *w, const int32_t *pictures, int32_t count) {
    if (!live(w)) return BB_E_BADMAP;
    if (count < 0 || count > (INT32_MAX / 4)) return BBI_FAIL(w, BB_E_FORMAT, "APal: %d pictures cannot be listed", count);
    unsigned char *b = static_cast<unsigned char *>(bbi_alloc(4 * static_cast<size_t>(count)));
    if (!b) return BBI_FAIL(w, BB_E_NOMEM, "APal: out of memory");
    for (size_t i = 0; i < static_cast<size_t>(count); i++) {
        const uint32_t v = static_cast<uint32_t>(pictures[i]);
        b[4 * i] = static_cast<unsigned char>(v >> 24);
        b[4 * i + 1] = static_cast<unsigned char>(v >> 16);
        b[4 * i + 2] = static_cast<unsigned char>(v >> 8);
        b[4 * i + 3] = static_cast<unsigned char>(v);
    }
    const bb_error_code err = set_raw(w, BB_ID_APal, b, 4 * static_cast<uint32_t>(count));
    bbi_release(b);
    return err;
}

namespace {

// A chunk of one of the hint types whose entries the calls edit, decoded
// from its bytes.
bb_error_code add_hint_chunk(bb_writer *w, uint32_t type, const unsigned char *p, uint32_t length) {
    const Kind kind = type == BB_ID_Reso ? Kind::kResolution : type == BB_ID_Loop ? Kind::kLoop : Kind::kDescriptions;
    Chunk *c = new_chunk(type, kind);
    if (!c) return BBI_FAIL(w, BB_E_NOMEM, "%s: out of memory", code(type).text);
    const bb_error_code err = kind == Kind::kResolution ? decode_resolution(*c, p, length)
                              : kind == Kind::kLoop     ? decode_loop(*c, p, length)
                                                        : decode_descriptions(*c, p, length);
    if (err != BB_OK) {
        free_chunk(c);
        if (err == BB_E_NOMEM) return BBI_FAIL(w, err, "%s: out of memory", code(type).text);
        return BBI_FAIL(w, err, "%s: the %u bytes do not hold whole entries", code(type).text,
                    static_cast<unsigned>(length));
    }
    return place(w, c);
}

bool decoded_type(uint32_t type) { return type == BB_ID_Reso || type == BB_ID_Loop || type == BB_ID_RDes; }

bb_error_code refuse_chunk_type(bb_writer *w, uint32_t type) {
    if (type == BB_ID_RIdx) return BBI_FAIL(w, BB_E_FORMAT, "RIdx: the writer makes the resource index itself");
    if (type == BB_ID_FORM) return BBI_FAIL(w, BB_E_FORMAT, "FORM: a nested form is added as a resource");
    return BB_OK;
}

} // namespace

extern "C" bb_error_code bb_writer_add_chunk(bb_writer *w, uint32_t type, const void *data, uint32_t length) {
    if (!live(w)) return BB_E_BADMAP;
    if (bb_error_code err = refuse_chunk_type(w, type)) return err;
    if (decoded_type(type)) return add_hint_chunk(w, type, static_cast<const unsigned char *>(data), length);
    return set_raw(w, type, data, length);
}

extern "C" bb_error_code bb_writer_add_chunk_from_file(bb_writer *w, uint32_t type, FILE *file, uint64_t offset,
                                                       uint32_t length) {
    if (!live(w)) return BB_E_BADMAP;
    if (bb_error_code err = refuse_chunk_type(w, type)) return err;
    Source s;
    s.file = file;
    s.offset = offset;
    s.length = length;
    // Hint chunks and the cover are read now: the calls edit them.  Only
    // bytes the stream holds are allocated for.
    if (decoded_type(type) || type == BB_ID_Fspc) {
        off_t end = -1;
        if (fseeko(file, 0, SEEK_END) == 0) end = ftello(file);
        if (end < 0 || offset > static_cast<uint64_t>(end) || length > static_cast<uint64_t>(end) - offset)
            return BBI_FAIL(w, BB_E_READ, "%s: the stream does not hold its %u bytes at offset %llu", code(type).text,
                            static_cast<unsigned>(length), static_cast<unsigned long long>(offset));
        unsigned char *p = static_cast<unsigned char *>(bbi_alloc(length));
        if (!p) return BBI_FAIL(w, BB_E_NOMEM, "%s: out of memory", code(type).text);
        bb_error_code err = read_source(s, 0, p, length);
        if (err != BB_OK) {
            bbi_release(p);
            return BBI_FAIL(w, err, "%s: cannot read its %u bytes", code(type).text, static_cast<unsigned>(length));
        }
        err = decoded_type(type) ? add_hint_chunk(w, type, p, length) : set_raw(w, type, p, length);
        bbi_release(p);
        return err;
    }
    Chunk *c = new_chunk(type, Kind::kRaw);
    if (!c) return BBI_FAIL(w, BB_E_NOMEM, "%s: out of memory", code(type).text);
    c->source = s;
    return place(w, c);
}

extern "C" bb_error_code bb_writer_remove_chunks(bb_writer *w, uint32_t type) {
    if (!live(w)) return BB_E_BADMAP;
    bool found = false;
    for (size_t i = w->chunks.count; i-- > 0;)
        if (w->chunks.data[i].chunk->type == type && !w->chunks.data[i].chunk->resource) {
            remove_chunk_at(w, i);
            found = true;
        }
    if (!found) return BBI_FAIL(w, BB_E_NOTFOUND, "%s: the writer holds no such chunk", code(type).text);
    return ok(w);
}

extern "C" bb_error_code bb_writer_get_mends(const bb_writer *w, const bb_writer_mend **list, int32_t *count) {
    if (list) *list = nullptr;
    if (count) *count = 0;
    if (!live(w)) return BB_E_BADMAP;
    if (list) *list = w->mends.count ? w->mends.data : nullptr;
    if (count) *count = static_cast<int32_t>(w->mends.count);
    return BB_OK;
}

extern "C" bb_error_code bb_writer_validate(bb_writer *w, const bb_writer_problem **list, int32_t *count) {
    if (list) *list = nullptr;
    if (count) *count = 0;
    if (!live(w)) return BB_E_BADMAP;
    const bb_error_code err = check_all(w);
    if (list) *list = w->problems.count ? w->problems.data : nullptr;
    if (count) *count = static_cast<int32_t>(w->problems.count);
    return err;
}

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
    if (!bbi_check::push(b.w->mends, m)) {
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
    if (!bbi_check::push(b.w->chunks, Slot{c})) {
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
    if (n > 0 && !bbi_check::reserve(kept, n)) return BB_E_NOMEM;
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
                if (!holder || !bbi_check::push(w->chunks, Slot{holder})) {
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
            if (!bbi_check::push(w->entries, Entry{next->usage, next->number, holder})) err = BB_E_NOMEM;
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
    bbi_check::release(kept);
    if (err == BB_OK && b.out_of_memory) err = BB_E_NOMEM;
    return err;
}

} // namespace

extern "C" bb_error_code bb_writer_create_from_map(bb_map_record *map, bb_writer **out) {
    return bbi_writer_from_map(map, false, out);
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

// ===========================================================================
// The rules checked before a byte is written.
// ===========================================================================
//
// The check walks the index entries, then the chunks in the writer's order,
// and lists every problem it finds, each named by its item.  It reads only
// what a rule needs: each stream range's size, the first bytes of each
// resource (through the library's content identification), the heads of
// the executable and of song modules, and the whole metadata record.  It
// also makes the bytes of the chunks the writer holds as entries ("Reso",
// "Loop", "RDes", and a story header made from the executable).

namespace {

// The largest metadata record the check reads; the collection check reads
// no more either.
constexpr uint32_t kMaxMetadata = 16u << 20;

struct Checker {
    bb_writer *w = nullptr;
    bool out_of_memory = false;
    bb_error_code io = BB_OK;  // the first read failure
    const Entry *exec = nullptr;  // the primary executable
    uint32_t *sorted = nullptr;   // entry numbers by usage, number and place
    const Chunk *at = nullptr;    // the chunk being checked, for a read failure's message
};

// Adds a problem: the item's name, then text.
void add_text(Checker &ck, bool has_resource, uint32_t usage, int32_t number, uint32_t type, const char *text) {
    char name[40];
    if (has_resource)
        std::snprintf(name, sizeof name, "%s %d: ", code(usage).text, number);
    else if (type != 0)
        std::snprintf(name, sizeof name, "%s: ", code(type).text);
    else
        std::snprintf(name, sizeof name, "the collection: ");
    const size_t n = std::strlen(name), len = std::strlen(text);
    char *copy = static_cast<char *>(bbi_alloc(n + len + 1));
    if (!copy) {
        ck.out_of_memory = true;
        return;
    }
    std::snprintf(copy, n + len + 1, "%s%s", name, text);
    bb_writer_problem p;
    p.has_resource = has_resource ? 1 : 0;
    p.usage = has_resource ? usage : 0;
    p.number = has_resource ? number : 0;
    p.chunk_type = type;
    p.message = copy;
    if (!bbi_check::push(ck.w->problems, p)) {
        bbi_release(copy);
        ck.out_of_memory = true;
    }
}

// Adds a problem whose text is formatted with printf rules.
#define BBI_PROBLEM(ck, has_resource, usage, number, type, ...)                                \
    do {                                                                                       \
        char bbi_text_[400];                                                                   \
        std::snprintf(bbi_text_, sizeof bbi_text_, __VA_ARGS__);                               \
        add_text((ck), (has_resource), (usage), (number), (type), bbi_text_);                  \
    } while (0)

#define RES_PROBLEM(ck, e, ...) BBI_PROBLEM((ck), true, (e).usage, (e).number, (e).chunk->type, __VA_ARGS__)
#define CHUNK_PROBLEM(ck, c, ...) BBI_PROBLEM((ck), false, 0, 0, (c).type, __VA_ARGS__)

// Whether a raw source's stream holds its range; records a failing seek.
bool holds_range(Checker &ck, const Source &s) {
    if (s.data || s.length == 0) return true;
    if (fseeko(s.file, 0, SEEK_END) != 0) {
        ck.io = BB_E_READ;
        return true;
    }
    const off_t end = ftello(s.file);
    if (end < 0) {
        ck.io = BB_E_READ;
        return true;
    }
    const uint64_t size = static_cast<uint64_t>(end);
    return s.offset <= size && s.length <= size - s.offset;
}

// Reads up to n bytes from the start of a chunk's source; how many, or 0
// after a read failure (recorded).
uint32_t head(Checker &ck, const Chunk &c, unsigned char *out, uint32_t n) {
    const uint32_t want = std::min(n, c.source.length);
    if (read_source(c.source, 0, out, want) != BB_OK) {
        ck.io = BB_E_READ;
        return 0;
    }
    return want;
}

// The first entry of (usage, number), by binary search.
const Entry *find_entry(const Checker &ck, uint32_t usage, int32_t number) {
    const Entry *all = ck.w->entries.data;
    const uint32_t *end = ck.sorted + ck.w->entries.count;
    const uint32_t *begin = ck.sorted;
    const uint32_t *at = std::lower_bound(begin, end, 0u, [&](uint32_t i, uint32_t) {
        return all[i].usage != usage ? all[i].usage < usage : all[i].number < number;
    });
    return at != end && all[*at].usage == usage && all[*at].number == number ? &all[*at] : nullptr;
}

// ---------------------------------------------------------------------------
// Index entries.

bool check_entries(Checker &ck) {
    bb_writer *w = ck.w;
    const size_t n = w->entries.count;
    ck.sorted = static_cast<uint32_t *>(bbi_alloc(n * sizeof(uint32_t)));
    if (!ck.sorted) return false;
    for (size_t i = 0; i < w->chunks.count; i++) w->chunks.data[i].chunk->first_entry = nullptr;
    for (size_t i = 0; i < n; i++) {
        const Entry &e = w->entries.data[i];
        ck.sorted[i] = static_cast<uint32_t>(i);
        if (!e.chunk->first_entry) e.chunk->first_entry = &e;
        if (e.usage == BB_ID_Exec && (!ck.exec || (e.number == 0 && ck.exec->number != 0))) ck.exec = &e;
    }
    const Entry *all = w->entries.data;
    std::sort(ck.sorted, ck.sorted + n, [all](uint32_t a, uint32_t b) {
        if (all[a].usage != all[b].usage) return all[a].usage < all[b].usage;
        if (all[a].number != all[b].number) return all[a].number < all[b].number;
        return a < b;
    });
    for (size_t i = 0; i < n; i++) {
        const Entry &e = w->entries.data[i];
        const Entry *first = find_entry(ck, e.usage, e.number);
        if (first != &e) RES_PROBLEM(ck, e, "given twice: one usage and number name one resource");
        if (e.usage == BB_ID_Exec && e.number != 0) RES_PROBLEM(ck, e, "an executable must be numbered 0");
        if (!fits_usage(e.usage, e.chunk->type)) {
            if (is_optional(e.chunk->type))
                RES_PROBLEM(ck, e, "a '%s' chunk is no resource", code(e.chunk->type).text);
            else
                RES_PROBLEM(ck, e, "a '%s' chunk cannot hold a '%s' resource", code(e.chunk->type).text,
                            code(e.usage).text);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Resource content.

// A "SONG" takes its samples from other sounds, named "SND<n>" in the name
// fields of its 31 sample records (after a 20-byte title, 30 bytes each,
// the name first); each must be an AIFF sound.
void check_song(Checker &ck, const Entry &e) {
    unsigned char h[20 + 31 * 30];
    const uint32_t got = head(ck, *e.chunk, h, sizeof h);
    for (size_t s = 0; s < 31 && 20 + 30 * (s + 1) <= got; s++) {
        const unsigned char *name = h + 20 + 30 * s;
        if (std::memcmp(name, "SND", 3) != 0) continue;
        int64_t number = 0;
        size_t i = 3;
        while (i < 22 && name[i] >= '0' && name[i] <= '9' && number < INT32_MAX) number = number * 10 + (name[i++] - '0');
        if (i == 3 || number > INT32_MAX) continue;
        const Entry *sample = find_entry(ck, BB_ID_Snd, static_cast<int32_t>(number));
        unsigned char form[12];
        const bool aiff = sample && sample->chunk->type == BB_ID_FORM && head(ck, *sample->chunk, form, 12) == 12 &&
                          bbi_be32(form + 8) == BB_ID_AIFF;
        if (!aiff)
            RES_PROBLEM(ck, e, "song sample %zu is sound %lld, %s", s + 1, static_cast<long long>(number),
                        sample ? "which is no AIFF sound" : "which the collection does not hold");
    }
}

void check_content(Checker &ck, const Entry &e) {
    const Chunk &c = *e.chunk;
    if (!holds_range(ck, c.source)) {
        RES_PROBLEM(ck, e, "the stream does not hold the %u bytes at offset %llu", static_cast<unsigned>(c.source.length),
                    static_cast<unsigned long long>(c.source.offset));
        return;
    }
    if (ck.io != BB_OK) return;
    if (c.type == BB_ID_FORM) {
        unsigned char h[12];
        const uint32_t got = head(ck, c, h, 12);
        if (ck.io != BB_OK) return;
        if (got < 12 || bbi_be32(h) != BB_ID_FORM || bbi_be32(h + 4) != c.source.length - 8) {
            RES_PROBLEM(ck, e, "the bytes are no nested FORM whose length gives its %u bytes",
                        static_cast<unsigned>(c.source.length));
            return;
        }
        const uint32_t form_type = bbi_be32(h + 8);
        if (e.usage == BB_ID_Snd && form_type != BB_ID_AIFF && form_type != BB_ID('A', 'I', 'F', 'C'))
            RES_PROBLEM(ck, e, "a sound FORM holds '%s', not 'AIFF'", code(form_type).text);
    }
    if (c.type == BB_ID_Rect && c.source.length != 8)
        RES_PROBLEM(ck, e, "a 'Rect' is 8 bytes (width and height), not %u", static_cast<unsigned>(c.source.length));
    bb_content_info info;
    const bb_error_code err = c.source.data
                                  ? bbi_identify_content_in_memory(c.source.data, c.source.length, c.type, &info)
                                  : bbi_identify_content(c.source.file, c.source.offset, c.source.length, c.type, &info);
    if (err == BB_E_FORMAT) {
        RES_PROBLEM(ck, e, "the bytes start as a '%s' chunk's content does, but its header is cut short or broken",
                    code(c.type).text);
        return;
    }
    if (err != BB_OK) {
        if (err == BB_E_NOMEM) ck.out_of_memory = true;
        else ck.io = err;
        return;
    }
    if (info.signature == BB_SIGNATURE_MISMATCH)
        RES_PROBLEM(ck, e, "the bytes do not start as a '%s' chunk's content must", code(c.type).text);
    if (c.type == BB_ID_SONG) check_song(ck, e);
}

// ---------------------------------------------------------------------------
// Optional chunks.

unsigned char *made_block(Checker &ck, Chunk &c, size_t n) {
    bbi_release(c.made);
    c.made = static_cast<unsigned char *>(bbi_alloc(n));
    c.made_length = 0;
    if (!c.made) ck.out_of_memory = true;
    return c.made;
}

void put32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The resources a hint chunk's entries name (scaling entries for
// pictures, repeats for sounds): each must exist, be named once, and hold a
// chunk no other entry's resource holds, since a reader ties the hint to
// the chunk.  Sorted by chunk, then number, the entries that break this
// stand next to the one they clash with.
template <typename T>
void check_numbers(Checker &ck, const Chunk &c, uint32_t usage, const Vec<T> &entries, const char *what,
                   const char *noun, const char *verb) {
    struct Named {
        const Chunk *chunk;
        int32_t number;
        size_t order;
    };
    Vec<Named> named;
    if (entries.count > 0 && !bbi_check::reserve(named, entries.count)) {
        ck.out_of_memory = true;
        return;
    }
    for (size_t i = 0; i < entries.count; i++) {
        const int32_t number = entries.data[i].number;
        const Entry *e = find_entry(ck, usage, number);
        if (e)
            named.data[named.count++] = Named{e->chunk, number, i};
        else
            BBI_PROBLEM(ck, true, usage, number, c.type, "%s is given for a %s the collection does not hold", what, noun);
    }
    std::sort(named.data, named.data + named.count, [](const Named &a, const Named &b) {
        if (a.chunk != b.chunk) return std::less<const Chunk *>()(a.chunk, b.chunk);
        return a.number != b.number ? a.number < b.number : a.order < b.order;
    });
    for (size_t i = 1; i < named.count; i++) {
        const Named &prev = named.data[i - 1], &n = named.data[i];
        if (n.chunk != prev.chunk) continue;
        if (n.number == prev.number)
            BBI_PROBLEM(ck, true, usage, n.number, c.type, "%s is given twice", what);
        else
            BBI_PROBLEM(ck, true, usage, n.number, c.type, "shares its chunk with %s %d, and both %s", noun,
                        prev.number, verb);
    }
    bbi_check::release(named);
}

void make_resolution(Checker &ck, Chunk &c) {
    const bb_resolution_info &win = c.window;
    if (!c.has_window) {
        CHUNK_PROBLEM(ck, c, "picture scaling needs the window sizes, and none were given");
    } else if (win.std_width == 0 || win.std_height == 0) {
        CHUNK_PROBLEM(ck, c, "the standard window is %ux%u, and both sides must be non-zero",
                      static_cast<unsigned>(win.std_width), static_cast<unsigned>(win.std_height));
    } else if ((win.min_width && win.min_width > win.std_width) ||
               (win.min_height && win.min_height > win.std_height) ||
               (win.max_width && win.max_width < win.std_width) ||
               (win.max_height && win.max_height < win.std_height)) {
        CHUNK_PROBLEM(ck, c, "the standard window %ux%u lies outside its limits %ux%u to %ux%u",
                      static_cast<unsigned>(win.std_width), static_cast<unsigned>(win.std_height),
                      static_cast<unsigned>(win.min_width), static_cast<unsigned>(win.min_height),
                      static_cast<unsigned>(win.max_width), static_cast<unsigned>(win.max_height));
    }
    for (size_t i = 0; i < c.scales.count; i++) {
        const bb_picture_hint &h = c.scales.data[i].hint;
        if ((h.min_num == 0) != (h.min_den == 0) || (h.max_num == 0) != (h.max_den == 0))
            BBI_PROBLEM(ck, true, BB_ID_Pict, c.scales.data[i].number, c.type, "a scaling ratio has one half 0");
    }
    check_numbers(ck, c, BB_ID_Pict, c.scales, "scaling", "picture", "are scaled");
    if (c.scales.count > (UINT32_MAX - 24) / 28) {
        CHUNK_PROBLEM(ck, c, "too many scaling entries");
        return;
    }
    unsigned char *p = made_block(ck, c, 24 + 28 * c.scales.count);
    if (!p) return;
    const uint32_t wv[6] = {win.std_width, win.std_height, win.min_width, win.min_height, win.max_width, win.max_height};
    for (size_t i = 0; i < 6; i++) put32(p + 4 * i, wv[i]);
    for (size_t i = 0; i < c.scales.count; i++) {
        const Scale &s = c.scales.data[i];
        unsigned char *q = p + 24 + 28 * i;
        const uint32_t v[7] = {static_cast<uint32_t>(s.number), s.hint.std_num, s.hint.std_den, s.hint.min_num,
                               s.hint.min_den,                  s.hint.max_num, s.hint.max_den};
        for (size_t k = 0; k < 7; k++) put32(q + 4 * k, v[k]);
    }
    c.made_length = static_cast<uint32_t>(24 + 28 * c.scales.count);
}

void make_loop(Checker &ck, Chunk &c) {
    check_numbers(ck, c, BB_ID_Snd, c.repeats, "a repeat count", "sound", "have repeat counts");
    if (c.repeats.count > UINT32_MAX / 8) {
        CHUNK_PROBLEM(ck, c, "too many repeat entries");
        return;
    }
    unsigned char *p = made_block(ck, c, 8 * c.repeats.count);
    if (!p) return;
    for (size_t i = 0; i < c.repeats.count; i++) {
        put32(p + 8 * i, static_cast<uint32_t>(c.repeats.data[i].number));
        put32(p + 8 * i + 4, c.repeats.data[i].value);
    }
    c.made_length = static_cast<uint32_t>(8 * c.repeats.count);
}

void make_descriptions(Checker &ck, Chunk &c) {
    uint64_t total = 4;
    for (size_t i = 0; i < c.descriptions.count; i++) total += 12 + static_cast<uint64_t>(c.descriptions.data[i].length);
    if (total > UINT32_MAX || c.descriptions.count > UINT32_MAX) {
        CHUNK_PROBLEM(ck, c, "the descriptions pass 4 GiB");
        return;
    }
    unsigned char *p = made_block(ck, c, static_cast<size_t>(total));
    if (!p) return;
    put32(p, static_cast<uint32_t>(c.descriptions.count));
    size_t at = 4;
    for (size_t i = 0; i < c.descriptions.count; i++) {
        const Description &d = c.descriptions.data[i];
        put32(p + at, d.usage);
        put32(p + at + 4, static_cast<uint32_t>(d.number));
        put32(p + at + 8, d.length);
        if (d.length) std::memcpy(p + at + 12, d.text, d.length);
        at += 12 + d.length;
    }
    c.made_length = static_cast<uint32_t>(total);
}

// The executable's first n bytes (n at most 128); how many it has.
uint32_t exec_head(Checker &ck, unsigned char *out, uint32_t n) {
    if (!ck.exec || !holds_range(ck, ck.exec->chunk->source)) return 0;
    return head(ck, *ck.exec->chunk, out, n);
}

void make_header_from_exec(Checker &ck, Chunk &c) {
    unsigned char h[128];
    const uint32_t type = ck.exec ? ck.exec->chunk->type : 0;
    const uint32_t got = exec_head(ck, h, 128);
    if (ck.io != BB_OK) return;
    if (type == BB_ID_GLUL && got == 128) {
        if (unsigned char *p = made_block(ck, c, 128)) {
            std::memcpy(p, h, 128);
            c.made_length = 128;
        }
    } else if (type == BB_ID_ZCOD && got >= 64) {
        if (unsigned char *p = made_block(ck, c, 13)) {
            std::memset(p, 0, 13);
            std::memcpy(p, h + 2, 2);
            std::memcpy(p + 2, h + 0x12, 6);
            std::memcpy(p + 8, h + 0x1C, 2);
            c.made_length = 13;
        }
    } else {
        CHUNK_PROBLEM(ck, c, "a story header is made from a Z-code or Glulx executable, and the collection holds none");
    }
}

// A raw story header must match the executable's own.
void check_story_header(Checker &ck, const Chunk &c) {
    unsigned char ifhd[128];
    const uint32_t got = head(ck, c, ifhd, 128);
    if (ck.io != BB_OK) return;
    if (c.source.length < 13) {
        CHUNK_PROBLEM(ck, c, "%u bytes cannot hold a story header's release, serial, checksum and initial PC",
                      static_cast<unsigned>(c.source.length));
        return;
    }
    const uint32_t type = ck.exec ? ck.exec->chunk->type : 0;
    unsigned char h[128];
    if (type == BB_ID_ZCOD) {
        const uint32_t hgot = exec_head(ck, h, 64);
        if (ck.io != BB_OK || hgot < 0x1E) return;
        if (std::memcmp(ifhd, h + 2, 2) != 0 || std::memcmp(ifhd + 2, h + 0x12, 6) != 0 ||
            std::memcmp(ifhd + 8, h + 0x1C, 2) != 0)
            CHUNK_PROBLEM(ck, c, "the release, serial and checksum differ from the Z-code executable's");
    } else if (type == BB_ID_GLUL) {
        const uint32_t hgot = exec_head(ck, h, 128);
        if (ck.io != BB_OK) return;
        if (c.source.length != 128 || got != 128 || hgot != 128 || std::memcmp(ifhd, h, 128) != 0)
            CHUNK_PROBLEM(ck, c, "a Glulx story header must be the executable's first 128 bytes");
    }
}


void check_metadata(Checker &ck, const Chunk &c) {
    if (c.source.length > kMaxMetadata) {
        CHUNK_PROBLEM(ck, c, "a record of %u bytes is past the 16 MiB a reader takes", static_cast<unsigned>(c.source.length));
        return;
    }
    const char *xml = reinterpret_cast<const char *>(c.source.data);
    char *copy = nullptr;
    if (!xml) {
        copy = static_cast<char *>(bbi_alloc(c.source.length));
        if (!copy) {
            ck.out_of_memory = true;
            return;
        }
        if (read_source(c.source, 0, copy, c.source.length) != BB_OK) {
            ck.io = BB_E_READ;
            bbi_release(copy);
            return;
        }
        xml = copy;
    }
    bb_metadata *md = nullptr;
    const bb_error_code err = bbi_parse_metadata(xml, c.source.length, &md);
    bbi_release(copy);
    if (err == BB_E_NOMEM) {
        ck.out_of_memory = true;
    } else if (err != BB_OK) {
        CHUNK_PROBLEM(ck, c, "the record is not well-formed XML, or no <ifindex> holding a <story>");
    } else if (ck.exec && md->format && bbi_metadata_version_current(md->version)) {
        uint32_t exec = 0;
        if (bbi_story_format_exec(md->format, &exec) && exec != ck.exec->chunk->type)
            CHUNK_PROBLEM(ck, c, "the record says %s, but the executable is a '%s' chunk", md->format,
                          code(ck.exec->chunk->type).text);
    }
    bbi_free_metadata(md);
}

void check_raw(Checker &ck, const Chunk &c) {
    if (!holds_range(ck, c.source)) {
        CHUNK_PROBLEM(ck, c, "the stream does not hold the %u bytes at offset %llu", static_cast<unsigned>(c.source.length),
                      static_cast<unsigned long long>(c.source.offset));
        return;
    }
    if (ck.io != BB_OK) return;
    const uint32_t n = c.source.length;
    unsigned char b[4];
    switch (c.type) {
    case BB_ID_RelN:
        if (n != 2) CHUNK_PROBLEM(ck, c, "a release number is 2 bytes, not %u", static_cast<unsigned>(n));
        break;
    case BB_ID_IFhd: check_story_header(ck, c); break;
    case BB_ID_Plte:
        if (n == 1) {
            if (head(ck, c, b, 1) == 1 && b[0] != 16 && b[0] != 32)
                CHUNK_PROBLEM(ck, c, "a colour depth must be 16 or 32, not %u", b[0]);
        } else if (n == 0 || n % 3 != 0 || n / 3 > 256) {
            CHUNK_PROBLEM(ck, c, "%u bytes are neither a colour depth nor 1 to 256 colours", static_cast<unsigned>(n));
        }
        break;
    case BB_ID_Fspc: {
        if (n != 4) {
            CHUNK_PROBLEM(ck, c, "a cover is one 4-byte picture number, not %u bytes", static_cast<unsigned>(n));
            break;
        }
        if (head(ck, c, b, 4) != 4) break;
        const int32_t number = static_cast<int32_t>(bbi_be32(b));
        const Entry *pic = find_entry(ck, BB_ID_Pict, number);
        if (!pic)
            CHUNK_PROBLEM(ck, c, "the cover is picture %d, which the collection does not hold", number);
        else if (pic->chunk->type == BB_ID_Rect)
            CHUNK_PROBLEM(ck, c, "the cover is picture %d, a 'Rect' placeholder with no image", number);
        break;
    }
    case BB_ID_APal:
        if (n % 4 != 0) CHUNK_PROBLEM(ck, c, "%u bytes are not 4 for each picture number", static_cast<unsigned>(n));
        break;
    case BB_ID_IFmd: check_metadata(ck, c); break;
    case BB_ID_Reso:
    case BB_ID_Loop:
    case BB_ID_RDes:
        // Held raw only when its entries did not decode.
        CHUNK_PROBLEM(ck, c, "the %u bytes do not hold whole entries", static_cast<unsigned>(n));
        break;
    default: break;
    }
}

void check_chunks(Checker &ck) {
    bb_writer *w = ck.w;
    int seen_fspc = 0, seen_reso = 0, seen_loop = 0;
    for (size_t i = 0; i < w->chunks.count && !ck.out_of_memory && ck.io == BB_OK; i++) {
        Chunk &c = *w->chunks.data[i].chunk;
        ck.at = &c;
        if (c.resource) {
            if (c.first_entry) check_content(ck, *c.first_entry);
            continue;
        }
        const int seen = c.type == BB_ID_Fspc ? ++seen_fspc : c.type == BB_ID_Reso ? ++seen_reso
                                                            : c.type == BB_ID_Loop ? ++seen_loop : 0;
        if (seen == 2) CHUNK_PROBLEM(ck, c, "a second '%s' chunk: the collection holds one", code(c.type).text);
        switch (c.kind) {
        case Kind::kRaw: check_raw(ck, c); break;
        case Kind::kResolution: make_resolution(ck, c); break;
        case Kind::kLoop: make_loop(ck, c); break;
        case Kind::kDescriptions: make_descriptions(ck, c); break;
        case Kind::kHeaderFromExec: make_header_from_exec(ck, c); break;
        }
    }
}

void check_total(Checker &ck) {
    const bb_writer *w = ck.w;
    uint64_t total = 12 + 8 + 4 + 12 * static_cast<uint64_t>(w->entries.count);
    for (size_t i = 0; i < w->chunks.count; i++) {
        const Chunk &c = *w->chunks.data[i].chunk;
        const uint64_t n = length_of(c);
        total += (c.type == BB_ID_FORM ? 0 : 8) + n + (n & 1);
    }
    if (total > UINT32_MAX)
        BBI_PROBLEM(ck, false, 0, 0, 0, "%llu bytes are past the 4 GiB (2^32 - 1 bytes) a collection can hold",
            static_cast<unsigned long long>(total));
}

} // namespace

namespace bbi_writer {

bb_error_code check_all(bb_writer *w) {
    clear_problems(w);
    Checker ck;
    ck.w = w;
    if (!check_entries(ck)) ck.out_of_memory = true;
    else check_chunks(ck);
    if (!ck.out_of_memory && ck.io == BB_OK) check_total(ck);
    bbi_release(ck.sorted);
    if (ck.out_of_memory || ck.io != BB_OK) {
        clear_problems(w);
        if (ck.out_of_memory) return BBI_FAIL(w, BB_E_NOMEM, "the collection: out of memory while checking it");
        const Chunk *c = ck.at;
        if (c && c->first_entry)
            return BBI_FAIL(w, ck.io, "%s %d: its stream could not be read", code(c->first_entry->usage).text,
                            c->first_entry->number);
        if (c) return BBI_FAIL(w, ck.io, "%s: its stream could not be read", code(c->type).text);
        return BBI_FAIL(w, ck.io, "the collection: a stream could not be read while checking it");
    }
    if (w->problems.count > 0) return BBI_FAIL(w, BB_E_FORMAT, "%s", w->problems.data[0].message);
    return ok(w);
}

} // namespace bbi_writer

// ===========================================================================
// Writing a checked collection in one pass, front to back.
// ===========================================================================
// The container header and the index come first, their offsets worked out
// from the chunks' lengths; then each chunk, its bytes copied from memory or
// through one 64 KiB buffer from its stream, with a zero pad byte after an
// odd length.  Index entries are written in the order of their chunks, so
// the same writer always gives the same bytes.

namespace {

constexpr size_t kCopyBlock = size_t{64} * 1024;

bool put(FILE *out, const void *p, size_t n) { return n == 0 || std::fwrite(p, 1, n, out) == n; }

bool put_header(FILE *out, uint32_t type, uint32_t length) {
    unsigned char h[8];
    const uint32_t v[2] = {type, length};
    for (int i = 0; i < 2; i++)
        for (int k = 0; k < 4; k++) h[4 * i + k] = static_cast<unsigned char>(v[i] >> (24 - 8 * k));
    return put(out, h, 8);
}

// An entry and its chunk's place in the writer.
struct Placed {
    const Entry *entry;
    size_t chunk;  // index in the writer's chunks
    size_t order;  // index in the writer's entries
};

} // namespace

extern "C" bb_error_code bb_writer_write(bb_writer *w, FILE *out) {
    if (!w || w->tag != BBI_WRITER_TAG) return BB_E_BADMAP;
    bb_error_code err = check_all(w);
    if (err != BB_OK) return err;

    // Where each chunk's header will stand.
    const size_t n_chunks = w->chunks.count, n_entries = w->entries.count;
    Placed *placed = static_cast<Placed *>(bbi_alloc(n_entries * sizeof(Placed)));
    unsigned char *buffer = static_cast<unsigned char *>(bbi_alloc(kCopyBlock));
    if (!placed || !buffer) {
        bbi_release(placed);
        bbi_release(buffer);
        return BBI_FAIL(w, BB_E_NOMEM, "the collection: out of memory while writing it");
    }
    const uint32_t index_length = static_cast<uint32_t>(4 + 12 * n_entries);
    uint32_t pos = 12 + 8 + index_length;  // the check keeps the total below 4 GiB
    for (size_t i = 0; i < n_chunks; i++) {
        Chunk &c = *w->chunks.data[i].chunk;
        c.start = pos;
        c.slot = i;
        const uint32_t len = length_of(c);
        pos += (c.type == BB_ID_FORM ? 0 : 8) + len + (len & 1);
    }
    for (size_t i = 0; i < n_entries; i++) {
        const Entry &e = w->entries.data[i];
        placed[i] = Placed{&e, e.chunk->slot, i};
    }
    std::sort(placed, placed + n_entries, [](const Placed &a, const Placed &b) {
        return a.chunk != b.chunk ? a.chunk < b.chunk : a.order < b.order;
    });

    bool wrote = put_header(out, BB_ID_FORM, pos - 8);
    const unsigned char ifrs[4] = {'I', 'F', 'R', 'S'};
    wrote = wrote && put(out, ifrs, 4) && put_header(out, BB_ID_RIdx, index_length);
    unsigned char entry[12];
    for (int k = 0; k < 4; k++) entry[k] = static_cast<unsigned char>(n_entries >> (24 - 8 * k));
    wrote = wrote && put(out, entry, 4);
    for (size_t i = 0; i < n_entries && wrote; i++) {
        const uint32_t v[3] = {placed[i].entry->usage, static_cast<uint32_t>(placed[i].entry->number),
                               placed[i].entry->chunk->start};
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 4; k++) entry[4 * j + k] = static_cast<unsigned char>(v[j] >> (24 - 8 * k));
        wrote = put(out, entry, 12);
    }
    for (size_t i = 0; i < n_chunks && wrote && err == BB_OK; i++) {
        const Chunk &c = *w->chunks.data[i].chunk;
        const uint32_t len = length_of(c);
        if (c.type != BB_ID_FORM) wrote = put_header(out, c.type, len);
        if (c.kind != Kind::kRaw) {
            wrote = wrote && put(out, c.made, len);
        } else if (c.source.data) {
            wrote = wrote && put(out, c.source.data, len);
        } else if (wrote && len > 0) {
            // One seek, then the range in blocks.
            bool read_ok = bbi_seek(c.source.file, c.source.offset);
            for (uint32_t done = 0; done < len && wrote && read_ok;) {
                const size_t step = static_cast<size_t>(std::min<uint64_t>(kCopyBlock, len - done));
                read_ok = std::fread(buffer, 1, step, c.source.file) == step;
                wrote = read_ok && put(out, buffer, step);
                done += static_cast<uint32_t>(step);
            }
            if (!read_ok && c.first_entry)
                err = BBI_FAIL(w, BB_E_READ, "%s %d: its stream could not be read", code(c.first_entry->usage).text,
                               c.first_entry->number);
            else if (!read_ok)
                err = BBI_FAIL(w, BB_E_READ, "%s: its stream could not be read", code(c.type).text);
        }
        const unsigned char pad = 0;
        if (len & 1) wrote = wrote && put(out, &pad, 1);
    }
    bbi_release(placed);
    bbi_release(buffer);
    if (err != BB_OK) return err;
    // Some streams report a failed write only through their error flag.
    if (!wrote || std::fflush(out) != 0 || std::ferror(out)) return BBI_FAIL(w, BB_E_WRITE, "the collection: a write to the output failed");
    return ok(w);
}

// ===========================================================================
// Edits that keep places: a resource replaced where it stands, and the
// record's <cover> made to agree with the cover picture.
// ===========================================================================

namespace {

// Puts c in place of the chunk of (usage, number): in its slot when no other
// entry names that chunk, else just before it.  With no such resource, c
// is added as bb_writer_add_resource adds it.
bb_error_code replace_resource(bb_writer *w, uint32_t usage, int32_t number, Chunk *c) {
    Chunk *old = nullptr;
    for (size_t i = 0; i < w->entries.count && !old; i++)
        if (w->entries.data[i].usage == usage && w->entries.data[i].number == number) old = w->entries.data[i].chunk;
    if (!old) return add_resource(w, usage, number, c);
    c->resource = true;
    bool shared = false;
    for (size_t i = 0; i < w->entries.count; i++) {
        const Entry &e = w->entries.data[i];
        shared = shared || (e.chunk == old && (e.usage != usage || e.number != number));
    }
    size_t at = 0;
    while (at < w->chunks.count && w->chunks.data[at].chunk != old) at++;
    if (shared) {
        if (!bbi_check::reserve(w->chunks, w->chunks.count + 1)) {
            free_chunk(c);
            return BBI_FAIL(w, BB_E_NOMEM, "%s %d: out of memory", code(usage).text, number);
        }
        std::memmove(w->chunks.data + at + 1, w->chunks.data + at, (w->chunks.count - at) * sizeof(Slot));
        w->chunks.data[at].chunk = c;
        w->chunks.count++;
    } else {
        free_chunk(old);
        w->chunks.data[at].chunk = c;
    }
    for (size_t i = 0; i < w->entries.count; i++) {
        Entry &e = w->entries.data[i];
        if (e.usage == usage && e.number == number) e.chunk = c;
    }
    return ok(w);
}

// Reads a raw chunk's bytes whole into a new block (NULL when it cannot).
unsigned char *read_whole(const Chunk &c) {
    unsigned char *p = static_cast<unsigned char *>(bbi_alloc(c.source.length));
    if (p && read_source(c.source, 0, p, c.source.length) != BB_OK) {
        bbi_release(p);
        return nullptr;
    }
    return p;
}

// What the cover picture is: its record format ("png", "jpg") and size,
// found when the writer's "Fspc" names a PNG or JPEG picture whose size its
// header gives; *none when the writer has no cover.
bool cover_facts(const bb_writer *w, bool *none, const char **format, uint32_t *width, uint32_t *height) {
    const int32_t f = find_chunk(w, BB_ID_Fspc);
    *none = f < 0;
    if (*none) return true;
    const Chunk &fc = *w->chunks.data[f].chunk;
    unsigned char b[4];
    if (fc.kind != Kind::kRaw || fc.source.length != 4 || read_source(fc.source, 0, b, 4) != BB_OK) return false;
    const int32_t number = static_cast<int32_t>(bbi_be32(b));
    const Chunk *pc = nullptr;
    for (size_t i = 0; i < w->entries.count && !pc; i++)
        if (w->entries.data[i].usage == BB_ID_Pict && w->entries.data[i].number == number) pc = w->entries.data[i].chunk;
    if (!pc || pc->kind != Kind::kRaw || (pc->type != BB_ID_PNG && pc->type != BB_ID_JPEG)) return false;
    bb_content_info info;
    const bb_error_code err =
        pc->source.data ? bbi_identify_content_in_memory(pc->source.data, pc->source.length, pc->type, &info)
                        : bbi_identify_content(pc->source.file, pc->source.offset, pc->source.length, pc->type, &info);
    if (err != BB_OK || !(info.facts & BB_FACT_SIZE) || info.width == 0 || info.height == 0) return false;
    *format = pc->type == BB_ID_PNG ? "png" : "jpg";
    *width = info.width;
    *height = info.height;
    return true;
}

} // namespace

extern "C" bb_error_code bb_writer_replace_resource(bb_writer *w, uint32_t usage, int32_t number, uint32_t chunk_type,
                                                    const void *data, uint32_t length) {
    if (!live(w)) return BB_E_BADMAP;
    char who[32];
    std::snprintf(who, sizeof who, "%s %d", code(usage).text, number);
    if (bb_error_code err = refuse_type(w, who, chunk_type, length, false)) return err;
    Chunk *c = raw_chunk(chunk_type, data, length);
    if (!c) return BBI_FAIL(w, BB_E_NOMEM, "%s: out of memory", who);
    return replace_resource(w, usage, number, c);
}

extern "C" bb_error_code bb_writer_replace_resource_from_file(bb_writer *w, uint32_t usage, int32_t number,
                                                              uint32_t chunk_type, FILE *file, uint64_t offset,
                                                              uint32_t length) {
    if (!live(w)) return BB_E_BADMAP;
    char who[32];
    std::snprintf(who, sizeof who, "%s %d", code(usage).text, number);
    if (bb_error_code err = refuse_type(w, who, chunk_type, length, true)) return err;
    Chunk *c = new_chunk(chunk_type, Kind::kRaw);
    if (!c) return BBI_FAIL(w, BB_E_NOMEM, "%s: out of memory", who);
    c->source.file = file;
    c->source.offset = offset;
    c->source.length = length;
    return replace_resource(w, usage, number, c);
}

extern "C" bb_error_code bb_writer_update_record_cover(bb_writer *w, int32_t *changed) {
    if (!live(w)) return BB_E_BADMAP;
    if (changed) *changed = 0;
    const int32_t at = find_chunk(w, BB_ID_IFmd);
    if (at < 0) return ok(w);
    const Chunk &m = *w->chunks.data[at].chunk;
    bool none = false;
    const char *format = nullptr;
    uint32_t width = 0, height = 0;
    if (m.kind != Kind::kRaw || m.source.length > BB_READ_LIMIT || !cover_facts(w, &none, &format, &width, &height))
        return ok(w);
    unsigned char *xml = read_whole(m);
    if (!xml) return BBI_FAIL(w, BB_E_READ, "IFmd: its bytes could not be read");
    bb_record *r = nullptr;
    bb_error_code err = bb_record_open(xml, m.source.length, &r);
    bbi_release(xml);
    if (err == BB_E_FORMAT) return ok(w);  // a record that cannot be read is left to the check
    if (err != BB_OK) return BBI_FAIL(w, err, "IFmd: out of memory");
    int32_t edited = 0;
    err = bb_record_set_cover(r, none ? nullptr : format, width, height, &edited);
    if (err == BB_OK && edited) {
        const char *bytes = nullptr;
        uint32_t length = 0;
        bb_record_bytes(r, &bytes, &length);
        Chunk *c = raw_chunk(BB_ID_IFmd, bytes, length);
        err = c ? place(w, c) : BB_E_NOMEM;
    }
    bb_record_destroy(r);
    if (err != BB_OK) return BBI_FAIL(w, err, "IFmd: out of memory");
    if (changed) *changed = edited;
    return ok(w);
}

bb_error_code bbi_writer_drop_orphans(bb_writer *w, void (*each)(void *, uint32_t, uint32_t, int32_t), void *context) {
    if (!live(w)) return BB_E_BADMAP;
    auto held = [w](uint32_t usage, int32_t number) {
        for (size_t i = 0; i < w->entries.count; i++)
            if (w->entries.data[i].usage == usage && w->entries.data[i].number == number) return true;
        return false;
    };
    for (size_t i = 0; i < w->chunks.count; i++) {
        Chunk *c = w->chunks.data[i].chunk;
        if (c->kind == Kind::kResolution) {
            size_t kept = 0;
            for (size_t j = 0; j < c->scales.count; j++) {
                if (held(BB_ID_Pict, c->scales.data[j].number)) c->scales.data[kept++] = c->scales.data[j];
                else each(context, BB_ID_Reso, BB_ID_Pict, c->scales.data[j].number);
            }
            c->scales.count = kept;
        } else if (c->kind == Kind::kLoop) {
            size_t kept = 0;
            for (size_t j = 0; j < c->repeats.count; j++) {
                if (held(BB_ID_Snd, c->repeats.data[j].number)) c->repeats.data[kept++] = c->repeats.data[j];
                else each(context, BB_ID_Loop, BB_ID_Snd, c->repeats.data[j].number);
            }
            c->repeats.count = kept;
        } else if (c->kind == Kind::kDescriptions) {
            size_t kept = 0;
            for (size_t j = 0; j < c->descriptions.count; j++) {
                Description &d = c->descriptions.data[j];
                if (held(d.usage, d.number)) {
                    c->descriptions.data[kept++] = d;
                } else {
                    each(context, BB_ID_RDes, d.usage, d.number);
                    bbi_release(d.text);
                }
            }
            c->descriptions.count = kept;
        }
    }
    return ok(w);
}
