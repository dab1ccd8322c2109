// Building a collection from a blurb, and applying a blurb to a collection.
//
// The blurb is read whole (blurb.cpp), every file it names is opened and
// its content decides its chunk type (packfiles.cpp), and the library's
// writer is filled in the blurb's order: chunks stand in the order of the
// lines that make them, a "Reso" where the resolution line stands (with the
// scale entries of every picture in line order), a "Loop" or "RDes" where
// its first entry is given.  Resource bytes stay in their files until the
// writer copies them.  Nothing is written while any problem is left; the
// collection goes into a temporary file beside the output, is checked by
// the library, synced and renamed over the output.

#include "pack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "blorbmap.h"
#include "blurb_to_writer.h"
#include "blurb.h"
#include "atomic_file.h"
#include "input_files.h"
#include "disk_writeback.h"
#include "finding_groups.h"

namespace blorbpack {

namespace {

constexpr uint64_t kMaxBlurb = uint64_t{64} << 20;
constexpr uint64_t kMaxRecord = uint64_t{16} << 20; // the largest metadata record read
constexpr uint64_t kMaxChunk = 0xFFFFFFFFu;

uint32_t usage_code(Usage u) {
    switch (u) {
    case Usage::Picture: return BB_ID_Pict;
    case Usage::Sound: return BB_ID_Snd;
    case Usage::Data: return BB_ID_Data;
    default: return BB_ID_Exec;
    }
}

const char *usage_text(Usage u) {
    switch (u) {
    case Usage::Picture: return "picture";
    case Usage::Sound: return "sound";
    case Usage::Data: return "data";
    default: return "story file";
    }
}

void print_diagnostics(std::vector<Diagnostic> diags) {
    std::stable_sort(diags.begin(), diags.end(), [](const Diagnostic &a, const Diagnostic &b) {
        return a.file == b.file && a.line < b.line;
    });
    for (const Diagnostic &d : diags) std::fprintf(stderr, "%s\n", format_diagnostic(d).c_str());
}

} // namespace

namespace {

// What makes a name look like another system's (a drive letter, a
// backslash between folders), or "" for none.
std::string foreign_look(const std::string &name) {
    const bool drive = name.size() >= 3 &&
                       ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
                       name[1] == ':' && (name[2] == '\\' || name[2] == '/');
    const bool backslash = name.find('\\') != std::string::npos;
    if (drive && backslash) return "a drive letter and backslashes";
    if (drive) return "a drive letter";
    return backslash ? "backslashes" : "";
}

// " (also named on line 4)", " (also named on lines 4, 6 and 9)".
std::string also_named(const std::vector<unsigned> &lines) {
    std::string s = lines.size() == 1 ? " (also named on line " : " (also named on lines ";
    for (size_t i = 0; i < lines.size(); i++) {
        if (i) s += i + 1 == lines.size() ? " and " : ", ";
        s += std::to_string(lines[i]);
    }
    return s + ")";
}

} // namespace

const Input *Builder::open(const Command &c, const std::string &what) {
    Input in;
    std::string why;
    if (!open_(c.file, &in, &why)) {
        // One file named on several lines is one problem, said once.
        const auto seen = unreadable_.find(c.file);
        if (seen != unreadable_.end()) {
            seen->second.lines.push_back(c.line);
            diags_[seen->second.diag].message = seen->second.message + also_named(seen->second.lines);
            quiet_lines_.insert(c.line);
            return nullptr;
        }
        std::string message = "cannot read " + what + " \"" + c.written + "\": " + why;
        const std::string look = foreign_look(c.written);
        if (!look.empty()) {
            std::error_code ec;
            const std::string where = std::filesystem::absolute(c.file, ec).string();
            message += "; it was looked for as " + (ec ? c.file : where) +
                       ", and the name looks like another system's (" + look +
                       "): name the file as this system does, with / between folders";
        }
        unreadable_[c.file] = {diags_.size(), message, {}};
        error(c.line, message);
        return nullptr;
    }
    files_.inputs.push_back(in);
    if (in.size > kMaxChunk) {
        error(c.line, what + " \"" + c.written + "\" is larger than a collection can hold");
        return nullptr;
    }
    return &files_.inputs.back();
}

void Builder::count(const Command &c, uint64_t bytes) {
    if (map_ || too_large_) return;
    total_ += 8 + bytes + (bytes & 1);
    if (total_ > kMaxChunk) {
        too_large_ = true;
        error(c.line, "the collection would pass 4 GiB here (" + std::to_string(total_) +
                          " bytes so far)");
    }
}

// The cover must be one of the pictures: the picture whose file it names,
// or else, by custom, picture 1 (when editing, the picture the collection's
// cover already names), which the cover's file then becomes.
void Builder::prepare_cover() {
    const Command *cover = nullptr;
    for (const Command &c : blurb_.commands) {
        if (c.kind != Kind::Cover) continue;
        if (cover) {
            error(c.line, "the cover is given twice (first on line " + std::to_string(cover->line) +
                              ")");
            continue;
        }
        cover = &c;
    }
    if (!cover) return;
    // Which file a name stands for: its device and inode.
    auto identity = [&](const std::string &path, std::pair<dev_t, ino_t> *id) {
        Input in;
        std::string why;
        if (!open_(path, &in, &why)) return false;
        std::fclose(in.file);
        *id = {in.dev, in.ino};
        return true;
    };
    std::pair<dev_t, ino_t> cover_id, picture_id;
    if (!identity(cover->file, &cover_id)) return; // the cover line reports it
    std::set<uint32_t> pictures;
    for (const Command &c : blurb_.commands) {
        if (c.kind != Kind::Picture && c.kind != Kind::Rect) continue;
        pictures.insert(c.id.number);
        if (c.kind == Kind::Picture && identity(c.file, &picture_id) && picture_id == cover_id) {
            cover_picture_ = c.id.number;
            return;
        }
    }
    int32_t current = 0;
    if (map_ && bb_get_cover(map_, &current) == BB_OK && current >= 0) {
        cover_picture_ = static_cast<uint32_t>(current);
        cover_adds_picture_ = true;
        return;
    }
    auto taken = [&](uint32_t n) {
        bb_load_result res{};
        return pictures.count(n) ||
               (map_ && bb_load_resource(map_, BB_LOAD_NONE, &res, BB_ID_Pict,
                                         static_cast<int32_t>(n)) == BB_OK);
    };
    if (taken(1)) {
        // The fix: the cover's file as a picture of its own, at a free number.
        uint32_t free = 2;
        while (free <= 32767 && taken(free)) free++;
        std::string message = "the cover is none of the pictures, and picture 1, which a cover "
                              "becomes by custom, is another file";
        if (free <= 32767)
            message += "; the line picture " + std::to_string(free) + " \"" + cover->written +
                       "\" makes the cover a picture of its own";
        error(cover->line, message);
        return;
    }
    cover_picture_ = 1;
    cover_adds_picture_ = true;
}

// Editing: whether the collection holds the resource, which a resource the
// blurb gives again then replaces where it stands (keeping its scaling,
// repeats, description and the cover naming it, unless the blurb gives
// its own).
bool Builder::holds(Usage usage, uint32_t number) const {
    bb_load_result res{};
    return map_ && bb_load_resource(map_, BB_LOAD_NONE, &res, usage_code(usage),
                                    static_cast<int32_t>(number)) == BB_OK;
}

bool Builder::add_resource(const Command &c, Usage usage, uint32_t number, const char *called) {
    // Its line even when it is refused, so that what the writer finds
    // missing for it (its scaling, its repeats) is no second error.
    resource_line_[std::make_pair(usage_code(usage), static_cast<int32_t>(number))] = c.line;
    const std::string what = called ? called : usage_text(usage);
    const Input *in = open(c, what);
    if (!in) return false;
    std::string why;
    // Kept raw, its bytes are not looked at: the type it names is theirs.
    const uint32_t type =
        c.raw ? c.type : chunk_type_for(c, in->file, 0, static_cast<uint32_t>(in->size), nullptr, &why);
    if (!type) {
        error(c.line, what + " \"" + c.written + "\" " + why);
        return false;
    }
    count(c, in->size);
    const uint32_t code = usage_code(usage);
    // In an edit, a resource the collection holds is replaced where it
    // stands, with its hints and the cover naming it.
    const bool held = holds(usage, number);
    const auto put = held ? (c.raw ? bb_writer_replace_resource_as_stored : bb_writer_replace_resource_from_file)
                          : (c.raw ? bb_writer_add_resource_as_stored : bb_writer_add_resource_from_file);
    const bb_error_code err = put(w_, code, static_cast<int32_t>(number), type, in->file, 0,
                                  static_cast<uint32_t>(in->size));
    if (c.raw && err == BB_OK) as_stored_.insert({code, static_cast<int32_t>(number)});
    if (err != BB_OK) {
        refused(c, err);
        return false;
    }
    if (usage == Usage::Story) {
        story_file_ = in->file;
        story_size_ = in->size;
        story_type_ = type;
    }
    return true;
}

void Builder::scaling(const Command &c) {
    bb_picture_hint hint{c.scale_std.num, c.scale_std.den, c.scale_min.num,
                         c.scale_min.den, c.scale_max.num, c.scale_max.den};
    const bb_error_code err =
        bb_writer_set_picture_scaling(w_, static_cast<int32_t>(c.id.number), &hint);
    if (err != BB_OK) refused(c, err);
    chunk_line_.emplace(BB_ID_Reso, c.line);
}

void Builder::command(const Command &c) {
    bb_error_code err = BB_OK;
    auto set_chunk = [&](uint32_t type) {
        if (err != BB_OK) refused(c, err);
        chunk_line_[type] = c.line;
    };
    switch (c.kind) {
    case Kind::Author:
        err = bb_writer_set_author(w_, c.text.c_str());
        count(c, c.text.size());
        return set_chunk(BB_ID_AUTH);
    case Kind::Copyright:
        err = bb_writer_set_copyright(w_, c.text.c_str());
        count(c, c.text.size());
        return set_chunk(BB_ID_Copyright);
    case Kind::Annotation:
        err = bb_writer_add_annotation(w_, c.text.c_str());
        count(c, c.text.size());
        return set_chunk(BB_ID_ANNO);
    case Kind::StoryName:
        err = bb_writer_set_story_name(w_, c.text.c_str());
        count(c, c.text.size() * 2);
        return set_chunk(BB_ID_SNam);
    case Kind::Release:
        err = bb_writer_set_release(w_, static_cast<uint16_t>(c.number));
        return set_chunk(BB_ID_RelN);
    case Kind::IFiction: {
        const Input *in = open(c, "iFiction file");
        if (!in) return;
        std::string xml, why;
        if (!read_all(in->file, kMaxRecord, &xml, &why)) {
            error(c.line, "iFiction file \"" + c.written + "\" " + why);
            return;
        }
        count(c, xml.size());
        err = bb_writer_set_metadata(w_, xml.data(), static_cast<uint32_t>(xml.size()));
        if (err == BB_E_FORMAT) {
            error(c.line, "iFiction file \"" + c.written + "\": " + bb_writer_message(w_));
            return;
        }
        record_ = xml;
        record_given_ = true;
        return set_chunk(BB_ID_IFmd);
    }
    case Kind::StoryInclude: add_resource(c, Usage::Story, 0); return;
    case Kind::StoryOutside: {
        const Input *in = open(c, "story file");
        if (!in) return;
        unsigned char head[128];
        const size_t got = std::fread(head, 1, sizeof head, in->file);
        err = bb_writer_set_story_header_from_story(w_, head, static_cast<uint32_t>(got));
        if (err == BB_E_FORMAT) {
            error(c.line, "story file \"" + c.written + "\" is neither a Z-code nor a Glulx "
                          "story, so no story header can be made from it");
            return;
        }
        count(c, 128);
        return set_chunk(BB_ID_IFhd);
    }
    case Kind::Picture:
        if (add_resource(c, Usage::Picture, c.id.number) && c.has_description) {
            err = bb_writer_set_description(w_, BB_ID_Pict, static_cast<int32_t>(c.id.number),
                                            c.description.c_str());
            chunk_line_.emplace(BB_ID_RDes, c.line);
            if (err != BB_OK) refused(c, err);
        }
        if (c.has_scale && !has_resolution_) scaling(c);
        return;
    case Kind::Sound:
        add_resource(c, Usage::Sound, c.id.number);
        if (c.has_repeat) {
            err = bb_writer_set_sound_repeat(w_, static_cast<int32_t>(c.id.number), c.number);
            set_chunk(BB_ID_Loop);
        }
        return;
    case Kind::Data: add_resource(c, Usage::Data, c.id.number); return;
    case Kind::Rect: {
        unsigned char size[8];
        for (int i = 0; i < 4; i++) {
            size[i] = static_cast<unsigned char>(c.width >> (24 - 8 * i));
            size[4 + i] = static_cast<unsigned char>(c.height >> (24 - 8 * i));
        }
        count(c, 8);
        const auto put = holds(Usage::Picture, c.id.number) ? bb_writer_replace_resource
                                                            : bb_writer_add_resource;
        err = put(w_, BB_ID_Pict, static_cast<int32_t>(c.id.number), BB_ID_Rect, size, 8);
        if (err != BB_OK) return refused(c, err);
        resource_line_[{BB_ID_Pict, static_cast<int32_t>(c.id.number)}] = c.line;
        return;
    }
    case Kind::Cover:
        if (cover_adds_picture_) {
            add_resource(c, Usage::Picture, cover_picture_, "cover");
        } else {
            // Only its content is looked at here: the picture line adds it.
            const Input *in = open(c, "cover");
            std::string why;
            if (!in) return;
            if (!chunk_type_for(c, in->file, 0, static_cast<uint32_t>(in->size), nullptr, &why)) {
                error(c.line, "cover \"" + c.written + "\" " + why);
                return;
            }
        }
        err = bb_writer_set_cover(w_, static_cast<int32_t>(cover_picture_));
        return set_chunk(BB_ID_Fspc);
    case Kind::PaletteDepth:
        err = bb_writer_set_palette_depth(w_, static_cast<int32_t>(c.number));
        return set_chunk(BB_ID_Plte);
    case Kind::PaletteColours: {
        std::vector<bb_color> colours(c.colours.size());
        std::transform(c.colours.begin(), c.colours.end(), colours.begin(),
                       [](const Colour &col) { return bb_color{col.red, col.green, col.blue}; });
        err = bb_writer_set_palette_colors(w_, colours.data(), static_cast<int32_t>(colours.size()));
        return set_chunk(BB_ID_Plte);
    }
    case Kind::Resolution: {
        const bb_resolution_info window{c.width,     c.height,     c.min_width,
                                        c.min_height, c.max_width, c.max_height};
        err = bb_writer_set_window(w_, &window);
        set_chunk(BB_ID_Reso);
        for (const Command &s : blurb_.commands)
            if (s.has_scale && !s.unresolved) scaling(s);
        chunk_line_[BB_ID_Reso] = c.line;
        return;
    }
    case Kind::Scale:
        if (!has_resolution_) scaling(c);
        return;
    case Kind::Repeat:
        err = bb_writer_set_sound_repeat(w_, static_cast<int32_t>(c.id.number), c.number);
        chunk_line_.emplace(BB_ID_Loop, c.line);
        if (err != BB_OK) refused(c, err);
        return;
    case Kind::Description:
        err = bb_writer_set_description(w_, usage_code(c.usage), static_cast<int32_t>(c.id.number),
                                        c.text.c_str());
        chunk_line_.emplace(BB_ID_RDes, c.line);
        if (err != BB_OK) refused(c, err);
        return;
    case Kind::AdaptivePalette: {
        std::vector<int32_t> numbers(c.numbers.begin(), c.numbers.end());
        err = bb_writer_set_adaptive_palette(w_, numbers.data(),
                                             static_cast<int32_t>(numbers.size()));
        return set_chunk(BB_ID_APal);
    }
    case Kind::Remove:
        if (c.usage == Usage::Chunk) {
            if (bb_writer_remove_chunks(w_, c.type) == BB_E_NOTFOUND)
                error(c.line, "there is no \"" + type_name(c.type) + "\" chunk to remove");
        } else if (bb_writer_remove_resource(w_, usage_code(c.usage),
                                             static_cast<int32_t>(c.id.number)) == BB_E_NOTFOUND) {
            error(c.line, std::string("there is no ") + usage_text(c.usage) +
                              (c.usage == Usage::Story ? "" : " " + std::to_string(c.id.number)) +
                              " to remove");
        }
        return;
    case Kind::Chunk: {
        const Input *in = open(c, "chunk file");
        if (!in) return;
        count(c, in->size);
        const auto add = c.raw ? bb_writer_add_chunk_as_stored : bb_writer_add_chunk_from_file;
        err = add(w_, c.type, in->file, 0, static_cast<uint32_t>(in->size));
        if (c.raw && err == BB_OK) as_stored_types_.insert(c.type);
        return set_chunk(c.type);
    }
    case Kind::Record:
        return; // after every other line (apply_record), so that the story is known
    }
}

void Builder::run() {
    if (!map_) {
        // The header and the index: 12 bytes each resource.
        const auto resources = static_cast<uint64_t>(
            std::count_if(blurb_.commands.begin(), blurb_.commands.end(), [](const Command &c) {
                return c.kind == Kind::Picture || c.kind == Kind::Sound || c.kind == Kind::Data ||
                       c.kind == Kind::Rect || c.kind == Kind::StoryInclude;
            }));
        total_ = 12 + 8 + 4 + 12 * resources;
    }
    const Command *first_scale = nullptr;
    for (const Command &c : blurb_.commands) {
        has_resolution_ |= c.kind == Kind::Resolution;
        if (c.has_scale && !first_scale) first_scale = &c;
    }
    // Scaling shares its chunk with the window sizes, which must be given:
    // a "Reso" without them is no legal chunk, and no window is made up.
    if (first_scale && !has_resolution_ && !(map_ && bb_get_resolution(map_)))
        error(first_scale->line, "scaling needs a resolution line: the window sizes and the "
                                 "pictures' scaling share one chunk, and its window must be given");
    prepare_cover();
    // A command whose resource is unknown was refused already: what it
    // would do to resource 0 is no problem of its own.
    for (const Command &c : blurb_.commands)
        if (!c.unresolved) command(c);
    apply_record();
    follow_cover();
}

// Editing: whether a line changes which picture is the cover, or the
// cover picture's bytes.
bool Builder::cover_touched() const {
    int32_t cover = -1;
    if (!map_ || bb_get_cover(map_, &cover) != BB_OK) cover = -1;
    for (const Command &c : blurb_.commands) {
        if (c.kind == Kind::Cover) return true;
        if ((c.kind == Kind::Chunk || (c.kind == Kind::Remove && c.usage == Usage::Chunk)) &&
            c.type == BB_ID_Fspc)
            return true;
        const bool picture = c.kind == Kind::Picture || c.kind == Kind::Rect ||
                             (c.kind == Kind::Remove && c.usage == Usage::Picture);
        if (picture && cover >= 0 && c.id.number == static_cast<uint32_t>(cover)) return true;
    }
    return false;
}

// The story's IFID by the rules of its format, as a reader of the
// collection would find it without a record: the story alone is put into
// a collection in memory and asked.  False (with an error on the line at)
// when there is no story or no IFID.
bool Builder::story_ifid(const Command &at, std::string *ifid, uint32_t *exec_type) {
    FILE *file = nullptr;
    uint64_t offset = 0;
    uint32_t length = 0;
    bb_load_result res{};
    if (story_file_) {
        file = story_file_;
        length = static_cast<uint32_t>(story_size_);
        *exec_type = story_type_;
    } else if (map_ && bb_load_resource(map_, BB_LOAD_NONE, &res, BB_ID_Exec, 0) == BB_OK) {
        const bb_chunk_entry &chunk = map_->chunks[res.chunk];
        file = map_->file;
        offset = chunk.data_pos;
        length = chunk.length;
        *exec_type = chunk.type;
    } else {
        error(at.line, "a record is made with the story's IFID, and the collection has no story "
                       "(give storyfile ... include, or ifiction ... include)");
        return false;
    }
    bb_writer *raw = nullptr;
    if (bb_writer_create(&raw) != BB_OK) return false;
    std::unique_ptr<bb_writer, bb_error_code (*)(bb_writer *)> alone(raw, bb_writer_destroy);
    char *bytes = nullptr;
    size_t size = 0;
    FILE *memory = open_memstream(&bytes, &size);
    bool made = memory && bb_writer_add_resource_from_file(alone.get(), BB_ID_Exec, 0, *exec_type,
                                                           file, offset, length) == BB_OK;
    made = made && bb_writer_write(alone.get(), memory) == BB_OK;
    if (memory) std::fclose(memory);
    std::unique_ptr<char, void (*)(void *)> owned(bytes, std::free);
    FILE *in = made ? fmemopen(bytes, size, "rb") : nullptr;
    bb_map_record *map = nullptr;
    const char *text = nullptr;
    if (in && bb_create_map(in, &map) == BB_OK && bb_get_ifid(map, &text, nullptr) == BB_OK && text)
        *ifid = text;
    if (map) bb_destroy_map(map);
    if (in) std::fclose(in);
    if (ifid->empty()) {
        error(at.line, "the story gives no IFID to make a record with");
        return false;
    }
    return true;
}

// The record lines, applied together to the record: the one an ifiction
// line gave, else the collection's, else a new one made for the story.
void Builder::apply_record() {
    std::vector<const Command *> lines;
    for (const Command &c : blurb_.commands)
        if (c.kind == Kind::Record) lines.push_back(&c);
    if (lines.empty()) return;
    std::unique_ptr<bb_record_edit, bb_error_code (*)(bb_record_edit *)> record(nullptr, bb_record_edit_destroy);
    bb_record_edit *raw = nullptr;
    bb_load_result res{};
    bb_error_code err = BB_OK;
    // A record the blurb removes is not the one edited.
    const bool removed = std::any_of(blurb_.commands.begin(), blurb_.commands.end(), [](const Command &c) {
        return c.kind == Kind::Remove && c.usage == Usage::Chunk && c.type == BB_ID_IFmd;
    });
    if (record_given_) {
        err = bb_record_edit_open(record_.data(), static_cast<uint32_t>(record_.size()), &raw);
    } else if (map_ && !removed && bb_load_chunk_by_type(map_, BB_LOAD_MEMORY, &res, BB_ID_IFmd, 0) == BB_OK) {
        err = bb_record_edit_open(res.data.ptr, res.length, &raw);
        bb_unload_chunk(map_, res.chunk);
    } else {
        std::string ifid;
        uint32_t exec_type = 0;
        if (!story_ifid(*lines.front(), &ifid, &exec_type)) return;
        err = bb_record_edit_create(ifid.c_str(), exec_type, &raw);
        if (err == BB_E_FORMAT) {
            error(lines.front()->line, "a record cannot be made for a story of chunk type '" +
                                           type_name(exec_type) + "'");
            return;
        }
        record_made_ = true;
    }
    record.reset(raw);
    if (err != BB_OK) {
        error(lines.front()->line, err == BB_E_FORMAT
                                       ? "the collection's record cannot be read, so it cannot be edited"
                                       : bb_err_to_string(err));
        return;
    }
    // Each value is checked first, so that no line's fault goes unsaid;
    // a series number is checked once the series is known.
    std::stable_partition(lines.begin(), lines.end(),
                          [](const Command *c) { return c->field != "seriesnumber"; });
    for (const Command *c : lines) {
        if (bb_record_edit_set_field(record.get(), c->field.c_str(), c->text.c_str()) != BB_OK)
            error(c->line, bb_record_edit_message(record.get()));
    }
    const char *xml = nullptr;
    uint32_t length = 0;
    bb_record_edit_bytes(record.get(), &xml, &length);
    err = bb_writer_set_metadata(w_, xml, length);
    if (err != BB_OK) refused(*lines.front(), err);
    chunk_line_[BB_ID_IFmd] = lines.front()->line;
}

// The record's <cover> follows the cover when an edit changes it, and a
// record made here gets one.
void Builder::follow_cover() {
    if (!record_made_ && !(map_ && cover_touched())) return;
    const bb_error_code err = bb_writer_update_record_cover(w_, nullptr);
    if (err != BB_OK) error(0, std::string("the record's cover: ") + bb_writer_message(w_));
}

bool Builder::kept_as_stored(const bb_finding &f, const bb_map_record *written) const {
    if (f.has_resource && as_stored_.count({f.usage, f.number})) return true;
    if (f.chunk < 0 || !written || f.chunk >= written->chunk_count) return false;
    // A chunk of the collection written: a resource's, or one of a type
    // given raw.
    bool resource = false;
    for (int32_t i = 0; i < written->resource_count; i++) {
        const bb_resource_entry &r = written->resources[i];
        if (r.chunk != f.chunk) continue;
        resource = true;
        if (as_stored_.count({r.usage, r.number})) return true;
    }
    return !resource && as_stored_types_.count(written->chunks[f.chunk].type) > 0;
}

unsigned Builder::resource_line(uint32_t usage, int32_t number) const {
    const auto found = resource_line_.find({usage, number});
    return found != resource_line_.end() ? found->second : 0;
}

unsigned Builder::chunk_line(uint32_t type) const {
    const auto found = chunk_line_.find(type);
    return found != chunk_line_.end() ? found->second : 0;
}

unsigned Builder::line_of(const bb_writer_problem &p) const {
    if (p.has_resource) {
        const auto found = resource_line_.find({p.usage, p.number});
        if (found != resource_line_.end()) return found->second;
    }
    const auto found = chunk_line_.find(p.chunk_type);
    return found != chunk_line_.end() ? found->second : 0;
}

namespace {

// Reads the blurb: a file, or standard input for "-".
bool load_blurb(const std::string &name, std::string *text, std::string *shown,
                std::string *folder, BlurbFile *read_from) {
    std::string why;
    if (name == "-") {
        *shown = "<stdin>";
        folder->clear();
        struct stat st {};
        if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode))
            *read_from = {true, st.st_dev, st.st_ino};
        if (read_all(stdin, kMaxBlurb, text, &why)) return true;
        std::fprintf(stderr, "blorbpack: standard input: %s\n", why.c_str());
        return false;
    }
    *shown = name;
    const size_t slash = name.rfind('/');
    *folder = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    Input in;
    if (!open_input(name, &in, &why)) {
        std::fprintf(stderr, "blorbpack: cannot read %s: %s\n", name.c_str(), why.c_str());
        return false;
    }
    *read_from = {true, in.dev, in.ino};
    const bool ok = read_all(in.file, kMaxBlurb, text, &why);
    std::fclose(in.file);
    if (!ok) std::fprintf(stderr, "blorbpack: %s: %s\n", name.c_str(), why.c_str());
    return ok;
}

