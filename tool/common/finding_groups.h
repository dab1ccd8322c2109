// A check report's findings in groups: those of one rule, severity and
// message shape (bb_finding_shape) are one group, with their places written
// as runs.  blorbinfo's Check section, its JSON document and the page show
// them, and blorbpack says its warnings by them.
#ifndef BLORBTOOL_FINDING_GROUPS_H
#define BLORBTOOL_FINDING_GROUPS_H

#include <cstdint>
#include <string>
#include <vector>

#include "blorbmap.h"

// The findings of one rule, severity and message shape (bb_finding_shape).
struct FindingGroup {
    int32_t first = 0;              // its first finding's index
    const char *shape = nullptr;    // the findings' shape (held by the report)
    std::vector<int32_t> findings;  // every finding's index, in file order
    bool same_message = true;       // every finding's message is the same
    // Where they are, one text per subject in the order of first
    // appearance: "'Pict' 1-40, 42, 45-50", "chunks 3, 7",
    // "metadata bibliographic/title, lines 3, 9", "offsets 12, 40", "file".
    std::vector<std::string> places;
};

struct CheckGroups {
    std::vector<FindingGroup> groups;  // in the order of their first findings
    std::vector<int32_t> group_of;     // each finding's group
};

// The groups of report's findings, each finding's shape as shape_of gives
// it (a finding without one is its own message's shape).  Throws
// std::bad_alloc.
using ShapeOf = const char *(*)(const bb_check_report *report, int32_t index);
CheckGroups group_findings(const bb_check_report &report, ShapeOf shape_of = bb_finding_shape);

// What a group says: its findings' message when they all say the same,
// else their shape.
const char *group_message(const bb_check_report &report, const FindingGroup &group);

// A type code for printing: bytes outside printable ASCII become '?', so a
// line never carries a control character or broken UTF-8.
void check_code_chars(uint32_t id, char out[5]);

#endif
