// blorbmap: editing a metadata record's bytes.
//
// The record is kept as its bytes.  Before each edit expat reads them once
// and gives, through its byte positions, where each element of the first
// story starts and ends (its start tag, its content, its end tag); the edit
// then replaces one span and leaves every other byte as it was.  Nothing is
// parsed by hand: the spans come from expat's events, and the result is read
// by expat again before it replaces the old bytes, so a record that stops
// being well-formed is never kept.

#include "blorbmap.h"
#include "internal.h"

#include <expat.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

template <typename T> using Vec = bbi_vec<T>;

const char kNamespace[] = "http://babel.ifarchive.org/protocol/iFiction/";
const char kSeparator = '\x01';
// Past this depth (ifindex 0, story 1, section 2, field 3, a field's
// children 4) no element is recorded: no edit reaches below a field.
const int kDeepest = 4;

// One element of a story (or the root): byte positions in the record.  The
// stories stand in document order, so the first story's come first.  An empty-element tag has open_end == close_start == end.
struct Element {
    int depth;
    bool ours;           // in the iFiction namespace (or none)
    char name[24];       // local name, cut at 23 bytes (no edited name is longer)
    uint64_t start;      // the '<' of its start tag
    uint64_t open_end;   // just after its start tag
    uint64_t close_start;
    uint64_t end;        // just after its end tag
    int32_t parent;      // index into the list, or -1
    bool closed;
};

struct Scan {
    XML_Parser parser = nullptr;
    Vec<Element> elements;
    Vec<int32_t> stack;  // open recorded elements; -1 for one not recorded
    int depth = 0;
    int stories = 0;     // <story> elements seen under the root
    bool in_story = false;
    bool root_ok = false;
    bool refused = false;
    bool out_of_memory = false;
};

const char *local_name(const char *name, bool *ours) {
    const char *sep = std::strchr(name, kSeparator);
    if (!sep) {
        *ours = true;
        return name;
    }
    const size_t ns = static_cast<size_t>(sep - name);
    *ours = ns == sizeof kNamespace - 1 && std::memcmp(name, kNamespace, ns) == 0;
    return sep + 1;
}

void halt(Scan &s, bool memory) {
    (memory ? s.out_of_memory : s.refused) = true;
    XML_StopParser(s.parser, XML_FALSE);
}

void XMLCALL on_start(void *data, const XML_Char *name, const XML_Char **) {
    Scan &s = *static_cast<Scan *>(data);
    if (s.refused || s.out_of_memory) return;
    bool ours = false;
    const char *local = local_name(name, &ours);
    const int depth = s.depth++;
    if (depth == 0) {
        s.root_ok = ours && std::strcmp(local, "ifindex") == 0;
        if (!s.root_ok) return halt(s, false);
    }
    if (depth == 1 && ours && std::strcmp(local, "story") == 0) {
        s.stories++;
        s.in_story = true;
    }
    int32_t index = -1;
    const bool inside = depth == 0 || (depth >= 1 && s.in_story);
    if (inside && depth <= kDeepest) {
        Element e{};
        e.depth = depth;
        e.ours = ours;
        std::snprintf(e.name, sizeof e.name, "%s", local);
        e.start = static_cast<uint64_t>(XML_GetCurrentByteIndex(s.parser));
        const int bytes = XML_GetCurrentByteCount(s.parser);
        e.open_end = e.start + static_cast<uint64_t>(bytes > 0 ? bytes : 0);
        e.parent = -1;
        for (size_t i = s.stack.count; i-- > 0;)
            if (s.stack.data[i] >= 0) {
                e.parent = s.stack.data[i];
                break;
            }
        index = static_cast<int32_t>(s.elements.count);
        if (!bbi_push(s.elements, e)) return halt(s, true);
    }
    if (!bbi_push(s.stack, index)) halt(s, true);
}