// What was written, for the line that says so.
struct Written {
    uint64_t bytes = 0;
    int32_t resources = 0;
};

// What a build, an edit or a mend wrote, on standard error unless quiet.
void say_written(const std::string &dest, const Written &written, bool quiet) {
    if (!quiet)
        std::fprintf(stderr, "blorbpack: wrote %s (%llu bytes, %d resource%s)\n", dest.c_str(),
                     static_cast<unsigned long long>(written.bytes), written.resources,
                     written.resources == 1 ? "" : "s");
}

// Writes the collection: into a temporary beside output, checked by the
// library, then renamed over output.  avoid: a stream output must not be.
// to_stdout goes to standard output before the rename, so that a standard
// output that cannot take it leaves the output as it was.
// why_not: the reason output must not be replaced (the file it names now
// is one of the inputs), or "" when it may.  builder: the build's, whose
// raw lines the check's findings may concern (NULL for a mend).
bool write_output(bb_writer *w, const std::string &output, FILE *avoid,
                  const std::function<std::string(const struct stat &)> &why_not,
                  const std::string &to_stdout, Written *written, const Builder *builder = nullptr) {
    blorbtool::AtomicFile out;
    const char *why = nullptr;
    if (!out.open(output.c_str(), avoid, &why)) {
        std::fprintf(stderr, "blorbpack: cannot write %s: %s\n", output.c_str(), why);
        return false;
    }
    // By any name: a second hard link is the same file.
    const struct stat *replaced = out.replaced();
    const std::string refused = replaced ? why_not(*replaced) : std::string();
    if (!refused.empty()) {
        std::fprintf(stderr, "blorbpack: cannot write %s: %s\n", output.c_str(), refused.c_str());
        return false;
    }
    // Through a stream that starts writing each stretch to disk as soon as
    // it is written, so that the sync before the rename costs little.
    std::unique_ptr<FILE, int (*)(FILE *)> owned(open_writeback_stream(out.fd()), std::fclose);
    FILE *stream = owned.get();
    if (!stream) {
        std::fprintf(stderr, "blorbpack: cannot write %s: %s\n", output.c_str(), std::strerror(errno));
        return false;
    }
    static char buffer[1 << 20];
    std::setvbuf(stream, buffer, _IOFBF, sizeof buffer);
    // The writer was validated by the caller and has not changed since, so
    // the write checks nothing again; the written file is checked once,
    // below.
    bb_error_code err = bb_writer_write(w, stream);
    if (err == BB_OK && std::fflush(stream) != 0) err = BB_E_WRITE;
    if (err != BB_OK) {
        const int saved = errno;
        std::fprintf(stderr, "blorbpack: cannot write %s: %s%s%s\n", output.c_str(),
                     bb_err_to_string(err), err == BB_E_WRITE ? ": " : "",
                     err == BB_E_WRITE ? std::strerror(saved) : "");
        return false;
    }
    // What was written is read back as a reader reads it before it takes
    // the output's name.
    bb_check_report *report = nullptr;
    err = bb_check_collection(stream, output.c_str(), &report);
    if (err != BB_OK) {
        std::fprintf(stderr, "blorbpack: cannot check %s: %s\n", output.c_str(), bb_err_to_string(err));
        return false;
    }
    // Errors of the metadata rules are in the record the blurb gives,
    // which goes in as it is (a design system's own record, a record kept
    // through a round trip): they are said, and refuse nothing.  Any other
    // error is this collection's own, and refuses it.  Warnings are said
    // too, after the errors, each in the check's order.  Bytes a raw line
    // keeps as stored break what they broke where they came from: said,
    // and refusing nothing either.
    bb_map_record *map = nullptr;
    const bool raw = builder && builder->has_as_stored();
    if (raw && bb_create_map(stream, &map) != BB_OK) map = nullptr;
    int32_t errors = 0;
    for (int32_t i = 0; i < report->count; i++) {
        const bb_finding &f = report->findings[i];
        if (f.severity != BB_SEVERITY_ERROR) continue;
        const bool record = bb_rule_family(f.rule) == BB_FAMILY_METADATA;
        const bool kept = !record && raw && builder->kept_as_stored(f, map);
        errors += !record && !kept;
        if (kept)
            std::fprintf(stderr, "blorbpack: warning: bytes kept as stored break rule %s: %s\n", f.rule,
                         f.message);
        else
            std::fprintf(stderr, "blorbpack: %s%s breaks rule %s: %s\n", record ? "warning: " : "",
                         record ? "the metadata record" : "the collection written", f.rule, f.message);
    }
    // The warnings as the check's text groups them: one line for each
    // group of one rule and message shape, with its places and count.
    try {
        const CheckGroups groups = group_findings(*report);
        for (const FindingGroup &g : groups.groups) {
            const bb_finding &f = report->findings[g.first];
            if (f.severity != BB_SEVERITY_WARNING) continue;
            if (g.findings.size() == 1) {
                std::fprintf(stderr, "blorbpack: warning: the collection written: warning %s: %s\n", f.rule,
                             f.message);
                continue;
            }
            std::string places;
            for (const std::string &p : g.places) places += (places.empty() ? "" : "; ") + p;
            std::fprintf(stderr, "blorbpack: warning: the collection written: warning %s: %s (%zu findings): %s\n",
                         f.rule, places.c_str(), g.findings.size(), group_message(*report, g));
        }
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "blorbpack: warning: the collection written: its warnings: %s\n",
                     bb_err_to_string(BB_E_NOMEM));
    }
    bb_free_check_report(report);
    if (map) bb_destroy_map(map);
    map = nullptr;
    if (errors) return false;
    // What the collection holds, as a reader finds it.
    struct stat st {};
    err = bb_create_map(stream, &map);
    if (err != BB_OK || fstat(out.fd(), &st) != 0) {
        std::fprintf(stderr, "blorbpack: cannot check %s: %s\n", output.c_str(),
                     err != BB_OK ? bb_err_to_string(err) : std::strerror(errno));
        if (map) bb_destroy_map(map);
        return false;
    }
    written->resources = map->resource_count;
    written->bytes = static_cast<uint64_t>(st.st_size);
    bb_destroy_map(map);
    std::fputs(to_stdout.c_str(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "blorbpack: cannot write standard output: %s\n", std::strerror(errno));
        return false;
    }
    if (std::fclose(owned.release()) != 0) {
        std::fprintf(stderr, "blorbpack: cannot write %s: %s\n", output.c_str(), std::strerror(errno));
        return false;
    }
    if (!out.commit(&why)) {
        std::fprintf(stderr, "blorbpack: cannot write %s: %s\n", output.c_str(), why);
        return false;
    }
    return true;
}

} // namespace

