// What the writer's source files share, and nothing else: never installed.
// The writer is a list of chunks in the order they will be written, and a
// list of index entries naming the chunks that hold resources.  Raw chunks
// keep their bytes as a memory copy or a range of a stream; the hint chunks
// whose entries the calls edit one at a time ("Reso", "Loop", "RDes") keep
// their entries, and the check makes their bytes.  Every call that can fail
// allocates what it needs before it changes anything, so a failure leaves
// the writer as it was.
//
// The files, each one job: writer_record.cpp the record, its helpers and
// the calls that fill it; writer_from_map.cpp a writer made from a map,
// with its mends; writer_validate.cpp the rules checked before a byte is
// written; writer_emit.cpp the one-pass write.  Together they are one part
// of the library's top layer: they read maps and the concerns below, and
// nothing of the library calls them.
#ifndef BLORBMAP_WRITER_INTERNAL_H
#define BLORBMAP_WRITER_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "blorbmap.h"
#include "internal.h"

namespace bbi_writer {

template <typename T> using Vec = bbi_vec<T>;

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
    // Kept as stored: the check looks only at what the file's structure
    // needs (the range, a nested form's own header), not into the bytes.
    bool as_stored = false;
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

// What the format fixes, as the facts table (facts.cpp) tells it: the
// resource types each usage may hold, the optional chunk types, which no
// index entry may name, and the types that hold resources (a chunk of one
// that no entry names is left out).
inline bool fits_usage(uint32_t usage, uint32_t type) { return bbi_fits_usage(usage, type); }
inline bool is_optional(uint32_t type) { return bbi_optional_type(type); }
inline bool is_resource_type(uint32_t type) { return bbi_resource_type(type); }

} // namespace bbi_writer

struct bb_writer {
    uint32_t tag = 0;
    bbi_writer::Vec<bbi_writer::Slot> chunks;     // in the order they are written
    bbi_writer::Vec<bbi_writer::Entry> entries;
    bbi_writer::Vec<bb_writer_mend> mends;        // messages owned, each a block
    bbi_writer::Vec<bb_writer_problem> problems;  // of the last check; messages owned
    char message[512] = {};                       // why the last call failed, or ""
    // The last check's answer, standing until the next change: BB_OK or
    // BB_E_FORMAT while checked is set.
    bool checked = false;
    bb_error_code checked_result = BB_OK;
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

// Runs every rule over the writer (writer_validate.cpp), making the bytes
// of the chunks that are not raw.  BB_OK, BB_E_FORMAT (problems listed),
// BB_E_READ, BB_E_NOMEM.  Once per change: unless again is set (a caller
// asking for the check itself), while no call has changed the writer since
// a check that gave BB_OK or BB_E_FORMAT, that answer (its problems and
// message) stands and nothing is read again.
bb_error_code check_all(bb_writer *w, bool again);

// A live writer about to be changed: the last check's answer no longer
// stands.  False (nothing done) when w is not live.
bool edit(bb_writer *w);

// A new chunk, zeroed; NULL when memory runs out.
Chunk *new_chunk(uint32_t type, Kind kind);

// Four printable characters of a type code, for messages (others as '?').
using Code = bbi_code_text;
inline Code code(uint32_t id) { return bbi_code(id); }

// The well-formed UTF-8 character at p (left bytes from there, at least 1):
// its length, with its value in *cp; 0 when none starts there.
inline size_t utf8_next(const unsigned char *p, size_t left, uint32_t *cp) { return bbi_utf8_next(p, left, cp); }

// Whether w is a live writer.
inline bool live(const bb_writer *w) { return w && w->tag == BBI_WRITER_TAG; }

} // namespace bbi_writer

#endif
