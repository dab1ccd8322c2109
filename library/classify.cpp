// blorbmap: what a file is by its content (a collection, a record, a story,
// a zip archive), and a free-standing record read whole.  It calls the
// stories (story.cpp), the record parser (metadata.cpp) and the basics.

#include "blorbmap.h"
#include "internal.h"

#include <cstring>

namespace {

constexpr size_t kProbe = 65536; // the bytes a classification reads at most

} // namespace

extern "C" bb_error_code bb_classify_file(FILE *file, const char *name_hint, int32_t *kind, int32_t *format) {
    uint64_t size = 0;
    if (!bbi_stream_size(file, &size)) return BB_E_READ;
    const size_t n = size < kProbe ? static_cast<size_t>(size) : kProbe;
    unsigned char *head = static_cast<unsigned char *>(bbi_alloc(n ? n : 1));
    if (!head) return BB_E_NOMEM;
    if (n > 0 && (!bbi_seek(file, 0) || std::fread(head, 1, n, file) != n)) {
        bbi_release(head);
        return BB_E_READ;
    }
    int32_t what = BB_FILE_UNKNOWN, story = BB_STORY_UNKNOWN;
    if (n >= 12 && std::memcmp(head, "FORM", 4) == 0 && std::memcmp(head + 8, "IFRS", 4) == 0) {
        what = BB_FILE_COLLECTION;
    } else if (n >= 4 && (std::memcmp(head, "PK\x03\x04", 4) == 0 || std::memcmp(head, "PK\x05\x06", 4) == 0)) {
        what = BB_FILE_ZIP;
    } else {
        bool record = false;
        bb_error_code err = bbi_probe_record_root(reinterpret_cast<const char *>(head), n, &record);
        if (err != BB_OK) {
            bbi_release(head);
            return err;
        }
        if (record) {
            what = BB_FILE_RECORD;
        } else {
            // The formats' claims need the first bytes only: the story is
            // identified over the probe, its IFIDs left unread.
            story = bbi_claim_story(head, n, size, name_hint);
            if (story != BB_STORY_UNKNOWN) what = BB_FILE_STORY;
        }
    }
    bbi_release(head);
    *kind = what;
    if (format) *format = story;
    return BB_OK;
}

extern "C" bb_error_code bb_read_record(FILE *file, bb_metadata **out) {
    *out = nullptr;
    uint64_t size = 0;
    if (!bbi_stream_size(file, &size)) return BB_E_READ;
    if (size > BB_READ_LIMIT) return BB_E_TOOLARGE;
    const size_t n = static_cast<size_t>(size);
    char *xml = static_cast<char *>(bbi_alloc(n ? n : 1));
    if (!xml) return BB_E_NOMEM;
    if (n > 0 && (!bbi_seek(file, 0) || std::fread(xml, 1, n, file) != n)) {
        bbi_release(xml);
        return BB_E_READ;
    }
    bool ifiction = false;
    bb_error_code err = bbi_probe_record_root(xml, n, &ifiction);
    if (err == BB_OK && !ifiction) err = BB_E_FORMAT;
    if (err == BB_OK) err = bbi_parse_metadata(xml, n, out);
    bbi_release(xml);
    return err;
}

extern "C" bb_error_code bb_free_record(bb_metadata *md) {
    bbi_free_metadata(md);
    return BB_OK;
}
