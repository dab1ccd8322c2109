// blorbpack's inputs; see input_files.h.

#include "input_files.h"

#include <cstring>

namespace blorbpack {

// Nothing here closes in->file: on success the stream passes to the caller, and the refusal's own
// text becomes *why.
bool open_input(const std::string &path, Input *in, std::string *why) {
    blorbtool::InputRefusal refusal;
    if (blorbtool::open_input_file(path.c_str(), blorbtool::InputPolicy{}, in, &refusal)) return true;
    *why = refusal.text();
    return false;
}

bool open_collection(const std::string &path, Collection *c, const char *map_failure_tail, bool lenient) {
    std::string why;
    if (!open_input(path, &c->in, &why)) {
        std::fprintf(stderr, "blorbpack: cannot read %s: %s\n", path.c_str(), why.c_str());
        return false;
    }
    // c takes the stream before mapping starts, so the early return after a failed map still
    // closes it. c->in.file stays as a plain alias and must not be closed on its own.
    c->file.reset(c->in.file);
    bb_map_record *raw_map = nullptr;
    const bb_error_code err = (lenient ? bb_create_map_lenient : bb_create_map)(c->in.file, &raw_map);
    // Handed over before err is looked at, so whatever the call left in raw_map is released with
    // c.
    c->map.reset(raw_map);
    if (err != BB_OK) {
        std::fprintf(stderr, "blorbpack: cannot read %s: %s%s\n", path.c_str(), bb_err_to_string(err),
                     map_failure_tail);
        say_what_it_is(path, c->in.file);
        return false;
    }
    return true;
}

// The numbers come in index order, with duplicates kept; entries of other usages, such as the
// story, are skipped.
TakenNumbers taken_numbers(const bb_map_record &map) {
    TakenNumbers taken;
    for (int32_t i = 0; i < map.resource_count; i++) {
        const bb_resource_entry &r = map.resources[i];
        // The cast below would turn -1 into 4294967295, a number no entry has.
        if (r.number < 0) continue;
        const uint32_t n = static_cast<uint32_t>(r.number);
        if (r.usage == BB_ID_Pict) taken.pictures.push_back(n);
        else if (r.usage == BB_ID_Snd) taken.sounds.push_back(n);
        else if (r.usage == BB_ID_Data) taken.data.push_back(n);
    }
    return taken;
}

// Only adds a hint after an error already printed, so a failed classification stays silent.
void say_what_it_is(const std::string &path, FILE *file) {
    int32_t kind = BB_FILE_UNKNOWN, format = BB_STORY_UNKNOWN;
    if (bb_classify_file(file, path.c_str(), &kind, &format) != BB_OK) return;
    const char *p = path.c_str();
    if (kind == BB_FILE_STORY)
        std::fprintf(stderr, "blorbpack: %s is a%s %s story file, not a collection (blorbpack --wrap makes one of it)\n",
                     p, std::strchr("aeiou", bb_story_format_name(format)[0]) ? "n" : "", bb_story_format_name(format));
    else if (kind == BB_FILE_RECORD)
        std::fprintf(stderr, "blorbpack: %s is an iFiction record, not a collection (blorbpack --wrap STORY "
                     "--metadata %s makes one with it)\n", p, p);
    else if (kind == BB_FILE_ZIP)
        std::fprintf(stderr, "blorbpack: %s is a zip archive, not a collection\n", p);
}

// Reads on from the stream's current position. After a failure *out may hold the pieces read so
// far.
bool read_all(FILE *file, uint64_t limit, std::string *out, std::string *why) {
    out->clear();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) {
        // Compares with the room left: at a limit of 100 with 60 held, a piece of 40 passes and 41
        // is refused. The subtraction cannot wrap, because each earlier piece passed this same
        // test.
        if (n > limit - out->size()) {
            *why = "is larger than " + std::to_string(limit >> 20) + " MiB";
            return false;
        }
        try {
            out->append(buf, n);
        } catch (const std::bad_alloc &) {
            *why = "cannot allocate memory";
            return false;
        }
    }
    // fread returns 0 both at the end and on an error; only this tells a cut-off read from a whole
    // one.
    if (std::ferror(file)) {
        *why = "cannot be read";
        return false;
    }
    return true;
}

