// The text presentation of a report: the sections in their fixed order,
// each failure line in the place of the value it stands for.

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "check_section.h"
#include "report.h"
#include "terminal.h"

namespace blorbinfo {
namespace {

// Bytes of the file, of its name or of a line made from them: as stored,
// or escaped for a terminal (terminal.h).
void put_line(const std::string &line) {
    put_shown(line.data(), line.size());
    std::putchar('\n');
}

void put_bytes(const std::string &bytes) { put_shown(bytes.data(), bytes.size()); }

void show_byusage(const std::vector<UsageCount> &counts) {
    char id[20];
    for (const UsageCount &c : counts) {
        if (!c.failure.empty())
            put_line(c.failure);
        else if (c.count == 0)
            std::printf("No '%s' resources\n", shown_id(c.usage, id));
        else
            std::printf("%d '%s' resources (numbered from %d to %d)\n", c.count,
                        shown_id(c.usage, id), c.lowest, c.highest);
    }
    std::printf("\n");
}

// Prints label and a ratio of two unsigned terms through %g.  0/0 has no
// value: it prints as "nan", never with the sign the platform may give it.
void print_ratio(const char *label, uint32_t num, uint32_t den) {
    if (num == 0 && den == 0)
        std::printf("%snan", label);
    else
        std::printf("%s%g", label, static_cast<double>(num) / static_cast<double>(den));
}

void show_resources(const Rows<Resource> &list) {
    std::printf("List of resources:\n");
    Resource res;
    for (size_t i = 0; i < list.count; i++) {
        list.make(i, res);
        char id[20];
        std::printf("Usage '%s' number %d: chunk %d", shown_id(res.usage, id), res.number,
                    res.chunk);
        if (res.scaling) {
            const bb_picture_hint &hint = *res.scaling;
            print_ratio(" (std = ", hint.std_num, hint.std_den);
            if (hint.min_num != 0 || hint.min_den != 0)
                print_ratio(", min = ", hint.min_num, hint.min_den);
            if (hint.max_num != 0 || hint.max_den != 0)
                print_ratio(", max = ", hint.max_num, hint.max_den);
            std::printf(")");
        } else if (res.repeats) {
            std::printf(" (repeats = %s)", *res.repeats == 0 ? "infinite" : "1");
        }
        std::printf("\n");
    }
    std::printf("\n");
}

void show_split(const std::vector<SplitFile> &files) {
    std::printf("Writing resources to individual files...\n\n");
    for (const SplitFile &f : files)
        if (!f.failure.empty()) put_line(f.failure);
}

// The chunk list can run to millions of lines, so each line is put together
// in a block with std::to_chars and the block goes out in one write: the
// same bytes as "Chunk %d: type '%s', starts at %d, length %d.\n" through
// printf (the type as bb_id_to_string gives it, up to a zero byte), at a
// fraction of the cost.
class LineBlock {
  public:
    void text(const char *s, size_t n) {
        std::memcpy(at_, s, n);
        at_ += n;
    }
    template <size_t N> void text(const char (&s)[N]) { text(s, N - 1); }
    void number(int32_t v) { at_ = std::to_chars(at_, end(), v).ptr; }
    // Makes room for one more line of at most kLine bytes.
    void room() {
        if (static_cast<size_t>(end() - at_) < kLine) flush();
    }
    void flush() {
        std::fwrite(buffer_, 1, static_cast<size_t>(at_ - buffer_), stdout);
        at_ = buffer_;
    }

