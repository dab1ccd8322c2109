// blorbmap: what a story file is, bare or as a collection's executable.
//
// One reading serves both: the formats' claims over the first bytes (for a
// bare file), then the format's IFID rules, header facts and carried data
// over the bytes, which a collection hands over as its executable chunk.
// Everything past the first kHead bytes is read in one streamed pass that
// feeds the MD5, the "UUID://" marker scan, Hugo's hidden UUID and the HTML
// markers together, and TADS's walks to their GameInfo, so that no format
// reads its story twice; only what a walk learns of too late (TADS 3's
// blocks, a TADS 2 GameInfo found by its name) and ADRIFT 5's embedded
// record read elsewhere, through a small window.  It calls the record
// parser (metadata.cpp) and the basics.

#include "blorbmap.h"
#include "internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <md5.h>
#include <sys/types.h>

namespace {

const char kMarkerStart[] = "UUID://";
constexpr size_t kMarkerStartLength = sizeof kMarkerStart - 1;
constexpr size_t kIfidMin = 8, kIfidMax = 63;
// The longest marker: "UUID://", 63 characters, "//".
constexpr size_t kMarkerMax = kMarkerStartLength + kIfidMax + 2;
// Hugo's UUID: 36 characters, 8-4-4-4-12.
constexpr size_t kUuidLength = 36;
// An HTML start tag looked into for an IFID: at most this long.
constexpr size_t kTagMax = 1024;
// What a block keeps of the one before it: the longest pattern, less one.
constexpr size_t kKeep = kTagMax - 1;

constexpr uint64_t kZcodeByteMemory = 0x10000;
constexpr size_t kZcodeHeader = 64;
constexpr size_t kGlulxHeader = 60;  // the 36-byte header and an "Info" block
constexpr size_t kGlulxMinimum = 36;
constexpr size_t kHugoHeader = 11;
constexpr size_t kAdriftHeader = 12;
constexpr uint32_t kHead = 4096;     // read once from the start of every story
constexpr size_t kMaxIfids = 16;
constexpr size_t kDigestHex = size_t{2} * MD5_DIGEST_LENGTH;
constexpr uint32_t kGameInfoMax = 65536; // a GameInfo.txt longer is not read
constexpr int kT3BlocksMax = 65536;      // blocks a TADS 3 walk looks at
constexpr int kT2SectionsMax = 65536;    // sections a TADS 2 walk looks at
constexpr size_t kT2Signature = 12;
constexpr size_t kT2VersionMax = 16;     // the version string with its zero
constexpr size_t kT2Timestamp = 26;
// A directory entry's offset, size and name length, and a 12-byte name.
constexpr size_t kT2Entry = 10;
constexpr size_t kT2NamedEntry = kT2Entry + 12;

bool is_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_ifid_char(unsigned char c) { return is_alnum(c) || c == '-'; }

uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The six serial characters, each one that is not a letter or digit as "-".
void put_serial(const unsigned char *serial, size_t n, char *out) {
    for (size_t i = 0; i < n; i++) out[i] = is_alnum(serial[i]) ? upper(static_cast<char>(serial[i])) : '-';
    out[n] = '\0';
}

// A marker at p (avail bytes readable from there): its IFID into out.
bool marker_at(const unsigned char *p, size_t avail, char *out) {
    if (avail < kMarkerStartLength + kIfidMin + 2) return false;
    if (std::memcmp(p, kMarkerStart, kMarkerStartLength) != 0) return false;
    size_t n = 0;
    while (n <= kIfidMax && kMarkerStartLength + n < avail && is_ifid_char(p[kMarkerStartLength + n])) n++;
    if (n < kIfidMin || n > kIfidMax) return false;
    const size_t slash = kMarkerStartLength + n;
    if (avail - slash < 2 || p[slash] != '/' || p[slash + 1] != '/') return false;
    for (size_t i = 0; i < n; i++) out[i] = upper(static_cast<char>(p[kMarkerStartLength + i]));
    out[n] = '\0';
    return true;
}

// Hugo keeps its UUID with every byte raised by 20: "-" as "A", digits as
// "D" to "M", hex letters as "U" to "Z".  A run of 36 such bytes in the
// UUID's 8-4-4-4-12 pattern at p, decoded into out.
bool hidden_uuid_at(const unsigned char *p, size_t avail, char *out) {
    if (avail < kUuidLength) return false;
    for (size_t i = 0; i < kUuidLength; i++) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const unsigned char c = p[i];
        if (hyphen ? c != 'A' : !((c >= 'D' && c <= 'M') || (c >= 'U' && c <= 'Z'))) return false;
        out[i] = static_cast<char>(c - 20);
    }
    out[kUuidLength] = '\0';
    return true;
}

// Case-blind comparison of n bytes with a lower-case text.
bool same_text(const unsigned char *p, const char *text, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (lower(static_cast<char>(p[i])) != text[i]) return false;
    return true;
}

// The value of attribute name (lower case, e.g. "ifid") in the tag
// p[0, n), quoted with ' or ", as an IFID into out (upper-cased); false
// when the tag has none or it is no IFID.
bool tag_attribute_ifid(const unsigned char *p, size_t n, const char *name, char *out) {
    const size_t len = std::strlen(name);
    for (size_t i = 1; i + len + 2 <= n; i++) {
        const unsigned char before = p[i - 1];
        if (!(before == ' ' || before == '\t' || before == '\n' || before == '\r')) continue;
        if (!same_text(p + i, name, len)) continue;
        size_t k = i + len;
        while (k < n && (p[k] == ' ' || p[k] == '\t' || p[k] == '\n' || p[k] == '\r')) k++;
        if (k >= n || p[k] != '=') continue;
        k++;
        while (k < n && (p[k] == ' ' || p[k] == '\t' || p[k] == '\n' || p[k] == '\r')) k++;
        if (k >= n || (p[k] != '"' && p[k] != '\'')) continue;
        const unsigned char quote = p[k++];
        size_t m = 0;
        while (k + m < n && m <= kIfidMax && is_ifid_char(p[k + m])) m++;
        if (m < kIfidMin || m > kIfidMax || k + m >= n || p[k + m] != quote) return false;
        for (size_t j = 0; j < m; j++) out[j] = upper(static_cast<char>(p[k + j]));
        out[m] = '\0';
        return true;
    }
    return false;
}

