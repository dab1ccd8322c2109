// blorbpack's three jobs: building a collection from a blurb, applying a
// blurb to a collection, and taking a collection apart into files and a
// blurb that rebuilds it.  Each prints its messages to standard error
// (problems in the inputs as "FILE:LINE: message"), its results to standard
// output, and returns the exit status: 0 done, 1 nothing written because of
// a problem.
#ifndef BLORBPACK_PACK_H
#define BLORBPACK_PACK_H

#include <string>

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

} // namespace blorbpack

#endif
