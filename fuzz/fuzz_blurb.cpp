// Fuzz target of the blurb reader and of the build behind it: any bytes
// read as a blurb file, then built into a collection.
//
// What must hold for every input: reading never fails on its own (only
// messages), every message names a line of the text, and every command read
// is written back by blurb_line as a line that reads again as the same
// command, so that a collection taken apart can always be rebuilt from the
// blurb the extract writes.  A blurb that builds without a problem gives a
// collection the library maps and checks without an error of its own, in
// which every resource a line declares holds the bytes of its file (a
// rule is broken only by bytes a raw line keeps as stored).  The
// files are made up from their names (".png" a picture, ".ogg" a sound,
// ".z5" a story, ... anything else a text), so that no file is opened.
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "blorbmap.h"
#include "blurb.h"
#include "blurb_to_writer.h"
#include "contentwriter.h"

namespace {

void require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_blurb: %s\n", what);
        std::abort();
    }
}

unsigned count_lines(const uint8_t *data, size_t size) {
    unsigned lines = 0;
    for (size_t i = 0; i < size;) {
        lines++;
        while (i < size && data[i] != '\n' && data[i] != '\r') i++;
        if (i < size) {
            const uint8_t first = data[i++];
            if (i < size && (data[i] == '\n' || data[i] == '\r') && data[i] != first) i++;
        }
    }
    return lines;
}

