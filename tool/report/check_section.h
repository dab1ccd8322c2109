// blorbinfo: the "Check:" section, formatted from the library's report.
#ifndef BLORBINFO_CHECK_SECTION_H
#define BLORBINFO_CHECK_SECTION_H

#include "blorbmap.h"

// "Check:", one line per finding ("error R9: chunk 0 'RIdx' at 12: ...";
// the place is "chunk N 'type' at offset", "index entry N at offset,
// 'usage' number" with the chunk it names, "metadata path, line N" or
// "file"), then the summary line and a blank line.
void print_check_section(const bb_check_report &report);

// A type code for printing: bytes outside printable ASCII become '?', so a
// line never carries a control character or broken UTF-8.
void check_code_chars(uint32_t id, char out[5]);

#endif