int build(const std::string &blurb_name, const std::string &collection, const std::string &output,
          bool quiet) {
    std::string text, shown, folder;
    BlurbFile blurb_file;
    if (!load_blurb(blurb_name, &text, &shown, &folder, &blurb_file)) return 1;

    // The collection being edited, if any.
    Collection edited;
    bb_writer *raw_writer = nullptr;
    bb_error_code err = BB_OK;
    TakenNumbers taken;
    if (!collection.empty()) {
        // Read as a mend reads it: what the edit rewrites anyway (the
        // index's order, the FORM length) refuses nothing.
        if (!open_collection(collection, &edited, "", true)) return 1;
        taken = taken_numbers(*edited.map);
        // An edit changes only what it names: a chunk no entry names stays.
        err = bb_writer_create_from_map_keeping(edited.map.get(), &raw_writer);
    } else {
        err = bb_writer_create(&raw_writer);
    }
    std::unique_ptr<bb_writer, bb_error_code (*)(bb_writer *)> writer(raw_writer, bb_writer_destroy);
    if (err != BB_OK) {
        std::fprintf(stderr, "blorbpack: %s\n", bb_err_to_string(err));
        return 1;
    }
    if (edited.map) {
        const bb_writer_mend *mends = nullptr;
        int32_t count = 0;
        bb_writer_get_mends(writer.get(), &mends, &count);
        // Said as --mend says them: with the rule each answers, and a chunk
        // kept as it stands as not mended.
        for (int32_t i = 0; i < count; i++)
            std::fprintf(stderr, "%s: %s %s: %s\n", collection.c_str(),
                         mends[i].kind == BB_MEND_UNINDEXED ? "not mended" : "mended",
                         bb_writer_mend_rule(edited.map.get(), &mends[i]), mends[i].message);
    }

    Blurb blurb;
    std::vector<Diagnostic> diags;
    const bool read = read_blurb(text.data(), text.size(), shown, folder, &blurb, &diags);
    number_resources(&blurb, taken, &diags);
    // A blurb that only releases (a solution, a website) gives no collection
    // to build; an edit with nothing in it still writes the collection again.
    if (read && blurb.commands.empty() && collection.empty()) {
        diags.push_back(
            {shown, 0,
             blurb.release_only
                 ? "nothing to write: the blurb holds only lines about releasing (" +
                       std::to_string(blurb.release_only) + ", from line " +
                       std::to_string(blurb.first_release_only) +
                       "), which make no part of a collection"
                 : std::string("nothing to write: the blurb holds no command, only comments and "
                               "blank lines"),
             false});
        print_diagnostics(diags);
        return 1;
    }
    release_only_note(blurb, &diags);
    // Written over the collection itself only when no other output is named.
    return make_collection(blurb, diags, shown, writer.get(), edited.map.get(),
                           output.empty() ? collection : output, output.empty() ? nullptr : edited.in.file,
                           blurb_file, "one of the files the blurb reads", quiet);
}