void XMLCALL on_end(void *data, const XML_Char *) {
    Scan &s = *static_cast<Scan *>(data);
    if (s.refused || s.out_of_memory) return;
    s.depth--;
    if (s.stack.count == 0) return;
    const int32_t index = s.stack.data[--s.stack.count];
    if (s.depth == 1) s.in_story = false;
    if (index < 0) return;
    Element &e = s.elements.data[index];
    const int bytes = XML_GetCurrentByteCount(s.parser);
    if (bytes <= 0) {
        // The end of an empty-element tag: no end tag of its own.
        e.close_start = e.end = e.open_end;
    } else {
        e.close_start = static_cast<uint64_t>(XML_GetCurrentByteIndex(s.parser));
        e.end = e.close_start + static_cast<uint64_t>(bytes);
    }
    e.closed = true;
}

void XMLCALL on_doctype(void *data, const XML_Char *, const XML_Char *, const XML_Char *, int) {
    halt(*static_cast<Scan *>(data), false);
}

void *XMLCALL xml_alloc(size_t size) { return bbi_alloc(size); }
void *XMLCALL xml_grow(void *block, size_t size) { return bbi_grow(block, size); }
void XMLCALL xml_release(void *block) { bbi_release(block); }

// Reads len bytes into a list of the stories' elements.  BB_OK,
// BB_E_FORMAT (not well-formed, a document type, another root, no story),
// BB_E_NOMEM.  On BB_OK *out owns the list.
bb_error_code scan(const char *xml, size_t len, Vec<Element> *out) {
    // Some writers end the text with zero bytes, which XML cannot hold.
    while (len > 0 && xml[len - 1] == '\0') len--;
    if (len > INT_MAX) return BB_E_FORMAT;
    const XML_Memory_Handling_Suite memory = {xml_alloc, xml_grow, xml_release};
    Scan s;
    s.parser = XML_ParserCreate_MM("UTF-8", &memory, &kSeparator);
    if (!s.parser) return BB_E_NOMEM;
    XML_SetUserData(s.parser, &s);
    XML_SetElementHandler(s.parser, on_start, on_end);
    XML_SetStartDoctypeDeclHandler(s.parser, on_doctype);
    bb_error_code err = BB_OK;
    if (XML_Parse(s.parser, xml, static_cast<int>(len), XML_TRUE) != XML_STATUS_OK)
        err = s.out_of_memory || XML_GetErrorCode(s.parser) == XML_ERROR_NO_MEMORY ? BB_E_NOMEM : BB_E_FORMAT;
    if (err == BB_OK && (!s.root_ok || s.stories == 0)) err = BB_E_FORMAT;
    XML_ParserFree(s.parser);
    bbi_release_vec(s.stack);
    if (err != BB_OK) {
        bbi_release_vec(s.elements);
        return err;
    }
    *out = s.elements;
    return BB_OK;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The fields a call may name, and the section each stands in.
struct Field {
    const char *name;
    const char *section;
};
const Field kFields[] = {
    {"title", "bibliographic"},       {"author", "bibliographic"},   {"headline", "bibliographic"},
    {"description", "bibliographic"}, {"genre", "bibliographic"},    {"firstpublished", "bibliographic"},
    {"language", "bibliographic"},    {"group", "bibliographic"},    {"series", "bibliographic"},
    {"seriesnumber", "bibliographic"}, {"forgiveness", "bibliographic"}, {"url", "contacts"},
    {"authoremail", "contacts"},
};

// Bare addresses separated by commas (a space after a comma is allowed):
// each one local@domain, printable, without spaces, angle brackets or quotes.
bool is_address_list(const char *s) {
    const char *p = s;
    for (;;) {
        const char *at = nullptr;
        const char *begin = p;
        for (; *p && *p != ','; p++) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c <= 0x20 || c == '<' || c == '>' || c == '"' || c == '(' || c == ')') return false;
            if (c == '@') {
                if (at) return false;
                at = p;
            }
        }
        if (!at || at == begin || at + 1 == p || !std::memchr(at + 1, '.', static_cast<size_t>(p - at - 1)))
            return false;
        if (!*p) return true;
        p++;
        if (*p == ' ') p++;
    }
}

} // namespace

struct bb_record_edit {
    uint32_t tag = 0;
    char *bytes = nullptr;  // owned
    size_t length = 0;
    Vec<Element> elements;  // of the current bytes
    char message[256] = {};
};

