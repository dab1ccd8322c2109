// blorbinfo: the "Check:" section.  The library finds and words the
// problems; this file only lays them out.
#include "check_output.h"

#include "terminal.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

void check_code_chars(uint32_t id, char out[5]) {
    for (int i = 0; i < 4; i++) {
        const unsigned char c = static_cast<unsigned char>(id >> (24 - 8 * i));
        out[i] = (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '?';
    }
    out[4] = '\0';
}

namespace {

// Writes where a finding is into buf (n bytes).
void place_text(const bb_finding &f, char *buf, size_t n) {
    char usage[5], type[5];
    check_code_chars(f.usage, usage);
    check_code_chars(f.chunk_type, type);
    if (f.field) {
        if (f.line)
            std::snprintf(buf, n, "metadata %s, line %u", f.field, static_cast<unsigned>(f.line));
        else
            std::snprintf(buf, n, "metadata %s", f.field);
    } else if (f.entry >= 0 && f.chunk >= 0) {
        std::snprintf(buf, n, "index entry %d at %" PRIu64 ", '%s' %d (chunk %d '%s')", f.entry, f.offset, usage,
                      f.number, f.chunk, type);
    } else if (f.entry >= 0) {
        std::snprintf(buf, n, "index entry %d at %" PRIu64 ", '%s' %d", f.entry, f.offset, usage, f.number);
    } else if (f.has_resource && f.chunk >= 0) {
        std::snprintf(buf, n, "'%s' %d (chunk %d '%s')", usage, f.number, f.chunk, type);
    } else if (f.has_resource) {
        std::snprintf(buf, n, "'%s' %d", usage, f.number);
    } else if (f.chunk >= 0) {
        std::snprintf(buf, n, "chunk %d '%s' at %" PRIu64, f.chunk, type, f.offset);
    } else if (f.offset > 0) {
        std::snprintf(buf, n, "offset %" PRIu64, f.offset);
    } else {
        std::snprintf(buf, n, "file");
    }
}

} // namespace

void print_check_section(const bb_check_report &report) {
    using blorbinfo::put_shown;
    std::fputs("Check:\n", stdout);
    // Line by line, in three writes each: a report may hold a million lines.
    // The head ("error R9: chunk 0 'RIdx' at 12: ") is made in one buffer;
    // the place is cut at 511 bytes as it always was.
    char head[640];
    for (int32_t i = 0; i < report.count; i++) {
        const bb_finding &f = report.findings[i];
        const int lead = std::snprintf(head, sizeof head, "%s %s: ", bb_severity_name(f.severity), f.rule);
        size_t used = lead > 0 && static_cast<size_t>(lead) < sizeof head - 512 - 3
                          ? static_cast<size_t>(lead)
                          : 0;
        place_text(f, head + used, 512);
        used += std::strlen(head + used);
        head[used++] = ':';
        head[used++] = ' ';
        put_shown(head, used);
        put_shown(f.message);
        std::fputc('\n', stdout);
    }
    // The summary without making a string: the text output needs no memory.
    auto count = [](int32_t n, const char *one, const char *many) {
        std::printf("%d %s", n, n == 1 ? one : many);
    };
    count(report.errors, "error", "errors");
    std::fputs(", ", stdout);
    count(report.warnings, "warning", "warnings");
    std::fputs(", ", stdout);
    count(report.notes, "note", "notes");
    std::fputs("\n\n", stdout);
}