int make_collection(Blurb &blurb, std::vector<Diagnostic> &diags, const std::string &shown,
                    bb_writer *w, bb_map_record *map, const std::string &dest, FILE *avoid,
                    const BlurbFile &blurb_file, const char *inputs_are, bool quiet) {
    Builder builder(blurb, w, map, diags);
    builder.run();
    auto has_error = [&] {
        return std::any_of(diags.begin(), diags.end(), [](const Diagnostic &d) { return !d.note; });
    };
    // The writer's own check, on the lines that made the items; a line
    // already refused, or the whole collection once anything was, is not
    // reported on again.
    std::set<unsigned> refused_lines;
    for (const Diagnostic &d : diags)
        if (!d.note) refused_lines.insert(d.line);
    refused_lines.insert(builder.quiet_lines().begin(), builder.quiet_lines().end());
    const bb_writer_problem *problems = nullptr;
    int32_t count = 0;
    const bb_error_code err = bb_writer_validate(w, &problems, &count);
    for (int32_t i = 0; err == BB_E_FORMAT && i < count; i++) {
        const unsigned line = builder.line_of(problems[i]);
        if (refused_lines.count(line) || (line == 0 && !refused_lines.empty())) continue;
        diags.push_back({shown, line, problems[i].message, false});
    }
    if (err != BB_OK && err != BB_E_FORMAT) diags.push_back({shown, 0, bb_err_to_string(err), false});
    print_diagnostics(diags);
    if (has_error()) return 1;

    Written written;
    const auto why_not = [&](const struct stat &st) -> std::string {
        if (blurb_file.known && st.st_dev == blurb_file.dev && st.st_ino == blurb_file.ino)
            return "it is the blurb being read";
        if (builder.is_input(st)) return std::string("it is ") + inputs_are;
        return "";
    };
    if (!write_output(w, dest, avoid, why_not, constant_lines(blurb), &written, &builder)) return 1;
    say_written(dest, written, quiet);
    return 0;
}