namespace {

const uint32_t kTag = 0x52454344U;

bool live(const bb_record_edit *r) { return r && r->tag == kTag; }

// The error err, its message formatted with printf rules.
#define BBI_FAIL(r, err, ...) \
    (static_cast<void>(std::snprintf((r)->message, sizeof (r)->message, __VA_ARGS__)), (err))

bb_error_code ok(bb_record_edit *r) {
    r->message[0] = '\0';
    return BB_OK;
}

// The first element named name (ours) at depth whose parent is parent (-1:
// any), or -1.
int32_t find(const bb_record_edit *r, int depth, int32_t parent, const char *name) {
    for (size_t i = 0; i < r->elements.count; i++) {
        const Element &e = r->elements.data[i];
        if (e.depth == depth && e.ours && (parent < 0 || e.parent == parent) && std::strcmp(e.name, name) == 0)
            return static_cast<int32_t>(i);
    }
    return -1;
}

// The last element whose parent is parent, or -1.
int32_t last_child(const bb_record_edit *r, int32_t parent) {
    int32_t last = -1;
    for (size_t i = 0; i < r->elements.count; i++)
        if (r->elements.data[i].parent == parent) last = static_cast<int32_t>(i);
    return last;
}

int32_t story(const bb_record_edit *r) { return find(r, 1, -1, "story"); }

// A piece of text being made: bytes from the library's allocator.
class Text {
  public:
    void put(const char *s, size_t n) {
        if (failed_ || n == 0) return;
        if (!bbi_reserve(v_, v_.count + n)) {
            failed_ = true;
            return;
        }
        std::memcpy(v_.data + v_.count, s, n);
        v_.count += n;
    }
    void put(const char *s) { put(s, std::strlen(s)); }
    void put(const Text &t) { put(t.data(), t.size()); }
    const char *data() const { return v_.data; }
    size_t size() const { return v_.count; }
    bool failed() const { return failed_; }
    Text() = default;
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    ~Text() { bbi_release_vec(v_); }

