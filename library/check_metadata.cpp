// blorbmap: the check's metadata rules (M1 to M18, M2b) over the first "IFmd"
// chunk, and the cover rules that look at the frontispiece picture.
//
// The record is read whole (it is the one chunk the check reads entirely)
// and parsed by the library's metadata parser.  Its fields list holds every
// element with its decoded text and its raw source, in document order, so
// each story's fields stand together and an element's children follow it.

#include "blorbmap.h"
#include "check_internal.h"
#include "internal.h"

#include <algorithm>
#include <cstring>

namespace bbi_check {

namespace {

// Judges the story record, the cover picture and the executable against one another, and records
// each mismatch as a finding in the shared Context. check_metadata settles the cover first, then
// parses the record and gives each story a Story, a slice of the one field list, which passes
// through the identification, bibliographic and section checks in turn. The cover and header
// checks act on the first story alone, and the marker scan runs once after the stories.
// check_record puts a record with no chunks around it through the first three checks, and
// bb_check_record wraps that for a plain file. Lack of memory sets cx.out_of_memory and is no
// finding.
const int32_t E = BB_SEVERITY_ERROR;
const int32_t W = BB_SEVERITY_WARNING;
const int32_t I = BB_SEVERITY_NOTE;

const uint64_t kMaxRecord = BB_READ_LIMIT; // bytes of "IFmd" the check reads, as bb_get_metadata
const uint64_t kZcodeScan = 64u << 10;     // a Z-code story's byte-accessible memory
const uint64_t kStoryScan = 16u << 20;     // how far into other stories the marker is sought



bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value rules are the record editor's too (record_rules.cpp).
bool is_count(const char *s) { return bbi_is_count(s); }
// Callers here put the text through is_count or is_positive first, so a malformed number is
// reported as such and not compared.
uint64_t count_value(const char *s) { return bbi_count_value(s); }
bool is_positive(const char *s) { return bbi_is_positive(s); }
bool is_date(const char *s) { return bbi_is_date(s); }
bool is_language(const char *s) { return bbi_is_language(s); }
bool is_ifid(const char *s, size_t n) { return bbi_is_ifid(s, n); }
bool is_url(const char *s) { return bbi_is_url(s); }

// Borrows the context and the parsed record and owns neither, so it must be gone before
// bbi_free_metadata runs. It is filled by position in braces, so the order of the first seven
// members matters to check_metadata and check_record.
struct Story {
    Context &cx;
    const bb_metadata &md;
    int32_t story = 0;
    size_t first = 0, end = 0;  // its fields: [first, end)
    int32_t chunk = 0;          // the "IFmd" chunk
    // Holds the last numbered name that name_of built; the next such call overwrites it. A path
    // that does not fit is cut at 159 characters.
    char path[160] = {};
    // Set, it numbers even the first story in findings and lets an <annotation> pass.
    bool alone = false; // a free-standing record, no collection's
};

const bb_metadata_field &field_at(const Story &st, size_t i) { return st.md.fields[i]; }

// The field path as findings name it: the second and later stories get
// their number in front.
const char *name_of(Story &st, const char *p) {
    // Within a collection, "cover/width" stays as it is for story 0 and becomes
    // "story[2]/cover/width" for story 1. In a free-standing record story 0 already reads
    // "story[1]/...".
    if (st.story == 0 && !st.alone) return p;
    std::snprintf(st.path, sizeof st.path, "story[%d]/%s", st.story + 1, p);
    return st.path;
}

Where where(Story &st, const char *p, uint32_t line) {
    Where w = at_chunk(st.cx, st.chunk);
    // This may point into st.path, so a Where is good only until the next one is made for the same
    // story.
    w.field = name_of(st, p);
    w.line = line;
    return w;
}
Where where(Story &st, const bb_metadata_field &f) { return where(st, f.path, f.line); }

// The first field of this path in [from, to), or NULL.
const bb_metadata_field *find_in(const Story &st, const char *p, size_t from, size_t to) {
    // The whole path must match, so "cover" does not find "cover/width". Each call walks the range
    // from its start and gives the first match in document order.
    for (size_t i = from; i < to; i++)
        if (std::strcmp(field_at(st, i).path, p) == 0) return &st.md.fields[i];
    return nullptr;
}
const bb_metadata_field *find(const Story &st, const char *p) { return find_in(st, p, st.first, st.end); }

// Tells one element from several, which find cannot, for the rules that want exactly one.
size_t count_of(const Story &st, const char *p) {
    size_t n = 0;
    for (size_t i = st.first; i < st.end; i++)
        if (std::strcmp(field_at(st, i).path, p) == 0) n++;
    return n;
}

// Where a missing element is reported: at its section, or the story's
// first field.
Where missing(Story &st, const char *section, const char *p) {
    // When the section itself is what is missing, this lookup fails too and the line falls back to
    // the story's first field, or to 0 for a story without fields.
    const bb_metadata_field *s = find(st, section);
    return where(st, p, s ? s->line : (st.first < st.end ? field_at(st, st.first).line : 0));
}

// On return *format_out is NULL when there is no <identification> or no <format>. Otherwise it
// points to the first format's text, even a rejected one such as "blorb", or to "" when that text
// is NULL. The text belongs to the parsed record and lasts as long as it does.
void check_identification(Story &st, const char **format_out) {
    Context &cx = st.cx;
    *format_out = nullptr;
    if (!find(st, "identification")) {
        BBI_FINDING(cx, E, "M1", missing(st, "identification", "identification"), "the story has no <identification>");
        return;
    }
    if (count_of(st, "identification/ifid") == 0)
        BBI_FINDING(cx, E, "M1", missing(st, "identification", "identification/ifid"), "no <ifid>");
    // A story may list several IFIDs, and each is judged by itself.
    for (size_t i = st.first; i < st.end; i++) {
        const bb_metadata_field &f = field_at(st, i);
        if (std::strcmp(f.path, "identification/ifid") != 0) continue;
        if (!f.text || !is_ifid(f.text, std::strlen(f.text)))
            BBI_FINDING(cx, E, "M18", where(st, f),
                   "\"%.80s\" is no IFID (8 to 63 digits, capital letters and hyphens)",
                   f.text ? f.text : "");
    }
    const size_t formats = count_of(st, "identification/format");
    // With two or more formats the count is reported and the first is still judged; with none
    // there is nothing to judge and *format_out stays NULL.
    if (formats != 1) {
        BBI_FINDING(cx, E, "M1", missing(st, "identification", "identification/format"),
               "%zu <format> elements, not exactly one", formats);
        if (formats == 0) return;
    }
    // The count above is at least 1 here, so find cannot come back empty.
    const bb_metadata_field &f = *find(st, "identification/format");
    const char *v = f.text ? f.text : "";
    *format_out = v;
    if (std::strcmp(v, "blorb") == 0) {
        BBI_FINDING(cx, E, "M1", where(st, f), "names the container, not the story format inside it");
        return;
    }
    // Only the yes or no is used here; check_metadata asks again for the chunk type when it
    // compares the format with the executable.
    uint32_t exec = 0;
    if (!bbi_story_format_exec(v, &exec)) BBI_FINDING(cx, W, "M1", where(st, f), "\"%.80s\" is not one of the listed story formats", v);
}

// Whether raw source holds a <br/> element (outside comments and CDATA
// sections, whose text is no markup).
bool holds_break(const char *raw) {
    // Goes from one '<' to the next. A comment or CDATA section is skipped by moving p to its
    // closing mark, so "<!-- <br/> -->" holds no break. The character after "<br" is tested as
    // well, so an element whose name merely starts with "br" does not count.
    for (const char *p = std::strchr(raw, '<'); p; p = std::strchr(p + 1, '<')) {
        const char *close = nullptr;
        // The search for the end starts behind the opening mark, so the dashes of "<!--" cannot
        // serve as those of "-->".
        if (std::strncmp(p, "<!--", 4) == 0) close = std::strstr(p + 4, "-->");
        else if (std::strncmp(p, "<![CDATA[", 9) == 0) close = std::strstr(p + 9, "]]>");
        else if (std::strncmp(p, "<br", 3) == 0 && (p[3] == '/' || p[3] == '>' || is_space(p[3])))
            return true;
        else
            continue;
        // Without a closing mark the rest of the text belongs to the comment or section, so no
        // markup can follow.
        if (!close) return false;
        p = close;
    }
    return false;
}

// The text rules of the bibliographic fields, on their raw source.
void check_text(Story &st, const bb_metadata_field &f) {
    Context &cx = st.cx;
    // Relies on the caller having matched the "bibliographic/" prefix; a shorter path would put
    // leaf past its end.
    const char *leaf = f.path + std::strlen("bibliographic/");
    const bool description = std::strcmp(leaf, "description") == 0;
    // NULL text means the element holds markup the parser does not turn into text. It has to be
    // told apart from empty text, and both end the check because the later rules need content.
    if (!f.text) {
        BBI_FINDING(cx, E, "M8", where(st, f), description ? "holds markup other than <br/>" : "holds markup");
        return;
    }
    if (!*f.text) {
        BBI_FINDING(cx, E, "M8", where(st, f), "is empty");
        return;
    }
    // The decoded text no longer shows which escapes were used, so the rules below look at the
    // source.
    const char *raw = f.raw ? f.raw : "";
    const size_t n = std::strlen(raw);
    // Escapes: &amp; &lt; &gt; only; others are decoded but flagged.
    for (const char *p = std::strchr(raw, '&'); p; p = std::strchr(p + 1, '&')) {
        // An allowed escape sends the search on to the next '&'. The first one that is not allowed
        // ends it, so a field gets at most one finding about escapes.
        if (std::strncmp(p, "&amp;", 5) == 0 || std::strncmp(p, "&lt;", 4) == 0 ||
            std::strncmp(p, "&gt;", 4) == 0)
            continue;
        const char *semi = std::strchr(p, ';');
        // Quotes the escape with its semicolon when that is near: in "&eacute;" the semicolon is 7
        // characters on, so 8 are shown. With no semicolon within 11 characters only the '&' is
        // shown, which keeps a stray one from quoting the whole field.
        const int len = semi && semi - p < 12 ? static_cast<int>(semi - p + 1) : 1;
        BBI_FINDING(cx, W, "M8", where(st, f), "uses the escape %.*s; only &amp; &lt; &gt; are allowed", len, p);
        break;
    }
    if (!description && holds_break(raw))
        BBI_FINDING(cx, E, "M8", where(st, f), "holds markup: a <br/> belongs only in the description");
    // A description may hold line breaks and runs of spaces inside, so only its two ends are
    // tested and the stricter rule below is not reached.
    if (description) {
        if (n > 0 && (is_space(raw[0]) || is_space(raw[n - 1])))
            BBI_FINDING(cx, E, "M8", where(st, f), "starts or ends with whitespace");
        return;
    }
    bool bad_space = false;
    // For the last character raw[i + 1] is the terminating NUL, so the look ahead stays within the
    // string.
    for (size_t i = 0; i < n; i++)
        if (raw[i] == '\t' || raw[i] == '\n' || raw[i] == '\r' || (raw[i] == ' ' && raw[i + 1] == ' '))
            bad_space = true;
    // A lone space at either end is no run, so the loop does not see it and it needs its own test.
    if (bad_space || (n > 0 && (raw[0] == ' ' || raw[n - 1] == ' ')))
        BBI_FINDING(cx, E, "M8", where(st, f),
               "whitespace other than single spaces between words (a line break, a tab, a run, or a space at an end)");
}

void check_bibliographic(Story &st) {
    Context &cx = st.cx;
    // One finding stands for the whole missing section; going on would add a missing title and a
    // missing author to it.
    if (!find(st, "bibliographic")) {
        BBI_FINDING(cx, E, "M3", missing(st, "bibliographic", "bibliographic"), "the story has no <bibliographic>");
        return;
    }
    static const char *const required[] = {"bibliographic/title", "bibliographic/author"};
    for (const char *p : required) {
        const bb_metadata_field *f = find(st, p);
        if (!f)
            BBI_FINDING(cx, E, "M3", missing(st, "bibliographic", p), "no <%s>", p + std::strlen("bibliographic/"));
    }
    // Looked up before the loop because <seriesnumber> may come before <series> in the document.
    const bb_metadata_field *series = find(st, "bibliographic/series");
    for (size_t i = st.first; i < st.end; i++) {
        const bb_metadata_field &f = field_at(st, i);
        // 14 is the length of "bibliographic/". A further '/' marks an element nested in one of
        // the fields, which is not a field of its own.
        if (std::strncmp(f.path, "bibliographic/", 14) != 0 || std::strchr(f.path + 14, '/')) continue;
        const char *leaf = f.path + 14;
        check_text(st, f);
        // check_text has already reported missing or empty text, so the value rules pass it over
        // and do not report it twice.
        if (!f.text || !*f.text) continue;
        if (std::strcmp(leaf, "language") == 0 && !is_language(f.text))
            BBI_FINDING(cx, E, "M4", where(st, f), "\"%.80s\" is no language code (2 or 3 letters, then -country)", f.text);
        else if (std::strcmp(leaf, "firstpublished") == 0 && !is_date(f.text))
            BBI_FINDING(cx, E, "M5", where(st, f), "\"%.80s\" is neither YYYY nor YYYY-MM-DD", f.text);
        else if (std::strcmp(leaf, "seriesnumber") == 0) {
            // The form of the number and the presence of a series are separate rules, so one
            // element can earn both findings.
            if (!is_count(f.text))
                BBI_FINDING(cx, E, "M6", where(st, f), "\"%.80s\" is no non-negative whole number", f.text);
            if (!series) BBI_FINDING(cx, E, "M6", where(st, f), "a series number without a <series>");
        } else if (std::strcmp(leaf, "forgiveness") == 0) {
            if (!bbi_is_forgiveness(f.text))
                BBI_FINDING(cx, E, "M7", where(st, f), "\"%.80s\" is not one of Merciful, Polite, Tough, Nasty, Cruel",
                       f.text);
        }
    }
}

// One <release> of <history> with its children: [at, stop) in the fields.
struct Release {
    // at is the index of the <release> itself and stop is one past its last child, so the children
    // are [at + 1, stop), an empty range for a bare <release>.
    size_t at, stop;
};

// Cuts the release's own path off the front, so "releases/history/release/version" gives
// "/version". The index must lie within that release.
const char *child_name(const Story &st, const Release &r, size_t i) {
    return field_at(st, i).path + std::strlen(field_at(st, r.at).path);
}

// Orders releases by their children, name and text in turn (a missing text
// first), then by their number; 0 means the same children.
int compare_releases(const Story &st, const Release &a, const Release &b) {
    // Children are compared in document order, so two releases with the same children in a
    // different order count as different.
    size_t i = a.at + 1, j = b.at + 1;
    for (; i < a.stop && j < b.stop; i++, j++) {
        if (const int c = std::strcmp(child_name(st, a, i), child_name(st, b, j))) return c;
        const char *x = field_at(st, i).text, *y = field_at(st, j).text;
        if (!x || !y) {
            // Here at least one text is NULL: if just one is, that side sorts first; if both are,
            // the pair is equal and the next children decide.
            if (x != y) return x ? 1 : -1;
            continue;
        }
        if (const int c = std::strcmp(x, y)) return c;
    }
    // One list has run out. The release with children left over sorts later, and only lists of
    // equal length give 0.
    return i < a.stop ? 1 : j < b.stop ? -1 : 0;
}

// Entries of <history> must be distinct: a release whose children repeat an
// earlier one's, name for name and text for text, is reported at its own
// line, naming the first of its kind.
void check_history(Story &st, Vec<Release> &history) {
    // Sorting brings equal releases together, which saves comparing every pair. It reorders the
    // caller's list, and the findings come out in the order of content and not of the document.
    Context &cx = st.cx;
    const Story &view = st;
    std::sort(history.data, history.data + history.count, [&view](const Release &a, const Release &b) {
        const int c = compare_releases(view, a, b);
        // Breaking ties by position puts the earliest release at the head of its run, which the
        // loop below needs to name the right one. It also keeps the order strict, as std::sort
        // requires.
        return c != 0 ? c < 0 : a.at < b.at;
    });
    // first is the head of the current run. Equal releases at fields 10 and 30 and a different one
    // at 20 may sort as 10, 30, 20: the one at 30 is reported as repeating 10, then 20 starts a
    // new run.
    for (size_t first = 0, i = 1; i < history.count; i++) {
        if (compare_releases(st, history.data[first], history.data[i]) != 0) {
            first = i;
            continue;
        }
        BBI_FINDING(cx, E, "M15", where(st, field_at(st, history.data[i].at)),
                    "repeats the release at line %u: the entries of a history are distinct",
                    static_cast<unsigned>(field_at(st, history.data[first].at).line));
    }
}

void check_sections(Story &st) {
    Context &cx = st.cx;
    for (size_t i = st.first; i < st.end; i++) {
        const bb_metadata_field &f = field_at(st, i);
        if (std::strcmp(f.path, "contacts/url") == 0 && !is_url(f.text))
            BBI_FINDING(cx, E, "M9", where(st, f), "\"%.80s\" is no absolute http:// or https:// address",
                   f.text ? f.text : "");
        if (std::strcmp(f.path, "annotation") == 0 && !st.alone)
            BBI_FINDING(cx, E, "M17", where(st, f), "an <annotation> is for other tools, never in a record a story carries");
    }
    // Glulx: width and height together.
    const bb_metadata_field *w = find(st, "glulx/width"), *h = find(st, "glulx/height");
    // Reports when exactly one of the two is present, at the line of that one; having neither is
    // fine.
    if ((w != nullptr) != (h != nullptr))
        BBI_FINDING(cx, E, "M14", where(st, w ? *w : *h), "<%s> without <%s>", w ? "width" : "height", w ? "height" : "width");

    // Releases: each <release> with its children, which follow it.
    Vec<Release> history;
    for (size_t i = st.first; i < st.end; i++) {
        const bb_metadata_field &r = field_at(st, i);
        if (std::strcmp(r.path, "releases/attached/release") != 0 &&
            std::strcmp(r.path, "releases/history/release") != 0)
            continue;
        const size_t plen = std::strlen(r.path);
        size_t stop = i + 1;
        // Takes in the fields below this release. The next <release> has the very same path, so
        // the character at plen is its NUL and not '/', and the run ends there.
        while (stop < st.end && std::strncmp(field_at(st, stop).path, r.path, plen) == 0 &&
               field_at(st, stop).path[plen] == '/')
            stop++;
        // The longest path built here is "releases/attached/release/compilerversion", 41
        // characters, so nothing is cut.
        char child[96];
        std::snprintf(child, sizeof child, "%s/releasedate", r.path);
        // The search ends at stop, so a release without a date cannot borrow that of the next one.
        const bb_metadata_field *date = find_in(st, child, i + 1, stop);
        std::snprintf(child, sizeof child, "%s/version", r.path);
        const bb_metadata_field *version = find_in(st, child, i + 1, stop);
        std::snprintf(child, sizeof child, "%s/compiler", r.path);
        const bb_metadata_field *compiler = find_in(st, child, i + 1, stop);
        std::snprintf(child, sizeof child, "%s/compilerversion", r.path);
        const bb_metadata_field *compiler_version = find_in(st, child, i + 1, stop);
        if (!date)
            BBI_FINDING(cx, E, "M15", where(st, r), "a release without a <releasedate>");
        else if (!is_date(date->text))
            BBI_FINDING(cx, E, "M15", where(st, *date), "\"%.80s\" is neither YYYY nor YYYY-MM-DD",
                   date->text ? date->text : "");
        if (version && !is_count(version->text))
            BBI_FINDING(cx, E, "M15", where(st, *version), "\"%.80s\" is no non-negative whole number",
                   version->text ? version->text : "");
        if (compiler_version && !compiler)
            BBI_FINDING(cx, E, "M15", where(st, *compiler_version), "a compiler version without a <compiler>");
        // Index 9 is the first character after "releases/", 'h' for history and 'a' for attached.
        // Only history entries are collected, since the rule on repeats does not cover attached
        // ones.
        if (r.path[9] == 'h' && !push(history, Release{i, stop}))  // releases/history/release
            cx.out_of_memory = true;
        // Moves past the children just handled; the loop's own step then lands on stop.
        i = stop - 1;
    }
    // After a failed push the list is incomplete, so it is not compared, but it is still released.
    if (!cx.out_of_memory) check_history(st, history);
    release(history);

    // A colophon is optional, and its rules apply only once it is there.
    if (const bb_metadata_field *colophon = find(st, "colophon")) {
        if (!find(st, "colophon/generator"))
            BBI_FINDING(cx, E, "M16", where(st, *colophon), "a colophon without a <generator>");
        const bb_metadata_field *originated = find(st, "colophon/originated");
        if (!originated)
            BBI_FINDING(cx, E, "M16", where(st, *colophon), "a colophon without an <originated> date");
        else if (!is_date(originated->text))
            BBI_FINDING(cx, E, "M16", where(st, *originated), "\"%.80s\" is neither YYYY nor YYYY-MM-DD",
                   originated->text ? originated->text : "");
    }
}

// ---------------------------------------------------------------------------
// The story's header against the record, the cover against the picture.

struct Picture {
    // Stays -1 when the index gives no chunk for the picture.
    int32_t chunk = -1;
    uint32_t type = 0;
    // False leaves width and height at 0, which then mean unknown; test this before comparing
    // them.
    bool sized = false;
    uint32_t width = 0, height = 0;
};

Picture cover_picture(Context &cx, int32_t number) {
    Picture p;
    // The first matching entry that has a chunk wins; entries without one are passed over, so a
    // later duplicate can still supply the picture.
    for (size_t i = 0; i < cx.entries.count; i++) {
        if (cx.entries.data[i].usage == BB_ID_Pict && cx.entries.data[i].number == number && cx.entries.data[i].chunk >= 0) {
            p.chunk = cx.entries.data[i].chunk;
            break;
        }
    }
    if (p.chunk < 0) return p;
    p.type = cx.chunks.data[static_cast<size_t>(p.chunk)].type;
    // The content reader knows each picture format's size; one call, for
    // this one picture.
    bb_content_info info;
    const bb_error_code err =
        bbi_identify_content(cx.in.file, data_pos(cx, p.chunk), available(cx, p.chunk), p.type, &info);
    // A failed read says nothing about the picture, so it is marked on the input and the picture
    // merely stays unsized.
    if (err == BB_E_READ) cx.in.failed = true;
    // info is looked at only after success. The format counts as found in the bytes, not as the
    // chunk type claims, so a size is taken only from real PNG or JPEG data.
    if (err == BB_OK && (info.facts & BB_FACT_SIZE) &&
        (info.format == BB_CONTENT_PNG || info.format == BB_CONTENT_JPEG)) {
        p.width = info.width;
        p.height = info.height;
        p.sized = true;
    }
    return p;
}

// The frontispiece's number from the first "Fspc", or -1 (the chunk is
// missing or not 4 bytes).
bool frontispiece(Context &cx, int32_t *number, int32_t *chunk) {
    *chunk = first_of(cx, BB_ID_Fspc);
    // The stated length must be exactly 4 and the file must hold all 4 bytes. On false *number is
    // left alone, while *chunk may still name the faulty chunk.
    if (*chunk < 0 || cx.chunks.data[static_cast<size_t>(*chunk)].length != 4 || available(cx, *chunk) < 4) return false;
    unsigned char b[4];
    if (read_at(cx.in, data_pos(cx, *chunk), b, 4) < 4) return false;
    *number = static_cast<int32_t>(bbi_be32(b));
    return true;
}

void check_cover(Story &st, bool has_fspc, int32_t cover_number, const Picture &pic) {
    Context &cx = st.cx;
    const bb_metadata_field *cover = find(st, "cover");
    // The frontispiece belongs to the collection as a whole, so it is compared with the first
    // story only.
    if (!has_fspc || st.story != 0) return;
    if (!cover) {
        BBI_FINDING(cx, W, "M10", missing(st, "bibliographic", "cover"),
               "the collection has a cover picture (Fspc: %d), but the record has no <cover>", cover_number);
        return;
    }
    const bb_metadata_field *format = find(st, "cover/format");
    const bb_metadata_field *width = find(st, "cover/width");
    const bb_metadata_field *height = find(st, "cover/height");
    const char *fv = format && format->text ? format->text : nullptr;
    // A missing element and one without usable text both read as "missing". For a valid value the
    // next branch compares two yes-or-no answers: "png" over a JPEG chunk gives false against true
    // and is reported.
    if (!fv || (std::strcmp(fv, "jpg") != 0 && std::strcmp(fv, "png") != 0))
        BBI_FINDING(cx, W, "M11", format ? where(st, *format) : where(st, *cover), "the cover format is %s%.20s%s, not jpg or png",
               fv ? "\"" : "", fv ? fv : "missing", fv ? "\"" : "");
    else if (pic.chunk >= 0 && ((std::strcmp(fv, "jpg") == 0) != (pic.type == BB_ID_JPEG)))
        BBI_FINDING(cx, W, "M11", where(st, *format), "says %s, but picture %d is a '%s' chunk", fv, cover_number,
               code(pic.type).text);
    struct Side {
        const bb_metadata_field *field;
        // Also tells the two sides apart: the message says "wide" when this is the very pointer
        // held by sides[0].
        const char *name;
        uint32_t actual;
    } sides[2] = {{width, "width", pic.width}, {height, "height", pic.height}};
    for (const Side &s : sides) {
        // Presence is tested before the text is read. The comparison with the picture comes only
        // after a number has passed and only when the size is known.
        if (!s.field || !is_positive(s.field->text))
            BBI_FINDING(cx, W, "M11", s.field ? where(st, *s.field) : where(st, *cover), "the cover %s is %s, not a positive whole number",
                   s.name, s.field ? "malformed" : "missing");
        else if (pic.sized && count_value(s.field->text) != s.actual)
            BBI_FINDING(cx, W, "M11", where(st, *s.field), "%s %s, but the picture is %u pixels %s", s.name, s.field->text,
                   static_cast<unsigned>(s.actual), s.name == sides[0].name ? "wide" : "high");
    }
}

void check_zcode_section(Story &st, bool has_fspc, int32_t cover_number) {
    Context &cx = st.cx;
    // The other fields of this section are compared with the executable's header, so there must be
    // a Z-code executable, and only the first story speaks for it.
    if (st.story != 0 || cx.exec_type != BB_ID_ZCOD) return;
    unsigned char z[64];
    const uint32_t have = available(cx, cx.exec_chunk);
    const size_t got = read_at(cx.in, data_pos(cx, cx.exec_chunk), z, have < 64 ? have : 64);
    // The last header value used is the checksum at 0x1C and 0x1D, so 0x1E bytes cover every read
    // below. A shorter story is not compared at all.
    if (got < 0x1E) return;
    char want[16];
    for (size_t i = st.first; i < st.end; i++) {
        const bb_metadata_field &f = field_at(st, i);
        if (std::strncmp(f.path, "zcode/", 6) != 0 || !f.text) continue;
        const char *leaf = f.path + 6;
        if (std::strcmp(leaf, "version") == 0) {
            // Numbers are compared as text at the end of the loop, so a record saying "05" does
            // not match a version byte of 5.
            std::snprintf(want, sizeof want, "%u", z[0]);
        } else if (std::strcmp(leaf, "release") == 0) {
            std::snprintf(want, sizeof want, "%u", bbi_be16(z + 2));
        } else if (std::strcmp(leaf, "serial") == 0) {
            // The header's serial is six characters with no terminator, so the NUL has to be added
            // before it can be compared.
            std::memcpy(want, z + 0x12, 6);
            want[6] = '\0';
        } else if (std::strcmp(leaf, "checksum") == 0) {
            // Padded to four digits: a header value of 0x0A3F gives "0A3F", which a record's
            // "0a3f" matches and "A3F" does not.
            std::snprintf(want, sizeof want, "%04X", bbi_be16(z + 0x1C));
            // Hex digits compare without regard to case.
            char got_text[16];
            // Works on a copy because the field belongs to the parsed record. Cutting at 15
            // characters cannot create a match, as the text wanted has only four.
            std::snprintf(got_text, sizeof got_text, "%.15s", f.text);
            for (char *c = got_text; *c; c++)
                if (*c >= 'a' && *c <= 'f') *c = static_cast<char>(*c - 'a' + 'A');
            if (std::strcmp(got_text, want) != 0)
                BBI_FINDING(cx, W, "M13", where(st, f), "checksum %.20s, but the story's header says %s", f.text, want);
            continue;
        } else if (std::strcmp(leaf, "coverpicture") == 0) {
            // The order matters: count_value runs only on text that is_count accepts, and a
            // negative picture number is ruled out before the cast would turn it into a huge
            // positive one.
            if (!has_fspc || !is_count(f.text) || cover_number < 0 ||
                count_value(f.text) != static_cast<uint64_t>(cover_number)) {
                char fspc_text[16] = "absent";
                if (has_fspc) std::snprintf(fspc_text, sizeof fspc_text, "%d", cover_number);
                BBI_FINDING(cx, W, "M13", where(st, f), "cover picture %.20s, but the frontispiece is %s", f.text,
                       fspc_text);
            }
            continue;
        } else {
            continue;
        }
        if (std::strcmp(f.text, want) != 0)
            BBI_FINDING(cx, W, "M13", where(st, f), "%s %.20s, but the story's header says %s", leaf, f.text, want);
    }
}

// M2b: the executable's bytes look like the format the record declares,
// where that format has a signature (Z-code, Glulx) and the chunk type
// agrees with it (otherwise M2 tells).  The reading is R26's.
void check_story_bytes(Story &st, const char *format) {
    Context &cx = st.cx;
    if (cx.exec_chunk < 0) return;
    const bool zcode = std::strcmp(format, "zcode") == 0, glulx = std::strcmp(format, "glulx") == 0;
    // Goes on only when the declared format and the chunk type name the same one of the two
    // systems, so a disagreement between them is not reported a second time here.
    if (!(zcode && cx.exec_type == BB_ID_ZCOD) && !(glulx && cx.exec_type == BB_ID_GLUL)) return;
    unsigned char p[8];
    const uint32_t have = available(cx, cx.exec_chunk);
    // A story shorter than 8 bytes gives fewer, and the judge is told how many of them are filled.
    const size_t got = read_at(cx.in, data_pos(cx, cx.exec_chunk), p, have < sizeof p ? have : sizeof p);
    const bbi_signature sig = bbi_judge_signature(cx.exec_type, p, static_cast<uint32_t>(got),
                                                  cx.chunks.data[static_cast<size_t>(cx.exec_chunk)].length);
    // A match alone is not enough: one with any detail other than plain is reported too.
    if (sig.verdict == BB_SIGNATURE_MATCH && sig.detail == BBI_SIGNATURE_PLAIN) return;
    // The format handed in was read from this very field, so the lookup succeeds.
    BBI_FINDING(cx, W, "M2b", where(st, *find(st, "identification/format")),
                "says %s, but the executable's bytes do not look like %s", format,
                zcode ? "Z-code (a version byte of 1 to 8 and a 64-byte header)" : "Glulx (\"Glul\" at its start)");
}

// The executable's "UUID://...//" markers, compared with the record's IFIDs.
void check_marker(Context &cx, const bb_metadata &md, int32_t chunk) {
    if (cx.exec_chunk < 0 || md.ifid_count == 0) return;
    const uint64_t limit = cx.exec_type == BB_ID_ZCOD ? kZcodeScan : kStoryScan;
    uint64_t len = available(cx, cx.exec_chunk);
    if (len > limit) len = limit;
    const uint64_t base = data_pos(cx, cx.exec_chunk);
    static const char tag[] = "UUID://";
    // The extra 80 bytes overlap the next window. A marker that starts at byte 4095 with a
    // 64-character name takes 7 + 64 + 2 = 73 bytes and ends at 4167, inside the 4176.
    unsigned char buf[4096 + 80];
    for (uint64_t pos = 0; pos < len; pos += 4096) {
        const size_t want = static_cast<size_t>(len - pos < sizeof buf ? len - pos : sizeof buf);
        const size_t got = read_at(cx.in, base + pos, buf, want);
        // Only starts in the first 4096 bytes count. One in the overlap is found again at the
        // front of the next window, so no marker is reported twice.
        for (size_t i = 0; i + 7 <= got && i < 4096; i++) {
            if (std::memcmp(buf + i, tag, 7) != 0) continue;
            // Looks for the closing "//", giving up after 64 characters or at the end of the
            // window. The loop can end for either reason, so the closing mark is tested again
            // afterwards.
            size_t j = i + 7;
            while (j + 1 < got && j - i - 7 <= 64 && !(buf[j] == '/' && buf[j + 1] == '/')) j++;
            if (j + 1 >= got || buf[j] != '/' || buf[j + 1] != '/') continue;
            char ifid[72];
            const size_t n = j - i - 7;
            if (n >= sizeof ifid) continue;
            for (size_t k = 0; k < n; k++) {
                char c = static_cast<char>(buf[i + 7 + k]);
                // Lower case in the story is accepted: the letters are raised before the IFID
                // test, which wants capitals, and before the exact comparison with the record.
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                ifid[k] = c;
            }
            ifid[n] = '\0';
            Where w = at_chunk(cx, cx.exec_chunk);
            // Points the finding at the marker itself, as an offset in the whole file and not in
            // the chunk.
            w.offset = base + pos + i;
            if (!is_ifid(ifid, n)) {
                BBI_FINDING(cx, W, "M18", w, "the story's marker UUID://%.64s// holds no IFID", ifid);
                continue;
            }
            bool listed = false;
            // The list covers the whole record, so an IFID of any of its stories will do.
            for (int32_t k = 0; k < md.ifid_count; k++)
                if (md.ifids[k] && std::strcmp(md.ifids[k], ifid) == 0) listed = true;
            if (!listed)
                BBI_FINDING(cx, I, "M18", w, "the story's marker names IFID %s, which the record (chunk %d) does not list",
                       ifid, chunk);
        }
    }
}

} // namespace

void check_metadata(Context &cx) {
    int32_t cover_number = 0, fspc = -1;
    // Without a usable frontispiece cover_number stays 0, which is also a possible picture number,
    // so has_fspc must be asked before it is used.
    const bool has_fspc = frontispiece(cx, &cover_number, &fspc);
    Picture pic;
    if (has_fspc) {
        pic = cover_picture(cx, cover_number);
        const Where w = at_chunk(cx, fspc);
        if (pic.chunk < 0) {
            BBI_FINDING(cx, W, "M12", w, "the cover picture %d is not in the index", cover_number);
        } else if (pic.type == BB_ID_Rect) {
            // A placeholder as the cover is C4's error (check_layouts.cpp).
        } else if (pic.type != BB_ID_PNG && pic.type != BB_ID_JPEG) {
            BBI_FINDING(cx, W, "M12", w, "the cover picture %d is a '%s' chunk, not PNG or JPEG", cover_number,
                   code(pic.type).text);
        } else if (pic.sized) {
            // A side that is too short hides the shape rule, so one finding at most comes from the
            // size. Exactly two to one passes: 800x400 compares 800 with 800, while 1000x400
            // compares 1000 with 800 and is reported. The products are 64-bit, so large sides do
            // not wrap.
            if (pic.width < 120 || pic.height < 120)
                BBI_FINDING(cx, W, "M12", w, "the cover picture is %ux%u: a side under 120 pixels",
                       static_cast<unsigned>(pic.width), static_cast<unsigned>(pic.height));
            else if (static_cast<uint64_t>(pic.width) > 2ull * pic.height ||
                     static_cast<uint64_t>(pic.height) > 2ull * pic.width)
                BBI_FINDING(cx, W, "M12", w, "the cover picture is %ux%u: more than twice as long one way",
                       static_cast<unsigned>(pic.width), static_cast<unsigned>(pic.height));
        }
        // No transparent pixels.  Where the header and tRNS allow some,
        // the pixels tell; a picture that does not decode is judged by what
        // its header and tRNS say.
        if (pic.type == BB_ID_PNG) {
            const PngLayout png = read_png_layout(cx, pic.chunk);
            const bool alpha = png.colour_type == 4 || png.colour_type == 6;
            // In a palette image a tRNS counts only if it makes an entry of the palette less than
            // opaque; in the other colour types its mere presence counts.
            const bool keyed = png.colour_type == 3 ? png.first_clear >= 0 : png.has_trns;
            PngPixels px;
            // Decoding is the costly step, so it is kept for pictures whose header or tRNS leaves
            // transparency possible.
            if (png.read && (alpha || keyed)) px = read_png_pixels(cx, pic.chunk);
            const unsigned x = px.x, y = px.y;
            // Decoded pixels outrank the header: an alpha channel that is opaque throughout
            // passes. Beyond this branch decoded pixels therefore mean that a clear one was found,
            // and each later pair of branches tries the decoded case first.
            if (!png.read || (px.decoded && !px.clear)) {
                // Opaque everywhere, or no PNG header to judge.
            } else if (alpha && px.decoded) {
                BBI_FINDING(cx, W, "M12", w,
                            "the cover picture has an alpha channel (colour type %u) and pixel (%u, %u) is transparent: "
                            "a cover is opaque", png.colour_type, x, y);
            } else if (alpha) {
                BBI_FINDING(cx, W, "M12", w, "the cover picture has an alpha channel (colour type %u): a cover is opaque",
                            png.colour_type);
            } else if (png.colour_type == 3 && px.decoded) {
                BBI_FINDING(cx, W, "M12", w,
                            "the cover picture's tRNS makes palette entry %d transparent, that of pixel (%u, %u): "
                            "a cover is opaque", px.entry, x, y);
            } else if (png.colour_type == 3 && png.first_clear >= 0) {
                BBI_FINDING(cx, W, "M12", w, "the cover picture's tRNS makes palette entry %d transparent: a cover is opaque",
                            png.first_clear);
            } else if (png.colour_type != 3 && px.decoded) {
                BBI_FINDING(cx, W, "M12", w,
                            "the cover picture's tRNS marks a colour transparent, that of pixel (%u, %u): a cover is opaque",
                            x, y);
            } else if (png.colour_type != 3 && png.has_trns) {
                BBI_FINDING(cx, W, "M12", w, "the cover picture's tRNS marks a colour transparent: a cover is opaque");
            }
        }
    }

    const int32_t k = first_of(cx, BB_ID_IFmd);
    // A file without a record ends here with no finding; the cover findings above do not depend on
    // one.
    if (k < 0) return;
    const uint32_t have = available(cx, k);
    if (have > kMaxRecord) {
        BBI_FINDING(cx, W, "M1", at_chunk(cx, k), "a record of %u bytes: too large to check", static_cast<unsigned>(have));
        return;
    }
    char *xml = static_cast<char *>(bbi_alloc(have));
    if (!xml) {
        cx.out_of_memory = true;
        return;
    }
    // A short read leaves the text incomplete, and parsing it would report faults the record may
    // not have.
    if (read_at(cx.in, data_pos(cx, k), xml, have) < have) {
        bbi_release(xml);
        return;
    }
    bb_metadata *md = nullptr;
    bool too_costly = false;
    const bb_error_code err = bbi_parse_metadata(xml, have, &md, &too_costly);
    // The fields are used long after this, so the parsed record must not point into the buffer.
    bbi_release(xml);
    if (err == BB_E_NOMEM) {
        cx.out_of_memory = true;
        return;
    }
    // Tested ahead of the general failure, so a record given up for its cost is not called
    // malformed.
    if (too_costly) {
        BBI_FINDING(cx, W, "M1", at_chunk(cx, k),
                    "a record nested too deeply to check (more than 64 levels, or its bulk many levels down)");
        return;
    }
    if (err != BB_OK || !md) {
        BBI_FINDING(cx, E, "M1", at_chunk(cx, k), "the record is not well-formed XML, or no <ifindex> holding a <story>");
        return;
    }
    // An old record counts as absent, so its stories are not checked and the executable's marker
    // is not compared with it.
    if (!bbi_metadata_version_current(md->version)) {
        BBI_FINDING(cx, W, "M1", at_chunk(cx, k), "a record of version %.20s, before 1.0: treated as absent",
               md->version ? md->version : "(none)");
        bbi_free_metadata(md);
        return;
    }
    // Each story's fields stand together, in document order.
    size_t i = 0;
    // A negative count becomes 0 here; cast as it is, it would be a huge number and the walk would
    // leave the array.
    const size_t n = md->field_count > 0 ? static_cast<size_t>(md->field_count) : 0;
    // i carries the end of one story over as the start of the next. Fields of stories 0, 0, 0, 1,
    // 1 give the slices [0, 3) and [3, 5), and a story without fields gets an empty slice.
    for (int32_t s = 0; s < md->story_count; s++) {
        Story st{cx, *md, s, i, i, k, {}};
        while (st.end < n && md->fields[st.end].story == s) st.end++;
        i = st.end;
        const char *format = nullptr;
        check_identification(st, &format);
        uint32_t exec = 0;
        // Only the first story is held against the executable. A format that has no known chunk
        // type fails the lookup and so has just its M1 finding.
        if (s == 0 && format && cx.exec_type != 0 && bbi_story_format_exec(format, &exec) &&
            exec != cx.exec_type) {
            const bb_metadata_field *f = find(st, "identification/format");
            BBI_FINDING(cx, E, "M2", where(st, *f), "says %s, but the executable is a '%s' chunk", format,
                        code(cx.exec_type).text);
        }
        if (s == 0 && format) check_story_bytes(st, format);
        check_bibliographic(st);
        check_sections(st);
        check_cover(st, has_fspc, cover_number, pic);
        check_zcode_section(st, has_fspc, cover_number);
    }
    check_marker(cx, *md, k);
    bbi_free_metadata(md);
}

void check_record(Context &cx, const char *xml, size_t n) {
    // This must stay ahead of any use of xml: for a file over the limit bb_check_record passes the
    // true length with a buffer of a single byte.
    if (n > kMaxRecord) {
        BBI_FINDING(cx, W, "M1", Where(), "a record of %llu bytes: too large to check", static_cast<unsigned long long>(n));
        return;
    }
    bool ifiction = false;
    // Any other failure leaves ifiction false, which the next step turns into a format error, so
    // the root test and the parser share one finding.
    if (bbi_probe_record_root(xml, n, &ifiction) == BB_E_NOMEM) {
        cx.out_of_memory = true;
        return;
    }
    bb_metadata *md = nullptr;
    bool too_costly = false;
    const bb_error_code err = ifiction ? bbi_parse_metadata(xml, n, &md, &too_costly) : BB_E_FORMAT;
    if (err == BB_E_NOMEM) {
        cx.out_of_memory = true;
        return;
    }
    if (too_costly) {
        BBI_FINDING(cx, W, "M1", Where(),
                    "a record nested too deeply to check (more than 64 levels, or its bulk many levels down)");
        return;
    }
    if (err != BB_OK || !md) {
        BBI_FINDING(cx, E, "M1", Where(),
                    "the record is not well-formed XML, or no iFiction <ifindex> holding a <story>");
        return;
    }
    // Unlike a record inside a collection, an old one is reported here and then still checked,
    // since it is all there is to look at.
    if (!bbi_metadata_version_current(md->version))
        BBI_FINDING(cx, W, "M1", Where(), "a record of version %.20s, before 1.0", md->version ? md->version : "(none)");
    size_t i = 0;
    const size_t count = md->field_count > 0 ? static_cast<size_t>(md->field_count) : 0;
    for (int32_t k = 0; k < md->story_count; k++) {
        // Chunk -1 stands for a record that lies in no chunk.
        Story st{cx, *md, k, i, i, -1, {}};
        st.alone = true;
        while (st.end < count && md->fields[st.end].story == k) st.end++;
        i = st.end;
        const char *format = nullptr;
        // The format is judged but then not used, as there is no executable to compare it with.
        check_identification(st, &format);
        check_bibliographic(st);
        check_sections(st);
        // Only a record a story file carries says what is attached to it.
        if (const bb_metadata_field *f = find(st, "releases/attached"))
            BBI_FINDING(cx, E, "M19", where(st, *f),
                        "an <attached> section belongs only in a record a story file carries, not in one on its own");
    }
    bbi_free_metadata(md);
}

} // namespace bbi_check

extern "C" bb_error_code bb_check_record(FILE *file, bb_check_report **report) {
    using namespace bbi_check;
    *report = nullptr;
    Context cx;
    bb_error_code err = open_check(cx, file);
    if (err != BB_OK) return err;
    const uint64_t size = cx.in.size;
    // Past the most a record may be, the check says so without reading it.
    const size_t n = size > kMaxRecord ? 0 : static_cast<size_t>(size);
    // An empty file still asks for one byte, so a NULL result can only mean that memory ran out.
    // The empty text then goes to the parser like any other.
    char *xml = static_cast<char *>(bbi_alloc(n ? n : 1));
    if (!xml) {
        cx.out_of_memory = true;
    } else if (size > kMaxRecord) {
        // Capped because size_t may have 32 bits: a file of 4 GiB and 10 bytes would otherwise
        // arrive as 10 and pass the size test.
        check_record(cx, xml, static_cast<size_t>(size > SIZE_MAX ? SIZE_MAX : size));
    } else if (read_at(cx.in, 0, xml, n) == n) {
        check_record(cx, xml, n);
    }
    bbi_release(xml);
    // Once the check is open, every path ends here, running out of memory included, so this one
    // call settles both the result code and the report.
    return finish_check(cx, report);
}
