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
    std::string chunk;
    if (f.chunk >= 0) chunk = "chunk " + std::to_string(f.chunk) + " '" + code_text(f.chunk_type) + "'";
    if (f.field) {
        std::string s = std::string("metadata ") + f.field;
        if (f.line) s += ", line " + std::to_string(f.line);
        return s;
    }
    if (f.entry >= 0) {
        std::string s = "index entry " + std::to_string(f.entry) + " at " + std::to_string(f.offset) +
                        ", '" + code_text(f.usage) + "' " + std::to_string(f.number);
        if (f.chunk >= 0) s += " (" + chunk + ")";
        return s;
    }
    if (f.has_resource) {
        std::string s = "'" + code_text(f.usage) + "' " + std::to_string(f.number);
        if (f.chunk >= 0) s += " (" + chunk + ")";
        return s;
    }
    if (f.chunk >= 0) return chunk + " at " + std::to_string(f.offset);
    if (f.offset > 0) return "offset " + std::to_string(f.offset);
    return "file";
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
