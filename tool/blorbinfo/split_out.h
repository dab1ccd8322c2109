// blorbinfo's split-out, the step of the report that writes files.
#ifndef BLORBINFO_SPLIT_OUT_H
#define BLORBINFO_SPLIT_OUT_H

#include "report.h"

namespace blorbinfo {

// Copies every resource of map into its own file and records each in
// r.split (and every failure line in r.errors).  A SplitStep.
void split_out(Report &r, bb_map_record *map);

} // namespace blorbinfo

#endif