// Takes the highest byte first, so 0x536E6420 gives "Snd ". The result has four characters
// whatever the bytes are, printable or not.
std::string type_name(uint32_t type) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((type >> shift) & 0xFF);
    return s;
}

namespace {

bool is_module(int32_t format) {
    return format == BB_CONTENT_MOD || format == BB_CONTENT_S3M || format == BB_CONTENT_XM ||
           format == BB_CONTENT_IT;
}

// Worded to end a refusal in chunk_type_for, after "but" or "it holds".
std::string holds(const bb_content_info &info) {
    if (info.format == BB_CONTENT_UNKNOWN) return "nothing this tool recognises";
    if (info.format == BB_CONTENT_FORM) return "a form of type " + type_name(info.form_type);
    return std::string(bb_content_format_name(info.format)) + " content";
}

} // namespace

// Identifies the bytes first, then lets the command's kind choose. 0 serves as the failure value,
// so callers test the result for zero.
uint32_t chunk_type_for(const Command &command, FILE *file, uint64_t offset, uint32_t length,
                        bb_content_info *facts, std::string *why) {
    const Command &c = command;
    bb_content_info info{};
    bb_error_code err = bb_identify_content(file, offset, length, 0, &info);
    // A nested form is read as one only in a chunk of type "FORM" (which
    // finds nothing in bytes that are no form), and Z-code, which has no
    // magic, only in a "ZCOD" chunk by its version byte.
    if (err == BB_OK && info.format == BB_CONTENT_UNKNOWN)
        err = bb_identify_content(file, offset, length, BB_ID_FORM, &info);
    // Tried even when the bytes were recognised as something other than Glulx, and its answer
    // replaces info.
    if (err == BB_OK && c.kind == Kind::StoryInclude && !c.type && info.format != BB_CONTENT_GLULX)
        err = bb_identify_content(file, offset, length, BB_ID_ZCOD, &info);
    if (err != BB_OK) {
        *why = err == BB_E_FORMAT ? "its header is cut short or broken" : bb_err_to_string(err);
        return 0;
    }
    // Set before the choice, so the facts are there even when the kind refuses the content, but
    // not when identifying failed.
    if (facts) *facts = info;
    // A named type wins without being compared with the content, though a broken header has
    // already been refused above.
    if (c.type) return c.type;
    switch (c.kind) {
    case Kind::Picture:
    case Kind::Cover:
        if (info.format == BB_CONTENT_PNG) return BB_ID_PNG;
        if (info.format == BB_CONTENT_JPEG) return BB_ID_JPEG;
        *why = "holds no picture (PNG or JPEG) but " + holds(info);
        return 0;
    case Kind::Sound:
        if (c.song) return BB_ID_SONG;
        // music only narrows the choice: an AIFF file is refused with it, while a module is
        // accepted without it.
        if (c.music && !is_module(info.format)) {
            *why = "music names a module (MOD, S3M, XM or IT), and it holds " + holds(info);
            return 0;
        }
        if (is_module(info.format)) return BB_ID_MOD;
        // The form type must agree too; other forms fall through to the refusal.
        if (info.format == BB_CONTENT_AIFF && info.form_type == BB_ID_AIFF) return BB_ID_FORM;
        if (info.format == BB_CONTENT_OGG_VORBIS) return BB_ID_OGGV;
        *why = "holds no sound (AIFF, Ogg Vorbis or a module) but " + holds(info);
        return 0;
    case Kind::StoryInclude:
        if (info.format == BB_CONTENT_GLULX) return BB_ID_GLUL;
        if (info.format == BB_CONTENT_ZCODE) return BB_ID_ZCOD;
        *why = "holds neither a Z-code nor a Glulx story; name another story type with "
               "type \"TAD3\" and the like";
        return 0;
    case Kind::Data:
        if (c.text_data) return BB_ID_TEXT;
        // Reached only without text. A nested form keeps its own header as "FORM" unless the line
        // says binary, which makes it "BINA".
        if (!c.binary_data && info.form_type != 0) return BB_ID_FORM;
        return BB_ID_BINA;
    default:
        *why = "is no resource";
        return 0;
    }
}

} // namespace blorbpack