// Whether the tag p[0, n) has the attribute property="ifiction:ifid".
bool tag_is_ifid_meta(const unsigned char *p, size_t n) {
    static const char kValue[] = "ifiction:ifid";
    const size_t len = sizeof kValue - 1;
    for (size_t i = 0; i + len <= n; i++) {
        if (!same_text(p + i, kValue, len)) continue;
        // The value of property=: a quote before it, and "property" before that.
        size_t k = i;
        if (k == 0 || (p[k - 1] != '"' && p[k - 1] != '\'')) continue;
        k--;
        while (k > 0 && (p[k - 1] == ' ' || p[k - 1] == '\t' || p[k - 1] == '\n' || p[k - 1] == '\r')) k--;
        if (k == 0 || p[k - 1] != '=') continue;
        k--;
        while (k > 0 && (p[k - 1] == ' ' || p[k - 1] == '\t' || p[k - 1] == '\n' || p[k - 1] == '\r')) k--;
        if (k >= 8 && same_text(p + k - 8, "property", 8)) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// The streamed pass.

// TADS 3's blocks, walked as the pass streams by: each block header, an
// "MRES" block's entries, and the bytes of its GameInfo.txt, so that the
// story is read once for the walk and its MD5 together.
struct T3Walk {
    enum class Step { kHeader, kCount, kEntry, kCapture, kDone, kLost } step = Step::kHeader;
    uint64_t at = 69;           // where the next thing to read stands (from the story's start)
    uint64_t block_end = 0;     // the end of the "MRES" block being read
    uint64_t block_data = 0;    // its data's start, from which entries count
    uint32_t entries_left = 0;
    int blocks = 0;
    uint64_t capture_at = 0;    // the GameInfo's bytes
    uint32_t capture_size = 0, captured = 0;
    char *text = nullptr;       // capture_size bytes and a zero, for the caller to release
    bool failed = false;        // out of memory
};

// TADS 2's sections, walked as the pass streams by: each section header,
// the "HTMLRES" section's directory, and the bytes of its GameInfo.txt.
// A directory that does not hold together is not trusted; the name is then
// searched for in the section's bytes, beside the walk, so that neither
// needs bytes the pass has left behind.
struct T2Walk {
    // (Wide fields first: they pack without padding.)
    uint64_t at = 0;              // the next header or entry (from the story's start)
    uint64_t data = 0, end = 0;   // the "HTMLRES" section's data
    uint64_t reach = 0;           // the furthest a resource reaches past the directory
    uint64_t search_at = 0;       // the name search, from data + 8
    uint64_t capture_at = 0;      // the GameInfo's bytes
    char *text = nullptr;         // capture_size bytes and a zero, for the caller to release
    enum class Step { kHeader, kDirectory, kEntry, kSearch, kCapture, kDone, kLost } step = Step::kHeader;
    int sections = 0;
    uint32_t entries_left = 0;
    uint32_t named_offset = 0, named_size = 0;   // the directory's own GameInfo.txt entry
    uint32_t found_offset = 0, found_size = 0;   // the entry the name search found
    uint32_t capture_size = 0, captured = 0;
    bool named = false;
    bool searching = false;
    bool found = false;
    bool failed = false;          // out of memory
};

struct Pass {
    // What to look for.
    uint64_t marker_span = 0;  // markers lying wholly in the first marker_span bytes
    bool hugo = false;
    bool html = false;
    bool md5 = false;
    bool t3 = false;
    T3Walk walk;
    bool t2 = false;
    T2Walk t2walk;
    // What was found.
    bool marker = false, hidden = false, meta = false, twine = false;
    char marker_ifid[kIfidMax + 1] = {};
    char hidden_uuid[kUuidLength + 1] = {};
    char meta_ifid[kIfidMax + 1] = {};
    char twine_ifid[kIfidMax + 1] = {};
    char digest[kDigestHex + 1] = {};
};

// One HTML tag starting with "<" at p (avail bytes from there, the whole
// tag needed): the meta tag's or tw-storydata's IFID.
void html_tag_at(const unsigned char *p, size_t avail, Pass &pass) {
    const size_t n = avail < kTagMax ? avail : kTagMax;
    const void *close = std::memchr(p, '>', n);
    if (!close) return;
    const size_t tag = static_cast<size_t>(static_cast<const unsigned char *>(close) - p);
    if (!pass.meta && tag > 5 && same_text(p + 1, "meta", 4) &&
        (p[5] == ' ' || p[5] == '\t' || p[5] == '\n' || p[5] == '\r') && tag_is_ifid_meta(p, tag))
        pass.meta = tag_attribute_ifid(p, tag, "content", pass.meta_ifid);
    if (!pass.twine && tag > 14 && same_text(p + 1, "tw-storydata", 12) &&
        (p[13] == ' ' || p[13] == '\t' || p[13] == '\n' || p[13] == '\r'))
        pass.twine = tag_attribute_ifid(p, tag, "ifid", pass.twine_ifid);
}

enum class Took { kMore, kDone, kLost };

// Copies what of the size bytes at `at` the bytes held, [base, base + have)
// of the story, give into text from got on; a zero ends them.  kLost when
// some have passed before the walk knew of them.
Took take_bytes(uint64_t at, uint32_t size, uint32_t &got, char *text, const unsigned char *buffer, size_t have,
                uint64_t base) {
    const uint64_t from = at + got, end = base + have;
    if (from < base) return Took::kLost;
    if (from < end) {
        const uint64_t n64 = end - from < size - got ? end - from : size - got;
        const size_t n = static_cast<size_t>(n64);
        std::memcpy(text + got, buffer + (from - base), n);
        got += static_cast<uint32_t>(n);
    }
    if (got < size) return Took::kMore;
    text[size] = '\0';
    return Took::kDone;
}

// Steps the TADS 3 walk over the bytes held, [base, base + have) of the
// story (len bytes): everything it needs that lies wholly in them.
void t3_step(T3Walk &w, const unsigned char *buffer, size_t have, uint64_t base, uint64_t len) {
    static const char kName[] = "gameinfo.txt";
    const uint64_t end = base + have;
    for (;;) {
        if (w.step == T3Walk::Step::kDone || w.step == T3Walk::Step::kLost) return;
        if (w.step == T3Walk::Step::kCapture) {
            const Took took = take_bytes(w.capture_at, w.capture_size, w.captured, w.text, buffer, have, base);
            if (took != Took::kMore) w.step = took == Took::kDone ? T3Walk::Step::kDone : T3Walk::Step::kLost;
            return;
        }
        const size_t need = w.step == T3Walk::Step::kHeader ? 10 : w.step == T3Walk::Step::kCount ? 2 : 9;
        if (w.at < base) {
            w.step = T3Walk::Step::kLost;
            return;
        }
        if (w.at >= end || end - w.at < need) {
            if (w.at >= len || len - w.at < need) w.step = T3Walk::Step::kDone; // the story ends first
            return;
        }
        const unsigned char *p = buffer + (w.at - base);
        if (w.step == T3Walk::Step::kHeader) {
            const uint32_t length = le32(p + 4);
            const uint64_t data = w.at + 10;
            if (std::memcmp(p, "EOF ", 4) == 0 || length > len - data || ++w.blocks > kT3BlocksMax) {
                w.step = T3Walk::Step::kDone;
                return;
            }
            if (std::memcmp(p, "MRES", 4) == 0 && length >= 2) {
                w.block_data = data;
                w.block_end = data + length;
                w.at = data;
                w.step = T3Walk::Step::kCount;
            } else {
                w.at = data + length;
            }
        } else if (w.step == T3Walk::Step::kCount) {
            w.entries_left = le16(p);
            w.at += 2;
            w.step = T3Walk::Step::kEntry;
        } else {
            // An entry: offset, size, name length, the name (each byte XOR 0xFF).
            if (w.entries_left == 0 || w.block_end - w.at < 9) {
                w.at = w.block_end;
                w.step = T3Walk::Step::kHeader;
                continue;
            }
            const size_t name_len = p[8];
            if (w.block_end - w.at - 9 < name_len) {
                w.at = w.block_end;
                w.step = T3Walk::Step::kHeader;
                continue;
            }
            if (end - w.at < 9 + name_len) return; // the name is still to come
            const uint32_t roff = le32(p), rsize = le32(p + 4);
            bool same = name_len == sizeof kName - 1;
            for (size_t i = 0; same && i < name_len; i++) same = lower(static_cast<char>(p[9 + i] ^ 0xFF)) == kName[i];
            w.at += 9 + name_len;
            w.entries_left--;
            const uint64_t block_length = w.block_end - w.block_data;
            if (same && roff <= block_length && rsize <= block_length - roff) {
                if (rsize > kGameInfoMax) {
                    w.step = T3Walk::Step::kDone;
                    return;
                }
                w.text = static_cast<char *>(bbi_alloc(rsize + 1));
                if (!w.text) {
                    w.failed = true;
                    w.step = T3Walk::Step::kDone;
                    return;
                }
                w.capture_at = w.block_data + roff;
                w.capture_size = rsize;
                w.captured = 0;
                if (rsize == 0) {
                    w.text[0] = '\0';
                    w.step = T3Walk::Step::kDone;
                    return;
                }
                w.step = T3Walk::Step::kCapture;
            }
        }
    }
}

// Where TADS 2's first section header stands: after the signature, the
// version string (to its zero) and the timestamp; 0 when the head does not
// hold them.
uint64_t t2_sections_start(const unsigned char *head, size_t n, uint64_t len) {
    if (n <= kT2Signature) return 0;
    const size_t room = n - kT2Signature < kT2VersionMax ? n - kT2Signature : kT2VersionMax;
    const void *zero = std::memchr(head + kT2Signature, 0, room);
    if (!zero) return 0;
    const uint64_t start = static_cast<uint64_t>(static_cast<const unsigned char *>(zero) - head) + 1 + kT2Timestamp;
    return start < len ? start : 0;
}

// The name search over the "HTMLRES" section's bytes held: the first
// GameInfo.txt (any case) with a name length of 12 before it, and the
// offset and size before that, all inside the section's data.
void t2_search(T2Walk &w, const unsigned char *buffer, size_t have, uint64_t base) {
    const uint64_t end = base + have;
    while (w.searching) {
        if (w.search_at >= w.end || w.end - w.search_at < kT2NamedEntry || w.search_at < base) {
            w.searching = false; // the section ends without it
            return;
        }
        if (w.search_at >= end || end - w.search_at < kT2NamedEntry) return;
        const unsigned char *p = buffer + (w.search_at - base);
        if (le16(p + 8) == 12 && same_text(p + kT2Entry, "gameinfo.txt", 12)) {
            w.found = true;
            w.found_offset = le32(p);
            w.found_size = le32(p + 4);
            w.searching = false;
            return;
        }
        w.search_at++;
    }
}

// Starts taking the GameInfo's size bytes at `at`, when it is not too long.
void t2_capture(T2Walk &w, uint64_t at, uint32_t size) {
    w.step = T2Walk::Step::kDone;
    if (size > kGameInfoMax) return;
    w.text = static_cast<char *>(bbi_alloc(size + 1));
    if (!w.text) {
        w.failed = true;
        return;
    }
    w.text[0] = '\0';
    w.capture_at = at;
    w.capture_size = size;
    w.captured = 0;
    if (size > 0) w.step = T2Walk::Step::kCapture;
}

// Steps the TADS 2 walk over the bytes held, [base, base + have) of the
// story (len bytes): everything it needs that lies wholly in them.
void t2_step(T2Walk &w, const unsigned char *buffer, size_t have, uint64_t base, uint64_t len) {
    const uint64_t end = base + have;
    for (;;) {
        t2_search(w, buffer, have, base);
        if (w.step == T2Walk::Step::kDone || w.step == T2Walk::Step::kLost) return;
        if (w.step == T2Walk::Step::kCapture) {
            const Took took = take_bytes(w.capture_at, w.capture_size, w.captured, w.text, buffer, have, base);
            if (took != Took::kMore) w.step = took == Took::kDone ? T2Walk::Step::kDone : T2Walk::Step::kLost;
            return;
        }
        if (w.step == T2Walk::Step::kSearch) {
            if (w.searching) return;
            // The directory's end is the base here too, and the same bounds hold.
            const uint64_t room = w.end - w.at;
            if (w.found && w.found_offset <= room && w.found_size <= room - w.found_offset)
                t2_capture(w, w.at + w.found_offset, w.found_size);
            else
                w.step = T2Walk::Step::kDone;
            continue;
        }
        if (w.at < base) {
            w.step = T2Walk::Step::kDone;
            return;
        }
        if (w.step == T2Walk::Step::kHeader) {
            // A name length, the name, the next section's position.
            if (w.at >= len || len - w.at < 5) {
                w.step = T2Walk::Step::kDone;
                return;
            }
            if (w.at >= end) return;
            const unsigned char *p = buffer + (w.at - base);
            const size_t name_len = p[0];
            if (len - w.at < 5 + name_len) {
                w.step = T2Walk::Step::kDone;
                return;
            }
            if (end - w.at < 5 + name_len) return;
            const uint32_t next = le32(p + 1 + name_len);
            const uint64_t data = w.at + 5 + name_len;
            // The end, or a next section that points back into this one,
            // before it or past the story.
            if ((name_len == 4 && std::memcmp(p + 1, "$EOF", 4) == 0) || next < data || next > len ||
                ++w.sections > kT2SectionsMax) {
                w.step = T2Walk::Step::kDone;
                return;
            }
            if (name_len == 7 && std::memcmp(p + 1, "HTMLRES", 7) == 0) {
                w.data = data;
                w.end = next;
                w.at = data;
                w.step = T2Walk::Step::kDirectory;
                if (w.end - w.data >= 8) {
                    w.searching = true;
                    w.search_at = w.data + 8;
                }
            } else {
                w.at = next;
            }
            continue;
        }
        if (w.step == T2Walk::Step::kDirectory) {
            // The entry count and a word not used here.
            if (w.end - w.at < 8) {
                w.step = T2Walk::Step::kDone;
                return;
            }
            if (end - w.at < 8) return;
            w.entries_left = le32(buffer + (w.at - base));
            w.at += 8;
            w.step = T2Walk::Step::kEntry;
            continue;
        }
        // An entry: offset, size, name length, the name.
        if (w.entries_left == 0) {
            // Every resource inside the section, counted from the directory's end.
            if (w.reach <= w.end - w.at) {
                w.searching = false;
                if (w.named && w.named_offset <= w.end - w.at && w.named_size <= w.end - w.at - w.named_offset)
                    t2_capture(w, w.at + w.named_offset, w.named_size);
                else
                    w.step = T2Walk::Step::kDone;
            } else {
                w.step = T2Walk::Step::kSearch;
            }
            continue;
        }
        if (w.end - w.at < kT2Entry) {
            w.step = T2Walk::Step::kSearch; // fewer entries than the count
            continue;
        }
        if (end - w.at < kT2Entry) return;
        const unsigned char *p = buffer + (w.at - base);
        const uint32_t roff = le32(p), rsize = le32(p + 4);
        const size_t name_len = le16(p + 8);
        if (w.end - w.at - kT2Entry < name_len) {
            w.step = T2Walk::Step::kSearch;
            continue;
        }
        if (name_len == 12) {
            if (end - w.at < kT2NamedEntry) return;
            if (!w.named && same_text(p + kT2Entry, "gameinfo.txt", 12)) {
                w.named = true;
                w.named_offset = roff;
                w.named_size = rsize;
            }
        }
        const uint64_t reach = uint64_t{roff} + rsize;
        if (reach > w.reach) w.reach = reach;
        w.at += kT2Entry + name_len;
        w.entries_left--;
    }
}

// Looks through buffer positions [0, limit) (have bytes held, the first at
// file offset base) for what the pass still wants.
void scan_block(const unsigned char *buffer, size_t have, size_t limit, uint64_t base, Pass &pass) {
    if (pass.marker_span > 0 && !pass.marker && base < pass.marker_span) {
        const uint64_t room = pass.marker_span - base; // bytes of the span from buffer[0]
        for (size_t p = 0; p < limit && p < room; p++) {
            const void *u = std::memchr(buffer + p, 'U', limit - p);
            if (!u) break;
            p = static_cast<size_t>(static_cast<const unsigned char *>(u) - buffer);
            if (p >= room) break;
            const uint64_t avail = have - p < room - p ? have - p : room - p;
            if (marker_at(buffer + p, static_cast<size_t>(avail), pass.marker_ifid)) {
                pass.marker = true;
                break;
            }
        }
    }
    if (pass.hugo && !pass.hidden) {
        // The hyphen after the first 8 characters is the rarest byte to look for.
        for (size_t p = 8; p < limit + 8 && p < have; p++) {
            const void *a = std::memchr(buffer + p, 'A', (limit + 8 < have ? limit + 8 : have) - p);
            if (!a) break;
            p = static_cast<size_t>(static_cast<const unsigned char *>(a) - buffer);
            if (hidden_uuid_at(buffer + p - 8, have - (p - 8), pass.hidden_uuid)) {
                pass.hidden = true;
                break;
            }
        }
    }
    if (pass.html && !(pass.meta && pass.twine)) {
        for (size_t p = 0; p < limit; p++) {
            const void *lt = std::memchr(buffer + p, '<', limit - p);
            if (!lt) break;
            p = static_cast<size_t>(static_cast<const unsigned char *>(lt) - buffer);
            html_tag_at(buffer + p, have - p, pass);
            if (pass.meta && pass.twine) break;
        }
    }
}

bool pass_done(const Pass &pass) {
    if (pass.md5) return false;
    if (pass.marker_span > 0 && !pass.marker) return false;
    if (pass.hugo && !pass.hidden) return false;
    if (pass.html && !(pass.meta && pass.twine)) return false;
    return true;
}

// Reads len bytes of file at pos once, in blocks of bbi_marker_block, and
// feeds each to what the pass wants.  Only as much is read as the pass
// needs: the marker span alone, or everything.
bb_error_code run_pass(FILE *file, uint64_t pos, uint64_t len, Pass &pass) {
    uint64_t need = pass.marker_span < len ? pass.marker_span : len;
    if (pass.md5 || pass.hugo || pass.html) need = len;
    MD5_CTX context;
    if (pass.md5) MD5Init(&context);
    unsigned char *buffer = static_cast<unsigned char *>(bbi_alloc(bbi_marker_block + kKeep));
    if (!buffer) return BB_E_NOMEM;
    if (need > 0 && !bbi_seek(file, pos)) {
        bbi_release(buffer);
        return BB_E_READ;
    }
    bb_error_code err = BB_OK;
    size_t have = 0;
    uint64_t base = 0; // the file offset (from pos) of buffer[0]
    uint64_t left = need;
    while (left > 0) {
        const size_t want = left < bbi_marker_block ? static_cast<size_t>(left) : bbi_marker_block;
        if (std::fread(buffer + have, 1, want, file) != want) {
            err = BB_E_READ;
            break;
        }
        if (pass.md5) MD5Update(&context, buffer + have, want);
        have += want;
        left -= want;
        // Start positions whose whole pattern is in the buffer, or all of
        // them once everything has been read.
        const size_t limit = left == 0 ? have : (have > kKeep ? have - kKeep : 0);
        scan_block(buffer, have, limit, base, pass);
        if (pass.t3) t3_step(pass.walk, buffer, have, base, len);
        if (pass.t2) t2_step(pass.t2walk, buffer, have, base, len);
        if (pass_done(pass)) break;
        std::memmove(buffer, buffer + limit, have - limit);
        have -= limit;
        base += limit;
    }
    bbi_release(buffer);
    if (err != BB_OK) return err;
    if (pass.md5) {
        unsigned char digest[MD5_DIGEST_LENGTH];
        MD5Final(digest, &context);
        static const char kHex[] = "0123456789ABCDEF";
        for (size_t i = 0; i < MD5_DIGEST_LENGTH; i++) {
            pass.digest[2 * i] = kHex[digest[i] >> 4];
            pass.digest[2 * i + 1] = kHex[digest[i] & 0x0F];
        }
        pass.digest[kDigestHex] = '\0';
    }
    return BB_OK;
}

// ---------------------------------------------------------------------------
// A growing text, through the library's allocator.

struct Text {
    char *data = nullptr;
    size_t length = 0, cap = 0;
    bool failed = false;
};

void text_add(Text &t, const char *s, size_t n) {
    if (t.failed) return;
    if (n > SIZE_MAX / 2 - t.length - 1) {
        t.failed = true;
        return;
    }
    if (t.length + n + 1 > t.cap) {
        size_t cap = t.cap ? t.cap : 512;
        while (cap < t.length + n + 1) cap *= 2;
        char *p = static_cast<char *>(bbi_grow(t.data, cap));
        if (!p) {
            t.failed = true;
            return;
        }
        t.data = p;
        t.cap = cap;
    }
    std::memcpy(t.data + t.length, s, n);
    t.length += n;
    t.data[t.length] = '\0';
}
void text_add(Text &t, const char *s) { text_add(t, s, std::strlen(s)); }

// Text for the record: & < > as entities, control characters other than
// tab, line feed and carriage return left out (XML cannot hold them).
void text_escaped(Text &t, const char *s, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '&') text_add(t, "&amp;");
        else if (c == '<') text_add(t, "&lt;");
        else if (c == '>') text_add(t, "&gt;");
        else if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') text_add(t, s + i, 1);
    }
}

