// One resource of a collection to a file of its own, or to standard
// output: the story, the cover, the metadata record, or any resource by its
// usage and number.  The bytes are the chunk's data as the map gives them
// (a nested form whole, its header included), written as the extract
// writes its files: renamed into place when whole, not synced.

#include "pack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "atomic_file.h"
#include "copy_range.h"
#include "blorbmap.h"
#include "input_files.h"

namespace blorbpack {

namespace {

struct What {
    enum Form { Story, Cover, Metadata, Resource } form = Story;
    uint32_t usage = 0;
    int32_t number = 0;
};

// The usage a word or a code names: "Pict", "Snd" (or "Snd "), "Data",
// "Exec", or the words picture, sound, data and story.
bool usage_of(const std::string &word, uint32_t *usage) {
    struct Word {
        const char *word;
        uint32_t usage;
    };
    static const Word kWords[] = {
        {"Pict", BB_ID_Pict},    {"picture", BB_ID_Pict}, {"Snd", BB_ID_Snd},   {"Snd ", BB_ID_Snd},
        {"sound", BB_ID_Snd},    {"Data", BB_ID_Data},    {"data", BB_ID_Data}, {"Exec", BB_ID_Exec},
        {"story", BB_ID_Exec},
    };
    const Word *w =
        std::find_if(std::begin(kWords), std::end(kWords), [&](const Word &k) { return word == k.word; });
    if (w == std::end(kWords)) return false;
    *usage = w->usage;
    return true;
}

// A resource number as written: decimal digits, perhaps after a minus,
// within 32 bits.
bool number_of(const std::string &text, int32_t *number) {
    size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
    if (i == text.size() || text.size() - i > 10) return false;
    long long v = 0;
    for (; i < text.size(); i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    if (text[0] == '-') v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *number = static_cast<int32_t>(v);
    return true;
}

bool parse(const std::string &text, What *what) {
    struct Whole {
        const char *word;
        What::Form form;
    };
    static const Whole kWhole[] = {{"story", What::Story}, {"cover", What::Cover}, {"metadata", What::Metadata}};
    const Whole *whole =
        std::find_if(std::begin(kWhole), std::end(kWhole), [&](const Whole &k) { return text == k.word; });
    if (whole != std::end(kWhole)) {
        what->form = whole->form;
        return true;
    }
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    what->form = What::Resource;
    return usage_of(text.substr(0, colon), &what->usage) &&
           number_of(text.substr(colon + 1), &what->number);
}

// "picture 3", "'Exec' 0": the resource in a message.
std::string resource_words(uint32_t usage, int32_t number) {
    const char *word = usage == BB_ID_Pict ? "picture" : usage == BB_ID_Snd ? "sound"
                       : usage == BB_ID_Data ? "data" : nullptr;
    return (word ? std::string(word) : "'" + type_name(usage) + "'") + " " + std::to_string(number);
}

// Copies length bytes of from at pos to to; false with *why.
bool copy_out(int from, uint64_t pos, uint64_t length, int to, std::string *why) {
    const blorbtool::CopyResult copied = blorbtool::copy_range(from, pos, length, to);
    switch (copied.outcome) {
    case blorbtool::CopyResult::kDone: return true;
    case blorbtool::CopyResult::kSourceShort: *why = bb_err_to_string(BB_E_READ); return false;
    case blorbtool::CopyResult::kWriteFailed: *why = std::strerror(copied.err); return false;
    }
    return false;
}

} // namespace

bool get_names_something(const std::string &what) {
    What w;
    return parse(what, &w);
}

int get(const std::string &what_text, const std::string &collection, const std::string &output,
        bool quiet) {
    What what;
    if (!parse(what_text, &what)) {
        std::fprintf(stderr, "blorbpack: --get names nothing it can fetch: %s\n", what_text.c_str());
        return 2;
    }
    Collection opened;
    if (!open_collection(collection, &opened)) return 1;
    bb_error_code err = BB_OK;

    // Which chunk, and what is missing when there is none.
    bb_load_result res{};
    std::string missing;
    switch (what.form) {
    case What::Story:
        err = bb_load_resource(opened.map.get(), BB_LOAD_NONE, &res, BB_ID_Exec, 0);
        missing = "no story";
        break;
    case What::Cover: {
        int32_t picture = 0;
        err = bb_get_cover(opened.map.get(), &picture);
        missing = "no cover";
        if (err == BB_OK) {
            err = bb_load_resource(opened.map.get(), BB_LOAD_NONE, &res, BB_ID_Pict, picture);
            missing = "no cover (it names picture " + std::to_string(picture) + ", which is not there)";
        }
        break;
    }
    case What::Metadata:
        err = bb_load_chunk_by_type(opened.map.get(), BB_LOAD_NONE, &res, BB_ID_IFmd, 0);
        missing = "no metadata";
        break;
    case What::Resource:
        err = bb_load_resource(opened.map.get(), BB_LOAD_NONE, &res, what.usage, what.number);
        missing = "no " + resource_words(what.usage, what.number);
        break;
    }
    if (err == BB_E_NOTFOUND) {
        std::fprintf(stderr, "blorbpack: %s in %s\n", missing.c_str(), collection.c_str());
        return 1;
    }
    if (err != BB_OK) {
        std::fprintf(stderr, "blorbpack: cannot read %s: %s\n", collection.c_str(), bb_err_to_string(err));
        return 1;
    }
    const bb_chunk_entry &chunk = opened.map->chunks[res.chunk];
    const uint64_t pos = chunk.data_pos, length = chunk.length;
    const int from = fileno(opened.in.file);
    std::string why;

    if (output == "-") {
        if (isatty(STDOUT_FILENO)) {
            std::fprintf(stderr, "blorbpack: standard output is a terminal: name a file, or send "
                                 "it into a file or a pipe\n");
            return 1;
        }
        struct stat st {};
        if (fstat(STDOUT_FILENO, &st) == 0 && st.st_dev == opened.in.dev && st.st_ino == opened.in.ino) {
            std::fprintf(stderr, "blorbpack: cannot write standard output: it is the collection "
                                 "being read\n");
            return 1;
        }
        if (!copy_out(from, pos, length, STDOUT_FILENO, &why)) {
            std::fprintf(stderr, "blorbpack: cannot write standard output: %s\n", why.c_str());
            return 1;
        }
        return 0;
    }
    // Whole or not at all, never over the collection by any of its names.
    blorbtool::AtomicFile out;
    const char *failure = nullptr;
    if (!out.open(output.c_str(), opened.in.file, &failure, blorbtool::Durability::kRenameOnly)) {
        std::fprintf(stderr, "blorbpack: cannot write %s: %s\n", output.c_str(), failure);
        return 1;
    }
    if (!copy_out(from, pos, length, out.fd(), &why)) {
        out.abandon();
        std::fprintf(stderr, "blorbpack: cannot write %s: %s\n", output.c_str(), why.c_str());
        return 1;
    }
    if (!out.commit(&failure)) {
        std::fprintf(stderr, "blorbpack: cannot write %s: %s\n", output.c_str(), failure);
        return 1;
    }
    if (!quiet)
        std::fprintf(stderr, "blorbpack: wrote %s (%llu bytes)\n", output.c_str(),
                     static_cast<unsigned long long>(length));
    return 0;
}

} // namespace blorbpack