  private:
    static constexpr size_t kSize = size_t{64} * 1024;
    static constexpr size_t kLine = 128;  // a chunk line is at most 75 bytes
    char *end() { return buffer_ + kSize; }
    char buffer_[kSize] = {};
    char *at_ = buffer_;
};

void show_chunks(const Rows<Chunk> &list) {
    std::printf("List of chunks:\n");
    static LineBlock block;
    char id[20];
    Chunk c;
    for (size_t i = 0; i < list.count; i++) {
        list.make(i, c);
        block.room();
        block.text("Chunk ");
        block.number(static_cast<int32_t>(i));
        block.text(": type '");
        const char *type = shown_id(c.type, id);
        block.text(type, std::strlen(type));
        block.text("', starts at ");
        block.number(static_cast<int32_t>(c.start));
        block.text(", length ");
        block.number(static_cast<int32_t>(c.length));
        block.text(".\n");
    }
    block.flush();
    std::printf("\n");
}

void show_release(uint16_t release) {
    std::printf("Release number: %d\n\n", static_cast<int>(release));
}

void show_zheader(const StoryHeaderSection &s) {
    if (!s.header) {
        std::printf("No Z-code header info.\n");
    } else {
        std::printf("Release %d.\nSerial number ", static_cast<int>(s.header->release));
        put_shown(reinterpret_cast<const char *>(s.header->serial), sizeof s.header->serial);
        std::printf(".\nChecksum %x.\n", static_cast<unsigned>(s.header->checksum));
    }
    std::printf("\n");
}

void show_resolution(const ResolutionSection &s) {
    if (!s.window) {
        std::printf("No window size data.\n");
    } else {
        const bb_resolution_info &win = *s.window;
        std::printf("Window size: standard %d by %d; min %d by %d; max %d by %d.\n",
                    static_cast<int32_t>(win.std_width), static_cast<int32_t>(win.std_height),
                    static_cast<int32_t>(win.min_width), static_cast<int32_t>(win.min_height),
                    static_cast<int32_t>(win.max_width), static_cast<int32_t>(win.max_height));
    }
    std::printf("\n");
}

void show_palette(const PaletteSection &s) {
    if (!s.failure.empty()) {
        put_line(s.failure);
    } else if (!s.present) {
        std::printf("No palette/color depth data.\n");
    } else if (s.is_direct) {
        std::printf("Preferred color depth: %d bits per pixel.\n", s.depth);
    } else {
        std::printf("Preferred color palette (R,G,B):");
        for (const bb_color &c : s.colors) std::printf(" (%d,%d,%d)", c.red, c.green, c.blue);
        std::printf("\n");
    }
    std::printf("\n");
}

void show_extras(const std::vector<Extra> &list) {
    for (const Extra &e : list) {
        const char *label = e.type == BB_ID_Copyright ? "Copyright"
                            : e.type == BB_ID_AUTH    ? "Author"
                                                      : "Annotation";
        const char *missing = e.type == BB_ID_Copyright ? "copyright"
                              : e.type == BB_ID_AUTH    ? "author"
                                                        : "annotation";
        if (!e.failure.empty()) {
            put_line(e.failure);
        } else if (e.text) {
            std::printf("%s chunk: ", label);
            put_bytes(*e.text);
            std::printf("\n");
        } else {
            std::printf("No %s chunk.\n", missing);
        }
    }
    std::printf("\n");
}

// ---------------------------------------------------------------------------
// The metadata section.

const char *source_words(Source source) {
    switch (source) {
    case Source::Metadata: return "the metadata";
    case Source::UuidMarker: return "the executable's UUID marker";
    case Source::ExecutableHeader: return "the executable's header";
    case Source::Executable: return "the executable";
    case Source::StoryHeader: return "the story header";
    case Source::StoryName: return "the SNam chunk";
    case Source::AccompaniedStory: return "the story this file accompanies";
    case Source::HiddenUuid: return "the executable's hidden UUID";
    case Source::EmbeddedRecord: return "the executable's embedded record";
    case Source::GameInfo: return "the executable's GameInfo";
    case Source::HtmlMarker: return "the story's HTML markers";
    }
    return "";
}

// A value with its source; values from the record need no words, except the
// IFID, which always says where it came from.
void put_sourced(const char *label, const Sourced<std::string> &v, bool always) {
    std::printf("%s: ", label);
    put_bytes(v.value);
    if (v.source == Source::AccompaniedStory)
        std::printf(" (the IFID of the story this file accompanies)");
    else if (always || v.source != Source::Metadata)
        std::printf(" (from %s)", source_words(v.source));
    std::printf("\n");
}

bool same_ifid(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

void put_field(const char *label, const std::optional<std::string> &text) {
    if (!text) return;
    std::printf("%s: ", label);
    put_line(*text);
}

void show_metadata(const MetadataSection &s) {
    std::printf("Metadata:\n");
    if (!s.record_failure.empty()) put_line(s.record_failure);
    if (!s.ifid_failure.empty()) put_line(s.ifid_failure);
    if (s.ifid) put_sourced("IFID", *s.ifid, true);
    if (s.record) {
        for (const std::string &id : s.record->ifids) {
            if (s.ifid && same_ifid(id, s.ifid->value)) continue;
            std::printf("IFID: ");
            put_bytes(id);
            std::printf(" (also in the metadata)\n");
        }
    }
    if (s.format) put_sourced("Format", *s.format, false);
    if (!s.name_failure.empty()) put_line(s.name_failure);
    if (s.title) put_sourced("Title", *s.title, false);
    if (s.record) {
        for (const BibliographicField &f : kBibliographicFields) {
            if (f.member == &MetadataRecord::title) continue;  // shown above, with its source
            put_field(f.label, (*s.record).*f.member);
        }
        bool first = true;
        for (const std::string &para : s.record->description) {
            std::printf(first ? "Description: " : "  ");
            put_line(para);
            first = false;
        }
    }
    if (!s.cover_failure.empty()) put_line(s.cover_failure);
    if (s.cover) std::printf("Cover: picture %d\n", *s.cover);
    if (s.record && s.record->has_cover) {
        put_field("Cover format", s.record->cover_format);
        put_field("Cover width", s.record->cover_width);
        put_field("Cover height", s.record->cover_height);
        put_field("Cover description", s.record->cover_description);
    }
    std::printf("\n");
}

// ---------------------------------------------------------------------------
// The contents section.

void put_count(uint64_t n, const char *one, const char *many) {
    std::printf("%llu %s", static_cast<unsigned long long>(n), n == 1 ? one : many);
}

void show_content_facts(const ContentEntry &e) {
    const bb_content_info &info = *e.info;
    char id[20];
    if (info.format == BB_CONTENT_UNKNOWN)
        std::printf("unknown content");
    else if (info.format == BB_CONTENT_FORM)
        std::printf("form '%s'", shown_id(info.form_type, id));
    else if (info.format == BB_CONTENT_STORY)
        std::printf("story '%s'", shown_id(e.chunk_type, id));
    else
        std::printf("%s", bb_content_format_name(info.format));
    if (info.format == BB_CONTENT_AIFF && info.form_type != BB_ID_AIFF && info.form_type != 0)
        std::printf(" (form '%s')", shown_id(info.form_type, id));

    if (info.facts & BB_FACT_SIZE) std::printf(" %u by %u", info.width, info.height);
    if (info.facts & BB_FACT_VERSION) {
        if (info.format == BB_CONTENT_GLULX)
            std::printf(" version %u.%u.%u", info.story_version >> 16,
                        (info.story_version >> 8) & 0xFFu, info.story_version & 0xFFu);
        else
            std::printf(" version %u", info.story_version);
    }
    if (info.facts & BB_FACT_CHANNELS) {
        std::printf(", ");
        put_count(info.channels, "channel", "channels");
    }
    if (info.facts & BB_FACT_RATE) std::printf(", %u Hz", info.sample_rate);
    if (info.facts & BB_FACT_BITS) std::printf(", %u bits", info.sample_bits);
    if (info.facts & BB_FACT_FRAMES) {
        std::printf(", ");
        put_count(info.frames, "frame", "frames");
    }
    if (info.facts & BB_FACT_RELEASE) std::printf(", release %u", info.story_release);
    if (info.facts & BB_FACT_SERIAL) {
        std::printf(", serial ");
        put_shown(reinterpret_cast<const char *>(info.story_serial), sizeof info.story_serial);
    }
    if (info.facts & BB_FACT_CHECKSUM)
        std::printf(info.format == BB_CONTENT_GLULX ? ", checksum %08x" : ", checksum %04x",
                    info.story_checksum);
    if (info.signature == BB_SIGNATURE_MISMATCH)
        std::printf(", does not match its chunk type '%s'", shown_id(e.chunk_type, id));
}

void show_contents(const Report &r, const ContentsSection &s) {
    std::printf("Contents:\n");
    if (!s.descriptions_failure.empty()) put_line(s.descriptions_failure);
    ContentEntry e;
    for (size_t i = 0; i < s.entries.count; i++) {
        try {
            s.entries.make(i, e);
        } catch (const std::bad_alloc &) {
            // Not even a failure line could be kept: the section ends
            // with the line it would have been lost with.
            std::fputs("Cannot read contents: cannot allocate memory\n", stdout);
            r.presentation_lost = true;
            break;
        }
        if (!e.failure.empty()) {
            put_line(e.failure);
            continue;
        }
        char id[20];
        std::printf("'%s' %d: chunk %d, ", shown_id(e.usage, id), e.number, e.chunk);
        show_content_facts(e);
        std::printf(", ");
        put_count(e.length, "byte", "bytes");
        if (e.description) {
            std::printf(": \"");
            put_bytes(*e.description);
            std::printf("\"");
        }
        std::printf("\n");
    }
    std::printf("\n");
}

// ---------------------------------------------------------------------------
// A bare story file and a free-standing record.

// Where a bare story's IFID came from, in its own words: the story is the
// file itself, no collection's executable.
const char *story_ifid_words(int32_t source) {
    switch (source) {
    case BB_IFID_FROM_MARKER: return "the story's UUID marker";
    case BB_IFID_FROM_EXECUTABLE: return "the story's header";
    case BB_IFID_FROM_DIGEST: return "the story's MD5";
    case BB_IFID_FROM_HIDDEN_UUID: return "the story's hidden UUID";
    case BB_IFID_FROM_EMBEDDED_RECORD: return "the story's embedded record";
    case BB_IFID_FROM_GAMEINFO: return "the story's GameInfo";
    case BB_IFID_FROM_HTML: return "the story's HTML markers";
    default: return bb_ifid_source_name(source);
    }
}

// The fields of a record, story by story: "  path: text", a description's
// later paragraphs on lines of their own below it; elements holding
// elements have no text and no line.
void show_record_fields(const MetadataRecord &rec) {
    int32_t story = -1;
    for (const MetadataFieldCopy &f : rec.fields) {
        if (!f.text) continue;
        if (f.story != story) {
            story = f.story;
            std::printf("Story %d:\n", static_cast<int>(story) + 1);
        }
        std::printf("  ");
        put_bytes(f.path);
        std::printf(": ");
        size_t from = 0;
        for (;;) {
            const size_t end = f.text->find('\n', from);
            put_line(f.text->substr(from, end == std::string::npos ? std::string::npos : end - from));
            if (end == std::string::npos) break;
            from = end + 1;
            std::printf("    ");
        }
    }
}

void show_story(const StorySection &s) {
    std::printf("Story file:\n");
    if (!s.failure.empty()) {
        put_line(s.failure);
        std::printf("\n");
        return;
    }
    std::printf("Format: %s", bb_story_format_name(s.format));
    if (s.version) {
        std::printf(", version ");
        put_bytes(*s.version);
    }
    if (s.kind) {
        std::printf(", kind ");
        put_bytes(*s.kind);
    }
    if (s.format != BB_STORY_UNKNOWN && !s.certain)
        std::printf(" (by its layout: the format has no signature)");
    std::printf("\n");
    for (const StoryIfidCopy &id : s.ifids) {
        std::printf("IFID: ");
        put_bytes(id.ifid);
        std::printf(" (from %s)\n", story_ifid_words(id.source));
    }
    if (s.facts & BB_STORY_FACT_RELEASE) std::printf("Release: %u\n", s.release);
    if (s.facts & BB_STORY_FACT_SERIAL) {
        std::printf("Serial number: ");
        put_line(s.serial);
    }
    if (s.facts & BB_STORY_FACT_CHECKSUM)
        std::printf(s.format == BB_STORY_GLULX ? "Checksum: %08x\n" : "Checksum: %04x\n", s.checksum);
    if (s.facts & BB_STORY_FACT_LENGTH) std::printf("Length in its header: %u bytes\n", s.story_length);
    if (s.facts & BB_STORY_FACT_MEMORY)
        std::printf("Memory: %u bytes, stack %u bytes\n", s.memory_size, s.stack_size);
    std::printf("Size: ");
    put_count(s.size, "byte", "bytes");
    std::printf("\n");
    if (s.carried) {
        std::printf("Carried record:\n");
        show_record_fields(*s.carried);
    }
    std::printf("\n");
}

void show_record(const RecordSection &s) {
    std::printf("Record:\n");
    if (!s.failure.empty()) {
        put_line(s.failure);
    } else if (s.record) {
        if (s.record->version) {
            std::printf("Version: ");
            put_line(*s.record->version);
        }
        std::printf("Stories: %d\n", static_cast<int>(s.record->story_count));
        show_record_fields(*s.record);
    }
    std::printf("\n");
}

// The failure line of a section lost while it was gathered, in the
// section's place, or nothing.
void show_lost(const Report &r, const char *section) {
    for (const Failure &f : r.lost) {
        if (f.section != section) continue;
        put_line(f.message);
        std::printf("\n");
    }
}

} // namespace

void print_text_sections(const Report &r) {
#ifdef __EMSCRIPTEN__
    // Under emscripten every standard stream claims to be a terminal, so
    // the wasm build cannot tell a pipe from one: it writes the bytes as
    // stored, as to a pipe.
    set_escaping(false);
#else
    set_escaping(isatty(fileno(stdout)) != 0);
#endif
    if (!r.opened) {
        put_line(r.open_failure);
        return;
    }
    std::printf("Reading \"");
    put_bytes(r.filename);
    std::printf("\"...\n\n");
    if (!r.classify_failure.empty()) put_line(r.classify_failure);
    if (!r.mapped && !r.create_failure.empty()) put_line(r.create_failure);
    // Each section is there only when it was gathered, and none of the map's
    // is when the map could not be built.
    if (r.usage_counts) show_byusage(*r.usage_counts);
    show_lost(r, "usage_counts");
    if (r.resources) show_resources(*r.resources);
    show_lost(r, "resources");
    if (r.split) show_split(*r.split);
    show_lost(r, "split");
    if (r.chunks) show_chunks(*r.chunks);
    show_lost(r, "chunks");
    if (r.release) show_release(*r.release);
    if (r.story_header) show_zheader(*r.story_header);
    if (r.resolution) show_resolution(*r.resolution);
    if (r.palette) show_palette(*r.palette);
    show_lost(r, "palette");
    if (r.extras) show_extras(*r.extras);
    show_lost(r, "texts");
    if (r.metadata) show_metadata(*r.metadata);
    show_lost(r, "metadata");
    if (r.contents) show_contents(r, *r.contents);
    show_lost(r, "contents");
    if (r.story) show_story(*r.story);
    show_lost(r, "story");
    if (r.record) show_record(*r.record);
    show_lost(r, "record");
    if (!r.kind_failure.empty()) {
        put_line(r.kind_failure);
        std::printf("\n");
    }
    show_lost(r, "file");
    // A failure to give the map back is known once the row lists are
    // shown: print_text_check begins with it.
}

void print_text_check(const Report &r) {
    if (!r.opened) return;
    if (!r.destroy_failure.empty()) put_line(r.destroy_failure);
    // The check comes after every other section, and after the map is gone.
    if (r.check) {
        if (r.check->report)
            print_check_section(*r.check->report, r.check->groups);
        else
            put_line(r.check->failure);
    }
    show_lost(r, "check");
}

} // namespace blorbinfo
