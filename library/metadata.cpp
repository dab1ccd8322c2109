// blorbmap: the story's metadata record ("IFmd"), read on first use.
//
// The chunk is read whole straight into expat's own input buffer (the one
// copy of the text the parse holds), and expat's blocks come from the
// library's allocator like every other block.  The record is built in an
// arena: a list of blocks from which every string and array of the record is
// cut, released together.  While the parse runs, a stack of open elements
// tracks where each one's text and raw content begin; an element's text is
// made when its end tag arrives.  Elements whose paths are the same share
// one path text.  Each element keeps its own raw content, which holds those
// of the elements inside it, so the cost grows with the record times the
// depth of its nesting: a record nested deeper than kMaxDepth is refused,
// and so is one whose paths and raw contents together would pass
// kCopyBudget times its length.

#include "blorbmap.h"
#include "internal.h"

#include <expat.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <new>

namespace {

const char kNamespace[] = "http://babel.ifarchive.org/protocol/iFiction/";
// Between a namespace and a local name in the names expat reports.  U+0001
// is not an XML character, so neither a namespace nor a name can hold it.
const char kNamespaceSeparator = '\x01';
// Stands for a <br/> in collected text, for the same reason.
const char kBreak = '\x01';

// ---------------------------------------------------------------------------
// Arena.

struct ArenaBlock {
    ArenaBlock *next;
    size_t used;
    size_t size;
};

constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t kBlockHeader = (sizeof(ArenaBlock) + kAlign - 1) / kAlign * kAlign;
constexpr size_t kBlockData = 4096 - kBlockHeader;

struct Arena {
    ArenaBlock *head = nullptr;
};

unsigned char *block_data(ArenaBlock *b) { return reinterpret_cast<unsigned char *>(b) + kBlockHeader; }

// A block of size bytes aligned to align (at most kAlign): 1 for texts,
// which then take no padding.
void *arena_alloc(Arena &a, size_t size, size_t align = kAlign) {
    if (size > SIZE_MAX - kBlockHeader - kAlign) return nullptr;
    if (size == 0) size = 1;
    if (a.head) {
        const size_t at = (a.head->used + align - 1) / align * align;
        if (at <= a.head->size && a.head->size - at >= size) {
            a.head->used = at + size;
            return block_data(a.head) + at;
        }
    }
    const size_t cap = size > kBlockData ? size : kBlockData;
    ArenaBlock *b = static_cast<ArenaBlock *>(bbi_alloc(kBlockHeader + cap));
    if (!b) return nullptr;
    b->size = cap;
    b->used = size;
    // A block made for one large request goes behind the current one, which
    // keeps its room for the small requests that follow.
    if (a.head && cap > kBlockData) {
        b->next = a.head->next;
        a.head->next = b;
    } else {
        b->next = a.head;
        a.head = b;
    }
    return block_data(b);
}

void arena_release(Arena &a) {
    ArenaBlock *b = a.head;
    while (b) {
        ArenaBlock *next = b->next;
        bbi_release(b);
        b = next;
    }
    a.head = nullptr;
}

char *arena_string(Arena &a, const char *s, size_t n) {
    if (n == SIZE_MAX) return nullptr;
    char *out = static_cast<char *>(arena_alloc(a, n + 1, 1));
    if (!out) return nullptr;
    if (n) std::memcpy(out, s, n);
    out[n] = '\0';
    return out;
}

// ---------------------------------------------------------------------------
// A growing array of plain values, through the library's allocator.

template <typename T> struct Grow {
    T *items = nullptr;
    size_t count = 0;
    size_t cap = 0;
};

// Makes room for n more; false when out of memory (the array stays).
template <typename T> bool grow_room(Grow<T> &g, size_t n) {
    if (n > SIZE_MAX / sizeof(T) - g.count) return false;
    if (g.items && g.count + n <= g.cap) return true;
    size_t bigger = g.cap ? g.cap : 16;
    while (bigger < g.count + n) {
        if (bigger > SIZE_MAX / 2 / sizeof(T)) return false;
        bigger *= 2;
    }
    T *p = static_cast<T *>(bbi_grow(g.items, bigger * sizeof(T)));
    if (!p) return false;
    g.items = p;
    g.cap = bigger;
    return true;
}

template <typename T> bool grow_append(Grow<T> &g, const T *v, size_t n) {
    if (!grow_room(g, n)) return false;
    if (n) std::memcpy(g.items + g.count, v, n * sizeof(T));
    g.count += n;
    return true;
}

template <typename T> bool grow_push(Grow<T> &g, const T &v) { return grow_append(g, &v, 1); }

template <typename T> void grow_release(Grow<T> &g) {
    bbi_release(g.items);
    g.items = nullptr;
    g.count = g.cap = 0;
}

// ---------------------------------------------------------------------------
// Text rules.

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Writes the text of collected character data into out (room for n + 1
// bytes): runs of whitespace become one space, none stays at either end of a
// paragraph, paragraphs (split at breaks) are joined by "\n" and empty ones
// are dropped.  Returns the length written.
size_t normalise(const char *s, size_t n, char *out) {
    size_t len = 0;
    bool paragraph_open = false; // something written in the current paragraph
    bool space_pending = false;
    bool break_pending = false;  // a paragraph ended after something was written
    for (size_t i = 0; i < n; i++) {
        const char c = s[i];
        if (c == kBreak) {
            if (paragraph_open) break_pending = true;
            paragraph_open = false;
            space_pending = false;
        } else if (is_xml_space(c)) {
            if (paragraph_open) space_pending = true;
        } else {
            if (break_pending) {
                out[len++] = '\n';
                break_pending = false;
            } else if (space_pending) {
                out[len++] = ' ';
            }
            space_pending = false;
            paragraph_open = true;
            out[len++] = c;
        }
    }
    out[len] = '\0';
    return len;
}

// The version attribute names version 1.0 or later: digits whose value is
// at least 1, then nothing or "." and digits, blanks around allowed.
bool version_current(const char *v) {
    if (!v) return false;
    while (is_xml_space(*v)) v++;
    bool any = false, nonzero = false;
    for (; *v >= '0' && *v <= '9'; v++) {
        any = true;
        if (*v != '0') nonzero = true;
    }
    if (!any) return false;
    if (*v == '.') {
        v++;
        if (!(*v >= '0' && *v <= '9')) return false;
        while (*v >= '0' && *v <= '9') v++;
    }
    while (is_xml_space(*v)) v++;
    return *v == '\0' && nonzero;
}

// ---------------------------------------------------------------------------
// The parse.

enum class Kind {
    Root,    // <ifindex>
    Story,   // a <story> directly in <ifindex>
    Field,   // an element below a <story>: one entry of the fields list
    Break,   // a <br/> inside a field: a paragraph break in its text
    Foreign, // an element of another namespace below a story, and all inside it
    Outside  // anything else in <ifindex>, and all inside it
};

// Elements open at once, <ifindex> included.  The format's own records nest
// six deep (ifindex, story, releases, history, release, version); every
// element holds its own copy of its raw content and path, so the depth
// multiplies what a record costs.
constexpr size_t kMaxDepth = 64;
// What the paths and raw contents of a record may take together: this many
// times its length, and kCopyFloor more.  A real record takes about two to
// four times its length (a description's text is also its <bibliographic>'s
// raw content); only a record whose bulk sits many levels deep takes more.
constexpr uint64_t kCopyBudget = 8;
constexpr uint64_t kCopyFloor = uint64_t{64} * 1024;

// One path of fields, made once and shared by every element with that path.
// Its children are kept most recently used first; a lookup tries the first
// kPathScan of them, so that repeated elements (a list of <ifid>, of
// <release>, of <auxiliary> with its children) share their paths while a
// record of many different names costs a bounded search per element.
struct PathNode {
    const char *path;   // in the record's arena; "" for the story itself
    size_t length;      // of path
    const char *name;   // its last name, the tail of path
    PathNode *child;    // the most recently used path below it
    PathNode *next;     // the next one below its parent
};
constexpr int kPathScan = 8;

struct Open {
    Kind kind = Kind::Outside;
    int32_t field = -1;         // index in fields (Field), else -1
    size_t text_start = 0;      // where its character data begins in text
    uint64_t content_start = 0; // byte index just past its start tag
    PathNode *node = nullptr;   // its path (Field and Story)
    size_t path_length = 0;     // length of path before its name was added
    bool holds_elements = false; // holds an element other than <br/>
};

// The typed fields of the first story, by path.
struct TypedField {
    const char *path;
    const char *bb_metadata::*member;
};

const TypedField kTypedFields[] = {
    {"identification/format", &bb_metadata::format},
    {"bibliographic/title", &bb_metadata::title},
    {"bibliographic/author", &bb_metadata::author},
    {"bibliographic/headline", &bb_metadata::headline},
    {"bibliographic/firstpublished", &bb_metadata::first_published},
    {"bibliographic/genre", &bb_metadata::genre},
    {"bibliographic/group", &bb_metadata::group},
    {"bibliographic/series", &bb_metadata::series},
    {"bibliographic/seriesnumber", &bb_metadata::series_number},
    {"bibliographic/language", &bb_metadata::language},
    {"bibliographic/forgiveness", &bb_metadata::forgiveness},
    {"cover/format", &bb_metadata::cover_format},
    {"cover/width", &bb_metadata::cover_width},
    {"cover/height", &bb_metadata::cover_height},
    {"cover/description", &bb_metadata::cover_description},
};
constexpr size_t kTypedCount = sizeof kTypedFields / sizeof kTypedFields[0];

struct Parse {
    XML_Parser parser = nullptr;
    const char *doc = nullptr;
    uint64_t doc_length = 0;
    uint64_t copy_room = 0;  // bytes of paths and raw contents still allowed
    Arena arena;
    bb_metadata *md = nullptr;
    Arena scratch;          // the path nodes, released after the parse
    PathNode root{"", 0, "", nullptr, nullptr}; // the paths of every story
    const char *empty = nullptr; // one "" for every empty raw content
    Grow<Open> stack;
    Grow<char> text;
    Grow<char> path;        // the path of the innermost open field
    Grow<bb_metadata_field> fields;
    Grow<const char *> ifids;
    bool saw_root = false;
    bool out_of_memory = false;
    bool refused = false;  // a structure no record may have; the parse stopped
    bool costly = false;   // refused for its nesting or its copies' size
    bool description_seen = false;
    bool typed_seen[kTypedCount] = {};
};

// Takes n bytes of paths or raw contents from the record's allowance;
// false when that is spent.
bool take_copy(Parse &ps, uint64_t n) {
    if (n > ps.copy_room) {
        ps.costly = true;
        return false;
    }
    ps.copy_room -= n;
    return true;
}

void stop(Parse &ps, bool memory) {
    if (memory)
        ps.out_of_memory = true;
    else
        ps.refused = true;
    XML_StopParser(ps.parser, XML_FALSE);
}

bool failed(const Parse &ps) { return ps.out_of_memory || ps.refused; }

// Splits an expat name into its local part, and tells whether its namespace
// is the iFiction one or none (both count as ours).
const char *local_name(const char *name, bool *ours) {
    const char *sep = std::strchr(name, kNamespaceSeparator);
    if (!sep) {
        *ours = true;
        return name;
    }
    const size_t ns_length = static_cast<size_t>(sep - name);
    *ours = ns_length == sizeof kNamespace - 1 && std::memcmp(name, kNamespace, ns_length) == 0;
    return sep + 1;
}

// The path of a field named local below parent, whose path text ps.path
// holds when this is called and to which local is then added: one made
// before, or a new one; NULL when out of memory or past the record's
// allowance (then the parse is stopped).
PathNode *path_below(Parse &ps, PathNode *parent, const char *local) {
    if (parent->length && !grow_push(ps.path, '/')) return nullptr;
    if (!grow_append(ps.path, local, std::strlen(local))) return nullptr;
    PathNode **link = &parent->child;
    for (int k = 0; *link && k < kPathScan; k++, link = &(*link)->next) {
        PathNode *node = *link;
        if (std::strcmp(node->name, local) != 0) continue;
        *link = node->next; // to the front
        node->next = parent->child;
        parent->child = node;
        return node;
    }
    if (!take_copy(ps, ps.path.count)) {
        stop(ps, false);
        return nullptr;
    }
    const char *path = arena_string(ps.arena, ps.path.items, ps.path.count);
    PathNode *node = static_cast<PathNode *>(arena_alloc(ps.scratch, sizeof(PathNode)));
    if (!path || !node) return nullptr;
    *node = PathNode{path, ps.path.count, path + (ps.path.count - std::strlen(local)), nullptr, parent->child};
    parent->child = node;
    return node;
}

uint64_t current_index(const Parse &ps) {
    const XML_Index at = XML_GetCurrentByteIndex(ps.parser);
    if (at < 0) return 0;
    const uint64_t u = static_cast<uint64_t>(at);
    return u > ps.doc_length ? ps.doc_length : u;
}

uint32_t current_line(const Parse &ps) {
    const XML_Size line = XML_GetCurrentLineNumber(ps.parser);
    return line > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(line);
}

// Whether the innermost open field is a <description>: the path's last
// name, which is that field's.
bool in_description(const Parse &ps) {
    static const char kName[] = "description";
    const size_t n = sizeof kName - 1;
    if (ps.path.count < n || std::memcmp(ps.path.items + ps.path.count - n, kName, n) != 0) return false;
    return ps.path.count == n || ps.path.items[ps.path.count - n - 1] == '/';
}

void XMLCALL on_start(void *data, const XML_Char *name, const XML_Char **attrs) {
    Parse &ps = *static_cast<Parse *>(data);
    if (failed(ps)) return;
    bool ours = false;
    const char *local = local_name(name, &ours);

    if (ps.stack.count >= kMaxDepth) {
        ps.costly = true;
        return stop(ps, false);
    }
    Open open;
    open.text_start = ps.text.count;
    open.path_length = ps.path.count;
    const uint64_t tag_at = current_index(ps);
    const int tag_bytes = XML_GetCurrentByteCount(ps.parser);
    open.content_start = tag_at + static_cast<uint64_t>(tag_bytes > 0 ? tag_bytes : 0);
    if (open.content_start > ps.doc_length) open.content_start = ps.doc_length;

    Open *parent = ps.stack.count ? &ps.stack.items[ps.stack.count - 1] : nullptr;
    if (!parent) {
        if (!ours || std::strcmp(local, "ifindex") != 0) {
            stop(ps, false);
            return;
        }
        ps.saw_root = true;
        open.kind = Kind::Root;
        for (const XML_Char **a = attrs; a[0]; a += 2) {
            if (std::strcmp(a[0], "version") == 0) {
                ps.md->version = arena_string(ps.arena, a[1], std::strlen(a[1]));
                if (!ps.md->version) return stop(ps, true);
            }
        }
    } else if (parent->kind == Kind::Root) {
        if (ours && std::strcmp(local, "story") == 0) {
            if (ps.md->story_count == INT32_MAX) return stop(ps, true);
            ps.md->story_count++;
            open.kind = Kind::Story;
            open.node = &ps.root;
        } else {
            open.kind = Kind::Outside;
        }
    } else if (parent->kind == Kind::Outside || parent->kind == Kind::Foreign) {
        open.kind = parent->kind;
    } else if (parent->kind == Kind::Break) {
        // Markup inside a <br>: its field holds elements after all.
        ps.stack.items[ps.stack.count - 2].holds_elements = true;
        open.kind = Kind::Foreign;
    } else if (parent->kind == Kind::Field && ours && std::strcmp(local, "br") == 0) {
        // A paragraph break only in a description; in any other field the
        // text stays one line, the <br/> standing for a space between words.
        open.kind = Kind::Break;
        if (!grow_push(ps.text, in_description(ps) ? kBreak : ' ')) return stop(ps, true);
    } else {
        // Below a story, or below a field, which then holds elements.
        if (parent->kind == Kind::Field) parent->holds_elements = true;
        open.kind = ours ? Kind::Field : Kind::Foreign;
    }

    if (open.kind == Kind::Field) {
        open.node = path_below(ps, parent->node, local);
        if (!open.node) return failed(ps) ? void() : stop(ps, true);
        if (ps.fields.count >= INT32_MAX) return stop(ps, true);
        bb_metadata_field f;
        f.story = ps.md->story_count - 1;
        f.path = open.node->path;
        f.text = nullptr;
        f.raw = nullptr;
        f.line = current_line(ps);
        if (f.story == 0 && std::strcmp(f.path, "cover") == 0) ps.md->has_cover = 1;
        open.field = static_cast<int32_t>(ps.fields.count);
        if (!grow_push(ps.fields, f)) return stop(ps, true);
    }
    if (!grow_push(ps.stack, open)) return stop(ps, true);
}

// The paragraphs of a normalised text: its lines.
bool set_description(Parse &ps, const char *text) {
    if (!*text) return true;
    size_t count = 1;
    for (const char *c = text; *c; c++)
        if (*c == '\n') count++;
    if (count > INT32_MAX) return false;
    const char **list = static_cast<const char **>(arena_alloc(ps.arena, count * sizeof(char *)));
    if (!list) return false;
    const char *start = text;
    for (size_t k = 0; k < count; k++) {
        const char *end = std::strchr(start, '\n');
        if (!end) end = start + std::strlen(start);
        list[k] = arena_string(ps.arena, start, static_cast<size_t>(end - start));
        if (!list[k]) return false;
        start = *end ? end + 1 : end;
    }
    ps.md->description = list;
    ps.md->description_count = static_cast<int32_t>(count);
    return true;
}

// The record's one "" (NULL when out of memory).
const char *empty_text(Parse &ps) {
    if (!ps.empty) ps.empty = arena_string(ps.arena, "", 0);
    return ps.empty;
}

void XMLCALL on_end(void *data, const XML_Char *) {
    Parse &ps = *static_cast<Parse *>(data);
    if (failed(ps) || ps.stack.count == 0) return;
    const Open open = ps.stack.items[--ps.stack.count];
    if (open.kind != Kind::Field) return;

    bb_metadata_field &f = ps.fields.items[open.field];
    const uint64_t end_at = current_index(ps);
    const uint64_t raw_length = end_at > open.content_start ? end_at - open.content_start : 0;
    if (!take_copy(ps, raw_length)) return stop(ps, false);
    f.raw = raw_length ? arena_string(ps.arena, ps.doc + open.content_start, static_cast<size_t>(raw_length))
                       : empty_text(ps);
    if (!f.raw) return stop(ps, true);
    if (!open.holds_elements) {
        const size_t n = ps.text.count - open.text_start;
        if (n == 0) {
            f.text = empty_text(ps);
        } else {
            char *text = static_cast<char *>(arena_alloc(ps.arena, n + 1, 1));
            if (text) normalise(ps.text.items + open.text_start, n, text);
            f.text = text;
        }
        if (!f.text) return stop(ps, true);
    }
    ps.text.count = open.text_start;
    ps.path.count = open.path_length;

    // The typed fields: each from the first element of its path (left NULL
    // when that one holds elements), the identifiers from every one.
    if (f.story != 0) return;
    if (std::strcmp(f.path, "identification/ifid") == 0) {
        if (f.text && (ps.ifids.count >= INT32_MAX || !grow_push(ps.ifids, f.text))) return stop(ps, true);
        return;
    }
    if (std::strcmp(f.path, "bibliographic/description") == 0) {
        if (!ps.description_seen && f.text && !set_description(ps, f.text)) return stop(ps, true);
        ps.description_seen = true;
        return;
    }
    for (size_t k = 0; k < kTypedCount; k++) {
        if (std::strcmp(f.path, kTypedFields[k].path) == 0) {
            if (!ps.typed_seen[k]) ps.md->*kTypedFields[k].member = f.text;
            ps.typed_seen[k] = true;
            return;
        }
    }
}

void XMLCALL on_text(void *data, const XML_Char *s, int len) {
    Parse &ps = *static_cast<Parse *>(data);
    if (failed(ps) || ps.stack.count == 0 || len <= 0) return;
    const Kind kind = ps.stack.items[ps.stack.count - 1].kind;
    if (kind != Kind::Field && kind != Kind::Break) return;
    if (!grow_append(ps.text, s, static_cast<size_t>(len))) stop(ps, true);
}

// A record needs no document type, and refusing one keeps entity expansion
// from growing a small chunk into a huge text.
void XMLCALL on_doctype(void *data, const XML_Char *, const XML_Char *, const XML_Char *, int) {
    stop(*static_cast<Parse *>(data), false);
}

void *XMLCALL xml_alloc(size_t size) { return bbi_alloc(size); }
void *XMLCALL xml_grow(void *block, size_t size) { return bbi_grow(block, size); }
void XMLCALL xml_release(void *block) { bbi_release(block); }

} // namespace

// The owner of a parsed record: the record, the arena it was cut from (the
// record itself included) and the two lists the parse grew, handed over as
// they are.  A record that failed for good keeps only its code.
struct bbi_metadata_cache {
    bb_metadata record{};
    Arena arena;
    bb_metadata_field *fields = nullptr;
    const char **ifids = nullptr;
    bb_error_code failure = BB_OK;
};

namespace {

void release_owner(bbi_metadata_cache *owner) {
    // The owner lives in the arena it names: copy what it holds first.
    Arena arena = owner->arena;
    bbi_release(owner->fields);
    bbi_release(owner->ifids);
    arena_release(arena);
}

// The parse of one record: begin() makes the parser and hands out its input
// buffer of len bytes (for the caller to fill), finish() parses the first
// len bytes of it and builds the record.  Everything is released by
// finish(), or by the destructor when finish() is never reached.
class RecordParse {
public:
    RecordParse() = default;
    RecordParse(const RecordParse &) = delete;
    RecordParse &operator=(const RecordParse &) = delete;
    ~RecordParse() { release(); }