// <name>value</name>, the value escaped.
void text_element(Text &t, const char *name, const char *value, size_t n) {
    text_add(t, "<");
    text_add(t, name);
    text_add(t, ">");
    text_escaped(t, value, n);
    text_add(t, "</");
    text_add(t, name);
    text_add(t, ">");
}

// ---------------------------------------------------------------------------
// The record being built.

struct StoryStore {
    bb_story_id pub;
    bb_story_ifid list[kMaxIfids];
    char texts[kMaxIfids][kIfidMax + 1 + 16];
    char version[24];
    bb_metadata *carried;
};

// Adds an IFID (upper-cased) unless it is there already or the list is full.
void add_ifid(StoryStore &s, const char *ifid, int32_t source) {
    if (s.pub.ifid_count >= static_cast<int32_t>(kMaxIfids)) return;
    char up[sizeof s.texts[0]];
    size_t n = 0;
    for (; ifid[n] && n + 1 < sizeof up; n++) up[n] = upper(ifid[n]);
    up[n] = '\0';
    if (n == 0) return;
    for (int32_t i = 0; i < s.pub.ifid_count; i++)
        if (std::strcmp(s.list[i].ifid, up) == 0) return;
    char *slot = s.texts[s.pub.ifid_count];
    std::memcpy(slot, up, n + 1);
    s.list[s.pub.ifid_count].ifid = slot;
    s.list[s.pub.ifid_count].source = source;
    s.pub.ifid_count++;
}

