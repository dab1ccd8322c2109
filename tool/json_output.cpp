// The JSON presentation of a report: one document on standard output,
// written by nlohmann-json.  Its shape is doc/blorbinfo.schema.json.
//
// Rules: positions and lengths are unsigned integers, resource numbers
// signed as stored; a key whose section was gathered is always present and
// null when the collection lacks the thing (or reading it failed, which the
// errors list then says); keys of sections not gathered are left out; no
// string is ever empty for "absent".  Every byte string of the file goes
// through json_string: valid UTF-8 is taken as it is, anything else is read
// byte by byte as Latin-1.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "check_output.h"
#include "report.h"

namespace blorbinfo {

using Json = nlohmann::ordered_json;

// Bumped whenever a key changes meaning or goes away; new keys may be added
// without it.
constexpr int kFormatVersion = 1;

namespace {

// The length of the well-formed UTF-8 sequence at s[i..n), or 0 when there
// is none there: no overlong forms, no surrogates, nothing past U+10FFFF.
size_t utf8_sequence(const unsigned char *s, size_t i, size_t n) {
    const unsigned char c = s[i];
    if (c < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (len > n - i) return 0;
    if (s[i + 1] < lo || s[i + 1] > hi) return 0;
    for (size_t k = 2; k < len; k++)
        if (s[i + k] < 0x80 || s[i + k] > 0xBF) return 0;
    return len;
}

std::string json_string(const std::string &bytes) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const size_t len = utf8_sequence(s, i, n);
        if (len == 0) break;
        i += len;
    }
    if (i == n) return bytes;
    std::string out;
    out.reserve(n + n / 2);
    for (size_t k = 0; k < n; k++) {
        const unsigned char c = s[k];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

Json text(const std::string &bytes) { return json_string(bytes); }

Json text(const std::optional<std::string> &bytes) {
    return bytes ? text(*bytes) : Json(nullptr);
}

// A type code: its four bytes, zero bytes included.
Json code(uint32_t id) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((id >> shift) & 0xFFu);
    return text(s);
}

Json bytes6(const unsigned char (&b)[6]) {
    return text(std::string(reinterpret_cast<const char *>(b), 6));
}

Json ratio(uint32_t num, uint32_t den) {
    Json r = Json::object();
    r["numerator"] = num;
    r["denominator"] = den;
    if (den == 0)
        r["value"] = nullptr;  // 0/0 is no number, x/0 no finite one
    else
        r["value"] = static_cast<double>(num) / static_cast<double>(den);
    return r;
}

Json size_of(uint32_t width, uint32_t height) {
    Json s = Json::object();
    s["width"] = width;
    s["height"] = height;
    return s;
}

const char *source_key(Source source) {
    switch (source) {
    case Source::Metadata: return "metadata";
    case Source::UuidMarker: return "uuid_marker";
    case Source::ExecutableHeader: return "executable_header";
    case Source::Executable: return "executable";
    case Source::StoryHeader: return "story_header";
    case Source::StoryName: return "story_name";
    }
    return "";
}

Json sourced(const std::optional<Sourced<std::string>> &v) {
    if (!v) return nullptr;
    Json j = Json::object();
    j["value"] = text(v->value);
    j["source"] = source_key(v->source);
    return j;
}

// Content facts: the picture, sound and story facts each as an object
// (null when the content gives none of them), a fact of such an object that
// the content does not give as null.  Written over c, which keeps its keys
// from one entry to the next.
void set_content(Json &c, const bb_content_info &info) {
    if (!c.is_object()) c = Json::object();
    c["format"] = bb_content_format_name(info.format);
    c["form_type"] = info.form_type != 0 ? code(info.form_type) : Json(nullptr);
    c["signature"] = info.signature == BB_SIGNATURE_MATCH      ? "match"
                     : info.signature == BB_SIGNATURE_MISMATCH ? "mismatch"
                                                               : "none";
    auto fact = [&](uint32_t bit, auto value) {
        return (info.facts & bit) ? Json(value) : Json(nullptr);
    };
    // A group is an object exactly when the content gives one of its facts.
    auto group = [&](const char *key, uint32_t bits) -> Json * {
        Json &g = c[key];
        if (!(info.facts & bits)) {
            g = nullptr;
            return nullptr;
        }
        if (!g.is_object()) g = Json::object();
        return &g;
    };
    if (Json *pic = group("picture", BB_FACT_SIZE)) {
        (*pic)["width"] = info.width;
        (*pic)["height"] = info.height;
    }
    if (Json *snd = group("sound", BB_FACT_CHANNELS | BB_FACT_RATE | BB_FACT_FRAMES | BB_FACT_BITS)) {
        (*snd)["channels"] = fact(BB_FACT_CHANNELS, info.channels);
        (*snd)["sample_rate"] = fact(BB_FACT_RATE, info.sample_rate);
        (*snd)["frames"] = fact(BB_FACT_FRAMES, info.frames);
        (*snd)["sample_bits"] = fact(BB_FACT_BITS, info.sample_bits);
    }
    if (Json *story = group("story", BB_FACT_VERSION | BB_FACT_RELEASE | BB_FACT_SERIAL |
                                         BB_FACT_CHECKSUM | BB_FACT_LENGTH)) {
        (*story)["version"] = fact(BB_FACT_VERSION, info.story_version);
        (*story)["release"] = fact(BB_FACT_RELEASE, info.story_release);
        (*story)["serial"] = (info.facts & BB_FACT_SERIAL) ? bytes6(info.story_serial) : Json(nullptr);
        (*story)["checksum"] = fact(BB_FACT_CHECKSUM, info.story_checksum);
        (*story)["length"] = fact(BB_FACT_LENGTH, info.story_length);
    }
}

// One index entry, with its content facts and description when the contents
// were gathered (one entry per index entry, in the same order), written over
// the same object each time as the chunk entries are.
const Json &set_resource(Json &j, const Resource &e, const ContentEntry *c) {
    j["usage"] = code(e.usage);
    j["number"] = e.number;
    j["chunk"] = e.chunk;
    if (e.scaling) {
        Json s = Json::object();
        s["standard"] = ratio(e.scaling->std_num, e.scaling->std_den);
        s["minimum"] = ratio(e.scaling->min_num, e.scaling->min_den);
        s["maximum"] = ratio(e.scaling->max_num, e.scaling->max_den);
        j["scaling"] = std::move(s);
    } else {
        j["scaling"] = nullptr;
    }
    if (e.repeats) {
        Json s = Json::object();
        s["stored"] = *e.repeats;
        s["forever"] = *e.repeats == 0;
        j["repeats"] = std::move(s);
    } else {
        j["repeats"] = nullptr;
    }
    if (c) {
        if (c->info)
            set_content(j["content"], *c->info);
        else
            j["content"] = nullptr;
        j["description"] = text(c->description);
    }
    return j;
}

Json split_file(const SplitFile &f) {
    Json j = Json::object();
    j["usage"] = code(f.usage);
    j["number"] = f.number;
    j["chunk"] = f.chunk;
    j["file"] = text(f.name);
    j["size"] = f.located ? Json(f.size) : Json(nullptr);
    j["written"] = f.created ? Json(f.written) : Json(nullptr);
    j["outcome"] = f.failure.empty() ? "written" : f.created ? "incomplete" : "not written";
    j["error"] = f.failure.empty() ? Json(nullptr) : text(f.failure);
    return j;
}

// One chunk-table entry, written over the same object each time: the list
// is the longest of the document and its keys never change.
const Json &set_chunk(Json &j, const Chunk &c) {
    j["type"] = code(c.type);
    j["start"] = c.start;
    j["length"] = c.length;
    j["data_position"] = c.data_pos;
    return j;
}

Json failure(const Failure &f) {
    Json j = Json::object();
    j["section"] = f.section;
    j["message"] = text(f.message);
    return j;
}

// Writes the document to standard output member by member, and the long
// lists element by element, so that a collection of many chunks never
// needs the whole document in memory at once.  Every key and value is
// serialized by nlohmann-json; only the separators are written here.
class DocumentWriter {
public:
    DocumentWriter() : buffer_("{") {}
    void member(const char *key, const Json &value) {
        start_member(key);
        append(value);
    }
    template <class T, class ToJson>
    void list_member(const char *key, const std::vector<T> &items, ToJson to_json) {
        start_member(key);
        buffer_ += '[';
        for (size_t i = 0; i < items.size(); i++) {
            if (i) buffer_ += ',';
            append(to_json(items[i], i));
        }
        buffer_ += ']';
    }
    void finish() {
        buffer_ += "}\n";
        flush();
    }

private:
    void start_member(const char *key) {
        if (!first_) buffer_ += ',';
        first_ = false;
        append(Json(key));
        buffer_ += ':';
    }
    void append(const Json &value) {
        buffer_ += value.dump();
        if (buffer_.size() >= kFlushAt) flush();
    }
    void flush() {
        std::fwrite(buffer_.data(), 1, buffer_.size(), stdout);
        buffer_.clear();
    }
    static constexpr size_t kFlushAt = 1u << 20;
    std::string buffer_;
    bool first_ = true;
};

Json usage_counts(const std::vector<UsageCount> &counts) {
    Json out = Json::array();
    for (const UsageCount &c : counts) {
        Json j = Json::object();
        j["usage"] = code(c.usage);
        const bool ok = c.failure.empty();
        j["count"] = ok ? Json(c.count) : Json(nullptr);
        j["lowest"] = ok && c.count > 0 ? Json(c.lowest) : Json(nullptr);
        j["highest"] = ok && c.count > 0 ? Json(c.highest) : Json(nullptr);
        out.push_back(std::move(j));
    }
    return out;
}

Json story_header(const StoryHeaderSection &s) {
    if (!s.header) return nullptr;
    Json j = Json::object();
    j["release"] = s.header->release;
    j["serial"] = bytes6(s.header->serial);
    j["checksum"] = s.header->checksum;
    return j;
}

Json window_sizes(const ResolutionSection &s) {
    if (!s.window) return nullptr;
    const bb_resolution_info &w = *s.window;
    Json j = Json::object();
    j["standard"] = size_of(w.std_width, w.std_height);
    j["minimum"] = size_of(w.min_width, w.min_height);
    j["maximum"] = size_of(w.max_width, w.max_height);
    return j;
}

Json palette(const PaletteSection &s) {
    if (!s.failure.empty() || !s.present) return nullptr;
    Json j = Json::object();
    if (s.is_direct) {
        j["depth"] = s.depth;
        j["colors"] = nullptr;
    } else {
        j["depth"] = nullptr;
        Json colors = Json::array();
        for (const bb_color &c : s.colors) {
            Json k = Json::object();
            k["red"] = c.red;
            k["green"] = c.green;
            k["blue"] = c.blue;
            colors.push_back(std::move(k));
        }
        j["colors"] = std::move(colors);
    }
    return j;
}

Json texts(const std::vector<Extra> &list) {
    Json j = Json::object();
    for (const Extra &e : list) {
        const char *key = e.type == BB_ID_Copyright ? "copyright"
                          : e.type == BB_ID_AUTH    ? "author"
                                                    : "annotation";
        j[key] = text(e.text);
    }
    return j;
}

Json list_or_null(const std::vector<std::string> &items) {
    if (items.empty()) return nullptr;
    Json out = Json::array();
    std::transform(items.begin(), items.end(), std::back_inserter(out),
                   [](const std::string &s) { return text(s); });
    return out;
}

Json record(const MetadataRecord &rec) {
    Json j = Json::object();
    j["version"] = text(rec.version);
    j["story_count"] = rec.story_count;
    j["ifids"] = list_or_null(rec.ifids);
    j["format"] = text(rec.format);
    for (const BibliographicField &f : kBibliographicFields) j[f.key] = text(rec.*f.member);
    j["description"] = list_or_null(rec.description);
    if (rec.has_cover) {
        Json c = Json::object();
        c["format"] = text(rec.cover_format);
        c["width"] = text(rec.cover_width);
        c["height"] = text(rec.cover_height);
        c["description"] = text(rec.cover_description);
        j["cover"] = std::move(c);
    } else {
        j["cover"] = nullptr;
    }
    Json fields = Json::array();
    for (const MetadataFieldCopy &f : rec.fields) {
        Json k = Json::object();
        k["story"] = f.story;
        k["path"] = text(f.path);
        k["text"] = text(f.text);
        k["raw"] = text(f.raw);
        k["line"] = f.line;
        fields.push_back(std::move(k));
    }
    j["fields"] = std::move(fields);
    return j;
}

} // namespace

void print_json(const Report &r) {
    DocumentWriter doc;
    doc.member("format_version", kFormatVersion);
    doc.member("file", text(r.filename));
    doc.member("opened", r.opened);
    doc.member("mapped", r.mapped);
    if (r.chunks) {
        Json entry = Json::object();
        doc.list_member("chunks", *r.chunks, [&entry](const Chunk &c, size_t) -> const Json & {
            return set_chunk(entry, c);
        });
    }
    if (r.resources) {
        const ContentsSection *contents = r.contents ? &*r.contents : nullptr;
        Json entry = Json::object();
        doc.list_member("resources", *r.resources,
                        [contents, &entry](const Resource &e, size_t i) -> const Json & {
                            const bool has = contents && i < contents->entries.size();
                            return set_resource(entry, e, has ? &contents->entries[i] : nullptr);
                        });
    }
    if (r.usage_counts) doc.member("usage_counts", usage_counts(*r.usage_counts));
    if (r.release) doc.member("release_number", *r.release);
    if (r.story_header) doc.member("story_header", story_header(*r.story_header));
    if (r.resolution) doc.member("window_sizes", window_sizes(*r.resolution));
    if (r.palette) doc.member("palette", palette(*r.palette));
    if (r.extras) doc.member("texts", texts(*r.extras));
    if (r.metadata) {
        const MetadataSection &m = *r.metadata;
        Json id = Json::object();
        id["ifid"] = sourced(m.ifid);
        id["format"] = sourced(m.format);
        id["title"] = sourced(m.title);
        doc.member("identity", id);
        doc.member("metadata", m.record ? record(*m.record) : Json(nullptr));
        doc.member("cover", m.cover ? Json(*m.cover) : Json(nullptr));
        doc.member("story_name", text(m.story_name));
    }
    if (r.split)
        doc.list_member("split", *r.split, [](const SplitFile &f, size_t) { return split_file(f); });
    if (r.check) {
        if (r.check->report) {
            const bb_check_report &c = *r.check->report;
            Json check = Json::object();
            check["errors"] = c.errors;
            check["warnings"] = c.warnings;
            check["notes"] = c.notes;
            Json findings = Json::array();
            for (int32_t i = 0; i < c.count; i++) findings.push_back(check_finding_json(c.findings[i]));
            check["findings"] = std::move(findings);
            doc.member("check", check);
        } else {
            doc.member("check", Json(nullptr));
        }
    }
    doc.list_member("errors", r.errors, [](const Failure &f, size_t) { return failure(f); });
    doc.finish();
}

} // namespace blorbinfo