    // NULL when out of memory or len is more than expat takes in one piece.
    char *begin(size_t len) {
        void *room = arena_alloc(ps_.arena, sizeof(bbi_metadata_cache));
        if (!room) return nullptr;
        owner_ = new (room) bbi_metadata_cache();
        ps_.md = &owner_->record;
        // The record is UTF-8 whatever its declaration says, so every text
        // and raw content handed out is UTF-8 too.
        const XML_Memory_Handling_Suite memory = {xml_alloc, xml_grow, xml_release};
        ps_.parser = XML_ParserCreate_MM("UTF-8", &memory, &kNamespaceSeparator);
        if (!ps_.parser || len > INT_MAX) return nullptr;
        XML_SetUserData(ps_.parser, &ps_);
        XML_SetElementHandler(ps_.parser, on_start, on_end);
        XML_SetCharacterDataHandler(ps_.parser, on_text);
        XML_SetStartDoctypeDeclHandler(ps_.parser, on_doctype);
        // Room for one byte at least, so that an empty record has a buffer.
        buffer_ = static_cast<char *>(XML_GetBuffer(ps_.parser, len ? static_cast<int>(len) : 1));
        return buffer_;
    }

    bb_error_code finish(size_t len, bb_metadata **out);
    // After a BB_E_FORMAT from finish(): whether nesting or the copies'
    // size refused the record rather than its XML or its root.
    bool too_costly() const { return ps_.costly; }

private:
    void release() {
        if (ps_.parser) XML_ParserFree(ps_.parser);
        ps_.parser = nullptr;
        grow_release(ps_.stack);
        grow_release(ps_.text);
        grow_release(ps_.path);
        grow_release(ps_.fields);
        grow_release(ps_.ifids);
        arena_release(ps_.scratch);
        arena_release(ps_.arena);
    }

