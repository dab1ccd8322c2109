// blorbmap: mending a collection, a part of the library above the writer
// and the check, which it uses whole.
//
// The check says what is wrong; the writer made from the map mends the
// container (pad bytes, the FORM length, the index) as it always does; the
// mend then asks the writer for the rest, one fault at a time, each only
// where the right value is known from the collection itself: a story header
// made again from the story, entries for resources that do not exist
// dropped, the record's white space, its cover and its story format set from
// what the collection holds.  Nothing is guessed, and nothing of the
// collection's content is dropped.

#include "blorbmap.h"
#include "internal.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

template <typename T> using Vec = bbi_vec<T>;

const uint32_t kTag = 0x4D454E44U;

} // namespace

struct bb_mend {
    uint32_t tag = 0;
    bb_writer *writer = nullptr;
    Vec<bb_mend_entry> entries;  // messages owned, each a block
    bool out_of_memory = false;
};

namespace {

void add_note(bb_mend *m, const char *rule, bool mended, const char *text) {
    const size_t n = std::strlen(text);
    char *copy = static_cast<char *>(bbi_alloc(n + 1));
    if (!copy) {
        m->out_of_memory = true;
        return;
    }
    std::memcpy(copy, text, n + 1);
    if (!bbi_push(m->entries, bb_mend_entry{rule, mended ? 1 : 0, copy})) {
        bbi_release(copy);
        m->out_of_memory = true;
    }
}

// Lists a mend whose text is formatted with printf rules (at most 511
// bytes of it are kept).
#define BBI_NOTE(m, rule, mended, ...)                                 \
    do {                                                               \
        char bbi_text_[512];                                           \
        std::snprintf(bbi_text_, sizeof bbi_text_, __VA_ARGS__);       \
        add_note((m), (rule), (mended), bbi_text_);                    \
    } while (0)

struct Findings {
    bool header = false;  // R25: the story header disagrees with the story
    bool cover = false;   // M10, M11: the record's <cover> against the picture
    bool cover_picture = false; // M13: a format section's <coverpicture> against "Fspc"
    bool no_cover = false; // M10: the record has none
    bool format = false;  // M2: the record's format against the executable
    bool spacing = false; // M8
};

Findings read_findings(const bb_check_report &report) {
    Findings f;
    for (int32_t i = 0; i < report.count; i++) {
        const char *rule = report.findings[i].rule;
        f.header = f.header || std::strcmp(rule, "R25") == 0;
        f.cover = f.cover || std::strcmp(rule, "M10") == 0 || std::strcmp(rule, "M11") == 0;
        f.no_cover = f.no_cover || std::strcmp(rule, "M10") == 0;
        const char *field = report.findings[i].field;
        const size_t n = field ? std::strlen(field) : 0;
        f.cover_picture = f.cover_picture || (std::strcmp(rule, "M13") == 0 && n >= 13 &&
                                              std::strcmp(field + n - 13, "/coverpicture") == 0);
        f.format = f.format || std::strcmp(rule, "M2") == 0;
        f.spacing = f.spacing || std::strcmp(rule, "M8") == 0;
    }
    return f;
}

void on_orphan(void *context, uint32_t hint, uint32_t usage, int32_t number) {
    bb_mend *m = static_cast<bb_mend *>(context);
    char u[5];
    std::memcpy(u, bb_id_to_string(usage), 5);
    if (hint == BB_ID_RDes)
        BBI_NOTE(m, "C7", true, "RDes: the description of '%s' %d, which the index does not hold, dropped", u, number);
    else
        BBI_NOTE(m, "writer", true, "%s: the %s of '%s' %d, which the index does not hold, dropped", bb_id_to_string(hint),
             hint == BB_ID_Reso ? "scaling entry" : "repeat entry", u, number);
}

// The record: its white space and its format, from the map's "IFmd".
bb_error_code mend_record(bb_mend *m, bb_map_record *map, const Findings &f, uint32_t exec_type) {
    if (!f.spacing && !f.format) return BB_OK;
    bb_load_result res{};
    if (bb_load_chunk_by_type(map, BB_LOAD_NONE, &res, BB_ID_IFmd, 0) != BB_OK) return BB_OK;
    const int32_t chunk = res.chunk;
    if (bbi_readable(map, &map->chunks[chunk]) != BB_OK) return BB_OK;
    unsigned char *xml = nullptr;
    bb_error_code err = bbi_read_chunk(map, chunk, &xml);
    if (err != BB_OK) return err == BB_E_NOMEM ? err : BB_OK;
    bb_record_edit *r = nullptr;
    err = bb_record_edit_open(xml, map->chunks[chunk].length, &r);
    bbi_release(xml);
    if (err == BB_E_FORMAT) return BB_OK;  // a record that does not parse is left to the check
    if (err != BB_OK) return err;
    bool changed = false;
    if (f.spacing) {
        int32_t n = 0;
        err = bb_record_edit_mend_spacing(r, &n);
        if (err == BB_OK && n > 0) {
            changed = true;
            BBI_NOTE(m, "M8", true, "IFmd: the white space of %d bibliographic field%s mended (runs made one space, "
                 "the ends trimmed)", n, n == 1 ? "" : "s");
        }
    }
    const int32_t story = bb_story_format_of_chunk(exec_type);
    const char *format = story == BB_STORY_UNKNOWN ? nullptr : bb_story_format_name(story);
    if (err == BB_OK && f.format && format) {
        err = bb_record_edit_set_format(r, format);
        if (err == BB_OK) {
            changed = true;
            BBI_NOTE(m, "M2", true, "IFmd: the story format set to %s, as the executable's chunk type '%s' says", format,
                 bb_id_to_string(exec_type));
        }
    }
    if (err == BB_OK && changed) {
        const char *bytes = nullptr;
        uint32_t length = 0;
        bb_record_edit_bytes(r, &bytes, &length);
        err = bb_writer_set_metadata(m->writer, bytes, length);
        if (err == BB_E_FORMAT) err = BB_OK;  // the writer refuses what it cannot read: kept as it was
    }
    bb_record_edit_destroy(r);
    return err == BB_E_FORMAT ? BB_OK : err;
}

bb_error_code plan(bb_mend *m, bb_map_record *map) {
    bb_error_code err = bbi_writer_from_map(map, true, &m->writer);
    if (err != BB_OK) return err;
    const bb_writer_mend *mends = nullptr;
    int32_t count = 0;
    bb_writer_get_mends(m->writer, &mends, &count);
    for (int32_t i = 0; i < count; i++)
        BBI_NOTE(m, bb_writer_mend_rule(map, &mends[i]), mends[i].kind != BB_MEND_UNINDEXED, "%s", mends[i].message);

    bb_check_report *report = nullptr;
    err = bb_check_collection(map->file, nullptr, &report);
    if (err != BB_OK) return err;
    const Findings f = read_findings(*report);
    bb_free_check_report(report);

    bb_load_result res{};
    uint32_t exec_type = 0;
    if (bb_load_resource(map, BB_LOAD_NONE, &res, BB_ID_Exec, 0) == BB_OK) exec_type = map->chunks[res.chunk].type;
    if (f.header && (exec_type == BB_ID_ZCOD || exec_type == BB_ID_GLUL)) {
        err = bb_writer_set_story_header_from_exec(m->writer);
        if (err != BB_OK) return err;
        BBI_NOTE(m, "R25", true, "IFhd: made again from the story's own header");
    } else if (f.header) {
        BBI_NOTE(m, "R25", false, "IFhd: disagrees with the story, and %s", exec_type ? "a header is made only from a Z-code or Glulx story" : "the collection holds no story to make it from");
    }
    err = bbi_writer_drop_orphans(m->writer, on_orphan, m);
    if (err != BB_OK) return err;
    err = mend_record(m, map, f, exec_type);
    if (err != BB_OK) return err;
    if (f.cover || f.cover_picture) {
        int32_t changed = 0;
        err = bb_writer_update_record_cover(m->writer, &changed);
        if (err != BB_OK) return err;
        if (changed & 1)
            BBI_NOTE(m, f.no_cover ? "M10" : "M11", true, "IFmd: the record's <cover> %s the cover picture",
                 f.no_cover ? "made from" : "made to agree with");
        if (changed & 2)
            BBI_NOTE(m, "M13", true, "IFmd: the record's <coverpicture> made to agree with the cover picture");
    }
    return m->out_of_memory ? BB_E_NOMEM : BB_OK;
}

} // namespace

