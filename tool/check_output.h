// blorbinfo: the "Check:" section, formatted from the library's report.
#ifndef BLORBINFO_CHECK_OUTPUT_H
#define BLORBINFO_CHECK_OUTPUT_H

#include <string>

#include <nlohmann/json.hpp>

#include "blorbmap.h"

// Where a finding is, as the section prints it: "chunk 3 'PNG ' at 592",
// "index entry 2, 'Pict' 1", "metadata bibliographic/title, line 5" or
// "file".
std::string check_finding_place(const bb_finding &f);

// One line per finding, then the summary line and a blank line.
void print_check_section(const bb_check_report &report);

// "2 errors, 1 warning, 3 notes".
std::string check_summary(const bb_check_report &report);

// One finding as a JSON object: severity, rule, place ("chunk", "index
// entry", "metadata" or "file"), chunk, chunk_type, offset, entry, usage,
// number, field, line (null where a finding has none) and message.
nlohmann::ordered_json check_finding_json(const bb_finding &f);

#endif