int mend(const std::string &collection, const std::string &output, bool dry_run, bool quiet) {
    Collection opened;
    if (!open_collection(collection, &opened, "; nothing can be mended", true)) return 1;
    bb_mend *raw_mend = nullptr;
    bb_error_code err = bb_mend_create(opened.map.get(), &raw_mend);
    std::unique_ptr<bb_mend, bb_error_code (*)(bb_mend *)> mended(raw_mend, bb_mend_destroy);
    if (err != BB_OK) {
        std::fprintf(stderr, "blorbpack: cannot mend %s: %s\n", collection.c_str(), bb_err_to_string(err));
        return 1;
    }
    const bb_mend_entry *list = nullptr;
    int32_t count = 0, done = 0;
    bb_mend_list(mended.get(), &list, &count);
    for (int32_t i = 0; i < count; i++) {
        std::fprintf(stderr, "%s: %s %s: %s\n", collection.c_str(), list[i].mended ? "mended" : "not mended",
                     list[i].rule, list[i].message);
        done += list[i].mended;
    }
    bb_writer *w = bb_mend_writer(mended.get());
    const bb_writer_problem *problems = nullptr;
    int32_t problem_count = 0;
    err = bb_writer_validate(w, &problems, &problem_count);
    if (err != BB_OK) {
        for (int32_t i = 0; err == BB_E_FORMAT && i < problem_count; i++)
            std::fprintf(stderr, "%s: cannot be mended: %s\n", collection.c_str(), problems[i].message);
        if (err != BB_E_FORMAT)
            std::fprintf(stderr, "blorbpack: cannot mend %s: %s\n", collection.c_str(), bb_err_to_string(err));
        return 1;
    }
    if (done == 0) {
        std::fprintf(stderr, "%s: %s\n", collection.c_str(), count ? "nothing could be mended" : "nothing to mend");
        if (output.empty() || dry_run) return 0;
    }
    if (dry_run) return 0;
    const std::string &dest = output.empty() ? collection : output;
    FILE *avoid = output.empty() ? nullptr : opened.in.file;
    // Written over the collection only when no output is named (the
    // temporary is renamed over it once whole and checked); another output
    // that is the collection by another name is refused as an edit's is.
    Written written;
    const bool ok = write_output(w, dest, avoid, [](const struct stat &) { return std::string(); }, "", &written);
    if (!ok) return 1;
    say_written(dest, written, quiet);
    return 0;
}

} // namespace blorbpack