  private:
    Vec<char> v_;
    bool failed_ = false;
};

// The text as the record holds it: &amp; &lt; &gt; and nothing else.
void put_escaped(Text &t, const char *value) {
    for (const char *p = value; *p; p++) {
        if (*p == '&') t.put("&amp;");
        else if (*p == '<') t.put("&lt;");
        else if (*p == '>') t.put("&gt;");
        else t.put(p, 1);
    }
}

// An element's qualified name as its start tag writes it ("title",
// "if:title"), into out.
void qualified_name(const bb_record_edit *r, const Element &e, char *out, size_t cap) {
    size_t n = 0;
    for (uint64_t i = e.start + 1; i < e.open_end && n + 1 < cap; i++) {
        const char c = r->bytes[i];
        if (is_space(c) || c == '>' || c == '/') break;
        out[n++] = c;
    }
    out[n] = '\0';
}

// The prefix ("if:") of a qualified name, or "".
void prefix_of(const char *qname, char *out, size_t cap) {
    const char *colon = std::strchr(qname, ':');
    const size_t n = colon ? static_cast<size_t>(colon - qname + 1) : 0;
    std::snprintf(out, cap, "%.*s", static_cast<int>(n < cap ? n : cap - 1), qname);
}

// The white space that begins the line holding position at, when only white
// space stands before it on that line ("" otherwise), and the line end
// before that line ("" when none).
void layout_before(const bb_record_edit *r, uint64_t at, Text &indent, Text &line_end) {
    uint64_t p = at;
    while (p > 0 && (r->bytes[p - 1] == ' ' || r->bytes[p - 1] == '\t')) p--;
    if (p > 0 && r->bytes[p - 1] != '\n' && r->bytes[p - 1] != '\r') return;
    indent.put(r->bytes + p, static_cast<size_t>(at - p));
    if (p >= 2 && r->bytes[p - 2] == '\r' && r->bytes[p - 1] == '\n') line_end.put("\r\n");
    else if (p >= 2 && r->bytes[p - 2] == '\n' && r->bytes[p - 1] == '\r') line_end.put("\n\r");
    else if (p >= 1) line_end.put(r->bytes + p - 1, 1);
}

// Puts replacement in place of bytes [from, to), reads the result again and
// keeps it only when it is still a record.
bb_error_code splice(bb_record_edit *r, uint64_t from, uint64_t to, const char *replacement, size_t n) {
    const size_t kept = r->length - static_cast<size_t>(to - from);
    if (n > SIZE_MAX - kept || kept + n > UINT32_MAX) return BBI_FAIL(r, BB_E_FORMAT, "the record would pass 4 GiB");
    char *next = static_cast<char *>(bbi_alloc(kept + n));
    if (!next) return BBI_FAIL(r, BB_E_NOMEM, "out of memory");
    std::memcpy(next, r->bytes, static_cast<size_t>(from));
    if (n) std::memcpy(next + from, replacement, n);
    std::memcpy(next + from + n, r->bytes + to, r->length - static_cast<size_t>(to));
    Vec<Element> elements;
    const bb_error_code err = scan(next, kept + n, &elements);
    if (err != BB_OK) {
        bbi_release(next);
        return err == BB_E_NOMEM ? BBI_FAIL(r, err, "out of memory")
                                 : BBI_FAIL(r, err, "the edit would leave no well-formed record");
    }
    bbi_release(r->bytes);
    bbi_release_vec(r->elements);
    r->bytes = next;
    r->length = kept + n;
    r->elements = elements;
    return ok(r);
}

bb_error_code splice(bb_record_edit *r, uint64_t from, uint64_t to, const Text &t) {
    if (t.failed()) return BBI_FAIL(r, BB_E_NOMEM, "out of memory");
    return splice(r, from, to, t.data(), t.size());
}

// The indentation one level below an element: its children's, when it has
// one on a line of its own, else its own and the step from its parent.
void child_indent(const bb_record_edit *r, int32_t index, Text &out) {
    const Element &e = r->elements.data[index];
    for (size_t i = 0; i < r->elements.count; i++)
        if (r->elements.data[i].parent == index) {
            Text le;
            layout_before(r, r->elements.data[i].start, out, le);
            return;
        }
    Text own, le, parent_indent, ple;
    layout_before(r, e.start, own, le);
    if (e.parent >= 0) layout_before(r, r->elements.data[e.parent].start, parent_indent, ple);
    out.put(own);
    if (own.size() > parent_indent.size())
        out.put(own.data() + parent_indent.size(), own.size() - parent_indent.size());
    else if (own.size() || le.size())
        out.put("  ");
}

// The line end before the element when it stands on a line of its own, or
// "" when it shares its line (a record laid out on one line stays so).
void line_end_near(const bb_record_edit *r, const Element &e, Text &out) {
    Text indent;
    layout_before(r, e.start, indent, out);
}

// Writes <name>content</name> with the parent's prefix as a new last child
// of parent.  content is put as it is (already escaped).
bb_error_code insert_child(bb_record_edit *r, int32_t parent, const char *name, const char *content, size_t n) {
    const Element p = r->elements.data[parent];
    char qname[64], prefix[40];
    qualified_name(r, p, qname, sizeof qname);
    prefix_of(qname, prefix, sizeof prefix);
    Text t;
    auto element = [&] {
        t.put("<");
        t.put(prefix);
        t.put(name);
        t.put(">");
        t.put(content, n);
        t.put("</");
        t.put(prefix);
        t.put(name);
        t.put(">");
    };
    const int32_t last = last_child(r, parent);
    if (last >= 0) {
        // After the last child, on a line of its own as that child stands.
        const Element &l = r->elements.data[last];
        Text indent, le;
        layout_before(r, l.start, indent, le);
        t.put(le);
        t.put(indent);
        element();
        return splice(r, l.end, l.end, t);
    }
    Text own_indent, own_le, le, indent;
    line_end_near(r, p, le);
    layout_before(r, p.start, own_indent, own_le);
    child_indent(r, parent, indent);
    if (p.end == p.open_end) {
        // <contacts/>: opened and closed around the new child.
        const char *open = r->bytes + p.start;
        size_t k = static_cast<size_t>(p.open_end - p.start);
        if (k >= 2 && open[k - 1] == '>' && open[k - 2] == '/') k -= 2;
        while (k > 0 && is_space(open[k - 1])) k--;
        t.put(open, k);
        t.put(">");
        t.put(le);
        t.put(indent);
        element();
        t.put(le);
        t.put(own_indent);
        t.put("</");
        t.put(qname);
        t.put(">");
        return splice(r, p.start, p.end, t);
    }
    // An element without children: the new one before its end tag, and the
    // end tag on a line of its own.  Blank content is replaced; other text
    // is kept before the new child.
    uint64_t from = p.open_end;
    const uint64_t to = p.close_start;
    bool blank = true;
    for (uint64_t i = from; i < to; i++) blank = blank && is_space(r->bytes[i]);
    if (!blank) from = to;
    t.put(le);
    t.put(indent);
    element();
    t.put(le);
    t.put(own_indent);
    return splice(r, from, to, t);
}

// Sets the content of the first child name of parent to content (already
// escaped), or inserts the child.  *changed tells whether a byte changed.
bb_error_code set_child(bb_record_edit *r, int32_t parent, const char *name, const char *content, size_t n,
                        bool *changed) {
    const int depth = r->elements.data[parent].depth + 1;
    const int32_t at = find(r, depth, parent, name);
    *changed = true;
    if (at < 0) return insert_child(r, parent, name, content, n);
    const Element e = r->elements.data[at];
    if (e.end == e.open_end) {
        // <title/>: written open and closed around the text.
        char qname[64];
        qualified_name(r, e, qname, sizeof qname);
        Text t;
        t.put("<");
        t.put(qname);
        t.put(">");
        t.put(content, n);
        t.put("</");
        t.put(qname);
        t.put(">");
        return splice(r, e.start, e.end, t);
    }
    const size_t old = static_cast<size_t>(e.close_start - e.open_end);
    if (old == n && (n == 0 || std::memcmp(r->bytes + e.open_end, content, n) == 0)) {
        *changed = false;
        return ok(r);
    }
    return splice(r, e.open_end, e.close_start, content, n);
}

// The section of the first story, made (empty) after the story's last
// section when it has none.
bb_error_code section(bb_record_edit *r, const char *name, int32_t *out) {
    const int32_t s = story(r);
    if (s < 0) return BBI_FAIL(r, BB_E_FORMAT, "the record holds no story");
    *out = find(r, 2, s, name);
    if (*out >= 0) return ok(r);
    // Made empty, on a line of its own as the story's last section stands.
    const int32_t last = last_child(r, s);
    char qname[64], prefix[40];
    qualified_name(r, r->elements.data[s], qname, sizeof qname);
    prefix_of(qname, prefix, sizeof prefix);
    Text t, indent, le;
    if (last >= 0) {
        layout_before(r, r->elements.data[last].start, indent, le);
    } else {
        child_indent(r, s, indent);
        line_end_near(r, r->elements.data[s], le);
    }
    t.put(le);
    t.put(indent);
    t.put("<");
    t.put(prefix);
    t.put(name);
    t.put("></");
    t.put(prefix);
    t.put(name);
    t.put(">");
    const uint64_t at = last >= 0 ? r->elements.data[last].end : r->elements.data[s].open_end;
    if (bb_error_code err = splice(r, at, at, t)) return err;
    *out = find(r, 2, story(r), name);
    return *out >= 0 ? ok(r) : BBI_FAIL(r, BB_E_FORMAT, "<%s>: could not be made", name);
}

// The value rules of one field.  Returns a reason, or NULL when the value
// is allowed.
const char *value_fault(const char *field, const char *value, bool has_series) {
    const size_t n = std::strlen(value);
    if (n == 0) return "is empty";
    const unsigned char *p = reinterpret_cast<const unsigned char *>(value);
    for (size_t i = 0; i < n;) {
        uint32_t cp = 0;
        const size_t len = bbi_utf8_next(p + i, n - i, &cp);
        if (len == 0) return "is not well-formed UTF-8";
        if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF ||
            (cp >= 0x7F && cp < 0xA0))
            return "holds a control character";
        i += len;
    }
    const bool description = std::strcmp(field, "description") == 0;
    if (is_space(value[0]) || is_space(value[n - 1])) return "starts or ends with white space";
    for (size_t i = 0; i < n; i++)
        if (value[i] == '\t' || value[i] == '\n' || value[i] == '\r' || (!description && value[i] == ' ' && value[i + 1] == ' '))
            return description ? "holds a line break or a tab" : "holds white space other than single spaces between words";
    if (std::strcmp(field, "language") == 0 && !bbi_is_language(value))
        return "is no language code (2 or 3 letters, then perhaps - and a country code)";
    if (std::strcmp(field, "firstpublished") == 0 && !bbi_is_date(value)) return "is neither YYYY nor YYYY-MM-DD";
    if (std::strcmp(field, "seriesnumber") == 0) {
        if (!bbi_is_count(value)) return "is no non-negative whole number";
        if (!has_series) return "needs a series: give record series too";
    }
    if (std::strcmp(field, "forgiveness") == 0 && !bbi_is_forgiveness(value))
        return "is not one of Merciful, Polite, Tough, Nasty, Cruel";
    if (std::strcmp(field, "url") == 0 && !bbi_is_url(value)) return "is no absolute http:// or https:// address";
    if (std::strcmp(field, "authoremail") == 0 && !is_address_list(value))
        return "is not bare e-mail addresses separated by commas";
    return nullptr;
}