void add_digest_ifid(StoryStore &s, const char *prefix, const Pass &pass) {
    char text[sizeof s.texts[0]];
    std::snprintf(text, sizeof text, "%s%s", prefix, pass.digest);
    add_ifid(s, text, BB_IFID_FROM_DIGEST);
}

// Parses a record made (or found) for the story and keeps it as carried.
bb_error_code keep_record(StoryStore &s, const char *xml, size_t n) {
    bb_metadata *md = nullptr;
    const bb_error_code err = bbi_parse_metadata(xml, n, &md);
    if (err == BB_E_NOMEM) return err;
    if (err == BB_OK) {
        bbi_free_metadata(s.carried);
        s.carried = md;
        s.pub.carried = md;
    }
    return BB_OK; // a record that does not parse is no carried data
}

// The record of a story that carries only its IFID (a marker, Hugo's
// hidden UUID, an HTML story's markers), with the header's section for
// Z-code and Glulx.
bb_error_code carry_ifid(StoryStore &s, const char *ifid) {
    Text t;
    text_add(t, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<ifindex version=\"1.0\" xmlns=\"http://babel.ifarchive.org/protocol/iFiction/\"><story>"
                "<identification>");
    text_element(t, "ifid", ifid, std::strlen(ifid));
    const char *format = bbi_story_format_at(s.pub.format - 1, nullptr);
    text_element(t, "format", format, std::strlen(format));
    text_add(t, "</identification>");
    if (s.pub.format == BB_STORY_ZCODE || s.pub.format == BB_STORY_GLULX) {
        char line[160];
        const bool z = s.pub.format == BB_STORY_ZCODE;
        text_add(t, z ? "<zcode>" : "<glulx>");
        if (z && s.pub.version) {
            std::snprintf(line, sizeof line, "<version>%s</version>", s.pub.version);
            text_add(t, line);
        }
        if (s.pub.facts & BB_STORY_FACT_RELEASE) {
            std::snprintf(line, sizeof line, "<release>%u</release>", static_cast<unsigned>(s.pub.release));
            text_add(t, line);
        }
        if (s.pub.facts & BB_STORY_FACT_SERIAL) {
            char serial[9];
            put_serial(s.pub.serial, s.pub.serial_length, serial);
            std::snprintf(line, sizeof line, "<serial>%s</serial>", serial);
            text_add(t, line);
        }
        if (s.pub.facts & BB_STORY_FACT_CHECKSUM) {
            std::snprintf(line, sizeof line, z ? "<checksum>%04X</checksum>" : "<checksum>%08X</checksum>",
                          static_cast<unsigned>(s.pub.checksum));
            text_add(t, line);
        }
        text_add(t, z ? "</zcode>" : "</glulx>");
    }
    text_add(t, "</story></ifindex>\n");
    bb_error_code err = t.failed ? BB_E_NOMEM : keep_record(s, t.data, t.length);
    bbi_release(t.data);
    return err;
}

// ---------------------------------------------------------------------------
// Claims: what the first bytes say of each format.

enum class Claim { kNo, kPossible, kCertain };

struct Bytes {
    const unsigned char *p;
    size_t n;       // bytes held from the start of the story
    uint64_t size;  // the story's whole length
};

bool has(const Bytes &b, size_t off, const char *magic, size_t len) {
    return off <= b.n && len <= b.n - off && std::memcmp(b.p + off, magic, len) == 0;
}

const unsigned char kAdriftKey[12] = {0x6A, 0x27, 0x4D, 0xBA, 0x03, 0xE8, 0xAC, 0xEF, 0xA7, 0x6B, 0x0E, 0x51};

Claim claim_zcode(const Bytes &b) {
    if (b.n < kZcodeHeader || b.p[0] < 1 || b.p[0] > 8) return Claim::kNo;
    const unsigned v = b.p[0];
    const uint64_t scale = v <= 3 ? 2 : v <= 5 ? 4 : 8;
    const uint64_t length = bbi_be16(b.p + 0x1A) * scale;
    if (length > b.size) return Claim::kNo;
    const uint16_t high = bbi_be16(b.p + 0x04), pc = bbi_be16(b.p + 0x06), statics = bbi_be16(b.p + 0x0E);
    if (high >= b.size || statics >= b.size || statics < kZcodeHeader) return Claim::kNo;
    if (v != 6 && v != 7 && pc >= b.size) return Claim::kNo;
    return Claim::kPossible;
}

Claim claim_glulx(const Bytes &b) {
    if (!has(b, 0, "Glul", 4) || b.n < kGlulxMinimum) return Claim::kNo;
    const uint32_t version = bbi_be32(b.p + 4);
    return version >= 0x00020000u && version <= 0x000301FFu ? Claim::kCertain : Claim::kNo;
}

Claim claim_tads2(const Bytes &b) { return has(b, 0, "TADS2 bin\x0A\x0D\x1A", 12) ? Claim::kCertain : Claim::kNo; }

Claim claim_tads3(const Bytes &b) {
    if (!has(b, 0, "T3-image\x0D\x0A\x1A", 11) || b.n < 13) return Claim::kNo;
    const uint16_t version = le16(b.p + 11);
    return version == 1 || version == 2 ? Claim::kCertain : Claim::kNo;
}

// Hugo: a compiler version of 1.0 to 3.9, then the date as MM-DD-YY.
Claim claim_hugo(const Bytes &b) {
    if (b.n < kHugoHeader || b.p[0] < 10 || b.p[0] > 39) return Claim::kNo;
    const unsigned char *d = b.p + 3;
    for (int i = 0; i < 8; i++) {
        const bool hyphen = i == 2 || i == 5;
        if (hyphen ? d[i] != '-' : !is_digit(d[i])) return Claim::kNo;
    }
    return Claim::kPossible;
}

// Alan 3 names itself; Alan 2 starts with its version 2.x.y and a zero.
Claim claim_alan(const Bytes &b) {
    if (has(b, 0, "ALAN", 4) && b.n >= 8 && b.p[4] == 3) return Claim::kCertain;
    if (b.n >= 4 && b.p[0] == 2 && (b.p[1] == 7 || b.p[1] == 8) && b.p[2] <= 9 && b.p[3] == 0)
        return Claim::kPossible;
    return Claim::kNo;
}

// ADRIFT: "Version N.NN" under the key.
bool adrift_version(const Bytes &b, char out[5]) {
    if (b.n < kAdriftHeader) return false;
    char plain[12];
    for (int i = 0; i < 12; i++) plain[i] = static_cast<char>(b.p[i] ^ kAdriftKey[i]);
    if (std::memcmp(plain, "Version ", 8) != 0) return false;
    if (!is_digit(static_cast<unsigned char>(plain[8])) || plain[9] != '.' ||
        !is_digit(static_cast<unsigned char>(plain[10])) || !is_digit(static_cast<unsigned char>(plain[11])))
        return false;
    std::memcpy(out, plain + 8, 4);
    out[4] = '\0';
    return true;
}
Claim claim_adrift(const Bytes &b) {
    char v[5];
    return adrift_version(b, v) ? Claim::kCertain : Claim::kNo;
}

Claim claim_level9(const Bytes &b) {
    return b.n >= 25 && has(b, 3, "\x9B\x36\x21", 3) && b.p[24] == 0xFF ? Claim::kPossible : Claim::kNo;
}

Claim claim_agt(const Bytes &b) {
    return has(b, 0, "\x58\xC7\xC1\x51", 4) && b.n >= 36 ? Claim::kCertain : Claim::kNo;
}

Claim claim_magscrolls(const Bytes &b) {
    return has(b, 0, "MaSc", 4) && has(b, 8, "\0\0\0\x2A\0", 5) && b.n >= 14 && b.p[13] <= 4 ? Claim::kCertain
                                                                                              : Claim::kNo;
}

Claim claim_advsys(const Bytes &b) {
    return has(b, 2, "\xA0\x9D\x8B\x8E\x88\x8E", 6) ? Claim::kCertain : Claim::kNo;
}

// HTML: after a byte-order mark and blanks, a document type of html or an
// <html> element.
Claim claim_html(const Bytes &b) {
    auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    const unsigned char *end = b.p + b.n;
    const unsigned char *p = std::find_if_not(b.p + (has(b, 0, "\xEF\xBB\xBF", 3) ? 3 : 0), end, blank);
    const size_t left = static_cast<size_t>(end - p);
    if (left >= 15 && same_text(p, "<!doctype html", 14) && (p[14] == '>' || blank(p[14]))) return Claim::kCertain;
    if (left >= 6 && same_text(p, "<html", 5) && (p[5] == '>' || blank(p[5]))) return Claim::kCertain;
    return Claim::kNo;
}

