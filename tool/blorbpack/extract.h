// Taking a collection apart, planned without writing a byte: the files of
// the extract (ranges of the collection), collection.blurb's text, and what
// the rebuild mends.  extract() in pack.h writes a plan into a folder; the
// extract fuzz target rebuilds one in memory.
#ifndef BLORBPACK_EXTRACT_H
#define BLORBPACK_EXTRACT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "blorbmap.h"
#include "input_files.h"

namespace blorbpack {

struct ExtractFile {
    std::string name;
    uint64_t pos = 0;  // the range of the collection it holds
    uint32_t length = 0;
};

struct ExtractPlan {
    std::vector<ExtractFile> files;    // collection.blurb not among them
    std::string blurb;                 // collection.blurb's text
    std::vector<std::string> changes;  // the mends, printable ASCII, one line each
    // The collection's chunks the blurb puts back, in the order the rebuild
    // writes them (a chunk shared by entries once for each).
    std::vector<int32_t> kept;
};

// Plans the extract of the mapped collection; the writer made from the
// map says what a rebuild mends.  Every line of the blurb is one the
// builder takes: a line it would refuse is written raw, and what it refuses
// raw too is left out and listed among the changes.  False with *why when
// a chunk cannot be read.
bool plan_extract(bb_map_record *map, ExtractPlan *plan, std::string *why);

// A stream of length bytes of collection from pos, as a file of its own
// (its reads seek the collection each time); NULL when none can be made.
FILE *open_range(FILE *collection, uint64_t pos, uint32_t length);

// Opens the plan's files (by the name a blurb read against "" gives) as
// ranges of collection, the way Builder opens a blurb's files.
bool open_planned(const ExtractPlan &plan, FILE *collection, const std::string &path, Input *in,
                  std::string *why);

} // namespace blorbpack

#endif