bb_error_code set_text(bb_record_edit *r, const char *section_name, const char *field, const char *value) {
    int32_t sec = -1;
    if (bb_error_code err = section(r, section_name, &sec)) return err;
    Text t;
    put_escaped(t, value);
    if (t.failed()) return BBI_FAIL(r, BB_E_NOMEM, "out of memory");
    bool changed = false;
    return set_child(r, sec, field, t.data(), t.size(), &changed);
}

} // namespace

extern "C" bb_error_code bb_record_edit_open(const void *xml, uint32_t length, bb_record_edit **out) {
    *out = nullptr;
    void *block = bbi_alloc_zeroed(sizeof(bb_record_edit));
    if (!block) return BB_E_NOMEM;
    bb_record_edit *r = new (block) bb_record_edit();
    r->tag = kTag;
    r->bytes = static_cast<char *>(bbi_alloc(length));
    if (!r->bytes) {
        bbi_release(r);
        return BB_E_NOMEM;
    }
    if (length) std::memcpy(r->bytes, xml, length);
    r->length = length;
    const bb_error_code err = scan(r->bytes, r->length, &r->elements);
    if (err != BB_OK) {
        r->tag = 0;
        bbi_release(r->bytes);
        bbi_release(r);
        return err;
    }
    *out = r;
    return BB_OK;
}