// The kind of an executable by its magic, or NULL.
const char *executable_kind(const Bytes &b) {
    if (has(b, 0, "MZ", 2)) return "MZ";
    if (has(b, 0, "\x7F" "ELF", 4)) return "ELF";
    if (has(b, 0, "\xCA\xFE\xBA\xBE", 4)) return "JAVA";
    if (has(b, 0, "\x00\x00\x03\xF3", 4)) return "AMIGA";
    if (has(b, 0, "#!", 2)) return "SCRIPT";
    if (has(b, 0, "\xFE\xED\xFA\xCE", 4) || has(b, 0, "\xFE\xED\xFA\xCF", 4) || has(b, 0, "\xCE\xFA\xED\xFE", 4) ||
        has(b, 0, "\xCF\xFA\xED\xFE", 4))
        return "MACHO";
    return nullptr;
}
Claim claim_executable(const Bytes &b) { return executable_kind(b) ? Claim::kCertain : Claim::kNo; }

struct FormatRule {
    int32_t format;
    Claim (*claim)(const Bytes &);
    const char *suffixes; // each preceded by "."
};

// Popularity order.
const FormatRule kRules[] = {
    {BB_STORY_ZCODE, claim_zcode, ".z1.z2.z3.z4.z5.z6.z7.z8.dat."},
    {BB_STORY_TADS2, claim_tads2, ".gam."},
    {BB_STORY_GLULX, claim_glulx, ".ulx."},
    {BB_STORY_TADS3, claim_tads3, ".t3."},
    {BB_STORY_HUGO, claim_hugo, ".hex."},
    {BB_STORY_ALAN, claim_alan, ".acd.a3c."},
    {BB_STORY_ADRIFT, claim_adrift, ".taf."},
    {BB_STORY_AGT, claim_agt, ".agx."},
    {BB_STORY_MAGSCROLLS, claim_magscrolls, ".mag."},
    {BB_STORY_LEVEL9, claim_level9, ".l9.sna.dat."},
    {BB_STORY_ADVSYS, claim_advsys, ".dat."},
    {BB_STORY_HTML, claim_html, ".html.htm."},
    {BB_STORY_EXECUTABLE, claim_executable, ".exe."},
};

// Whether the name's suffix (from its last ".", after its last "/") is one
// of the rule's, compared without case.
bool suffix_matches(const char *name, const char *suffixes) {
    if (!name) return false;
    const char *slash = std::strrchr(name, '/');
    const char *base = slash ? slash + 1 : name;
    const char *dot = std::strrchr(base, '.');
    if (!dot || dot == base || !dot[1]) return false;
    char suffix[16];
    size_t n = 0;
    for (const char *c = dot; *c; c++) {
        if (n + 2 >= sizeof suffix) return false;
        suffix[n++] = lower(*c);
    }
    suffix[n++] = '.';
    suffix[n] = '\0';
    return std::strstr(suffixes, suffix) != nullptr;
}

// The format that claims the bytes: certain claims first, then possible
// ones, each pass over the likely formats, then the rest.
int32_t claim_format(const Bytes &b, const char *hint, bool *certain) {
    for (Claim want : {Claim::kCertain, Claim::kPossible}) {
        for (bool likely : {true, false}) {
            for (const FormatRule &r : kRules) {
                if (suffix_matches(hint, r.suffixes) != likely) continue;
                if (r.claim(b) == want) {
                    *certain = want == Claim::kCertain;
                    return r.format;
                }
            }
        }
    }
    *certain = false;
    return BB_STORY_UNKNOWN;
}

// ---------------------------------------------------------------------------
// A small window over the story for the walks past its head.

struct Window {
    FILE *file = nullptr;
    uint64_t pos = 0, len = 0;  // the story in the file
    unsigned char *buffer = nullptr;
    uint64_t start = 0;
    size_t filled = 0;
    bool failed = false;
};
constexpr size_t kWindowSize = 4096;

// Copies up to n bytes at off of the story; returns how many (fewer where
// the story ends, none after a failure).
size_t window_read(Window &w, uint64_t off, void *out, size_t n) {
    if (w.failed || off >= w.len) return 0;
    if (n > w.len - off) n = static_cast<size_t>(w.len - off);
    unsigned char *dst = static_cast<unsigned char *>(out);
    if (off >= w.start && off - w.start <= w.filled && n <= w.filled - (off - w.start)) {
        std::memcpy(dst, w.buffer + (off - w.start), n);
        return n;
    }
    if (n > kWindowSize) {
        if (!bbi_seek(w.file, w.pos + off) || std::fread(dst, 1, n, w.file) != n) {
            w.failed = true;
            return 0;
        }
        return n;
    }
    size_t want = w.len - off < kWindowSize ? static_cast<size_t>(w.len - off) : kWindowSize;
    w.filled = 0;
    if (!bbi_seek(w.file, w.pos + off) || std::fread(w.buffer, 1, want, w.file) != want) {
        w.failed = true;
        return 0;
    }
    w.start = off;
    w.filled = want;
    std::memcpy(dst, w.buffer, n);
    return n;
}

// ---------------------------------------------------------------------------
// TADS: GameInfo.txt, in TADS 3's "MRES" block (found here when the pass
// could not) and TADS 2's "HTMLRES" section (found by the pass).

// The GameInfo resource's place (from the story's start), found by walking
// the blocks after the 69-byte header.
bool t3_find_gameinfo(Window &w, uint64_t *at, uint32_t *size) {
    static const char kName[] = "gameinfo.txt";
    uint64_t off = 69;
    for (int step = 0; step < kT3BlocksMax; step++) {
        unsigned char h[10];
        if (window_read(w, off, h, 10) < 10) return false;
        const uint32_t length = le32(h + 4);
        if (std::memcmp(h, "EOF ", 4) == 0) return false;
        const uint64_t data = off + 10;
        if (length > w.len - data) return false;
        if (std::memcmp(h, "MRES", 4) == 0) {
            unsigned char c[2];
            if (length < 2 || window_read(w, data, c, 2) < 2) return false;
            const uint16_t count = le16(c);
            uint64_t e = data + 2;
            for (uint16_t k = 0; k < count; k++) {
                unsigned char entry[9 + 255];
                if (data + length - e < 9 || window_read(w, e, entry, 9) < 9) return false;
                const uint32_t roff = le32(entry), rsize = le32(entry + 4);
                const size_t name_len = entry[8];
                if (data + length - e - 9 < name_len || window_read(w, e + 9, entry + 9, name_len) < name_len)
                    return false;
                e += 9 + name_len;
                bool same = name_len == sizeof kName - 1;
                for (size_t i = 0; same && i < name_len; i++)
                    same = lower(static_cast<char>(entry[9 + i] ^ 0xFF)) == kName[i];
                if (same && roff <= length && rsize <= length - roff) {
                    *at = data + roff;
                    *size = rsize;
                    return true;
                }
            }
        }
        off = data + length;
    }
    return false;
}

// One "Key: value" line's value, blanks trimmed.
struct Line {
    const char *key;
    size_t key_len;
    const char *value;
    size_t value_len;
};

bool next_line(const char *&p, const char *end, Line &line) {
    while (p < end) {
        const char *eol = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *stop = eol ? eol : end;
        const char *start = p;
        p = eol ? eol + 1 : end;
        const char *colon = static_cast<const char *>(std::memchr(start, ':', static_cast<size_t>(stop - start)));
        if (!colon) continue;
        const char *k0 = start, *k1 = colon;
        while (k0 < k1 && (*k0 == ' ' || *k0 == '\t')) k0++;
        while (k1 > k0 && (k1[-1] == ' ' || k1[-1] == '\t')) k1--;
        const char *v0 = colon + 1, *v1 = stop;
        while (v0 < v1 && (*v0 == ' ' || *v0 == '\t')) v0++;
        while (v1 > v0 && (v1[-1] == ' ' || v1[-1] == '\t' || v1[-1] == '\r')) v1--;
        if (k0 == k1) continue;
        line = Line{k0, static_cast<size_t>(k1 - k0), v0, static_cast<size_t>(v1 - v0)};
        return true;
    }
    return false;
}

// Keys are not case-sensitive.
bool key_is(const Line &l, const char *key) {
    if (l.key_len != std::strlen(key)) return false;
    for (size_t i = 0; i < l.key_len; i++)
        if (lower(l.key[i]) != lower(key[i])) return false;
    return true;
}

// The value of key in the GameInfo text, or false.
bool gameinfo_value(const char *text, size_t n, const char *key, Line *out) {
    const char *p = text;
    Line l{};
    while (next_line(p, text + n, l))
        if (key_is(l, key)) {
            *out = l;
            return true;
        }
    return false;
}

// The GameInfo through the window: for a resource the streamed walk had
// passed before it learnt of it.  *text NULL when there is none.
bb_error_code t3_read_gameinfo(Window &w, char **text, uint32_t *size) {
    *text = nullptr;
    uint64_t at = 0;
    if (!t3_find_gameinfo(w, &at, size)) return w.failed ? BB_E_READ : BB_OK;
    if (*size > kGameInfoMax) return BB_OK;
    *text = static_cast<char *>(bbi_alloc(*size + 1));
    if (!*text) return BB_E_NOMEM;
    if (window_read(w, at, *text, *size) < *size) {
        bbi_release(*text);
        *text = nullptr;
        return w.failed ? BB_E_READ : BB_OK;
    }
    (*text)[*size] = '\0';
    return BB_OK;
}

