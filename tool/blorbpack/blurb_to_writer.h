// Filling the library's writer from a blurb's commands: what `blorbpack`
// builds and edits with (pack.cpp), and what the blurb fuzz target drives
// with files of its own.
#ifndef BLORBPACK_BLURB_TO_WRITER_H
#define BLORBPACK_BLURB_TO_WRITER_H

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "blorbmap.h"
#include "blurb.h"
#include "input_files.h"

namespace blorbpack {

using Opener = std::function<bool(const std::string &path, Input *in, std::string *why)>;

// The open input files, closed when the build is over (the writer reads
// them while it writes).
struct OpenFiles {
    std::vector<Input> inputs;
    ~OpenFiles() {
        for (const Input &in : inputs) std::fclose(in.file);
    }
};

class Builder {
public:
    // open: how the files the blurb names are opened (open_input, or the
    // fuzz target's bytes).
    Builder(Blurb &blurb, bb_writer *writer, bb_map_record *map, std::vector<Diagnostic> &diags,
            Opener open = open_input)
        : blurb_(blurb), w_(writer), map_(map), diags_(diags), open_(std::move(open)) {}

    void run();
    // The line that made a resource or a chunk, for the writer's problems.
    unsigned line_of(const bb_writer_problem &p) const;
    // The line that made a resource, or the chunk of a type; 0 for none.
    unsigned resource_line(uint32_t usage, int32_t number) const;
    unsigned chunk_line(uint32_t type) const;
    // Whether a raw line put any bytes in as stored, and whether a finding
    // of the check on the collection written (mapped as written, may be
    // NULL) concerns them.
    bool has_as_stored() const { return !as_stored_.empty() || !as_stored_types_.empty(); }
    bool kept_as_stored(const bb_finding &f, const bb_map_record *written) const;
    // Lines refused without a message of their own: a file another line
    // names too, which that line's message reports for both.
    const std::set<unsigned> &quiet_lines() const { return quiet_lines_; }
    bool is_input(const struct stat &st) const {
        return std::any_of(files_.inputs.begin(), files_.inputs.end(), [&](const Input &in) {
            return in.dev == st.st_dev && in.ino == st.st_ino;
        });
    }

private:
    void error(unsigned line, const std::string &message) {
        diags_.push_back({blurb_.name, line, message, false});
    }
    // The writer's reason for a failed call, on the command's line.
    void refused(const Command &c, bb_error_code err) {
        error(c.line, err == BB_E_FORMAT ? std::string(bb_writer_message(w_))
                                         : std::string(bb_err_to_string(err)));
    }
    const Input *open(const Command &c, const std::string &what);
    void count(const Command &c, uint64_t bytes);
    void prepare_cover();
    bool add_resource(const Command &c, Usage usage, uint32_t number, const char *called = nullptr);
    bool holds(Usage usage, uint32_t number) const;
    void scaling(const Command &c);
    void command(const Command &c);
    bool cover_touched() const;
    bool story_ifid(const Command &at, std::string *ifid, uint32_t *exec_type);
    void apply_record();
    void follow_cover();

    Blurb &blurb_;
    bb_writer *w_;
    bb_map_record *map_;  // the collection being edited, or null
    std::vector<Diagnostic> &diags_;
    Opener open_;
    OpenFiles files_;
    std::map<std::pair<uint32_t, int32_t>, unsigned> resource_line_;
    std::map<uint32_t, unsigned> chunk_line_;
    // What raw lines put in as stored: resources, and chunk types.
    std::set<std::pair<uint32_t, int32_t>> as_stored_;
    std::set<uint32_t> as_stored_types_;
    // A file that could not be opened, by the name read: its message (in
    // diags_) and the other lines naming it, which that message lists.
    struct Unreadable {
        size_t diag;
        std::string message;
        std::vector<unsigned> lines;
    };
    std::map<std::string, Unreadable> unreadable_;
    std::set<unsigned> quiet_lines_;
    // The size of the collection so far, to say on which line it would pass
    // 4 GiB (a new collection only; the writer's check covers edits).
    uint64_t total_ = 0;
    bool too_large_ = false;
    // The cover: the picture it names, and whether its file is added as that
    // picture by the cover line itself.
    uint32_t cover_picture_ = 0;
    bool cover_adds_picture_ = false;
    bool has_resolution_ = false;
    // The record an ifiction line gave, and whether one was given; the
    // story an include line gave (its file and chunk type).
    std::string record_;
    bool record_given_ = false;
    FILE *story_file_ = nullptr;
    uint64_t story_size_ = 0;
    uint32_t story_type_ = 0;
    // Whether the record commands made the record (it then follows the
    // cover, as an edit's record does when the cover changes).
    bool record_made_ = false;
};

} // namespace blorbpack

#endif
