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
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>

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

// Writes the n bytes at data into out as UTF-8: as they are when they are
// valid UTF-8, otherwise each byte read as Latin-1.
void utf8_text(const char *data, size_t n, std::string &out) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(data);
    size_t i = 0;
    while (i < n) {
        const size_t len = utf8_sequence(s, i, n);
        if (len == 0) break;
        i += len;
    }
    if (i == n) {
        out.assign(data, n);
        return;
    }
    out.clear();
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
}

std::string json_string(const std::string &bytes) {
    std::string out;
    utf8_text(bytes.data(), bytes.size(), out);
    return out;
}

// The four bytes of a type code, zero bytes included.
void code_bytes(uint32_t id, char (&out)[4]) {
    for (int k = 0; k < 4; k++) out[k] = static_cast<char>((id >> (24 - 8 * k)) & 0xFFu);
}

Json text(const std::string &bytes) { return json_string(bytes); }

Json text(const std::optional<std::string> &bytes) {
    return bytes ? text(*bytes) : Json(nullptr);
}

// A type code: its four bytes, zero bytes included.
Json code(uint32_t id) {
    char b[4];
    code_bytes(id, b);
    return text(std::string(b, 4));
}

Json bytes6(const unsigned char (&b)[6]) {
    return text(std::string(reinterpret_cast<const char *>(b), 6));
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

// The document's bytes on their way to the caller's stream, a buffer of
// kBufferSize at a time: nlohmann-json's serializer writes every key and
// value into it, the writer below the separators.
class Output final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit Output(FILE *out) : buffer_(new char[kBufferSize]), file_(out) {}
    void write_character(char c) override {
        if (used_ == kBufferSize) flush();
        buffer_[used_++] = c;
    }
    void write_characters(const char *s, size_t n) override {
        if (n > kBufferSize - used_) {
            flush();
            if (n > kBufferSize) {
                std::fwrite(s, 1, n, file_);
                return;
            }
        }
        std::memcpy(buffer_.get() + used_, s, n);
        used_ += n;
    }
    void flush() {
        std::fwrite(buffer_.get(), 1, used_, file_);
        used_ = 0;
    }

private:
    static constexpr size_t kBufferSize = size_t{64} * 1024;
    std::unique_ptr<char[]> buffer_;
    FILE *file_;
    size_t used_ = 0;
};

// A key as the serializer writes it, with its colon, made once: the long
// lists write the same few keys for every entry.  A Word is such a string
// as a value.
class Key {
public:
    explicit Key(const char *name) : text_(',' + Json(name).dump() + ':') {}
    // With a comma before it, for a key after the first.
    const std::string &text() const { return text_; }

private:
    std::string text_;
};

class Word {
public:
    explicit Word(const char *name) : text_(Json(name).dump()) {}
    const std::string &text() const { return text_; }

private:
    std::string text_;
};

// Writes the document to standard output member by member, and the long
// lists element by element, so that a collection of many chunks never
// needs the whole document in memory at once.  Every key and value is
// serialized by nlohmann-json (one serializer for the whole document);
// only the separators are written here.  The long lists write their
// entries piece by piece (stream_list, and the value functions below), the
// rest as Json values.
class DocumentWriter {
public:
    explicit DocumentWriter(FILE *out)
        : output_(std::make_shared<Output>(out)), out_(*output_), serializer_(output_, ' '),
          scratch_(std::string()) {
        out_.write_character('{');
    }
    void member(const char *key, const Json &value) {
        start_member(key);
        this->value(value);
    }
    template <class T, class ToJson>
    void list_member(const char *key, const std::vector<T> &items, ToJson to_json) {
        stream_list(key, items, [&to_json](DocumentWriter &w, const T &item, size_t i) {
            w.value(to_json(item, i));
        });
    }
    // A list whose entries write(writer, item, index) writes.
    template <class T, class Write>
    void stream_list(const char *key, const std::vector<T> &items, Write write) {
        start_member(key);
        out_.write_character('[');
        for (size_t i = 0; i < items.size(); i++) {
            if (i) out_.write_character(',');
            write(*this, items[i], i);
        }
        out_.write_character(']');
    }
    void finish() {
        out_.write_characters("}\n", 2);
        out_.flush();
    }