extern "C" bb_error_code bb_mend_create(bb_map_record *map, bb_mend **out) {
    *out = nullptr;
    if (!map || map->check_tag != BB_MAP_TAG || !map->chunks) return BB_E_BADMAP;
    void *block = bbi_alloc_zeroed(sizeof(bb_mend));
    if (!block) return BB_E_NOMEM;
    bb_mend *m = new (block) bb_mend();
    m->tag = kTag;
    const bb_error_code err = plan(m, map);
    if (err != BB_OK) {
        bb_mend_destroy(m);
        return err;
    }
    *out = m;
    return BB_OK;
}

extern "C" bb_writer *bb_mend_writer(bb_mend *m) { return m && m->tag == kTag ? m->writer : nullptr; }

extern "C" bb_error_code bb_mend_list(const bb_mend *m, const bb_mend_entry **list, int32_t *count) {
    if (!m || m->tag != kTag) return BB_E_BADMAP;
    *list = m->entries.count ? m->entries.data : nullptr;
    *count = static_cast<int32_t>(m->entries.count);
    return BB_OK;
}

extern "C" bb_error_code bb_mend_destroy(bb_mend *m) {
    if (!m || m->tag != kTag) return BB_OK;
    bb_writer_destroy(m->writer);
    for (size_t i = 0; i < m->entries.count; i++) bbi_release(const_cast<char *>(m->entries.data[i].message));
    bbi_release_vec(m->entries);
    m->tag = 0;
    bbi_release(m);
    return BB_OK;
}
