// blorbinfo: the "Check:" section, formatted from the library's report and
// the groups its findings fall into (finding_groups.h).
#ifndef BLORBINFO_CHECK_SECTION_H
#define BLORBINFO_CHECK_SECTION_H

#include <cstdint>
#include <string>
#include <vector>

#include "blorbmap.h"
#include "finding_groups.h"

// "Check:", one line per finding ("error R9: chunk 0 'RIdx' at 12: ...";
// the place is "chunk N 'type' at offset", "index entry N at offset,
// 'usage' number" with the chunk it names, "metadata path, line N" or
// "file") or, for findings of one group, one line for the group at the
// place of its first ("warning C26: 'Pict' 1-40, 42 (41 findings): ...",
// its places joined by "; "), then the summary line and a blank line.
// Needs no memory.
void print_check_section(const bb_check_report &report, const CheckGroups &groups);

#endif