bool ends_with(const std::string &s, const char *tail) {
    const std::string t(tail);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// The made-up files of the input being run, by path.  They are dropped only
// between inputs: the streams over them are read until the collection is
// written.
std::map<std::string, bbt::Bytes> made;

// The bytes of the made-up file path.
const bbt::Bytes &content_for(const std::string &path) {
    auto found = made.find(path);
    if (found != made.end()) return found->second;
    bbt::Bytes b;
    if (ends_with(path, ".png")) b = bbt::png(4, 4);
    else if (ends_with(path, ".jpg")) b = bbt::jpeg(2, 2);
    else if (ends_with(path, ".aiff")) {
        const bbt::Bytes inner = bbt::aiff_inner(1, 10, 8, 8000);
        b = bbt::cat({bbt::text("FORM"), bbt::be32(static_cast<uint32_t>(4 + inner.size())),
                      bbt::text("AIFF"), inner});
    } else if (ends_with(path, ".ogg")) b = bbt::ogg_vorbis(1, 8000, 100);
    else if (ends_with(path, ".mod")) b = bbt::module31("M.K.");
    else if (ends_with(path, ".z5")) b = bbt::zcode(5, 1, "260101", 0x80, 0x1234);
    else if (ends_with(path, ".ulx")) b = bbt::glulx(0x00030103, 256, 0, false);
    else if (ends_with(path, ".xml"))
        b = bbt::text("<ifindex version=\"1.0\" xmlns=\"http://babel.ifarchive.org/protocol/"
                      "iFiction/\"><story><identification><ifid>ABCDEFGH</ifid></identification>"
                      "</story></ifindex>");
    else b = bbt::text(path + "\n");
    return made[path] = b;
}

// Opens the made-up file path; a name ending in ".missing" is not there.
bool open_made_up(const std::string &path, blorbpack::Input *in, std::string *why) {
    if (ends_with(path, ".missing")) {
        *why = "No such file or directory";
        return false;
    }
    const bbt::Bytes &b = content_for(path);
    in->file = fmemopen(const_cast<uint8_t *>(b.data()), b.size(), "rb");
    require(in->file != nullptr, "fmemopen failed");
    in->size = b.size();
    in->dev = 1;
    in->ino = static_cast<ino_t>(std::hash<std::string>()(path));
    return true;
}

// Builds the blurb's collection and reads it back.
void build_and_read_back(blorbpack::Blurb &blurb) {
    using blorbpack::Kind;
    bb_writer *writer = nullptr;
    if (bb_writer_create(&writer) != BB_OK) return;
    std::vector<blorbpack::Diagnostic> diags;
    {
        blorbpack::Builder builder(blurb, writer, nullptr, diags, open_made_up);
        builder.run();
        bool problems = false;
        for (const auto &d : diags) problems |= !d.note;
        FILE *out = problems ? nullptr : tmpfile();
        if (out && bb_writer_write(writer, out) == BB_OK) {
            require(std::fflush(out) == 0, "the collection cannot be flushed");
            bb_map_record *map = nullptr;
            const bb_error_code mapped = bb_create_map(out, &map);
            // Only bytes kept as stored can make a collection the map
            // refuses (a hint chunk whose layout its reading needs), and
            // blorbpack's check of what it wrote then refuses the file.
            require(mapped == BB_OK || (mapped == BB_E_FORMAT && builder.has_as_stored()),
                    "the collection written does not map");
            if (mapped != BB_OK) {
                std::fclose(out);
                bb_writer_destroy(writer);
                return;
            }
            // Bytes a raw line keeps as stored may break what they broke.
            bb_check_report *report = nullptr;
            require(bb_check_collection(out, nullptr, &report) == BB_OK, "the check failed");
            for (int32_t i = 0; i < report->count; i++)
                require(report->findings[i].severity != BB_SEVERITY_ERROR ||
                            report->findings[i].rule[0] == 'M' ||
                            builder.kept_as_stored(report->findings[i], map),
                        "the collection written breaks a rule");
            bb_free_check_report(report);
            for (const blorbpack::Command &c : blurb.commands) {
                uint32_t usage = c.kind == Kind::Picture   ? BB_ID_Pict
                                 : c.kind == Kind::Sound   ? BB_ID_Snd
                                 : c.kind == Kind::Data    ? BB_ID_Data
                                 : c.kind == Kind::StoryInclude ? BB_ID_Exec
                                                                : 0;
                if (!usage) continue;
                bb_load_result res{};
                const int32_t number = c.kind == Kind::StoryInclude ? 0 : static_cast<int32_t>(c.id.number);
                // Removed or replaced later: then it need not be there.
                if (bb_load_resource(map, BB_LOAD_MEMORY, &res, usage, number) != BB_OK) continue;
                const bbt::Bytes &want = content_for(c.file);
                const uint8_t *got = static_cast<const uint8_t *>(res.data.ptr);
                require(res.length == want.size() && std::equal(want.begin(), want.end(), got),
                        "a resource reads back as other bytes");
            }
            bb_destroy_map(map);
        }
        if (out) std::fclose(out);
    }
    bb_writer_destroy(writer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    made.clear();
    blorbpack::Blurb blurb;
    std::vector<blorbpack::Diagnostic> diags;
    const char *text = reinterpret_cast<const char *>(data);
    const bool read_ok = blorbpack::read_blurb(text, size, "f", "", &blurb, &diags);
    const unsigned lines = count_lines(data, size);
    require(read_ok == diags.empty(), "the result disagrees with the messages");
    for (const auto &d : diags) require(d.line >= 1 && d.line <= lines, "a message names no line");
    blorbpack::number_resources(&blurb, {}, &diags);
    (void)blorbpack::constant_lines(blurb);

    // Every command, written back, reads as itself.
    for (const blorbpack::Command &c : blurb.commands) {
        const std::string line = blorbpack::blurb_line(c);
        blorbpack::Blurb again;
        std::vector<blorbpack::Diagnostic> none;
        require(blorbpack::read_blurb(line.data(), line.size(), "g", "", &again, &none),
                "a command written back does not read");
        require(again.commands.size() == 1, "a command written back reads as another count");
        const blorbpack::Command &d = again.commands[0];
        // Ids without a name were numbered; their written form is the number.
        blorbpack::Command expected = c;
        using blorbpack::Kind;
        if (expected.id.form == blorbpack::Id::Nothing &&
            (c.kind == Kind::Picture || c.kind == Kind::Sound || c.kind == Kind::Data ||
             c.kind == Kind::Rect))
            expected.id.form = blorbpack::Id::Number;
        require(blorbpack::blurb_line(d) == line, "a command written back reads differently");
        require(d.kind == expected.kind && d.usage == expected.usage &&
                    d.id.form == expected.id.form && d.id.name == expected.id.name &&
                    d.file == expected.file && d.text == expected.text && d.type == expected.type &&
                    d.has_description == expected.has_description && d.raw == expected.raw &&
                    d.description == expected.description,
                "a command written back lost a part");
    }
    if (read_ok) build_and_read_back(blurb);
    return 0;
}