    // The pieces of an entry.
    void open() { out_.write_character('{'); }
    void close() { out_.write_character('}'); }
    // The first key of an object, and each one after it.
    void first(const Key &key) { out_.write_characters(key.text().data() + 1, key.text().size() - 1); }
    void next(const Key &key) { out_.write_characters(key.text().data(), key.text().size()); }
    void value(const Json &v) { serializer_.dump(v, false, false, 0); }
    void null() { out_.write_characters("null", 4); }
    void number(uint64_t v) { value(Json(v)); }
    void signed_number(int64_t v) { value(Json(v)); }
    // Bytes of the file as a string (see utf8_text), or null for none.
    void text(const char *data, size_t n) {
        utf8_text(data, n, scratch_.get_ref<std::string &>());
        value(scratch_);
    }
    void text(const std::optional<std::string> &bytes) {
        if (bytes)
            text(bytes->data(), bytes->size());
        else
            null();
    }
    void word(const Word &w) { out_.write_characters(w.text().data(), w.text().size()); }
    // A type code, and a format's name (bb_content_format_name): the few
    // that a collection holds recur in every entry, so each is serialized
    // once and its bytes kept.
    void code(uint32_t id) {
        write_cached(codes_, id, [this, id] {
            char b[4];
            code_bytes(id, b);
            utf8_text(b, 4, scratch_.get_ref<std::string &>());
        });
    }
    void format_name(int32_t format) {
        write_cached(formats_, format, [this, format] {
            scratch_.get_ref<std::string &>().assign(bb_content_format_name(format));
        });
    }

private:
    // Writes the string that make puts into scratch_, from cache when it was
    // serialized before.  The cache holds at most kCached strings; past
    // that (a collection of that many type codes) the rest are serialized
    // each time.
    template <class K, class Make>
    void write_cached(std::unordered_map<K, std::string> &cache, K key, Make make) {
        const auto found = cache.find(key);
        if (found != cache.end()) {
            out_.write_characters(found->second.data(), found->second.size());
            return;
        }
        make();
        if (cache.size() >= kCached) {
            value(scratch_);
            return;
        }
        const std::string &made = cache.emplace(key, scratch_.dump()).first->second;
        out_.write_characters(made.data(), made.size());
    }
    static constexpr size_t kCached = 4096;

    void start_member(const char *key) {
        if (!first_) out_.write_character(',');
        first_ = false;
        value(Json(key));
        out_.write_character(':');
    }
    std::shared_ptr<Output> output_;
    Output &out_;
    nlohmann::detail::serializer<Json> serializer_;
    Json scratch_;  // a string value, its buffer reused from one string to the next
    std::unordered_map<uint32_t, std::string> codes_;
    std::unordered_map<int32_t, std::string> formats_;
    bool first_ = true;
};

// A ratio: numerator, denominator and its value, null where it is no
// number (0/0) or no finite one (x/0).
void write_ratio(DocumentWriter &w, uint32_t num, uint32_t den) {
    static const Key kNumerator("numerator"), kDenominator("denominator"), kValue("value");
    w.open();
    w.first(kNumerator);
    w.number(num);
    w.next(kDenominator);
    w.number(den);
    w.next(kValue);
    if (den == 0)
        w.null();
    else
        w.value(Json(static_cast<double>(num) / static_cast<double>(den)));
    w.close();
}

