// What the check's source files share (check.cpp walks the container and
// applies the structure rules; check_layouts.cpp the rules on the optional
// chunks' layouts; check_metadata.cpp the metadata rules).  Never
// installed; every name is internal to the library.
#ifndef BLORBMAP_CHECK_INTERNAL_H
#define BLORBMAP_CHECK_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "blorbmap.h"
#include "internal.h"

namespace bbi_check {

// The basics' growable array (internal.h), under the names the check's
// files use.
template <typename T> using Vec = bbi_vec<T>;
template <typename T> inline bool reserve(Vec<T> &v, size_t want) { return bbi_reserve(v, want); }
template <typename T> inline bool push(Vec<T> &v, const T &item) { return bbi_push(v, item); }
template <typename T> inline void release(Vec<T> &v) { bbi_release_vec(v); }

// Reads the stream through a window of its own: a read inside the window
// costs no system call, one outside it seeks and refills it.  Positions are
// absolute; reads past the end of the stream come up short, never fail.
struct Reader {
    FILE *file = nullptr;
    uint64_t size = 0;        // the stream's length
    unsigned char *window = nullptr;
    uint64_t window_pos = 0;
    size_t window_len = 0;
    size_t refill = 4096;     // how much the next refill reads
    bool failed = false;      // a seek or read inside the stream failed
};

// Copies up to n bytes at pos into out; returns how many (fewer only where
// the stream ends, or after a failure).
size_t read_at(Reader &in, uint64_t pos, void *out, size_t n);

// One top-level chunk as the walk found it.
struct Chunk {
    uint32_t type;
    uint32_t length;    // as stored in the header
    uint64_t start;     // the header's position
    int32_t refs;       // index entries naming it
    int32_t known_refs; // those of them with one of the four usages
    int32_t first_ref;  // the first of those entries, or -1
};

// One index entry.
struct Entry {
    uint32_t usage;
    int32_t number;
    uint32_t start;
    int32_t chunk;  // the chunk whose header stands at start, or -1
};

// Where a finding is: fill what applies, leave the rest at its default.
struct Where {
    int32_t chunk = -1;
    uint32_t chunk_type = 0;
    uint64_t offset = 0;
    int32_t entry = -1;
    bool has_resource = false;
    uint32_t usage = 0;
    int32_t number = 0;
    const char *field = nullptr;
    uint32_t line = 0;
};

// A finding as the check keeps it: compact, its texts as offsets in the
// arena, its arrival order given by its place in the findings array.
struct Finding {
    uint64_t offset = 0;
    const char *rule = nullptr;
    int32_t chunk = -1;
    uint32_t chunk_type = 0;
    int32_t entry = -1;
    uint32_t usage = 0;
    int32_t number = 0;
    uint32_t line = 0;
    uint32_t field_at = UINT32_MAX;  // the field text in the arena, or UINT32_MAX
    uint32_t message_at = 0;         // the message in the arena
    const char *shape = nullptr;     // the message's template (a constant text)
    uint8_t severity = 0;  // a BB_SEVERITY_ value
    bool has_resource = false;
};

// Everything one check knows; shared by the rule families.
struct Context {
    Reader in;
    Vec<Finding> findings;
    Vec<char> arena;  // the texts of the findings, each terminated
    bool out_of_memory = false;

    Vec<Chunk> chunks;
    Vec<Entry> entries;
    uint32_t exec_type = 0;  // the primary executable's chunk type, or 0
    int32_t exec_chunk = -1;
    bool has_index = false;
};

// Adds a finding with the message given: length bytes of text (snprintf's
// answer: more than fit in the buffer means it was cut at its end), made
// from the template shape (a constant text, printf's form), which groups
// the findings that say one thing of different places and values.
void add_finding(Context &cx, int32_t severity, const char *rule, const Where &where,
                 const char *text, int length, const char *shape);

// The first of a macro's arguments (there may be only one).
#define BBI_FIRST_(first, ...) first
#define BBI_FIRST(...) BBI_FIRST_(__VA_ARGS__, unused)

// Adds a finding whose message is formatted with printf rules (at most 511
// bytes of it are kept); the format is the finding's template.
#define BBI_FINDING(cx, severity, rule, where, ...)                                          \
    do {                                                                                     \
        char bbi_message_[512];                                                              \
        const int bbi_length_ = std::snprintf(bbi_message_, sizeof bbi_message_, __VA_ARGS__); \
        bbi_check::add_finding((cx), (severity), (rule), (where), bbi_message_, bbi_length_,  \
                               BBI_FIRST(__VA_ARGS__));                                      \
    } while (0)

Where at_chunk(const Context &cx, int32_t k);
// The number of the first chunk of this type, or -1.
int32_t first_of(const Context &cx, uint32_t type);
// The chunk's data position, and how much of its data the stream holds.
inline uint64_t data_pos(const Context &cx, int32_t k) { return cx.chunks.data[k].start + 8; }
uint32_t available(const Context &cx, int32_t k);
// Where index entry i of the index in chunk idx_chunk is.
Where at_entry(const Context &cx, int32_t idx_chunk, size_t i);

// The rules on the optional chunks' layouts and on resource numbers, C1 on
// (check_layouts.cpp).
void check_layouts(Context &cx);

// What a PNG picture's header and the chunks before its image data say,
// read without decoding a pixel (check_layouts.cpp): the colour type, the
// palette's size, and what a "tRNS" makes transparent.
struct PngLayout {
    bool read = false;        // the signature and IHDR are there
    uint8_t colour_type = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGB + alpha
    uint32_t palette_entries = 0;
    bool has_trns = false;
    // Palette images: the first palette entry tRNS makes less than opaque
    // (-1: none), the first such entry after entry 0, and whether entry 0
    // is left partly transparent (neither 0 nor 255).
    int32_t first_clear = -1;
    int32_t clear_past_first = -1;
    bool first_partial = false;
};
PngLayout read_png_layout(Context &cx, int32_t k);

// What a PNG picture's pixels say of its transparency, decoded row by row
// (check_pixels.cpp): the first pixel in row order whose alpha is below
// the maximum, and for a palette picture its entry.  Not decoded when the
// picture is broken, truncated or too large to judge; out of memory sets
// the context's flag.
struct PngPixels {
    bool decoded = false;
    bool clear = false;
    uint32_t x = 0, y = 0;
    int32_t entry = -1;
};
PngPixels read_png_pixels(Context &cx, int32_t k);

// The metadata rules over the first "IFmd" chunk (check_metadata.cpp).
void check_metadata(Context &cx);
// The metadata rules that need no collection, over every story of a
// free-standing record of n bytes (check_metadata.cpp).
void check_record(Context &cx, const char *xml, size_t n);

// A check's start and end (check.cpp): the reader over the whole stream
// (BB_E_READ when its size cannot be told, BB_E_NOMEM); then the report
// made from the findings (or the failure the check met), everything the
// context holds released either way.
bb_error_code open_check(Context &cx, FILE *file);
bb_error_code finish_check(Context &cx, bb_check_report **report);

// The length of the well-formed UTF-8 character at p (left bytes from
// there, at least 1), or 0 when none starts there.
inline size_t utf8_length(const unsigned char *p, size_t left) {
    uint32_t cp;
    return bbi_utf8_next(p, left, &cp);
}

// Printable four-character code for messages: other bytes become '?'.
using Code = bbi_code_text;
inline Code code(uint32_t id) { return bbi_code(id); }

} // namespace bbi_check

#endif