// The GameInfo's IFIDs (the IFID key, split at commas) and its record, from
// its size bytes of text (released here), with the story's format section.
bb_error_code tads_gameinfo(StoryStore &s, char *text, uint32_t size) {
    const char *format = s.pub.format == BB_STORY_TADS2 ? "tads2" : "tads3";
    Line l{};
    if (gameinfo_value(text, size, "IFID", &l)) {
        const char *p = l.value, *end = l.value + l.value_len;
        while (p < end) {
            const char *comma = static_cast<const char *>(std::memchr(p, ',', static_cast<size_t>(end - p)));
            const char *stop = comma ? comma : end;
            auto blank = [](char c) { return c == ' ' || c == '\t'; };
            const char *a = std::find_if_not(p, stop, blank);
            const char *b =
                std::find_if_not(std::make_reverse_iterator(stop), std::make_reverse_iterator(a), blank).base();
            const size_t n = static_cast<size_t>(b - a);
            bool ok = n >= kIfidMin && n <= kIfidMax;
            for (size_t i = 0; ok && i < n; i++) ok = is_ifid_char(static_cast<unsigned char>(a[i]));
            if (ok) {
                char ifid[kIfidMax + 1];
                std::memcpy(ifid, a, n);
                ifid[n] = '\0';
                add_ifid(s, ifid, BB_IFID_FROM_GAMEINFO);
            }
            p = comma ? comma + 1 : end;
        }
    }

    // The record: the keys mapped onto the record's fields.
    Text t;
    text_add(t, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<ifindex version=\"1.0\" xmlns=\"http://babel.ifarchive.org/protocol/iFiction/\"><story>"
                "<identification>");
    for (int32_t i = 0; i < s.pub.ifid_count; i++) text_element(t, "ifid", s.list[i].ifid, std::strlen(s.list[i].ifid));
    text_element(t, "format", format, std::strlen(format));
    text_add(t, "</identification><bibliographic>");
    if (gameinfo_value(text, size, "Name", &l)) text_element(t, "title", l.value, l.value_len);
    if (gameinfo_value(text, size, "Byline", &l)) {
        // The names only: no leading "by ", no <address> parts.
        const char *v = l.value;
        size_t n = l.value_len;
        if (n >= 3 && same_text(reinterpret_cast<const unsigned char *>(v), "by ", 3)) {
            v += 3;
            n -= 3;
        }
        Text names;
        for (size_t i = 0; i < n; i++) {
            if (v[i] == '<') {
                const void *gt = std::memchr(v + i, '>', n - i);
                if (gt) {
                    i = static_cast<size_t>(static_cast<const char *>(gt) - v);
                    continue;
                }
            }
            text_add(names, v + i, 1);
        }
        size_t a = 0, b = names.length;
        while (a < b && names.data[a] == ' ') a++;
        while (b > a && names.data[b - 1] == ' ') b--;
        if (names.failed) t.failed = true;
        else if (b > a) text_element(t, "author", names.data + a, b - a);
        bbi_release(names.data);
    }
    static const char *const kSame[] = {"Headline", "Genre", "Series", "SeriesNumber", "Forgiveness", "Language",
                                        "FirstPublished"};
    for (const char *key : kSame) {
        if (!gameinfo_value(text, size, key, &l)) continue;
        char name[24];
        size_t k = 0;
        for (; key[k] && k + 1 < sizeof name; k++) name[k] = lower(key[k]);
        name[k] = '\0';
        text_element(t, name, l.value, l.value_len);
    }
    if (!gameinfo_value(text, size, "FirstPublished", &l) && gameinfo_value(text, size, "ReleaseDate", &l) &&
        l.value_len >= 4)
        text_element(t, "firstpublished", l.value, 4);
    if (gameinfo_value(text, size, "Desc", &l)) {
        // A "\n" in the value is a paragraph break.
        text_add(t, "<description>");
        size_t from = 0;
        for (size_t i = 0; i + 1 < l.value_len; i++) {
            if (l.value[i] == '\\' && l.value[i + 1] == 'n') {
                text_escaped(t, l.value + from, i - from);
                text_add(t, "<br/>");
                from = i + 2;
                i++;
            }
        }
        text_escaped(t, l.value + from, l.value_len - from);
        text_add(t, "</description>");
    }
    text_add(t, "</bibliographic>");
    const bool email = gameinfo_value(text, size, "AuthorEmail", &l);
    Line url{};
    const bool has_url = gameinfo_value(text, size, "Url", &url);
    if (email || has_url) {
        text_add(t, "<contacts>");
        if (has_url) text_element(t, "url", url.value, url.value_len);
        if (email) {
            // The addresses only: what stands between < and >, or the whole.
            Text addresses;
            const char *v = l.value;
            for (size_t i = 0; i < l.value_len; i++) {
                if (v[i] != '<') continue;
                const void *gt = std::memchr(v + i, '>', l.value_len - i);
                if (!gt) break;
                const size_t end = static_cast<size_t>(static_cast<const char *>(gt) - v);
                if (addresses.length) text_add(addresses, ",");
                text_add(addresses, v + i + 1, end - i - 1);
                i = end;
            }
            if (addresses.failed) t.failed = true;
            else if (addresses.length) text_element(t, "authoremail", addresses.data, addresses.length);
            else text_element(t, "authoremail", l.value, l.value_len);
            bbi_release(addresses.data);
        }
        text_add(t, "</contacts>");
    }
    static const char *const kTads[] = {"Version", "ReleaseDate", "PresentationProfile"};
    bool section = false;
    for (const char *key : kTads) {
        if (!gameinfo_value(text, size, key, &l)) continue;
        if (!section) {
            text_add(t, "<");
            text_add(t, format);
            text_add(t, ">");
        }
        section = true;
        char name[24];
        size_t k = 0;
        for (; key[k] && k + 1 < sizeof name; k++) name[k] = lower(key[k]);
        name[k] = '\0';
        text_element(t, name, l.value, l.value_len);
    }
    if (section) {
        text_add(t, "</");
        text_add(t, format);
        text_add(t, ">");
    }
    text_add(t, "</story></ifindex>\n");
    bbi_release(text);
    bb_error_code err = t.failed ? BB_E_NOMEM : keep_record(s, t.data, t.length);
    bbi_release(t.data);
    return err;
}

// ---------------------------------------------------------------------------
// ADRIFT 5: the record after the header, its length as four hex digits.

bb_error_code adrift_record(StoryStore &s, Window &w) {
    unsigned char h[4];
    if (window_read(w, 12, h, 4) < 4) return w.failed ? BB_E_READ : BB_OK;
    uint32_t length = 0;
    for (unsigned char c : h) {
        int v = is_digit(c) ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (v < 0) return BB_OK;
        length = length * 16 + static_cast<uint32_t>(v);
    }
    if (length == 0 || w.len - 16 < length) return BB_OK;
    char *xml = static_cast<char *>(bbi_alloc(length));
    if (!xml) return BB_E_NOMEM;
    if (window_read(w, 16, xml, length) < length) {
        bbi_release(xml);
        return w.failed ? BB_E_READ : BB_OK;
    }
    bb_metadata *md = nullptr;
    const bb_error_code err = bbi_parse_metadata(xml, length, &md);
    bbi_release(xml);
    if (err == BB_E_NOMEM) return err;
    if (err != BB_OK) return BB_OK; // lenient: a record that does not parse is none
    for (int32_t i = 0; i < md->ifid_count; i++) add_ifid(s, md->ifids[i], BB_IFID_FROM_EMBEDDED_RECORD);
    s.carried = md;
    s.pub.carried = md;
    return BB_OK;
}

// ---------------------------------------------------------------------------
// Magnetic Scrolls: the known games by the 20 bytes from 12.

const struct {
    const char *bytes;
    const char *ifid;
} kMagnetic[] = {
    {"\x00\x00\x00\x00\xD5\x00\x00\x00\xB4\x00\x00\x00\x0B\x00\x00\x00\x00\x00\x00\x00", "MAGNETIC-1"},
    {"\x00\x01\x00\x01\x00\x00\x00\x00\xF1\x00\x00\x00\x0E\x00\x00\x00\x00\x00\x00\x00", "MAGNETIC-2"},
    {"\x00\x04\x00\x01\x07\xF8\x00\x00\xE0\x00\x00\x00\x21\x34\x00\x00\x20\x70\x00\x00", "MAGNETIC-2"},
    {"\x00\x02\x00\x01\x00\x00\x00\x00\xE0\x00\x00\x00\x61\x00\x00\x00\x22\x00\x00\x01", "MAGNETIC-3"},
    {"\x00\x03\x00\x00\xFF\x00\x00\x00\xE0\x00\x00\x00\x91\x00\x00\x00\x1E\x00\x00\x01", "MAGNETIC-4"},
    {"\x00\x04\x00\x01\x25\x60\x00\x01\x00\x00\x00\x00\x71\x0F\x00\x00\x1D\x88\x00\x01", "MAGNETIC-4"},
    {"\x00\x03\x00\x01\x00\x00\x00\x00\xE0\x00\x00\x00\x7D\x00\x00\x00\x1F\x00\x00\x01", "MAGNETIC-5"},
    {"\x00\x04\x00\x01\x24\xC4\x00\x01\x00\x00\x00\x00\x5C\x5F\x00\x00\x20\x98\x00\x01", "MAGNETIC-5"},
    {"\x00\x03\x00\x00\xDD\x00\x00\x00\x60\x00\x00\x00\x34\x00\x00\x00\x13\x00\x00\x00", "MAGNETIC-6"},
    {"\x00\x04\x00\x01\x52\x3C\x00\x01\x00\x00\x00\x00\x4C\x66\x00\x00\x2F\xA0\x00\x01", "MAGNETIC-7"},
};

// ---------------------------------------------------------------------------
// The reading of one format.

