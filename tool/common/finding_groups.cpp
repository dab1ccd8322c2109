// The findings of a check report grouped by rule, severity and message
// shape, with their places written as runs; see finding_groups.h.
#include "finding_groups.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <unordered_map>

void check_code_chars(uint32_t id, char out[5]) {
    for (int i = 0; i < 4; i++) {
        const unsigned char c = static_cast<unsigned char>(id >> (24 - 8 * i));
        out[i] = (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '?';
    }
    out[4] = '\0';
}

namespace {

// Numbers as runs: "1-40, 42, 45, 46" (three or more in a row as a range;
// a negative one stands alone, so that no range reads "-3--1").
void append_runs(std::string &out, std::vector<int64_t> &values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    char digits[24];
    auto put = [&](int64_t v) {
        const auto made = std::to_chars(digits, digits + sizeof digits, v);
        out.append(digits, static_cast<size_t>(made.ptr - digits));
    };
    for (size_t i = 0; i < values.size();) {
        size_t j = i;
        while (values[i] >= 0 && j + 1 < values.size() && values[j + 1] - values[j] == 1) j++;
        if (i) out += ", ";
        if (j - i >= 2) {
            put(values[i]);
            out += '-';
            put(values[j]);
            i = j + 1;
        } else {
            put(values[i]);
            i++;
        }
    }
}

// The places of one group as they are collected: one subject per usage,
// per metadata element, and one each for chunks, offsets and the file.
struct Subject {
    enum Kind { Resource, Chunk, Metadata, Offset, File } kind;
    uint32_t usage = 0;
    const char *path = nullptr;
    std::vector<int64_t> values;
};

class GroupBuilder {
  public:
    GroupBuilder(int32_t first, const char *shape) {
        group_.first = first;
        group_.shape = shape;
    }
    // Adds finding i of report to the group.
    void add(const bb_check_report &report, int32_t i) {
        const bb_finding &f = report.findings[i];
        if (std::strcmp(f.message, report.findings[group_.first].message) != 0) group_.same_message = false;
        group_.findings.push_back(i);
        file_under_subject(f);
    }
    // The group, its places written; the builder is spent.
    FindingGroup finish() {
        group_.places = places();
        return std::move(group_);
    }

  private:
    FindingGroup group_;
    std::vector<Subject> subjects;
    std::unordered_map<uint32_t, size_t> by_usage;
    std::unordered_map<std::string_view, size_t> by_path;
    size_t chunks = SIZE_MAX, offsets = SIZE_MAX, file = SIZE_MAX;

    Subject &subject(size_t &slot, Subject::Kind kind) {
        if (slot == SIZE_MAX) {
            slot = subjects.size();
            subjects.push_back(Subject{kind, 0, nullptr, {}});
        }
        return subjects[slot];
    }
    // Files finding f under its subject, classified as place_text does.
    void file_under_subject(const bb_finding &f) {
        if (f.field) {
            const auto found = by_path.emplace(std::string_view(f.field), subjects.size());
            if (found.second) subjects.push_back(Subject{Subject::Metadata, 0, f.field, {}});
            if (f.line) subjects[found.first->second].values.push_back(f.line);
        } else if (f.entry >= 0 || f.has_resource) {
            // Usages that print alike ("'????'") are one subject.
            char c[5];
            check_code_chars(f.usage, c);
            uint32_t shown = 0;
            for (int i = 0; i < 4; i++) shown = shown << 8 | static_cast<unsigned char>(c[i]);
            const auto found = by_usage.emplace(shown, subjects.size());
            if (found.second) subjects.push_back(Subject{Subject::Resource, shown, nullptr, {}});
            subjects[found.first->second].values.push_back(f.number);
        } else if (f.chunk >= 0) {
            subject(chunks, Subject::Chunk).values.push_back(f.chunk);
        } else if (f.offset > 0) {
            subject(offsets, Subject::Offset).values.push_back(static_cast<int64_t>(f.offset));
        } else {
            subject(file, Subject::File);
        }
    }
    std::vector<std::string> places() {
        std::vector<std::string> out;
        for (Subject &s : subjects) {
            std::string text;
            const bool several = s.values.size() > 1;
            switch (s.kind) {
            case Subject::Resource: {
                char c[5];
                check_code_chars(s.usage, c);
                text = std::string("'") + c + "' ";
                break;
            }
            case Subject::Chunk: text = several ? "chunks " : "chunk "; break;
            case Subject::Offset: text = several ? "offsets " : "offset "; break;
            case Subject::File: text = "file"; break;
            case Subject::Metadata:
                text = std::string("metadata ") + s.path;
                if (!s.values.empty()) text += several ? ", lines " : ", line ";
                break;
            }
            append_runs(text, s.values);
            out.push_back(std::move(text));
        }
        return out;
    }
};

// What sets a group apart: the rule, the severity and the shape.
struct GroupKey {
    std::string_view rule, shape;
    int32_t severity;
};
bool operator==(const GroupKey &a, const GroupKey &b) {
    return a.severity == b.severity && a.rule == b.rule && a.shape == b.shape;
}
struct GroupKeyHash {
    size_t operator()(const GroupKey &k) const {
        const std::hash<std::string_view> h;
        return h(k.rule) * 31 + h(k.shape) * 7 + static_cast<size_t>(k.severity);
    }
};

} // namespace

CheckGroups group_findings(const bb_check_report &report, ShapeOf shape_of) {
    CheckGroups out;
    std::vector<GroupBuilder> builders;
    std::unordered_map<GroupKey, size_t, GroupKeyHash> by_key;
    const int32_t n = report.count > 0 && report.findings ? report.count : 0;
    out.group_of.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; i++) {
        const bb_finding &f = report.findings[i];
        const char *shape = shape_of(&report, i);
        if (!shape) shape = f.message;
        const GroupKey key{f.rule, shape, f.severity};
        const auto found = by_key.emplace(key, builders.size());
        if (found.second) builders.emplace_back(i, shape);
        builders[found.first->second].add(report, i);
        out.group_of.push_back(static_cast<int32_t>(found.first->second));
    }
    out.groups.reserve(builders.size());
    for (GroupBuilder &b : builders) out.groups.push_back(b.finish());
    return out;
}

const char *group_message(const bb_check_report &report, const FindingGroup &group) {
    if (group.same_message || !group.shape) return report.findings[group.first].message;
    return group.shape;
}