    Parse ps_;
    bbi_metadata_cache *owner_ = nullptr;
    char *buffer_ = nullptr;
};

bb_error_code RecordParse::finish(size_t len, bb_metadata **out) {
    // Some writers end the text with zero bytes, which XML cannot hold.
    while (len > 0 && buffer_[len - 1] == '\0') len--;
    ps_.doc = buffer_;
    ps_.doc_length = len;
    ps_.copy_room = kCopyBudget * len + kCopyFloor;
    bb_error_code err = BB_OK;
    if (XML_ParseBuffer(ps_.parser, static_cast<int>(len), XML_TRUE) != XML_STATUS_OK)
        err = ps_.out_of_memory || XML_GetErrorCode(ps_.parser) == XML_ERROR_NO_MEMORY ? BB_E_NOMEM
                                                                                      : BB_E_FORMAT;
    if (err == BB_OK && (!ps_.saw_root || ps_.md->story_count == 0)) err = BB_E_FORMAT;
    if (err != BB_OK) return err;

    if (ps_.fields.count) {
        owner_->fields = ps_.fields.items;
        ps_.md->fields = ps_.fields.items;
        ps_.md->field_count = static_cast<int32_t>(ps_.fields.count);
        ps_.fields = Grow<bb_metadata_field>();
    }
    if (ps_.ifids.count) {
        owner_->ifids = ps_.ifids.items;
        ps_.md->ifids = ps_.ifids.items;
        ps_.md->ifid_count = static_cast<int32_t>(ps_.ifids.count);
        ps_.ifids = Grow<const char *>();
    }
    owner_->arena = ps_.arena;
    ps_.arena = Arena();
    release();
    *out = &owner_->record;
    return BB_OK;
}

// Keeps a failure that the same bytes would give again (BB_E_FORMAT,
// BB_E_TOOLARGE) in place of a record, so that the IFID step and every
// later call do not read and parse the record again; returns it, or
// BB_E_NOMEM when it cannot be kept.
bb_error_code keep_failure(bb_map_cache *cache, bb_error_code failure) {
    Arena arena;
    void *room = arena_alloc(arena, sizeof(bbi_metadata_cache));
    if (!room) return BB_E_NOMEM;
    bbi_metadata_cache *owner = new (room) bbi_metadata_cache();
    owner->arena = arena;
    owner->failure = failure;
    cache->metadata = owner;
    return failure;
}

} // namespace

bb_error_code bbi_parse_metadata(const char *xml, size_t len, bb_metadata **out, bool *too_costly) {
    *out = nullptr;
    if (too_costly) *too_costly = false;
    if (len > BB_READ_LIMIT) return BB_E_TOOLARGE;
    RecordParse parse;
    char *buffer = parse.begin(len);
    if (!buffer) return BB_E_NOMEM;
    if (len) std::memcpy(buffer, xml, len);
    const bb_error_code err = parse.finish(len, out);
    if (too_costly) *too_costly = err == BB_E_FORMAT && parse.too_costly();
    return err;
}

void bbi_free_metadata(bb_metadata *md) {
    if (md) release_owner(reinterpret_cast<bbi_metadata_cache *>(md));
}

bool bbi_metadata_version_current(const char *version) { return version_current(version); }

extern "C" bb_error_code bb_get_metadata(bb_map_record *map, const bb_metadata **md) {
    *md = nullptr;
    bb_map_cache *cache = bbi_cache(map);
    if (!cache) return BB_E_NOMEM;
    if (cache->metadata) {
        if (cache->metadata->failure != BB_OK) return cache->metadata->failure;
        *md = &cache->metadata->record;
        return BB_OK;
    }

    const bb_chunk_entry *chunk = nullptr;
    for (int32_t i = 0; i < map->chunk_count; i++) {
        if (map->chunks[i].type == BB_ID_IFmd) {
            chunk = &map->chunks[i];
            break;
        }
    }
    if (!chunk) return BB_E_NOTFOUND;
    bb_error_code err = bbi_readable(map, chunk);
    if (err == BB_E_TOOLARGE) return keep_failure(cache, err);
    if (err != BB_OK) return err;

    // The text goes straight into the parser's buffer: the chunk's cached
    // copy, if the caller made one, is left as it is, and none is made.
    RecordParse parse;
    char *xml = parse.begin(chunk->length);
    if (!xml) return BB_E_NOMEM;
    if (!bbi_seek(map->file, chunk->data_pos) ||
        (chunk->length > 0 && std::fread(xml, 1, chunk->length, map->file) != chunk->length))
        return BB_E_READ;
    bb_metadata *record = nullptr;
    err = parse.finish(chunk->length, &record);
    if (err == BB_E_FORMAT) return keep_failure(cache, err);
    if (err != BB_OK) return err;
    cache->metadata = reinterpret_cast<bbi_metadata_cache *>(record);
    *md = record;
    return BB_OK;
}

void bbi_release_metadata_cache(bb_map_record *map) {
    if (!map->cache || !map->cache->metadata) return;
    release_owner(map->cache->metadata);
    map->cache->metadata = nullptr;
}

namespace {

struct RootProbe {
    XML_Parser parser;
    int32_t verdict; // 0 not yet, 1 an iFiction <ifindex>, -1 another root
};

void XMLCALL on_probe_start(void *data, const XML_Char *name, const XML_Char **) {
    RootProbe &p = *static_cast<RootProbe *>(data);
    const char *sep = std::strchr(name, kNamespaceSeparator);
    const bool ifiction = sep && static_cast<size_t>(sep - name) == sizeof kNamespace - 1 &&
                          std::memcmp(name, kNamespace, sizeof kNamespace - 1) == 0 &&
                          std::strcmp(sep + 1, "ifindex") == 0;
    p.verdict = ifiction ? 1 : -1;
    XML_StopParser(p.parser, XML_FALSE);
}

} // namespace

bb_error_code bbi_probe_record_root(const char *xml, size_t len, bool *ifiction) {
    *ifiction = false;
    if (len > INT_MAX) len = INT_MAX;
    const XML_Memory_Handling_Suite memory = {xml_alloc, xml_grow, xml_release};
    RootProbe probe{XML_ParserCreate_MM("UTF-8", &memory, &kNamespaceSeparator), 0};
    if (!probe.parser) return BB_E_NOMEM;
    XML_SetUserData(probe.parser, &probe);
    XML_SetElementHandler(probe.parser, on_probe_start, nullptr);
    // The start of the text only: the root's start tag stands near it, so a
    // cut text that is well-formed up to there is enough.
    const XML_Status status = XML_Parse(probe.parser, xml, static_cast<int>(len), XML_FALSE);
    const bool no_memory = status == XML_STATUS_ERROR && XML_GetErrorCode(probe.parser) == XML_ERROR_NO_MEMORY;
    XML_ParserFree(probe.parser);
    if (no_memory) return BB_E_NOMEM;
    *ifiction = probe.verdict == 1;
    return BB_OK;
}
