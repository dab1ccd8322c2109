// blorbinfo: the "Check:" section, formatted from the library's report.
#ifndef BLORBINFO_CHECK_OUTPUT_H
#define BLORBINFO_CHECK_OUTPUT_H

#include <string>

#include <nlohmann/json.hpp>

#include "blorbmap.h"

// "Check:", one line per finding ("error R9: chunk 0 'RIdx' at 12: ...";
// the place is "chunk N 'type' at offset", "index entry N at offset,
// 'usage' number" with the chunk it names, "metadata path, line N" or
// "file"), then the summary line and a blank line.
void print_check_section(const bb_check_report &report);

// "2 errors, 1 warning, 3 notes".
std::string check_summary(const bb_check_report &report);

// One finding as a JSON object: severity, rule, place ("chunk", "index
// entry", "metadata" or "file"), chunk, chunk_type, offset, entry, usage,
// number, field, line (null where a finding has none) and message.
nlohmann::ordered_json check_finding_json(const bb_finding &f);

#endif