extern "C" bb_error_code bb_record_edit_create(const char *ifid, uint32_t exec_type, bb_record_edit **out) {
    *out = nullptr;
    const int32_t story = bb_story_format_of_chunk(exec_type);
    if (story == BB_STORY_UNKNOWN || !bbi_is_ifid(ifid, std::strlen(ifid))) return BB_E_FORMAT;
    const char *format = bb_story_format_name(story);
    Text t;
    t.put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<ifindex version=\"1.0\" xmlns=\"http://babel.ifarchive.org/protocol/iFiction/\">\n"
          "  <story>\n"
          "    <identification>\n"
          "      <ifid>");
    t.put(ifid);
    t.put("</ifid>\n      <format>");
    t.put(format);
    t.put("</format>\n"
          "    </identification>\n"
          "    <bibliographic>\n"
          "      <title>An Interactive Fiction</title>\n"
          "      <author>Anonymous</author>\n"
          "    </bibliographic>\n"
          "  </story>\n"
          "</ifindex>\n");
    if (t.failed()) return BB_E_NOMEM;
    return bb_record_edit_open(t.data(), static_cast<uint32_t>(t.size()), out);
}

extern "C" bb_error_code bb_record_edit_destroy(bb_record_edit *r) {
    if (!live(r)) return BB_OK;
    bbi_release(r->bytes);
    bbi_release_vec(r->elements);
    r->tag = 0;
    bbi_release(r);
    return BB_OK;
}

