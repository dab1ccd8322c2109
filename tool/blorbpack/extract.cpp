// Taking a collection apart: every resource to a file of its own, the
// metadata record to metadata.iFiction, the other chunks to blurb lines
// (or, where the language cannot say them, to files of their bytes), and
// collection.blurb, which lists them in the collection's chunk order so
// that blorbpack rebuilds the same bytes.  Where the collection breaks the
// format's rules, the rebuilt one is mended as the library's writer mends
// a collection it starts from; each change is printed and written into the
// blurb as a comment.

#include "pack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "blorbmap.h"
#include "blurb.h"
#include "blurb_to_writer.h"
#include "extract.h"
#include "atomic_file.h"
#include "input_files.h"
#include "copy_range.h"

namespace blorbpack {

namespace {

constexpr uint32_t kMaxNumber = 32767;
constexpr size_t kMaxString = 2048;

uint32_t be32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The extension of a resource's file, by its chunk type and content.
std::string extension(uint32_t type, const bb_content_info &info) {
    switch (type) {
    case BB_ID_PNG: return "png";
    case BB_ID_JPEG: return "jpg";
    case BB_ID_Rect: return "rect";
    case BB_ID_OGGV: return "ogg";
    case BB_ID_SONG: return "mod";
    case BB_ID_TEXT: return "txt";
    case BB_ID_BINA: return "bin";
    case BB_ID_GLUL: return "ulx";
    case BB_ID_ZCOD:
        if ((info.facts & BB_FACT_VERSION) && info.story_version >= 1 && info.story_version <= 8)
            return "z" + std::to_string(info.story_version);
        return "zcode";
    case BB_ID_MOD:
        switch (info.format) {
        case BB_CONTENT_S3M: return "s3m";
        case BB_CONTENT_XM: return "xm";
        case BB_CONTENT_IT: return "it";
        default: return "mod";
        }
    case BB_ID_FORM: return info.form_type == BB_ID_AIFF ? "aiff" : "iff";
    default: break;
    }
    switch (info.format) {
    case BB_CONTENT_GIF: return "gif";
    case BB_CONTENT_WAV: return "wav";
    case BB_CONTENT_MIDI: return "mid";
    case BB_CONTENT_MP3: return "mp3";
    default: return "bin";
    }
}

// Whether bytes can stand between a string's quotes as an ASCII text
// chunk's ("AUTH", "(c) ", "ANNO") would be written by the library.
bool plain_text(const std::string &s) {
    return s.size() <= kMaxString && std::all_of(s.begin(), s.end(), [](char ch) {
               const auto c = static_cast<unsigned char>(ch);
               return c >= 0x20 && c <= 0x7E && c != '"';
           });
}

// One chunk of the collection put back (a shared chunk once for each of
// its entries): the lines that say it in the language, and the raw line
// that keeps its bytes as stored, each with the file it names ("" none).
struct Item {
    int32_t chunk = -1;
    std::vector<Command> typed;
    std::string typed_file;
    Command raw;
    std::string raw_file;
    bool has_raw = false;
    bool use_raw = false;
    bool dropped = false;
};

class Extractor {
public:
    explicit Extractor(bb_map_record *map) : map_(map) {}
    bool plan(const bb_writer_mend *mends, int32_t mend_count, ExtractPlan *out, std::string *why);

private:
    bool read_chunk(int32_t chunk, std::string *bytes);
    void raw_chunk(int32_t chunk);
    void resource(const bb_resource_entry &entry, bool copy);
    std::string file_name(const bb_resource_entry &entry, Command *c);
    void optional_chunk(int32_t chunk);
    void line(const Command &c) { item_->typed.push_back(c); }
    void file_line(const bb_chunk_entry &e, const std::string &name, Command c);
    Item &begin(int32_t chunk);
    void settle();
    std::string text(std::vector<size_t> *line_item, bool comments) const;

