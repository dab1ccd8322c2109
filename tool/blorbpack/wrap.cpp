// The common collection in one step: a bare story, perhaps with a cover
// and a metadata record, wrapped into a new collection.  The commands a
// blurb would give ("storyfile ... include", "cover", "ifiction ...
// include") are made here and go through the same builder as a blurb's;
// only what the library says of the story decides its chunk type, and the
// record is held to what is wrapped.

#include "pack.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "blorbmap.h"
#include "blurb.h"
#include "input_files.h"

namespace blorbpack {

namespace {

int problem(const std::string &message) {
    std::fprintf(stderr, "blorbpack: %s\n", message.c_str());
    return 1;
}

// Says message; false, for the checks that stop at it.
bool refused(const std::string &message) {
    problem(message);
    return false;
}

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// What the story file is, by the library: its format and the chunk type a
// collection keeps it under; false with the message said.
bool story_chunk(const std::string &story, int32_t *format, uint32_t *chunk) {
    Input in;
    std::string why;
    if (!open_input(story, &in, &why)) return refused("cannot read " + story + ": " + why);
    std::unique_ptr<FILE, int (*)(FILE *)> file(in.file, std::fclose);
    int32_t kind = BB_FILE_UNKNOWN;
    const bb_error_code err = bb_classify_file(in.file, story.c_str(), &kind, format);
    if (err != BB_OK) return refused("cannot read " + story + ": " + bb_err_to_string(err));
    switch (kind) {
    case BB_FILE_STORY: break;
    case BB_FILE_COLLECTION:
        return refused(story + " is a collection already (--edit changes one)");
    case BB_FILE_ZIP:
        return refused(story + " is a zip archive, which holds files: unpack it and wrap the story inside");
    case BB_FILE_RECORD: return refused(story + " is a metadata record, not a story file");
    default: return refused(story + " is no story file: no story format claims it");
    }
    *chunk = bb_story_chunk_of_format(*format);
    if (!*chunk)
        return refused(story + " is an " + bb_story_format_name(*format) +
                       " story, which no chunk type of a collection names");
    return true;
}

// The record, held to the story and the cover being wrapped: its format
// must be the story's, and a cover it describes must be the one given, of
// the format and size it says.
bool record_fits(const std::string &record, int32_t format, const std::string &cover) {
    Input in;
    std::string why;
    if (!open_input(record, &in, &why)) return refused("cannot read " + record + ": " + why);
    std::unique_ptr<FILE, int (*)(FILE *)> file(in.file, std::fclose);
    bb_metadata *raw = nullptr;
    const bb_error_code err = bb_read_record(in.file, &raw);
    std::unique_ptr<bb_metadata, bb_error_code (*)(bb_metadata *)> md(raw, bb_free_record);
    if (err != BB_OK) return refused("cannot read the record " + record + ": " + bb_err_to_string(err));
    bool fits = true;
    const std::string story_format = bb_story_format_name(format);
    if (md->format && lower(md->format) != story_format) {
        problem("the record " + record + " gives the format \"" + md->format + "\", and the story is " +
                story_format);
        fits = false;
    }
    if (!md->has_cover) return fits;
    if (cover.empty()) {
        problem("the record " + record + " describes a cover, and no --cover is given");
        return false;
    }
    Input picture;
    if (!open_input(cover, &picture, &why)) return refused("cannot read " + cover + ": " + why);
    std::unique_ptr<FILE, int (*)(FILE *)> picture_file(picture.file, std::fclose);
    bb_content_info info{};
    const uint32_t length = picture.size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(picture.size);
    if (bb_identify_content(picture.file, 0, length, 0, &info) != BB_OK) info.format = BB_CONTENT_UNKNOWN;
    if (md->cover_format) {
        const std::string said = lower(md->cover_format);
        const bool same = (info.format == BB_CONTENT_PNG && said == "png") ||
                          (info.format == BB_CONTENT_JPEG && (said == "jpg" || said == "jpeg"));
        if (!same && (info.format == BB_CONTENT_PNG || info.format == BB_CONTENT_JPEG)) {
            problem("the record " + record + " gives the cover's format as \"" + md->cover_format +
                    "\", and " + cover + " is " + bb_content_format_name(info.format));
            fits = false;
        }
    }
    if (info.facts & BB_FACT_SIZE) {
        const struct {
            const char *name, *said;
            uint32_t is;
        } sides[] = {{"width", md->cover_width, info.width}, {"height", md->cover_height, info.height}};
        for (const auto &side : sides) {
            if (!side.said || std::to_string(side.is) == side.said) continue;
            // NOLINTBEGIN(performance-inefficient-string-concatenation): an error's message, made twice at most
            problem("the record " + record + " gives the cover's " + side.name + " as " + side.said +
                    ", and " + cover + " is " + std::to_string(side.is) + " pixels");
            // NOLINTEND(performance-inefficient-string-concatenation)
            fits = false;
        }
    }
    return fits;
}

Command file_command(Kind kind, const std::string &name) {
    Command c;
    c.kind = kind;
    c.file = name;
    c.written = name;
    return c;
}

} // namespace

int wrap(const std::string &story, const std::string &cover, const std::string &record,
         const std::string &output, bool quiet) {
    int32_t format = BB_STORY_UNKNOWN;
    uint32_t chunk = 0;
    if (!story_chunk(story, &format, &chunk)) return 1;
    if (!record.empty() && !record_fits(record, format, cover)) return 1;

    // The blurb that says the same: storyfile "STORY" include type "TYPE",
    // cover "PICTURE", ifiction "RECORD" include.
    Blurb blurb;
    blurb.name = "blorbpack";
    Command c = file_command(Kind::StoryInclude, story);
    c.usage = Usage::Story;
    c.type = chunk;
    blurb.commands.push_back(c);
    if (!cover.empty()) blurb.commands.push_back(file_command(Kind::Cover, cover));
    if (!record.empty()) blurb.commands.push_back(file_command(Kind::IFiction, record));

    std::vector<Diagnostic> diags;
    number_resources(&blurb, TakenNumbers(), &diags);
    bb_writer *raw = nullptr;
    const bb_error_code err = bb_writer_create(&raw);
    std::unique_ptr<bb_writer, bb_error_code (*)(bb_writer *)> writer(raw, bb_writer_destroy);
    if (err != BB_OK) return problem(bb_err_to_string(err));
    return make_collection(blurb, diags, blurb.name, writer.get(), nullptr, output, nullptr, BlurbFile(),
                           "one of the files being wrapped", quiet);
}

} // namespace blorbpack