// Header facts and the version text.
void read_facts(StoryStore &s, const Bytes &b) {
    bb_story_id &id = s.pub;
    switch (id.format) {
    case BB_STORY_ZCODE:
        if (b.n < kZcodeHeader) break;
        std::snprintf(s.version, sizeof s.version, "%u", static_cast<unsigned>(b.p[0]));
        id.version = s.version;
        id.release = bbi_be16(b.p + 2);
        std::memcpy(id.serial, b.p + 0x12, 6);
        id.serial_length = 6;
        id.checksum = bbi_be16(b.p + 0x1C);
        {
            const unsigned v = b.p[0];
            const uint32_t scale = v <= 3 ? 2 : v <= 5 ? 4 : 8;
            id.story_length = bbi_be16(b.p + 0x1A) * scale;
        }
        id.facts = BB_STORY_FACT_RELEASE | BB_STORY_FACT_SERIAL | BB_STORY_FACT_CHECKSUM | BB_STORY_FACT_LENGTH;
        break;
    case BB_STORY_GLULX: {
        if (b.n < kGlulxMinimum) break;
        const uint32_t v = bbi_be32(b.p + 4);
        std::snprintf(s.version, sizeof s.version, "%u.%u.%u", static_cast<unsigned>(v >> 16),
                      static_cast<unsigned>((v >> 8) & 0xFF), static_cast<unsigned>(v & 0xFF));
        id.version = s.version;
        id.story_length = bbi_be32(b.p + 12);
        id.memory_size = bbi_be32(b.p + 16);
        id.stack_size = bbi_be32(b.p + 20);
        id.checksum = bbi_be32(b.p + 32);
        id.facts = BB_STORY_FACT_CHECKSUM | BB_STORY_FACT_LENGTH | BB_STORY_FACT_MEMORY;
        if (b.n >= kGlulxHeader && std::memcmp(b.p + 36, "Info", 4) == 0) {
            id.release = bbi_be16(b.p + 52);
            std::memcpy(id.serial, b.p + 54, 6);
            id.serial_length = 6;
            id.facts |= BB_STORY_FACT_RELEASE | BB_STORY_FACT_SERIAL;
        }
        break;
    }
    case BB_STORY_TADS2:
        if (b.n >= 18 && b.p[12] == 'v') {
            size_t n = 0;
            while (n < 6 && b.p[12 + n] >= 0x21 && b.p[12 + n] <= 0x7E) n++;
            std::memcpy(s.version, b.p + 12, n);
            s.version[n] = '\0';
            id.version = s.version;
        }
        break;
    case BB_STORY_TADS3:
        if (b.n >= 13) {
            std::snprintf(s.version, sizeof s.version, "%u", static_cast<unsigned>(le16(b.p + 11)));
            id.version = s.version;
        }
        break;
    case BB_STORY_HUGO:
        if (b.n < kHugoHeader) break;
        std::snprintf(s.version, sizeof s.version, "%u.%u", static_cast<unsigned>(b.p[0] / 10),
                      static_cast<unsigned>(b.p[0] % 10));
        id.version = s.version;
        std::memcpy(id.serial, b.p + 3, 8);
        id.serial_length = 8;
        id.facts = BB_STORY_FACT_SERIAL;
        break;
    case BB_STORY_ALAN:
        if (has(b, 0, "ALAN", 4) && b.n >= 6) {
            std::snprintf(s.version, sizeof s.version, "%u.%u", static_cast<unsigned>(b.p[4]),
                          static_cast<unsigned>(b.p[5]));
            id.version = s.version;
        } else if (b.n >= 3 && b.p[0] == 2) {
            std::snprintf(s.version, sizeof s.version, "%u.%u.%u", static_cast<unsigned>(b.p[0]),
                          static_cast<unsigned>(b.p[1]), static_cast<unsigned>(b.p[2]));
            id.version = s.version;
        }
        break;
    case BB_STORY_ADRIFT: {
        char v[5];
        if (adrift_version(b, v)) {
            std::memcpy(s.version, v, 5);
            id.version = s.version;
        }
        break;
    }
    case BB_STORY_MAGSCROLLS:
        if (b.n >= 14) {
            std::snprintf(s.version, sizeof s.version, "%u", static_cast<unsigned>(b.p[13]));
            id.version = s.version;
        }
        break;
    case BB_STORY_EXECUTABLE: id.kind = executable_kind(b); break;
    default: break;
    }
}

// The AGT game header: version and signature, when it lies in the story.
bool agt_header(Window &w, const Bytes &b, uint16_t *version, uint32_t *signature) {
    if (b.n < 36) return false;
    const uint32_t h = le32(b.p + 32);
    unsigned char g[6];
    if (h > w.len || w.len - h < 6 || window_read(w, h, g, 6) < 6) return false;
    *version = le16(g);
    *signature = le32(g + 2);
    return true;
}

// The IFIDs by the format's rules, best first; first_only stops at one.
bb_error_code read_ifids(StoryStore &s, FILE *file, uint64_t pos, const Bytes &b, bool first_only) {
    bb_story_id &id = s.pub;
    const uint64_t len = b.size;
    Window w{file, pos, len, nullptr};
    w.buffer = static_cast<unsigned char *>(bbi_alloc(kWindowSize));
    if (!w.buffer) return BB_E_NOMEM;
    Pass pass;
    char text[sizeof s.texts[0]];
    bb_error_code err = BB_OK;
    auto done = [&] { return first_only && id.ifid_count > 0; };

    switch (id.format) {
    case BB_STORY_ZCODE: {
        if (b.n < kZcodeHeader) break;
        const unsigned char *serial = b.p + 0x12;
        if (bbi_zcode_serial_scans(serial)) {
            pass.marker_span = len < kZcodeByteMemory ? len : kZcodeByteMemory;
            err = run_pass(file, pos, len, pass);
            if (err != BB_OK) break;
            if (pass.marker) add_ifid(s, pass.marker_ifid, BB_IFID_FROM_MARKER);
        }
        if (done()) break;
        bbi_zcode_ifid(bbi_be16(b.p + 2), serial, bbi_be16(b.p + 0x1C), text);
        add_ifid(s, text, BB_IFID_FROM_EXECUTABLE);
        break;
    }
    case BB_STORY_GLULX:
        if (len < kGlulxMinimum || b.n < kGlulxMinimum) break;
        pass.marker_span = len;
        err = run_pass(file, pos, len, pass);
        if (err != BB_OK) break;
        if (pass.marker) add_ifid(s, pass.marker_ifid, BB_IFID_FROM_MARKER);
        if (done()) break;
        bbi_glulx_ifid(b.p, b.n < kGlulxHeader ? b.n : kGlulxHeader, text);
        add_ifid(s, text, BB_IFID_FROM_EXECUTABLE);
        break;
    case BB_STORY_TADS2:
    case BB_STORY_TADS3: {
        // One pass: the MD5, and the section or block walk to the GameInfo.
        const bool t2 = id.format == BB_STORY_TADS2;
        pass.md5 = true;
        pass.t3 = !t2 && claim_tads3(b) == Claim::kCertain;
        if (t2 && claim_tads2(b) == Claim::kCertain) {
            pass.t2walk.at = t2_sections_start(b.p, b.n, len);
            pass.t2 = pass.t2walk.at > 0;
        }
        err = run_pass(file, pos, len, pass);
        char *info = t2 ? pass.t2walk.text : pass.walk.text;
        uint32_t size = t2 ? pass.t2walk.capture_size : pass.walk.capture_size;
        if (err == BB_OK && (pass.walk.failed || pass.t2walk.failed)) err = BB_E_NOMEM;
        if (err == BB_OK && pass.t3 && pass.walk.step == T3Walk::Step::kLost) {
            bbi_release(info);
            err = t3_read_gameinfo(w, &info, &size);
        }
        // A name found late in the section: its bytes had passed.
        if (err == BB_OK && pass.t2 && pass.t2walk.step == T2Walk::Step::kLost &&
            window_read(w, pass.t2walk.capture_at, info, size) < size) {
            bbi_release(info);
            info = nullptr;
        }
        if (err == BB_OK && info) {
            info[size] = '\0';
            err = tads_gameinfo(s, info, size);
            info = nullptr;
        }
        bbi_release(info);
        if (err == BB_OK) add_digest_ifid(s, id.format == BB_STORY_TADS2 ? "TADS2-" : "TADS3-", pass);
        break;
    }
    case BB_STORY_HUGO:
        if (len < kHugoHeader || b.n < kHugoHeader) break;
        pass.hugo = true;
        err = run_pass(file, pos, len, pass);
        if (err != BB_OK) break;
        if (pass.hidden) add_ifid(s, pass.hidden_uuid, BB_IFID_FROM_HIDDEN_UUID);
        if (done()) break;
        {
            char serial[9];
            put_serial(b.p + 3, 8, serial);
            std::snprintf(text, sizeof text, "HUGO-%u-%02X-%02X-%s", static_cast<unsigned>(b.p[0]),
                          static_cast<unsigned>(b.p[1]), static_cast<unsigned>(b.p[2]), serial);
        }
        add_ifid(s, text, BB_IFID_FROM_EXECUTABLE);
        break;
    case BB_STORY_ALAN:
        pass.marker_span = len;
        pass.md5 = true;
        err = run_pass(file, pos, len, pass);
        if (err != BB_OK) break;
        if (pass.marker) add_ifid(s, pass.marker_ifid, BB_IFID_FROM_MARKER);
        if (!done()) add_digest_ifid(s, "ALAN-", pass);
        break;
    case BB_STORY_ADRIFT: {
        if (len < kAdriftHeader || b.n < kAdriftHeader) break;
        if (id.version && id.version[0] == '5') {
            err = adrift_record(s, w);
            if (err != BB_OK || done()) break;
        }
        // "ADRIFT-", the version's letters and digits ("4.00" gives 400), "-".
        char prefix[16] = "ADRIFT-";
        size_t n = 7;
        for (size_t i = 8; i < 12; i++) {
            const unsigned char c = b.p[i] ^ kAdriftKey[i];
            if (is_alnum(c)) prefix[n++] = upper(static_cast<char>(c));
        }
        prefix[n++] = '-';
        prefix[n] = '\0';
        pass.md5 = true;
        err = run_pass(file, pos, len, pass);
        if (err == BB_OK) add_digest_ifid(s, prefix, pass);
        break;
    }
    case BB_STORY_AGT: {
        uint16_t version = 0;
        uint32_t signature = 0;
        if (agt_header(w, b, &version, &signature)) {
            std::snprintf(text, sizeof text, "AGT-%05u-%08X", static_cast<unsigned>(version),
                          static_cast<unsigned>(signature));
            add_ifid(s, text, BB_IFID_FROM_EXECUTABLE);
            id.release = version;
            id.facts |= BB_STORY_FACT_RELEASE;
            std::snprintf(s.version, sizeof s.version, "%05u", static_cast<unsigned>(version));
            id.version = s.version;
            break;
        }
        if (w.failed) {
            err = BB_E_READ;
            break;
        }
        pass.md5 = true;
        err = run_pass(file, pos, len, pass);
        if (err == BB_OK) add_digest_ifid(s, "", pass);
        break;
    }
    case BB_STORY_MAGSCROLLS:
        if (b.n >= 32) {
            for (const auto &m : kMagnetic) {
                if (std::memcmp(b.p + 12, m.bytes, 20) == 0) {
                    add_ifid(s, m.ifid, BB_IFID_FROM_EXECUTABLE);
                    break;
                }
            }
            if (done() || id.ifid_count > 0) break;
        }
        pass.md5 = true;
        err = run_pass(file, pos, len, pass);
        if (err == BB_OK) add_digest_ifid(s, "MAGNETIC-", pass);
        break;
    case BB_STORY_LEVEL9:
    case BB_STORY_ADVSYS:
        pass.md5 = true;
        err = run_pass(file, pos, len, pass);
        if (err == BB_OK) add_digest_ifid(s, id.format == BB_STORY_LEVEL9 ? "LEVEL9-" : "ADVSYS-", pass);
        break;
    case BB_STORY_HTML:
        pass.marker_span = len;
        pass.html = true;
        pass.md5 = !first_only;
        err = run_pass(file, pos, len, pass);
        if (err != BB_OK) break;
        if (pass.meta) add_ifid(s, pass.meta_ifid, BB_IFID_FROM_HTML);
        if (pass.marker && !done()) add_ifid(s, pass.marker_ifid, BB_IFID_FROM_MARKER);
        if (pass.twine && !done()) add_ifid(s, pass.twine_ifid, BB_IFID_FROM_HTML);
        if (done()) break;
        if (!pass.md5) {
            pass = Pass();
            pass.md5 = true;
            err = run_pass(file, pos, len, pass);
            if (err != BB_OK) break;
        }
        add_digest_ifid(s, "HTML-", pass);
        break;
    case BB_STORY_EXECUTABLE: {
        pass.md5 = true;
        err = run_pass(file, pos, len, pass);
        if (err != BB_OK) break;
        char prefix[16] = "";
        if (id.kind) std::snprintf(prefix, sizeof prefix, "%s-", id.kind);
        add_digest_ifid(s, prefix, pass);
        break;
    }
    default:
        pass.marker_span = len;
        pass.md5 = true;
        err = run_pass(file, pos, len, pass);
        if (err != BB_OK) break;
        if (pass.marker) add_ifid(s, pass.marker_ifid, BB_IFID_FROM_MARKER);
        if (!done()) add_digest_ifid(s, "", pass);
        break;
    }
    bbi_release(w.buffer);
    if (err == BB_OK && w.failed) err = BB_E_READ;
    if (err != BB_OK) return err;

    // What the story carries when it is only its IFID.
    if (!first_only && !s.carried && id.ifid_count > 0) {
        const int32_t source = s.list[0].source;
        if (source == BB_IFID_FROM_MARKER || source == BB_IFID_FROM_HIDDEN_UUID || source == BB_IFID_FROM_HTML)
            if (id.format != BB_STORY_UNKNOWN) return carry_ifid(s, s.list[0].ifid);
    }
    return BB_OK;
}

