// blorbinfo: the "Check:" section.  The library finds and words the
// problems and gives each message's shape; finding_groups.cpp groups them
// by it, and this file lays them out.
#include "check_section.h"

#include "terminal.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace {

// A line being made in a fixed buffer: what passes its end is cut off, as
// snprintf cuts (the buffer keeps no terminating zero).
class Line {
public:
    Line(char *buf, size_t cap) : buf_(buf), cap_(cap) {}
    void put(const char *s, size_t n) {
        if (n > cap_ - used_) n = cap_ - used_;
        std::memcpy(buf_ + used_, s, n);
        used_ += n;
    }
    void put(const char *s) { put(s, std::strlen(s)); }
    template <class Int> void number(Int v) {
        char digits[24];
        const auto made = std::to_chars(digits, digits + sizeof digits, v);
        put(digits, static_cast<size_t>(made.ptr - digits));
    }
    void code(uint32_t id) {
        char c[5];
        check_code_chars(id, c);
        put("'", 1);
        put(c, 4);
        put("'", 1);
    }
    size_t size() const { return used_; }

private:
    char *buf_;
    size_t cap_;
    size_t used_ = 0;
};

// The finding's chunk: "chunk 3 'PNG '".
void chunk_text(const bb_finding &f, Line &line) {
    line.put("chunk ");
    line.number(f.chunk);
    line.put(" ");
    line.code(f.chunk_type);
}

// Writes where a finding is into line, without printf: a report may hold a
// million findings.
void place_text(const bb_finding &f, Line &line) {
    if (f.field) {
        line.put("metadata ");
        line.put(f.field);
        if (f.line) {
            line.put(", line ");
            line.number(static_cast<unsigned>(f.line));
        }
    } else if (f.entry >= 0 || f.has_resource) {
        if (f.entry >= 0) {
            line.put("index entry ");
            line.number(f.entry);
            line.put(" at ");
            line.number(f.offset);
            line.put(", ");
        }
        line.code(f.usage);
        line.put(" ");
        line.number(f.number);
        if (f.chunk >= 0) {
            line.put(" (");
            chunk_text(f, line);
            line.put(")");
        }
    } else if (f.chunk >= 0) {
        chunk_text(f, line);
        line.put(" at ");
        line.number(f.offset);
    } else if (f.offset > 0) {
        line.put("offset ");
        line.number(f.offset);
    } else {
        line.put("file");
    }
}

} // namespace

void print_check_section(const bb_check_report &report, const CheckGroups &groups) {
    using blorbinfo::put_shown;
    std::fputs("Check:\n", stdout);
    // Line by line, in three writes each: a report may hold a million lines.
    // The head ("error R9: chunk 0 'RIdx' at 12: ") is made in one buffer;
    // the place is cut at 511 bytes as it always was.
    char head[640];
    for (int32_t i = 0; i < report.count; i++) {
        const bb_finding &f = report.findings[i];
        const char *severity = bb_severity_name(f.severity);
        const size_t g = static_cast<size_t>(i) < groups.group_of.size()
                             ? static_cast<size_t>(groups.group_of[static_cast<size_t>(i)])
                             : SIZE_MAX;
        if (g < groups.groups.size() && groups.groups[g].findings.size() > 1) {
            // The group's line stands where its first finding would.
            const FindingGroup &group = groups.groups[g];
            if (group.first != i) continue;
            std::printf("%s %s: ", severity, f.rule);
            for (size_t k = 0; k < group.places.size(); k++) {
                if (k) std::fputs("; ", stdout);
                put_shown(group.places[k].data(), group.places[k].size());
            }
            std::printf(" (%zu findings): ", group.findings.size());
            put_shown(group_message(report, group));
            std::fputc('\n', stdout);
            continue;
        }
        const size_t lead = std::strlen(severity) + std::strlen(f.rule) + 3;
        size_t used = 0;
        if (lead < sizeof head - 512 - 3) {
            Line line(head, sizeof head);
            line.put(severity);
            line.put(" ", 1);
            line.put(f.rule);
            line.put(": ", 2);
            used = line.size();
        }
        Line place(head + used, 511);
        place_text(f, place);
        used += place.size();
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