    bb_map_record *map_;
    std::vector<Item> items_;
    Item *item_ = nullptr;  // the item being planned
    std::vector<std::string> changes_;
    std::map<int32_t, std::string> picture_file_; // picture number -> its file (not Rect)
    std::set<uint32_t> once_seen_;
    bool failed_ = false;
    std::string why_;
};

bool Extractor::read_chunk(int32_t chunk, std::string *bytes) {
    bb_load_result res{};
    const bb_error_code err = bb_load_chunk_by_number(map_, BB_LOAD_MEMORY, &res, chunk);
    if (err != BB_OK) {
        failed_ = true;
        why_ = "chunk " + std::to_string(chunk) + ": " + bb_err_to_string(err);
        return false;
    }
    bytes->assign(static_cast<const char *>(res.data.ptr), res.length);
    bb_unload_chunk(map_, chunk);
    return true;
}

Item &Extractor::begin(int32_t chunk) {
    items_.emplace_back();
    item_ = &items_.back();
    item_->chunk = chunk;
    return *item_;
}

// A chunk the language has no command for: its bytes to a file.
void Extractor::raw_chunk(int32_t chunk) {
    const bb_chunk_entry &e = map_->chunks[chunk];
    item_->typed.clear();
    Command c;
    c.kind = Kind::Chunk;
    c.type = e.type;
    file_line(e, "chunk-" + std::to_string(chunk) + ".bin", c);
}

// The chunk's bytes to the file name, and the command naming it.
void Extractor::file_line(const bb_chunk_entry &, const std::string &name, Command c) {
    item_->typed_file = name;
    c.written = c.file = name;
    line(c);
}

void Extractor::resource(const bb_resource_entry &entry, bool copy) {
    const bb_chunk_entry &e = map_->chunks[entry.chunk];
    const std::string label = type_text(entry.usage, false) + " " + std::to_string(entry.number);
    Command c;
    c.id.form = Id::Number;
    c.id.number = static_cast<uint32_t>(entry.number);
    if (entry.usage == BB_ID_Pict) c.kind = Kind::Picture, c.usage = Usage::Picture;
    else if (entry.usage == BB_ID_Snd) c.kind = Kind::Sound, c.usage = Usage::Sound;
    else if (entry.usage == BB_ID_Data) c.kind = Kind::Data, c.usage = Usage::Data;
    else if (entry.usage == BB_ID_Exec) c.kind = Kind::StoryInclude, c.usage = Usage::Story;
    else {
        changes_.push_back(label + ": a usage the language cannot say; left out");
        return;
    }
    if (entry.number < 0 || static_cast<uint32_t>(entry.number) > kMaxNumber ||
        (c.kind == Kind::StoryInclude && entry.number != 0)) {
        changes_.push_back(label + ": a number the language cannot say; left out");
        return;
    }
    if (e.type == 0) {
        changes_.push_back(label + ": a chunk of type 0x00000000, which no line can name; left out");
        return;
    }
    if (copy)
        changes_.push_back(label + ": shared its chunk with another entry; it has a copy of "
                                   "its own");
    begin(entry.chunk);
    // The raw line: the same resource, its bytes and type as stored.
    Command raw = c;
    raw.type = e.type;
    raw.raw = true;
    if (e.type == BB_ID_Rect && entry.usage == BB_ID_Pict && e.length == 8) {
        std::string bytes;
        if (!read_chunk(entry.chunk, &bytes)) return;
        const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
        if (be32(p) <= kMaxNumber && be32(p + 4) <= kMaxNumber) {
            c.kind = Kind::Rect;
            c.width = be32(p);
            c.height = be32(p + 4);
            line(c);
            item_->raw_file = "pict-" + std::to_string(entry.number) + ".rect";
            raw.written = raw.file = item_->raw_file;
            item_->raw = raw;
            item_->has_raw = true;
            return;
        }
    }
    const std::string name = file_name(entry, &c);
    file_line(e, name, c);
    item_->raw_file = name;
    raw.written = raw.file = name;
    item_->raw = raw;
    item_->has_raw = true;
}

// The file of a resource, named by usage, number and content; with the
// options that make the build give its chunk the same type again.
std::string Extractor::file_name(const bb_resource_entry &entry, Command *c) {
    const bb_chunk_entry &e = map_->chunks[entry.chunk];
    if (e.type == BB_ID_SONG) c->song = true;
    if (e.type == BB_ID_TEXT) c->text_data = true;
    if (e.type == BB_ID_BINA) c->binary_data = true;
    bb_content_info info{};
    std::string why;
    if (chunk_type_for(*c, map_->file, e.data_pos, e.length, &info, &why) != e.type) c->type = e.type;
    const std::string ext = extension(e.type, info);
    if (c->kind == Kind::StoryInclude) return "story." + ext;
    const char *prefix = c->kind == Kind::Picture ? "pict-" : c->kind == Kind::Sound ? "snd-" : "data-";
    return prefix + std::to_string(entry.number) + "." + ext;
}

// The types of which the writer holds one chunk: a second would replace
// the first.
bool held_once(uint32_t type) {
    switch (type) {
    case BB_ID_IFhd: case BB_ID_RelN: case BB_ID_Plte: case BB_ID_Fspc: case BB_ID_IFmd:
    case BB_ID_Reso: case BB_ID_APal: case BB_ID_Loop: case BB_ID_AUTH: case BB_ID_Copyright:
    case BB_ID_SNam:
        return true;
    default: return false;
    }
}

void Extractor::optional_chunk(int32_t chunk) {
    const bb_chunk_entry &e = map_->chunks[chunk];
    const uint32_t type = e.type;
    if (type == BB_ID_RIdx) return;
    const std::string at = " (at " + std::to_string(e.start_pos) + ")";
    if (type == 0) {
        changes_.push_back("a chunk of type 0x00000000" + at + ", which no line can name, left out");
        return;
    }
    if (held_once(type) && !once_seen_.insert(type).second) {
        changes_.push_back(type == BB_ID_IFmd
                               ? "a second IFmd chunk" + at + ", whose meaning is undefined, left out"
                               : "a second " + type_text(type, false) + " chunk" + at +
                                     ", which a collection holds once, left out");
        return;
    }
    begin(chunk);
    // The raw line: the chunk's bytes as stored.
    item_->raw.kind = Kind::Chunk;
    item_->raw.usage = Usage::Chunk;
    item_->raw.type = type;
    item_->raw.raw = true;
    item_->raw_file = type == BB_ID_IFmd ? "metadata.iFiction" : "chunk-" + std::to_string(chunk) + ".bin";
    item_->raw.written = item_->raw.file = item_->raw_file;
    item_->has_raw = true;
    if (type == BB_ID_IFmd) {
        const bb_metadata *md = nullptr;
        // A record the library cannot read goes in raw.
        if (bb_get_metadata(map_, &md) == BB_E_FORMAT) return;
        Command c;
        c.kind = Kind::IFiction;
        return file_line(e, "metadata.iFiction", c);
    }
    std::string bytes;
    const bool small = e.length <= (1u << 20);
    const bool known = type == BB_ID_RelN || type == BB_ID_Reso || type == BB_ID_Loop ||
                       type == BB_ID_Plte || type == BB_ID_Fspc || type == BB_ID_RDes ||
                       type == BB_ID_AUTH || type == BB_ID_Copyright || type == BB_ID_ANNO ||
                       type == BB_ID_APal;
    if (!known || !small) return raw_chunk(chunk);
    if (!read_chunk(chunk, &bytes)) return;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const size_t n = bytes.size();
    Command c;
    auto fits = [](uint32_t v) { return v <= kMaxNumber; };
    switch (type) {
    case BB_ID_RelN:
        if (n != 2) break;
        c.kind = Kind::Release;
        c.number = (uint32_t{p[0]} << 8) | p[1];
        return line(c);
    case BB_ID_AUTH:
    case BB_ID_Copyright:
    case BB_ID_ANNO:
        if (!plain_text(bytes)) break;
        c.kind = type == BB_ID_AUTH ? Kind::Author : type == BB_ID_ANNO ? Kind::Annotation
                                                                        : Kind::Copyright;
        c.text = bytes;
        return line(c);
    case BB_ID_Plte:
        if (n == 1 && (p[0] == 16 || p[0] == 32)) {
            c.kind = Kind::PaletteDepth;
            c.number = p[0];
            return line(c);
        }
        if (n == 0 || n % 3 || n / 3 > 256) break;
        c.kind = Kind::PaletteColours;
        for (size_t i = 0; i < n; i += 3) c.colours.push_back({p[i], p[i + 1], p[i + 2]});
        return line(c);
    case BB_ID_APal:
        if (n % 4) break;
        c.kind = Kind::AdaptivePalette;
        for (size_t i = 0; i < n; i += 4) {
            if (!fits(be32(p + i))) return raw_chunk(chunk);
            c.numbers.push_back(be32(p + i));
        }
        return line(c);
    case BB_ID_Fspc: {
        if (n != 4) break;
        const auto found = picture_file_.find(static_cast<int32_t>(be32(p)));
        if (found == picture_file_.end()) break;
        c.kind = Kind::Cover;
        c.written = c.file = found->second;
        return line(c);
    }
    case BB_ID_Loop: {
        if (n % 8) break;
        std::vector<Command> repeats;
        for (size_t i = 0; i < n; i += 8) {
            Command r;
            r.kind = Kind::Repeat;
            r.usage = Usage::Sound;
            r.id.form = Id::Number;
            r.id.number = be32(p + i);
            r.number = be32(p + i + 4);
            r.has_repeat = true;
            if (!fits(r.id.number) || !fits(r.number)) return raw_chunk(chunk);
            repeats.push_back(r);
        }
        for (const Command &r : repeats) line(r);
        if (repeats.empty()) break; // an empty Loop: no line makes one
        return;
    }
    case BB_ID_Reso: {
        if (n < 24 || (n - 24) % 28) break;
        c.kind = Kind::Resolution;
        c.width = be32(p), c.height = be32(p + 4);
        c.min_width = be32(p + 8), c.min_height = be32(p + 12);
        c.max_width = be32(p + 16), c.max_height = be32(p + 20);
        bool ok = fits(c.width) && fits(c.height) && fits(c.min_width) && fits(c.min_height) &&
                  fits(c.max_width) && fits(c.max_height);
        std::vector<Command> scales;
        for (size_t i = 24; ok && i < n; i += 28) {
            Command s;
            s.kind = Kind::Scale;
            s.usage = Usage::Picture;
            s.id.form = Id::Number;
            s.id.number = be32(p + i);
            Ratio *r[3] = {&s.scale_std, &s.scale_min, &s.scale_max};
            for (int k = 0; k < 3; k++) {
                const size_t at4 = i + 4 + size_t{8} * static_cast<size_t>(k);
                r[k]->num = be32(p + at4);
                r[k]->den = be32(p + at4 + 4);
                ok = ok && fits(r[k]->num) && fits(r[k]->den) && (r[k]->num == 0) == (r[k]->den == 0);
            }
            s.has_scale = true;
            ok = ok && fits(s.id.number);
            scales.push_back(s);
        }
        if (!ok) break;
        line(c);
        for (const Command &s : scales) line(s);
        return;
    }
    case BB_ID_RDes: {
        if (map_->chunk_count > 0) {
            int32_t rdes_chunks = 0;
            for (int32_t i = 0; i < map_->chunk_count; i++) rdes_chunks += map_->chunks[i].type == BB_ID_RDes;
            if (rdes_chunks != 1) break;
        }
        const bb_description *list = nullptr;
        int32_t count = 0;
        if (bb_get_descriptions(map_, &list, &count) != BB_OK || count == 0) break;
        std::vector<Command> lines;
        for (int32_t i = 0; i < count; i++) {
            const bb_description &d = list[i];
            Command dc;
            dc.kind = Kind::Description;
            dc.id.form = Id::Number;
            dc.id.number = static_cast<uint32_t>(d.number);
            dc.text.assign(d.text, d.length);
            if (d.usage == BB_ID_Pict) dc.usage = Usage::Picture;
            else if (d.usage == BB_ID_Snd) dc.usage = Usage::Sound;
            else if (d.usage == BB_ID_Data) dc.usage = Usage::Data;
            else if (d.usage == BB_ID_Exec && d.number == 0) dc.usage = Usage::Story;
            else return raw_chunk(chunk);
            // The text must stand in a string, and read back as the same bytes.
            if (d.number < 0 || !fits(dc.id.number) || dc.text.size() > kMaxString ||
                dc.text.find_first_of(std::string("\"\r\n\0", 4)) != std::string::npos)
                return raw_chunk(chunk);
            lines.push_back(dc);
        }
        for (const Command &dc : lines) line(dc);
        return;
    }
    default: break;
    }
    raw_chunk(chunk);
}

// The blurb's command lines (comments too when asked), and for each line
// from 1 the item it belongs to (line_item[0] unused).
std::string Extractor::text(std::vector<size_t> *line_item, bool comments) const {
    std::string s;
    if (line_item) line_item->assign(1, 0);
    if (comments) {
        s = "! Rebuilds the collection: blorbpack collection.blurb OUTPUT\n";
        for (const std::string &change : changes_) s += "! mended: " + change + "\n";
    }
    for (size_t i = 0; i < items_.size(); i++) {
        const Item &it = items_[i];
        if (it.dropped) continue;
        if (it.use_raw) {
            s += blurb_line(it.raw) + "\n";
            if (line_item) line_item->push_back(i);
            continue;
        }
        for (const Command &c : it.typed) {
            s += blurb_line(c) + "\n";
            if (line_item) line_item->push_back(i);
        }
    }
    return s;
}

// Whether a command, written as a line, reads back as that line.
bool reads_back(const Command &c) {
    const std::string line = blurb_line(c);
    Blurb again;
    std::vector<Diagnostic> diags;
    return read_blurb(line.data(), line.size(), "", "", &again, &diags) && again.commands.size() == 1 &&
           blurb_line(again.commands[0]) == line;
}

// Builds the planned blurb as the rebuild will, with the files served from
// the collection, until the builder takes every line: a line it refuses is
// written raw, and one it refuses raw too is left out.  Each round changes
// at least one item, so it ends.
void Extractor::settle() {
    for (Item &it : items_) {
        bool ok = !it.typed.empty();
        for (const Command &c : it.typed) ok = ok && reads_back(c);
        if (!ok) it.use_raw = true;
        if (it.use_raw && !it.has_raw) it.dropped = true;
    }
    ExtractPlan files;
    for (;;) {
        std::vector<size_t> line_item;
        const std::string blurb_text = text(&line_item, false);
        files.files.clear();
        for (const Item &it : items_) {
            if (it.dropped) continue;
            const std::string &name = it.use_raw ? it.raw_file : it.typed_file;
            if (name.empty()) continue;
            const bb_chunk_entry &e = map_->chunks[it.chunk];
            files.files.push_back({name, e.data_pos, e.length});
        }
        Blurb blurb;
        std::vector<Diagnostic> diags;
        read_blurb(blurb_text.data(), blurb_text.size(), "", "", &blurb, &diags);
        number_resources(&blurb, {}, &diags);
        std::map<size_t, std::string> bad; // item -> the first reason
        auto blame = [&](unsigned line, const std::string &why) {
            if (line >= 1 && line < line_item.size()) bad.emplace(line_item[line], why);
        };
        // A line the builder refuses leaves its resource out, and what
        // names that resource then fails for it: such lines first, alone.
        bb_writer *raw_writer = nullptr;
        if (bb_writer_create(&raw_writer) != BB_OK) return;
        std::unique_ptr<bb_writer, bb_error_code (*)(bb_writer *)> writer(raw_writer, bb_writer_destroy);
        {
            Builder builder(blurb, writer.get(), nullptr, diags,
                            [&](const std::string &path, Input *in, std::string *why) {
                                return open_planned(files, map_->file, path, in, why);
                            });
            builder.run();
            for (const Diagnostic &d : diags)
                if (!d.note) blame(d.line, d.message);
            const bb_writer_problem *problems = nullptr;
            int32_t count = 0;
            if (bad.empty()) bb_writer_validate(writer.get(), &problems, &count);
            for (int32_t i = 0; i < count; i++) {
                const bb_writer_problem &pr = problems[i];
                // A hint chunk's entry names a resource, but is the chunk's.
                unsigned at = builder.chunk_line(pr.chunk_type);
                if (!at && pr.has_resource) at = builder.resource_line(pr.usage, pr.number);
                blame(at, pr.message);
            }
        }
        if (bad.empty()) return;
        for (const auto &b : bad) {
            Item &it = items_[b.first];
            if (!it.use_raw && it.has_raw) {
                it.use_raw = true;
                continue;
            }
            it.dropped = true;
            // The builder's reason, printable: a file name it quotes is ours.
            std::string why;
            for (char ch : b.second) {
                const auto u = static_cast<unsigned char>(ch);
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(u));
                why += u >= 0x20 && u <= 0x7E ? std::string(1, ch) : std::string(hex);
            }
            changes_.push_back(why + "; left out");
        }
    }
}

bool Extractor::plan(const bb_writer_mend *mends, int32_t mend_count, ExtractPlan *out, std::string *why) {
    std::set<int32_t> left_out;
    for (int32_t i = 0; i < mend_count; i++) {
        changes_.push_back(mends[i].message);
        if (mends[i].kind == BB_MEND_UNINDEXED && mends[i].chunk >= 0) left_out.insert(mends[i].chunk);
    }
    // The entries the rebuilt index keeps: the first of each usage and
    // number, naming a resource chunk; by chunk, in index order.
    std::map<int32_t, std::vector<const bb_resource_entry *>> entries;
    std::set<std::pair<uint32_t, int32_t>> seen;
    for (int32_t i = 0; i < map_->resource_count; i++) {
        const bb_resource_entry &r = map_->resources[i];
        if (!seen.insert({r.usage, r.number}).second) continue;
        bool dropped = false;
        for (int32_t k = 0; k < mend_count; k++)
            dropped |= mends[k].kind == BB_MEND_NOT_RESOURCE && mends[k].has_entry &&
                       mends[k].usage == r.usage && mends[k].number == r.number;
        if (!dropped) entries[r.chunk].push_back(&r);
    }
    // The pictures' files first: a cover line may come before its picture's.
    for (const auto &chunk : entries)
        for (const bb_resource_entry *r : chunk.second) {
            Command c;
            c.kind = Kind::Picture;
            const bb_chunk_entry &e = map_->chunks[r->chunk];
            if (r->usage == BB_ID_Pict && e.type != BB_ID_Rect && r->number >= 0 &&
                static_cast<uint32_t>(r->number) <= kMaxNumber)
                picture_file_[r->number] = file_name(*r, &c);
        }
    for (int32_t i = 0; i < map_->chunk_count && !failed_; i++) {
        if (left_out.count(i)) continue;
        const auto found = entries.find(i);
        if (found == entries.end()) {
            optional_chunk(i);
            continue;
        }
        for (size_t k = 0; k < found->second.size(); k++) resource(*found->second[k], k > 0);
    }
    if (failed_) {
        *why = why_;
        return false;
    }
    settle();
    std::set<std::string> named;
    for (const Item &it : items_) {
        if (it.dropped) continue;
        out->kept.push_back(it.chunk);
        const std::string &name = it.use_raw ? it.raw_file : it.typed_file;
        // A file two lines name (a picture's, which the cover names too) is written once.
        if (name.empty() || !named.insert(name).second) continue;
        const bb_chunk_entry &e = map_->chunks[it.chunk];
        out->files.push_back({name, e.data_pos, e.length});
    }
    out->blurb = text(nullptr, true);
    out->changes = changes_;
    return true;
}

// The folder's name without the slashes and "." that end it ("out/" and
// "out/." are "out"), so that a link under the name is seen as one.
std::string without_trailing_slashes(const std::string &folder) {
    std::string s = folder;
    for (;;) {
        if (s.size() > 1 && s.back() == '/') s.pop_back();
        else if (s.size() > 2 && s.compare(s.size() - 2, 2, "/.") == 0) s.resize(s.size() - 2);
        else return s;
    }
}

// Makes folder, or takes an empty one, and opens it once, never through a
// link: every file of the extract is made relative to *dir, so a folder
// swapped for a link meanwhile sends nothing elsewhere.  False with *why.
bool prepare_folder(const std::string &named, int *dir, std::string *why) {
    const std::string folder = without_trailing_slashes(named);
    struct stat st {};
    if (mkdir(folder.c_str(), 0777) != 0) {
        if (errno != EEXIST) {
            *why = std::strerror(errno);
            return false;
        }
        if (lstat(folder.c_str(), &st) != 0) {
            *why = std::strerror(errno);
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            *why = S_ISLNK(st.st_mode) ? "is a symbolic link" : "exists and is not a folder";
            return false;
        }
    }
    *dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (*dir < 0) {
        *why = errno == ELOOP ? "is a symbolic link"
               : errno == ENOTDIR ? "exists and is not a folder"
                                  : std::strerror(errno);
        return false;
    }
    // Empty: looked at through the descriptor, the folder that will be written.
    const int listed = fcntl(*dir, F_DUPFD_CLOEXEC, 0);
    DIR *d = listed >= 0 ? fdopendir(listed) : nullptr;
    if (!d) {
        *why = std::strerror(errno);
        if (listed >= 0) close(listed);
        close(*dir);
        return false;
    }
    bool empty = true;
    errno = 0;
    // cppcheck-suppress readdirCalled ; the stream is this function's own, and readdir_r is deprecated
    while (const dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
    const int err = errno;
    closedir(d);
    if (err || !empty) {
        *why = err ? std::strerror(err) : "is not empty";
        close(*dir);
        return false;
    }
    return true;
}

// Writes every file of the plan into the folder open as dir, collection.blurb last.
bool write_plan(const ExtractPlan &plan, FILE *collection, int dir, const std::string &folder,
                std::string *why) {
    std::vector<ExtractFile> files = plan.files;
    files.push_back({"collection.blurb", 0, 0});
    for (size_t i = 0; i < files.size(); i++) {
        const ExtractFile &f = files[i];
        const bool own = i + 1 == files.size();
        const std::string path = folder + "/" + f.name;
        blorbtool::AtomicFile out;
        const char *failure = nullptr;
        auto failed = [&](const std::string &reason) {
            *why = "cannot write ";
            *why += path;
            *why += ": ";
            *why += reason;
            return false;
        };
        // Derived from a collection left untouched: renamed whole, not synced.
        if (!out.open_at(dir, f.name.c_str(), collection, &failure, blorbtool::Durability::kRenameOnly))
            return failed(failure);
        if (own) {
            if (!blorbtool::write_all(out.fd(), plan.blurb.data(), plan.blurb.size())) {
                const int err = errno;
                out.abandon();
                return failed(std::strerror(err));
            }
        } else {
            const blorbtool::CopyResult copy = blorbtool::copy_range(fileno(collection), f.pos, f.length, out.fd());
            if (copy.outcome != blorbtool::CopyResult::kDone) {
                out.abandon();
                return failed(copy.outcome == blorbtool::CopyResult::kWriteFailed
                                  ? std::strerror(copy.err)
                                  : bb_err_to_string(BB_E_READ));
            }
        }
        if (!out.commit(&failure)) return failed(failure);
    }
    return true;
}

} // namespace

int extract(const std::string &collection, const std::string &folder) {
    Collection opened;
    // The rebuild mends the index's order and the FORM length: a map that
    // reads them.
    if (!open_collection(collection, &opened, "", true)) return 1;
    std::string why;
    ExtractPlan plan;
    if (!plan_extract(opened.map.get(), &plan, &why)) {
        std::fprintf(stderr, "blorbpack: cannot read %s: %s\n", collection.c_str(), why.c_str());
        return 1;
    }
    if (plan.kept.empty()) {
        std::fprintf(stderr, "blorbpack: cannot extract %s: it holds nothing a blurb can build\n",
                     collection.c_str());
        return 1;
    }
    int dir = -1;
    if (!prepare_folder(folder, &dir, &why)) {
        std::fprintf(stderr, "blorbpack: cannot extract into %s: %s\n", folder.c_str(), why.c_str());
        return 1;
    }
    // A failure keeps the files already written whole (the temporary of the
    // one being written is removed), as an interruption does; the missing
    // collection.blurb, written last, says the extract did not finish.
    const bool written = write_plan(plan, opened.map->file, dir, folder, &why);
    close(dir);
    if (!written) {
        std::fprintf(stderr, "blorbpack: %s\n", why.c_str());
        return 1;
    }
    for (const std::string &change : plan.changes) std::printf("mended: %s\n", change.c_str());
    std::printf("%s: %zu files, rebuilt by blorbpack %s/collection.blurb OUTPUT\n", folder.c_str(),
                plan.files.size() + 1, folder.c_str());
    return 0;
}

bool plan_extract(bb_map_record *map, ExtractPlan *plan, std::string *why) {
    // The writer a rebuild starts from says what a rebuild mends.
    bb_writer *raw_writer = nullptr;
    const bb_error_code err = bb_writer_create_from_map(map, &raw_writer);
    std::unique_ptr<bb_writer, bb_error_code (*)(bb_writer *)> writer(raw_writer, bb_writer_destroy);
    if (err != BB_OK) {
        *why = bb_err_to_string(err);
        return false;
    }
    const bb_writer_mend *mends = nullptr;
    int32_t mend_count = 0;
    bb_writer_get_mends(writer.get(), &mends, &mend_count);
    return Extractor(map).plan(mends, mend_count, plan, why);
}

namespace {

// A range of a collection read through a stream of its own.
struct Range {
    FILE *collection = nullptr;
    uint64_t pos = 0;
    uint64_t length = 0;
    uint64_t at = 0;
};

ssize_t range_read(void *cookie, char *buf, size_t size) {
    Range *r = static_cast<Range *>(cookie);
    const uint64_t left = r->length - r->at;
    const size_t want = size < left ? size : static_cast<size_t>(left);
    if (want == 0) return 0;
    if (fseeko(r->collection, static_cast<off_t>(r->pos + r->at), SEEK_SET) != 0) return -1;
    const size_t got = std::fread(buf, 1, want, r->collection);
    if (got == 0 && std::ferror(r->collection)) return -1;
    r->at += got;
    return static_cast<ssize_t>(got);
}

int range_seek(void *cookie, off64_t *offset, int whence) {
    Range *r = static_cast<Range *>(cookie);
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(r->at)
                                                                     : static_cast<int64_t>(r->length);
    if (*offset < -base || *offset > static_cast<int64_t>(r->length) - base) return -1;
    r->at = static_cast<uint64_t>(base + *offset);
    *offset = static_cast<off64_t>(r->at);
    return 0;
}

int range_close(void *cookie) {
    delete static_cast<Range *>(cookie);
    return 0;
}

} // namespace

FILE *open_range(FILE *collection, uint64_t pos, uint32_t length) {
    Range *r = new Range{collection, pos, length};
    cookie_io_functions_t io{range_read, nullptr, range_seek, range_close};
    FILE *f = fopencookie(r, "rb", io);
    if (!f) delete r;
    return f;
}

bool open_planned(const ExtractPlan &plan, FILE *collection, const std::string &path, Input *in,
                  std::string *why) {
    for (size_t i = 0; i < plan.files.size(); i++) {
        const ExtractFile &f = plan.files[i];
        if (f.name != path) continue;
        in->file = open_range(collection, f.pos, f.length);
        if (!in->file) {
            *why = std::strerror(errno);
            return false;
        }
        in->size = f.length;
        in->dev = 0;
        in->ino = static_cast<ino_t>(i + 1);
        return true;
    }
    *why = std::strerror(ENOENT);
    return false;
}

} // namespace blorbpack
