// blorbpack's three jobs: building a collection from a blurb, applying a
// blurb to a collection, and taking a collection apart into files and a
// blurb that rebuilds it.  Each prints its messages to standard error
// (problems in the inputs as "FILE:LINE: message"), its results to standard
// output, and returns the exit status: 0 done, 1 nothing written because of
// a problem.
#ifndef BLORBPACK_PACK_H
#define BLORBPACK_PACK_H

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

#include "blorbmap.h"
#include "blurb.h"

namespace blorbpack {

// blurb_name: a file name, or "-" for standard input.  collection: the
// collection to edit, or "" to build a new one.  output: where the
// collection goes (for an edit, "" writes over the collection itself).
// Unless quiet, one line on standard error says what was written.
int build(const std::string &blurb_name, const std::string &collection, const std::string &output,
          bool quiet = false);

// Mends collection: writes output (or, when it is "", the collection itself)
// with every fault mended that can be without guessing, each mend and each
// fault left said on standard error (and, unless quiet, what was written).
// dry_run: says them, writes nothing.
int mend(const std::string &collection, const std::string &output, bool dry_run, bool quiet = false);

// Takes collection apart into folder, which must not exist or be empty.
int extract(const std::string &collection, const std::string &folder);

// Writes one resource of collection (what_text: "story", "cover",
// "metadata", or a usage and a number, "Pict:3", "picture:3") to output,
// "-" for standard output.  Exit status 1, with nothing written, when the
// collection has no such thing.
int get(const std::string &what_text, const std::string &collection, const std::string &output,
        bool quiet = false);
// Whether what names something get can fetch.
bool get_names_something(const std::string &what);

// Wraps a bare story (of any format with a chunk type), with a cover
// picture and a metadata record when they are not "", into a new
// collection at output, through the same builder as a blurb's.
int wrap(const std::string &story, const std::string &cover, const std::string &record,
         const std::string &output, bool quiet = false);

// The file a blurb was read from (device and inode), or none (a pipe, or
// commands made in memory).
struct BlurbFile {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

// What every build comes to: the builder fills w from blurb's commands
// (map: the collection edited, or null), the writer checks it, problems
// are printed with the rest of diags, and the collection is written to
// dest (never over avoid, the blurb's file or an input the builder opened:
// inputs_are says what those are in the message).  Returns the exit status.
int make_collection(Blurb &blurb, std::vector<Diagnostic> &diags, const std::string &shown,
                    bb_writer *w, bb_map_record *map, const std::string &dest, FILE *avoid,
                    const BlurbFile &blurb_file, const char *inputs_are, bool quiet);

} // namespace blorbpack

#endif