void free_store(StoryStore *s) {
    if (!s) return;
    bbi_free_metadata(s->carried);
    bbi_release(s);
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
    put_serial(serial, 6, s);
    int n = std::snprintf(out, 40, "ZCODE-%u-%s", static_cast<unsigned>(release), s);
    const bool dated = (serial[0] >= '0' && serial[0] <= '7') || serial[0] == '9';
    if (dated && std::memcmp(serial, "000000", 6) != 0 && std::memcmp(serial, "999999", 6) != 0 &&
        std::memcmp(serial, "------", 6) != 0)
        std::snprintf(out + n, static_cast<size_t>(40 - n), "-%04X", static_cast<unsigned>(checksum));
}

bool bbi_glulx_ifid(const unsigned char *header, size_t n, char *out) {
    if (n < kGlulxMinimum) return false;
    // The checksum in hex without leading zeros (0 as "0"); the memory
    // size keeps its eight digits.
    const uint32_t checksum = bbi_be32(header + 32);
    if (n >= kGlulxHeader && std::memcmp(header + 36, "Info", 4) == 0) {
        char s[7];
        put_serial(header + 54, 6, s);
        std::snprintf(out, 40, "GLULX-%u-%s-%X", static_cast<unsigned>(bbi_be16(header + 52)), s,
                      static_cast<unsigned>(checksum));
    } else {
        std::snprintf(out, 40, "GLULX-%08X-%X", static_cast<unsigned>(bbi_be32(header + 12)),
                      static_cast<unsigned>(checksum));
    }
    return true;
}

bb_error_code bbi_identify_story(FILE *file, uint64_t pos, uint64_t len, uint32_t chunk_type, const char *hint,
                                 bool first_only, bb_story_id **out) {
    *out = nullptr;
    StoryStore *s = static_cast<StoryStore *>(bbi_alloc_zeroed(sizeof(StoryStore)));
    if (!s) return BB_E_NOMEM;
    unsigned char head[kHead];
    const size_t n = len < kHead ? static_cast<size_t>(len) : kHead;
    if (n > 0 && (!bbi_seek(file, pos) || std::fread(head, 1, n, file) != n)) {
        free_store(s);
        return BB_E_READ;
    }
    const Bytes b{head, n, len};
    s->pub.size = len;
    if (chunk_type == 0) {
        // Wrappers are not stories: a collection is read through a map, and
        // a zip archive holds files rather than being one.
        if ((has(b, 0, "FORM", 4) && has(b, 8, "IFRS", 4)) || has(b, 0, "PK\x03\x04", 4) ||
            has(b, 0, "PK\x05\x06", 4)) {
            free_store(s);
            return BB_E_FORMAT;
        }
        bool certain = false;
        s->pub.format = claim_format(b, hint, &certain);
        s->pub.certain = certain ? 1 : 0;
    } else {
        s->pub.format = bb_story_format_of_chunk(chunk_type);
    }
    read_facts(*s, b);
    bb_error_code err = BB_OK;
    if (!(chunk_type != 0 && s->pub.format == BB_STORY_UNKNOWN && chunk_type == BB_ID_FORM))
        err = read_ifids(*s, file, pos, b, first_only);
    if (err != BB_OK) {
        free_store(s);
        return err;
    }
    if (s->pub.ifid_count > 0) s->pub.ifids = s->list;
    *out = &s->pub;
    return BB_OK;
}

extern "C" const char *bb_story_format_name(int32_t format) {
    const char *name = bbi_story_format_at(format - 1, nullptr);
    return name ? name : "unknown";
}

extern "C" int32_t bb_story_format_of_chunk(uint32_t chunk_type) {
    if (chunk_type == 0) return BB_STORY_UNKNOWN;
    uint32_t exec = 0;
    for (int32_t i = 0; bbi_story_format_at(i, &exec); i++)
        if (exec == chunk_type) return i + 1;
    return BB_STORY_UNKNOWN;
}

extern "C" uint32_t bb_story_chunk_of_format(int32_t format) {
    uint32_t exec = 0;
    return bbi_story_format_at(format - 1, &exec) ? exec : 0;
}

extern "C" bb_error_code bb_identify_story_at(FILE *file, uint64_t offset, uint64_t length, uint32_t chunk_type,
                                              const char *name_hint, bb_story_id **out) {
    return bbi_identify_story(file, offset, length, chunk_type, name_hint, false, out);
}

int32_t bbi_claim_story(const unsigned char *head, size_t n, uint64_t size, const char *hint) {
    if (n > kHead) n = kHead;
    bool certain = false;
    return claim_format(Bytes{head, n, size}, hint, &certain);
}

bool bbi_stream_size(FILE *file, uint64_t *size) {
    if (fseeko(file, 0, SEEK_END) != 0) return false;
    const off_t end = ftello(file);
    if (end < 0) return false;
    *size = static_cast<uint64_t>(end);
    return true;
}

extern "C" bb_error_code bb_identify_story(FILE *file, const char *name_hint, bb_story_id **out) {
    *out = nullptr;
    uint64_t size = 0;
    if (!bbi_stream_size(file, &size)) return BB_E_READ;
    return bbi_identify_story(file, 0, size, 0, name_hint, false, out);
}

extern "C" bb_error_code bb_free_story_id(bb_story_id *id) {
    // The record is the first member of its store.
    free_store(reinterpret_cast<StoryStore *>(id));
    return BB_OK;
}