extern "C" bb_error_code bb_record_edit_bytes(const bb_record_edit *r, const char **xml, uint32_t *length) {
    if (!live(r)) return BB_E_BADMAP;
    *xml = r->bytes;
    *length = static_cast<uint32_t>(r->length);
    return BB_OK;
}

extern "C" const char *bb_record_edit_message(const bb_record_edit *r) { return live(r) ? r->message : ""; }

extern "C" bb_error_code bb_record_edit_set_field(bb_record_edit *r, const char *field, const char *value) {
    if (!live(r)) return BB_E_BADMAP;
    const Field *f = nullptr;
    for (const Field &k : kFields)
        if (std::strcmp(k.name, field) == 0) f = &k;
    if (!f) return BBI_FAIL(r, BB_E_FORMAT, "<%.40s>: no field the record editor sets", field);
    const int32_t s = story(r);
    const int32_t bib = s >= 0 ? find(r, 2, s, "bibliographic") : -1;
    const bool has_series = bib >= 0 && find(r, 3, bib, "series") >= 0;
    if (const char *why = value_fault(field, value, has_series))
        return BBI_FAIL(r, BB_E_FORMAT, "<%s>: \"%.60s\"%s %s", field, value, std::strlen(value) > 60 ? "..." : "", why);
    return set_text(r, f->section, field, value);
}

extern "C" bb_error_code bb_record_edit_set_format(bb_record_edit *r, const char *format) {
    if (!live(r)) return BB_E_BADMAP;
    uint32_t exec = 0;
    if (!bbi_story_format_exec(format, &exec))
        return BBI_FAIL(r, BB_E_FORMAT, "<format>: \"%.40s\" is none of the story formats a record may name", format);
    return set_text(r, "identification", "format", format);
}

namespace {

// Removes element c, and the line it stands on when it has one to itself.
bb_error_code remove_element(bb_record_edit *r, int32_t c) {
    const Element e = r->elements.data[c];
    uint64_t from = e.start, to = e.end;
    uint64_t p = from;
    while (p > 0 && (r->bytes[p - 1] == ' ' || r->bytes[p - 1] == '\t')) p--;
    if (p > 0 && (r->bytes[p - 1] == '\n' || r->bytes[p - 1] == '\r')) {
        from = p - 1;
        if (from > 0 && r->bytes[from - 1] != r->bytes[from] &&
            (r->bytes[from - 1] == '\n' || r->bytes[from - 1] == '\r'))
            from--;
    }
    return splice(r, from, to, nullptr, 0);
}

} // namespace

extern "C" bb_error_code bb_record_edit_set_cover(bb_record_edit *r, const char *format, uint32_t width, uint32_t height,
                                             int32_t *changed) {
    if (!live(r)) return BB_E_BADMAP;
    if (changed) *changed = 0;
    const int32_t s = story(r);
    if (s < 0) return BBI_FAIL(r, BB_E_FORMAT, "the record holds no story");
    if (!format) {
        const int32_t c = find(r, 2, s, "cover");
        if (c < 0) return ok(r);
        if (changed) *changed = 1;
        return remove_element(r, c);
    }
    if (std::strcmp(format, "png") != 0 && std::strcmp(format, "jpg") != 0)
        return BBI_FAIL(r, BB_E_FORMAT, "<cover>: the format \"%.20s\" is neither png nor jpg", format);
    if (width == 0 || height == 0) return BBI_FAIL(r, BB_E_FORMAT, "<cover>: a side of 0 pixels");
    int32_t cover = -1;
    if (bb_error_code err = section(r, "cover", &cover)) return err;
    const bool made = find(r, 3, cover, "format") < 0 && find(r, 3, cover, "height") < 0;
    char h[16], w[16];
    std::snprintf(h, sizeof h, "%u", static_cast<unsigned>(height));
    std::snprintf(w, sizeof w, "%u", static_cast<unsigned>(width));
    const struct {
        const char *name, *value;
    } parts[] = {{"format", format}, {"height", h}, {"width", w}};
    bool any = made;
    for (const auto &part : parts) {
        bool c = false;
        cover = find(r, 2, story(r), "cover");
        if (bb_error_code err = set_child(r, cover, part.name, part.value, std::strlen(part.value), &c)) return err;
        any = any || c;
    }
    if (changed) *changed = any;
    return ok(r);
}

