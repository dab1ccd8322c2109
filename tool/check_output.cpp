// blorbinfo: the "Check:" section.  The library finds and words the
// problems; this file only lays them out.
#include "check_output.h"

#include <cinttypes>
#include <cstdio>

namespace {

// A type code for printing: bytes outside printable ASCII become '?', so a
// line never carries a control character or broken UTF-8.
std::string code_text(uint32_t id) {
    std::string s;
    for (int i = 0; i < 4; i++) {
        const unsigned char c = static_cast<unsigned char>(id >> (24 - 8 * i));
        s += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '?';
    }
    return s;
}

std::string count_text(int32_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

std::string check_finding_place(const bb_finding &f) {
    // Built in one buffer: a report may hold hundreds of thousands of lines.
    char buf[512];
    const std::string usage = code_text(f.usage), type = code_text(f.chunk_type);
    if (f.field) {
        if (f.line)
            std::snprintf(buf, sizeof buf, "metadata %s, line %u", f.field, static_cast<unsigned>(f.line));
        else
            std::snprintf(buf, sizeof buf, "metadata %s", f.field);
    } else if (f.entry >= 0 && f.chunk >= 0) {
        std::snprintf(buf, sizeof buf, "index entry %d at %" PRIu64 ", '%s' %d (chunk %d '%s')", f.entry,
                      f.offset, usage.c_str(), f.number, f.chunk, type.c_str());
    } else if (f.entry >= 0) {
        std::snprintf(buf, sizeof buf, "index entry %d at %" PRIu64 ", '%s' %d", f.entry, f.offset,
                      usage.c_str(), f.number);
    } else if (f.has_resource && f.chunk >= 0) {
        std::snprintf(buf, sizeof buf, "'%s' %d (chunk %d '%s')", usage.c_str(), f.number, f.chunk,
                      type.c_str());
    } else if (f.has_resource) {
        std::snprintf(buf, sizeof buf, "'%s' %d", usage.c_str(), f.number);
    } else if (f.chunk >= 0) {
        std::snprintf(buf, sizeof buf, "chunk %d '%s' at %" PRIu64, f.chunk, type.c_str(), f.offset);
    } else if (f.offset > 0) {
        std::snprintf(buf, sizeof buf, "offset %" PRIu64, f.offset);
    } else {
        std::snprintf(buf, sizeof buf, "file");
    }
    return buf;
}

std::string check_summary(const bb_check_report &report) {
    return count_text(report.errors, "error", "errors") + ", " +
           count_text(report.warnings, "warning", "warnings") + ", " +
           count_text(report.notes, "note", "notes");
}

void print_check_section(const bb_check_report &report) {
    std::printf("Check:\n");
    for (int32_t i = 0; i < report.count; i++) {
        const bb_finding &f = report.findings[i];
        std::printf("%s %s: %s: %s\n", bb_severity_name(f.severity), f.rule,
                    check_finding_place(f).c_str(), f.message);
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
