// Gathers a report: calls the library for each selected section, in the
// order the sections are printed, and records the values and every failure
// line in that order.  The library does all the reading and decoding; the
// report writes no file (the split-out is blorbinfo's own step, handed in
// through the selection).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "input_file.h"
#include "report.h"

namespace blorbinfo {
namespace {

class Gatherer {
public:
    Gatherer(Report &report, bb_map_record *map) : r_(report), map_(map) {}

    void byusage();
    void resources();
    void chunks();
    void release();
    void zheader();
    void resolution();
    void palette();
    void extras();
    void metadata();
    void contents();

private:
    // Records a failure line of section; returns its text for the record.
    std::string fail(const char *section, std::string message) {
        r_.errors.push_back(Failure{section, message});
        return message;
    }
    static std::string with_reason(const std::string &what, bb_error_code err) {
        return what + ": " + bb_err_to_string(err);
    }
    // The failure line for what when memory ran out, as the library's own
    // BB_E_NOMEM would give it.
    std::string no_memory(const char *section, const std::string &what) {
        return fail(section, with_reason(what, BB_E_NOMEM));
    }

    Report &r_;
    bb_map_record *map_;
};

std::string id_text(uint32_t id) { return bb_id_to_string(id); }

// The rows of a list of count in the map, row i made by make as it is shown.
template <class T> Rows<T> rows_of(int32_t count, std::function<void(size_t, T &)> make) {
    Rows<T> rows;
    rows.count = static_cast<size_t>(count);
    rows.make = std::move(make);
    return rows;
}

void Gatherer::byusage() {
    static const uint32_t usages[3] = {BB_ID_Exec, BB_ID_Snd, BB_ID_Pict};
    std::vector<UsageCount> counts;
    for (uint32_t usage : usages) {
        UsageCount c;
        c.usage = usage;
        bb_error_code err = bb_count_resources(map_, usage, &c.count, &c.lowest, &c.highest);
        if (err != BB_OK)
            c.failure = fail("usage_counts",
                             with_reason("Cannot count '" + id_text(usage) + "' resources", err));
        counts.push_back(c);
    }
    r_.usage_counts = std::move(counts);
}

void Gatherer::resources() {
    bb_map_record *map = map_;
    r_.resources = rows_of<Resource>(map->resource_count, [map](size_t i, Resource &res) {
        const bb_resource_entry &e = map->resources[i];
        res = Resource();
        res.usage = e.usage;
        res.number = e.number;
        res.chunk = e.chunk;
        if (e.usage == BB_ID_Pict) {
            if (const bb_picture_hint *hint = bb_chunk_picture_hint(map, e.chunk))
                res.scaling = *hint;
        } else if (e.usage == BB_ID_Snd) {
            if (const unsigned char *hint = bb_chunk_sound_hint(map, e.chunk))
                res.repeats = *hint;
        }
    });
}

void Gatherer::chunks() {
    bb_map_record *map = map_;
    r_.chunks = rows_of<Chunk>(map->chunk_count, [map](size_t i, Chunk &chunk) {
        const bb_chunk_entry &c = map->chunks[i];
        chunk = Chunk{c.type, c.start_pos, c.length, c.data_pos};
    });
}

void Gatherer::release() { r_.release = bb_get_release_num(map_); }

void Gatherer::zheader() {
    StoryHeaderSection s;
    if (const bb_zheader_info *head = bb_get_zheader(map_)) s.header = *head;
    r_.story_header = s;
}

void Gatherer::resolution() {
    ResolutionSection s;
    if (const bb_resolution_info *win = bb_get_resolution(map_)) s.window = *win;
    r_.resolution = s;
}

void Gatherer::palette() {
    PaletteSection s;
    bb_palette_info *pal = nullptr;
    bb_error_code err = bb_get_palette(map_, &pal);
    if (err != BB_OK) {
        s.failure = fail("palette", with_reason("Cannot load palette data", err));
    } else if (pal) {
        s.present = true;
        s.is_direct = pal->is_direct != 0;
        if (s.is_direct) {
            s.depth = pal->info.depth;
        } else {
            try {
                s.colors.assign(pal->colors, pal->colors + pal->info.color_count);
            } catch (const std::bad_alloc &) {
                s = PaletteSection();
                s.failure = no_memory("palette", "Cannot load palette data");
            }
        }
    }
    r_.palette = std::move(s);
}

void Gatherer::extras() {
    static const struct {
        uint32_t type;
        const char *failed;
    } texts[3] = {
        {BB_ID_Copyright, "Cannot load copyright chunk"},
        {BB_ID_AUTH, "Cannot load author chunk"},
        {BB_ID_ANNO, "Cannot load annotation chunk"},
    };
    std::vector<Extra> list;
    for (const auto &t : texts) {
        Extra e;
        e.type = t.type;
        const char *text = nullptr;
        uint32_t length = 0;
        bb_error_code err = bb_get_text_chunk(map_, t.type, &text, &length);
        if (err == BB_OK) {
            try {
                e.text = std::string(text, length);
            } catch (const std::bad_alloc &) {
                e.failure = no_memory("texts", t.failed);
            }
        } else if (err != BB_E_NOTFOUND)
            e.failure = fail("texts", with_reason(t.failed, err));
        list.push_back(std::move(e));
    }
    r_.extras = std::move(list);
}

std::optional<std::string> copy_text(const char *text) {
    if (!text) return std::nullopt;
    return std::string(text);
}

MetadataRecord copy_record(const bb_metadata &md) {
    MetadataRecord rec;
    rec.version = copy_text(md.version);
    rec.story_count = md.story_count;
    for (int32_t i = 0; i < md.ifid_count; i++) rec.ifids.emplace_back(md.ifids[i]);
    rec.format = copy_text(md.format);
    rec.title = copy_text(md.title);
    rec.author = copy_text(md.author);
    rec.headline = copy_text(md.headline);
    rec.first_published = copy_text(md.first_published);
    rec.genre = copy_text(md.genre);
    rec.group = copy_text(md.group);
    rec.series = copy_text(md.series);
    rec.series_number = copy_text(md.series_number);
    rec.language = copy_text(md.language);
    rec.forgiveness = copy_text(md.forgiveness);
    for (int32_t i = 0; i < md.description_count; i++) rec.description.emplace_back(md.description[i]);
    rec.has_cover = md.has_cover != 0;
    rec.cover_format = copy_text(md.cover_format);
    rec.cover_width = copy_text(md.cover_width);
    rec.cover_height = copy_text(md.cover_height);
    rec.cover_description = copy_text(md.cover_description);
    for (int32_t i = 0; i < md.field_count; i++) {
        const bb_metadata_field &f = md.fields[i];
        rec.fields.push_back(MetadataFieldCopy{f.story, f.path ? f.path : "", copy_text(f.text),
                                               f.raw ? f.raw : "", f.line});
    }
    return rec;
}

// The story format names of the metadata record, by executable chunk type.
const char *format_of_executable(uint32_t type) {
    switch (type) {
    case BB_ID_ZCOD: return "zcode";
    case BB_ID_GLUL: return "glulx";
    case BB_ID('T', 'A', 'D', '2'): return "tads2";
    case BB_ID('T', 'A', 'D', '3'): return "tads3";
    case BB_ID('H', 'U', 'G', 'O'): return "hugo";
    case BB_ID('A', 'L', 'A', 'N'): return "alan";
    case BB_ID('A', 'D', 'R', 'I'): return "adrift";
    case BB_ID('L', 'E', 'V', 'E'): return "level9";
    case BB_ID('A', 'G', 'T', ' '): return "agt";
    case BB_ID('M', 'A', 'G', 'S'): return "magscrolls";
    case BB_ID('A', 'D', 'V', 'S'): return "advsys";
    case BB_ID('E', 'X', 'E', 'C'): return "executable";
    default: return nullptr;
    }
}

Source source_of_ifid(int32_t source) {
    switch (source) {
    case BB_IFID_FROM_METADATA: return Source::Metadata;
    case BB_IFID_FROM_MARKER: return Source::UuidMarker;
    case BB_IFID_FROM_STORY_HEADER: return Source::StoryHeader;
    case BB_IFID_FROM_DIGEST: return Source::Executable;
    case BB_IFID_FROM_ACCOMPANIED_STORY: return Source::AccompaniedStory;
    case BB_IFID_FROM_HIDDEN_UUID: return Source::HiddenUuid;
    case BB_IFID_FROM_EMBEDDED_RECORD: return Source::EmbeddedRecord;
    case BB_IFID_FROM_GAMEINFO: return Source::GameInfo;
    case BB_IFID_FROM_HTML: return Source::HtmlMarker;
    default: return Source::ExecutableHeader;
    }
}

void Gatherer::metadata() {
    MetadataSection s;
    const bb_metadata *md = nullptr;
    bb_error_code err = bb_get_metadata(map_, &md);
    if (err == BB_OK) {
        try {
            s.record = copy_record(*md);
        } catch (const std::bad_alloc &) {
            s.record.reset();
            s.record_failure = no_memory("metadata", "Cannot read metadata");
        }
    } else if (err != BB_E_NOTFOUND) {
        s.record_failure = fail("metadata", with_reason("Cannot read metadata", err));
    }

    const char *ifid = nullptr;
    int32_t source = 0;
    err = bb_get_ifid(map_, &ifid, &source);
    if (err == BB_OK) {
        try {
            s.ifid = Sourced<std::string>{ifid, source_of_ifid(source)};
        } catch (const std::bad_alloc &) {
            s.ifid_failure = no_memory("metadata", "Cannot read IFID");
        }
    } else if (err != BB_E_NOTFOUND)
        s.ifid_failure = fail("metadata", with_reason("Cannot read IFID", err));

    // The format: the record's; else the executable's chunk type; else the
    // story header, which is 128 bytes for Glulx and 13 for Z-code.
    if (s.record && s.record->format) {
        s.format = Sourced<std::string>{*s.record->format, Source::Metadata};
    } else {
        bb_load_result exec;
        if (bb_load_resource(map_, BB_LOAD_NONE, &exec, BB_ID_Exec, 0) == BB_OK) {
            if (const char *name = format_of_executable(map_->chunks[exec.chunk].type))
                s.format = Sourced<std::string>{name, Source::Executable};
        } else if (bb_get_zheader(map_)) {
            // The header the library decoded is the last "IFhd" chunk.
            int32_t last = map_->chunk_count - 1;
            while (last >= 0 && map_->chunks[last].type != BB_ID_IFhd) last--;
            const bool glulx = last >= 0 && map_->chunks[last].length == 128;
            s.format = Sourced<std::string>{glulx ? "glulx" : "zcode", Source::StoryHeader};
        }
    }

    const char *name = nullptr;
    err = bb_get_story_name(map_, &name);
    if (err == BB_OK) {
        try {
            s.story_name = std::string(name);
        } catch (const std::bad_alloc &) {
            s.name_failure = no_memory("metadata", "Cannot read story name");
        }
    } else if (err != BB_E_NOTFOUND)
        s.name_failure = fail("metadata", with_reason("Cannot read story name", err));
    if (s.record && s.record->title)
        s.title = Sourced<std::string>{*s.record->title, Source::Metadata};
    else if (s.story_name)
        s.title = Sourced<std::string>{*s.story_name, Source::StoryName};

    int32_t cover = 0;
    err = bb_get_cover(map_, &cover);
    if (err == BB_OK)
        s.cover = cover;
    else if (err != BB_E_NOTFOUND)
        s.cover_failure = fail("metadata", with_reason("Cannot read cover", err));

    r_.metadata = std::move(s);
}

uint64_t description_key(uint32_t usage, int32_t number) {
    return (static_cast<uint64_t>(usage) << 32) | static_cast<uint32_t>(number);
}

void Gatherer::contents() {
    ContentsSection s;
    const bb_description *list = nullptr;
    int32_t count = 0;
    bb_error_code err = bb_get_descriptions(map_, &list, &count);
    const bool descriptions = err == BB_OK;
    if (!descriptions)
        s.descriptions_failure = fail("contents", with_reason("Cannot read descriptions", err));

    // The first description of each (usage, number), found by a binary
    // search of the list's keys sorted once (ties in list order): asking
    // bb_get_description for every entry would walk the list every time.
    // One block of keys, where a hash table would allocate a node for each.
    std::vector<std::pair<uint64_t, int32_t>> by_key;
    if (descriptions) {
        try {
            by_key.reserve(static_cast<size_t>(count));
        } catch (const std::bad_alloc &) {
            s.descriptions_failure = no_memory("contents", "Cannot read descriptions");
            count = 0;
        }
        for (int32_t i = 0; i < count; i++)
            by_key.emplace_back(description_key(list[i].usage, list[i].number), i);
        std::sort(by_key.begin(), by_key.end());
    }
    // The rows, made as they are presented: their failure lines go into
    // the errors then, after every other section's, where gathering them
    // here would have put them.
    auto keys = std::make_shared<std::vector<std::pair<uint64_t, int32_t>>>(std::move(by_key));
    bb_map_record *map = map_;
    Report *report = &r_;
    auto make = [map, report, keys, list](size_t i, ContentEntry &e) {
        auto failed = [&](bb_error_code err) {
            std::string line = "Cannot read '" + id_text(e.usage) + "' " + std::to_string(e.number) +
                               " in chunk " + std::to_string(e.chunk) + ": " + bb_err_to_string(err);
            report->errors.push_back(Failure{"contents", line});
            e.failure = std::move(line);
        };
        const bb_resource_entry &res = map->resources[i];
        e = ContentEntry();
        e.usage = res.usage;
        e.number = res.number;
        e.chunk = res.chunk;
        e.chunk_type = map->chunks[res.chunk].type;
        e.length = map->chunks[res.chunk].length;
        // Read, not kept: the map holds no record for each chunk.
        bb_content_info info;
        const bb_error_code err = bb_read_content_info(map, res.chunk, &info);
        if (err == BB_OK)
            e.info = info;
        else
            failed(err);
        // The first description of (usage, number).
        const uint64_t key = description_key(res.usage, res.number);
        const auto found = std::lower_bound(keys->begin(), keys->end(), std::make_pair(key, INT32_MIN));
        if (found != keys->end() && found->first == key) {
            const bb_description &d = list[found->second];
            try {
                e.description.emplace(d.text, d.length);
            } catch (const std::bad_alloc &) {
                e.description.reset();
                if (e.failure.empty()) failed(BB_E_NOMEM);
            }
        }
    };
    s.entries = rows_of<ContentEntry>(map->resource_count, std::move(make));
    r_.contents = std::move(s);
}

// ---------------------------------------------------------------------------
// A file that is no collection: a bare story, a record, or what it begins
// with.  The library reads and decodes all of it.

StorySection story_section(const bb_story_id &id) {
    StorySection s;
    s.format = id.format;
    s.certain = id.certain != 0;
    s.version = copy_text(id.version);
    s.kind = copy_text(id.kind);
    s.facts = id.facts;
    s.release = id.release;
    if (id.facts & BB_STORY_FACT_SERIAL) {
        const uint32_t n = id.serial_length < sizeof id.serial ? id.serial_length
                                                               : static_cast<uint32_t>(sizeof id.serial);
        s.serial.assign(reinterpret_cast<const char *>(id.serial), n);
    }
    s.checksum = id.checksum;
    s.story_length = id.story_length;
    s.memory_size = id.memory_size;
    s.stack_size = id.stack_size;
    s.size = id.size;
    for (int32_t i = 0; i < id.ifid_count; i++)
        s.ifids.push_back(StoryIfidCopy{id.ifids[i].ifid ? id.ifids[i].ifid : "", id.ifids[i].source});
    if (id.carried) s.carried = copy_record(*id.carried);
    return s;
}

void gather_story(Report &r, FILE *file, const std::string &filename) {
    bb_story_id *id = nullptr;
    const bb_error_code err = bb_identify_story(file, filename.c_str(), &id);
    std::unique_ptr<bb_story_id, bb_error_code (*)(bb_story_id *)> owned(id, bb_free_story_id);
    if (err != BB_OK) {
        StorySection s;
        s.failure = std::string("Cannot read story file: ") + bb_err_to_string(err);
        r.errors.push_back(Failure{"story", s.failure});
        r.story = std::move(s);
        return;
    }
    r.story = story_section(*owned);
}

void gather_record(Report &r, FILE *file) {
    bb_metadata *md = nullptr;
    const bb_error_code err = bb_read_record(file, &md);
    std::unique_ptr<bb_metadata, bb_error_code (*)(bb_metadata *)> owned(md, bb_free_record);
    RecordSection s;
    if (err != BB_OK) {
        s.failure = std::string("Cannot read record: ") + bb_err_to_string(err);
        r.errors.push_back(Failure{"record", s.failure});
    } else {
        s.record = copy_record(*owned);
    }
    r.record = std::move(s);
}

// What a file that is neither begins with, for the line that says so: its
// first bytes in hex and as text (the terminal's escaping applies when
// printed), and the format the library finds in them, if any.
std::string what_it_begins_with(FILE *file) {
    struct stat st {};
    if (fstat(fileno(file), &st) == 0 && st.st_size == 0) return "it is an empty file";
    unsigned char head[8];
    const ssize_t got = pread(fileno(file), head, sizeof head, 0);
    if (got <= 0) return "its first bytes cannot be read";
    std::string hex, text;
    static const char kDigits[] = "0123456789ABCDEF";
    for (ssize_t i = 0; i < got; i++) {
        if (i) hex += ' ';
        hex += kDigits[head[i] >> 4];
        hex += kDigits[head[i] & 15];
        text += (head[i] >= 0x20 && head[i] <= 0x7E) ? static_cast<char>(head[i]) : '.';
    }
    std::string line = "it begins " + hex + ", \"" + text + "\"";
    bb_content_info info{};
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint32_t length = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
    if (bb_identify_content(file, 0, length, 0, &info) == BB_OK && info.format != BB_CONTENT_UNKNOWN &&
        info.format != BB_CONTENT_FORM)
        line += std::string(", which reads as ") + bb_content_format_name(info.format) + " content";
    return line;
}

} // namespace

// Opens the collection for reading without waiting: a named pipe, a socket
// or a device is refused before anything could block on it (or, for a
// device, notice being opened).  A link is followed, as a name given on the
// command line may be one.  Returns null with *why set to "" when the open
// itself failed, or to the reason the file is refused.
static FILE *open_collection(const char *name, const char **why) {
    // A folder is opened: its reads fail, and the map's line says so.
    blorbtool::InputPolicy policy;
    policy.open_folders = true;
    policy.look_first = true;
    blorbtool::InputFile in;
    blorbtool::InputRefusal refusal;
    if (blorbtool::open_input_file(name, policy, &in, &refusal)) {
        *why = "";
        return in.file;
    }
    // Any other failure gets the plain failure line.
    *why = refusal.kind == blorbtool::InputRefusal::kNotRegular ? refusal.text() : "";
    return nullptr;
}

namespace {

// The line of each section that memory ran out for as a whole.
struct LostSection {
    const char *section;
    const char *what;
};
const LostSection kLostSections[] = {
    {"usage_counts", "Cannot count resources"}, {"resources", "Cannot list resources"},
    {"split", "Cannot split out resources"},    {"chunks", "Cannot list chunks"},
    {"palette", "Cannot load palette data"},     {"texts", "Cannot load text chunks"},
    {"metadata", "Cannot read metadata"},        {"contents", "Cannot read contents"},
    {"story", "Cannot read story file"},         {"record", "Cannot read record"},
    {"file", "Cannot read file"},                {"check", "Cannot check file"},
};

// Runs one section's gathering.  When memory runs out past the lines the
// section handles itself, the section is given up as a whole: the failure
// lines it had recorded are taken back (the text would not show them) and
// its own line takes their place.
template <class Step> void gather_section(Report &r, const char *section, Step step) {
    const size_t errors_before = r.errors.size();
    try {
        step();
    } catch (const std::bad_alloc &) {
        r.errors.erase(r.errors.begin() + static_cast<std::ptrdiff_t>(errors_before), r.errors.end());
        Failure lost{section, lost_section_line(section)};
        r.errors.push_back(lost);
        r.lost.push_back(std::move(lost));
    }
}

} // namespace

// Gives the report's map back, recording the failure line if that fails.
static void release_map(Report &r) {
    if (!r.map) return;
    const bb_error_code err = bb_destroy_map(r.map.release());
    if (err != BB_OK) {
        r.destroy_failure = std::string("Cannot destroy map: ") + bb_err_to_string(err);
        r.errors.push_back(Failure{"map", r.destroy_failure});
    }
}

std::string lost_section_line(const std::string &section) {
    const LostSection *found = std::find_if(std::begin(kLostSections), std::end(kLostSections),
                                            [&section](const LostSection &s) { return section == s.section; });
    if (found == std::end(kLostSections)) return "Cannot gather " + section + ": " + bb_err_to_string(BB_E_NOMEM);
    const char *what = found->what;
    return std::string(what) + ": " + bb_err_to_string(BB_E_NOMEM);
}

FILE *gather_sections(Report &r, const std::string &filename, const Selection &sel) {
    r.filename = filename;
    const char *why = "";
    FILE *file = open_collection(filename.c_str(), &why);
    if (!file) {
        r.open_failure = *why ? std::string("Unable to open file: ") + why : "Unable to open file.";
        r.errors.push_back(Failure{"file", r.open_failure});
        return nullptr;
    }
    r.opened = true;

    // What the file is, when a section that reads any of the three is
    // asked; one that cannot be told is read as a collection, whose map and
    // check then say what fails.
    if (sel.metadata || sel.contents || sel.check) {
        int32_t kind = BB_FILE_UNKNOWN;
        const bb_error_code told = bb_classify_file(file, filename.c_str(), &kind, nullptr);
        // Memory running out is said; a file whose reads fail is read as a
        // collection, whose own lines say so as they always did.
        if (told == BB_E_NOMEM) {
            r.classify_failure = std::string("Cannot tell what the file is: ") + bb_err_to_string(told);
            r.errors.push_back(Failure{"file", r.classify_failure});
        }
        if (told == BB_OK) {
            switch (kind) {
            case BB_FILE_COLLECTION: r.kind = FileKind::Collection; break;
            case BB_FILE_STORY: r.kind = FileKind::Story; break;
            case BB_FILE_RECORD: r.kind = FileKind::Record; break;
            case BB_FILE_ZIP: r.kind = FileKind::Zip; break;
            default: r.kind = FileKind::Neither; break;
            }
        }
    }
    const bool collection = r.kind == FileKind::NotTold || r.kind == FileKind::Collection;
    const bool letters = sel.byusage || sel.resources || sel.split || sel.chunks || sel.release ||
                         sel.zheader || sel.resolution || sel.palette || sel.extras;

    // The check alone needs no map: the map's failure line would be no
    // section's.  For a file that is no collection, the letter sections try
    // one as they always did (and say it cannot be made), and the story's
    // or record's sections follow.
    const bool map_wanted = collection ? letters || sel.metadata || sel.contents
                                       : letters && !sel.letters_for_collections_only;
    bb_map_record *map = nullptr;
    bb_error_code err = map_wanted ? bb_create_map(file, &map) : BB_OK;
    if (!map_wanted) {
        // Nothing of the map's to gather.
    } else if (err != BB_OK) {
        r.create_failure = std::string("Cannot create map: ") + bb_err_to_string(err);
        r.errors.push_back(Failure{"map", r.create_failure});
    } else {
        r.mapped = true;
        Gatherer g(r, map);
        if (sel.byusage) gather_section(r, "usage_counts", [&] { g.byusage(); });
        if (sel.resources) gather_section(r, "resources", [&] { g.resources(); });
        if (sel.split && sel.split_out) gather_section(r, "split", [&] { sel.split_out(r, map); });
        if (sel.chunks) gather_section(r, "chunks", [&] { g.chunks(); });
        if (sel.release) g.release();
        if (sel.zheader) g.zheader();
        if (sel.resolution) g.resolution();
        if (sel.palette) gather_section(r, "palette", [&] { g.palette(); });
        if (sel.extras) gather_section(r, "texts", [&] { g.extras(); });
        if (sel.metadata && collection) gather_section(r, "metadata", [&] { g.metadata(); });
        if (sel.contents && collection) gather_section(r, "contents", [&] { g.contents(); });

        // The row lists are made from the map while they are presented.
        r.map.reset(map);
        if (!r.resources && !r.chunks && !r.contents) release_map(r);
    }
    const bool ours = sel.metadata || sel.contents;
    if (r.kind == FileKind::Story && ours) gather_section(r, "story", [&] { gather_story(r, file, filename); });
    if (r.kind == FileKind::Record && ours) gather_section(r, "record", [&] { gather_record(r, file); });
    if (r.kind == FileKind::Zip || r.kind == FileKind::Neither) {
        gather_section(r, "file", [&] {
            r.kind_failure = r.kind == FileKind::Zip
                                 ? std::string("Cannot read file: a zip archive, which holds files rather "
                                               "than being one (unpack it and name the file inside)")
                                 : "Cannot read file: neither a collection, a story file nor a record (" +
                                       what_it_begins_with(file) + ")";
            r.errors.push_back(Failure{"file", r.kind_failure});
        });
    }
    return file;
}

void gather_check(Report &r, FILE *file, const std::string &filename, const Selection &sel) {
    // A section that reads the file without a map goes here, after the map
    // is given back, so that it is gathered whether or not the map could be
    // built.
    // A zip archive or a file that is neither gets no check: its line says
    // what it is instead.
    if (sel.check && r.kind != FileKind::Zip && r.kind != FileKind::Neither) {
        gather_section(r, "check", [&] {
            CheckSection c;
            bb_check_report *found = nullptr;
            const bb_error_code err =
                r.kind == FileKind::Story    ? bb_check_story(file, filename.c_str(), &found)
                : r.kind == FileKind::Record ? bb_check_record(file, &found)
                                             : bb_check_collection(file, filename.c_str(), &found);
            if (err != BB_OK) {
                c.failure = std::string("Cannot check file: ") + bb_err_to_string(err);
                r.errors.push_back(Failure{"check", c.failure});
            } else {
                // Should the shared pointer's own block fail, it frees the
                // report before the exception leaves.
                c.report = std::shared_ptr<const bb_check_report>(found, [](const bb_check_report *p) {
                    bb_free_check_report(const_cast<bb_check_report *>(p));
                });
                c.groups = group_findings(*c.report);
            }
            r.check = std::move(c);
        });
    }
    std::fclose(file);
}

void drop_sections(Report &r) {
    release_map(r);
    r.usage_counts.reset();
    r.resources.reset();
    r.split.reset();
    r.chunks.reset();
    r.palette.reset();
    r.extras.reset();
    r.metadata.reset();
    r.contents.reset();
    r.story.reset();
    r.record.reset();
}

} // namespace blorbinfo