extern "C" bb_error_code bb_record_edit_set_cover_picture(bb_record_edit *r, int32_t number, int32_t *changed) {
    if (!live(r)) return BB_E_BADMAP;
    if (changed) *changed = 0;
    const int32_t s = story(r);
    if (s < 0) return BBI_FAIL(r, BB_E_FORMAT, "the record holds no story");
    // The format sections that name the cover by its picture number.
    static const char *const kSections[] = {"zcode", "glulx"};
    for (const char *name : kSections) {
        const int32_t section = find(r, 2, s, name);
        const int32_t at = section < 0 ? -1 : find(r, 3, section, "coverpicture");
        if (at < 0) continue;
        if (number < 0) {
            if (changed) *changed = 1;
            return remove_element(r, at);
        }
        char digits[16];
        std::snprintf(digits, sizeof digits, "%d", static_cast<int>(number));
        bool c = false;
        const bb_error_code err = set_child(r, section, "coverpicture", digits, std::strlen(digits), &c);
        if (changed) *changed = c;
        return err;
    }
    return ok(r);
}

extern "C" bb_error_code bb_record_edit_mend_spacing(bb_record_edit *r, int32_t *mended) {
    if (!live(r)) return BB_E_BADMAP;
    if (mended) *mended = 0;
    int32_t count = 0;
    // Every story's <bibliographic>, and each of its children in turn,
    // found afresh after each edit (an edit moves what follows it).
    for (size_t nth_story = 0;; nth_story++) {
        int32_t s = -1;
        for (size_t j = 0, k = 0; j < r->elements.count && s < 0; j++) {
            const Element &e = r->elements.data[j];
            if (e.depth == 1 && e.ours && std::strcmp(e.name, "story") == 0 && k++ == nth_story)
                s = static_cast<int32_t>(j);
        }
        if (s < 0) break;
        for (size_t i = 0;; i++) {
            const int32_t bib = find(r, 2, s, "bibliographic");
            if (bib < 0) break;
            int32_t at = -1;
            for (size_t j = 0, k = 0; j < r->elements.count; j++)
                if (r->elements.data[j].parent == bib && k++ == i) {
                    at = static_cast<int32_t>(j);
                    break;
                }
            if (at < 0) break;
            const Element e = r->elements.data[at];
            if (!e.ours || e.end == e.open_end) continue;
            const char *raw = r->bytes + e.open_end;
            const size_t n = static_cast<size_t>(e.close_start - e.open_end);
            const bool description = std::strcmp(e.name, "description") == 0;
            // A field holding markup (comments, CDATA, elements) is left
            // alone; a description may hold its <br/> breaks.
            bool markup = false;
            for (size_t j = 0; j < n; j++) markup = markup || raw[j] == '<';
            size_t lead = 0, trail = 0;
            while (lead < n && is_space(raw[lead])) lead++;
            while (trail < n - lead && is_space(raw[n - 1 - trail])) trail++;
            if (lead == n) continue;  // empty or blank: nothing to keep, nothing invented
            Text t;
            if (description) {
                if (lead == 0 && trail == 0) continue;
                t.put(raw + lead, n - lead - trail);
            } else {
                if (markup) continue;
                bool space = false;
                for (size_t j = lead; j < n - trail; j++) {
                    if (is_space(raw[j])) {
                        space = true;
                        continue;
                    }
                    if (space) t.put(" ");
                    space = false;
                    t.put(raw + j, 1);
                }
                if (t.size() == n && std::memcmp(t.data(), raw, n) == 0) continue;
            }
            if (bb_error_code err = splice(r, e.open_end, e.close_start, t)) return err;
            count++;
        }
    }
    if (mended) *mended = count;
    return ok(r);
}