// Content facts: the picture, sound and story facts each as an object
// (null when the content gives none of them), a fact of such an object that
// the content does not give as null.
void write_content(DocumentWriter &w, const bb_content_info &info) {
    static const Key kFormat("format"), kFormType("form_type"), kSignature("signature"),
        kPicture("picture"), kWidth("width"), kHeight("height"), kSound("sound"),
        kChannels("channels"), kSampleRate("sample_rate"), kFrames("frames"),
        kSampleBits("sample_bits"), kStory("story"), kVersion("version"), kRelease("release"),
        kSerial("serial"), kChecksum("checksum"), kLength("length");
    static const Word kMatch("match"), kMismatch("mismatch"), kNone("none");
    auto fact = [&](uint32_t bit, uint64_t value) {
        if (info.facts & bit)
            w.number(value);
        else
            w.null();
    };
    w.open();
    w.first(kFormat);
    w.format_name(info.format);
    w.next(kFormType);
    if (info.form_type != 0)
        w.code(info.form_type);
    else
        w.null();
    w.next(kSignature);
    w.word(info.signature == BB_SIGNATURE_MATCH      ? kMatch
           : info.signature == BB_SIGNATURE_MISMATCH ? kMismatch
                                                     : kNone);
    // A group is an object exactly when the content gives one of its facts.
    w.next(kPicture);
    if (info.facts & BB_FACT_SIZE) {
        w.open();
        w.first(kWidth);
        w.number(info.width);
        w.next(kHeight);
        w.number(info.height);
        w.close();
    } else {
        w.null();
    }
    w.next(kSound);
    if (info.facts & (BB_FACT_CHANNELS | BB_FACT_RATE | BB_FACT_FRAMES | BB_FACT_BITS)) {
        w.open();
        w.first(kChannels);
        fact(BB_FACT_CHANNELS, info.channels);
        w.next(kSampleRate);
        fact(BB_FACT_RATE, info.sample_rate);
        w.next(kFrames);
        fact(BB_FACT_FRAMES, info.frames);
        w.next(kSampleBits);
        fact(BB_FACT_BITS, info.sample_bits);
        w.close();
    } else {
        w.null();
    }
    w.next(kStory);
    if (info.facts &
        (BB_FACT_VERSION | BB_FACT_RELEASE | BB_FACT_SERIAL | BB_FACT_CHECKSUM | BB_FACT_LENGTH)) {
        w.open();
        w.first(kVersion);
        fact(BB_FACT_VERSION, info.story_version);
        w.next(kRelease);
        fact(BB_FACT_RELEASE, info.story_release);
        w.next(kSerial);
        if (info.facts & BB_FACT_SERIAL)
            w.text(reinterpret_cast<const char *>(info.story_serial), 6);
        else
            w.null();
        w.next(kChecksum);
        fact(BB_FACT_CHECKSUM, info.story_checksum);
        w.next(kLength);
        fact(BB_FACT_LENGTH, info.story_length);
        w.close();
    } else {
        w.null();
    }
    w.close();
}

// One index entry, with its content facts and description when the contents
// were gathered (one entry per index entry, in the same order).
void write_resource(DocumentWriter &w, const Resource &e, const ContentEntry *c) {
    static const Key kUsage("usage"), kNumber("number"), kChunk("chunk"), kScaling("scaling"),
        kStandard("standard"), kMinimum("minimum"), kMaximum("maximum"), kRepeats("repeats"),
        kStored("stored"), kForever("forever"), kContent("content"), kDescription("description");
    w.open();
    w.first(kUsage);
    w.code(e.usage);
    w.next(kNumber);
    w.signed_number(e.number);
    w.next(kChunk);
    w.signed_number(e.chunk);
    w.next(kScaling);
    if (e.scaling) {
        w.open();
        w.first(kStandard);
        write_ratio(w, e.scaling->std_num, e.scaling->std_den);
        w.next(kMinimum);
        write_ratio(w, e.scaling->min_num, e.scaling->min_den);
        w.next(kMaximum);
        write_ratio(w, e.scaling->max_num, e.scaling->max_den);
        w.close();
    } else {
        w.null();
    }
    w.next(kRepeats);
    if (e.repeats) {
        w.open();
        w.first(kStored);
        w.number(*e.repeats);
        w.next(kForever);
        w.value(Json(*e.repeats == 0));
        w.close();
    } else {
        w.null();
    }
    if (c) {
        w.next(kContent);
        if (c->info)
            write_content(w, *c->info);
        else
            w.null();
        w.next(kDescription);
        w.text(c->description);
    }
    w.close();
}

// One chunk-table entry.
void write_chunk(DocumentWriter &w, const Chunk &c) {
    static const Key kType("type"), kStart("start"), kLength("length"),
        kDataPosition("data_position");
    w.open();
    w.first(kType);
    w.code(c.type);
    w.next(kStart);
    w.number(c.start);
    w.next(kLength);
    w.number(c.length);
    w.next(kDataPosition);
    w.number(c.data_pos);
    w.close();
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

Json failure(const Failure &f) {
    Json j = Json::object();
    j["section"] = f.section;
    j["message"] = text(f.message);
    return j;
}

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

void print_json(const Report &r, FILE *out) {
    DocumentWriter doc(out);
    doc.member("format_version", kFormatVersion);
    doc.member("file", text(r.filename));
    doc.member("opened", r.opened);
    doc.member("mapped", r.mapped);
    if (r.chunks)
        doc.stream_list("chunks", *r.chunks,
                        [](DocumentWriter &w, const Chunk &c, size_t) { write_chunk(w, c); });
    if (r.resources) {
        const ContentsSection *contents = r.contents ? &*r.contents : nullptr;
        doc.stream_list("resources", *r.resources,
                        [contents](DocumentWriter &w, const Resource &e, size_t i) {
                            const bool has = contents && i < contents->entries.size();
                            write_resource(w, e, has ? &contents->entries[i] : nullptr);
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
