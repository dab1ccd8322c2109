// blorbinfo: the "Check:" section.  The library finds and words the
// problems; this file only lays them out.
#include "check_output.h"

#include <cinttypes>
#include <cstdio>

namespace {

// A type code for printing: bytes outside printable ASCII become '?', so a
// line never carries a control character or broken UTF-8.
void code_chars(uint32_t id, char out[5]) {
    for (int i = 0; i < 4; i++) {
        const unsigned char c = static_cast<unsigned char>(id >> (24 - 8 * i));
        out[i] = (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '?';
    }
    out[4] = '\0';
}

std::string code_text(uint32_t id) {
    char s[5];
    code_chars(id, s);
    return s;
}

std::string count_text(int32_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Writes where a finding is into buf (n bytes).
void place_text(const bb_finding &f, char *buf, size_t n) {
    char usage[5], type[5];
    code_chars(f.usage, usage);
    code_chars(f.chunk_type, type);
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

std::string check_summary(const bb_check_report &report) {
    return count_text(report.errors, "error", "errors") + ", " +
           count_text(report.warnings, "warning", "warnings") + ", " +
           count_text(report.notes, "note", "notes");
}

void print_check_section(const bb_check_report &report) {
    std::fputs("Check:\n", stdout);
    // Piece by piece: a report may hold hundreds of thousands of lines.
    char place[512];
    for (int32_t i = 0; i < report.count; i++) {
        const bb_finding &f = report.findings[i];
        place_text(f, place, sizeof place);
        std::fputs(bb_severity_name(f.severity), stdout);
        std::fputc(' ', stdout);
        std::fputs(f.rule, stdout);
        std::fputs(": ", stdout);
        std::fputs(place, stdout);
        std::fputs(": ", stdout);
        std::fputs(f.message, stdout);
        std::fputc('\n', stdout);
    }
    std::printf("%s\n\n", check_summary(report).c_str());
}

nlohmann::ordered_json check_finding_json(const bb_finding &f) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["severity"] = bb_severity_name(f.severity);
    j["rule"] = f.rule;
    j["place"] = f.field ? "metadata" : f.entry >= 0 ? "index entry" : f.chunk >= 0 ? "chunk" : "file";
    j["chunk"] = f.chunk >= 0 ? nlohmann::ordered_json(f.chunk) : nlohmann::ordered_json(nullptr);
    j["chunk_type"] = f.chunk >= 0 ? nlohmann::ordered_json(code_text(f.chunk_type)) : nlohmann::ordered_json(nullptr);
    j["offset"] = f.offset;
    j["entry"] = f.entry >= 0 ? nlohmann::ordered_json(f.entry) : nlohmann::ordered_json(nullptr);
    j["usage"] = f.has_resource ? nlohmann::ordered_json(code_text(f.usage)) : nlohmann::ordered_json(nullptr);
    j["number"] = f.has_resource ? nlohmann::ordered_json(f.number) : nlohmann::ordered_json(nullptr);
    j["field"] = f.field ? nlohmann::ordered_json(f.field) : nlohmann::ordered_json(nullptr);
    j["line"] = f.field && f.line ? nlohmann::ordered_json(f.line) : nlohmann::ordered_json(nullptr);
    j["message"] = f.message;
    return j;
}
