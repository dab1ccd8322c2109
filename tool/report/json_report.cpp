// The JSON presentation of a report: one document on standard output,
// written by nlohmann-json.  Its shape is doc/blorbinfo.schema.json.
//
// Rules: positions and lengths are unsigned integers, resource numbers
// signed as stored; a key whose section was gathered is always present and
// null when the collection lacks the thing (or reading it failed, which the
// errors list then says); keys of sections not gathered are left out; no
// string is ever empty for "absent".  Every byte string of the file goes
// through utf8_text: valid UTF-8 is taken as it is, anything else is read
// byte by byte as Latin-1.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "check_section.h"
#include "report.h"
#include "utf8.h"

namespace blorbinfo {

using Json = nlohmann::ordered_json;

// Bumped whenever a key changes meaning or goes away; new keys may be added
// without it.  2: the document describes a bare story or a record too
// ("describes"), so "mapped" false no longer means nothing else follows.
constexpr int kFormatVersion = 2;

namespace {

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

// The four bytes of a type code, zero bytes included.
void code_bytes(uint32_t id, char (&out)[4]) {
    for (int k = 0; k < 4; k++) out[k] = static_cast<char>((id >> (24 - 8 * k)) & 0xFFu);
}

const char *source_key(Source source) {
    switch (source) {
    case Source::Metadata: return "metadata";
    case Source::UuidMarker: return "uuid_marker";
    case Source::ExecutableHeader: return "executable_header";
    case Source::Executable: return "executable";
    case Source::StoryHeader: return "story_header";
    case Source::StoryName: return "story_name";
    case Source::AccompaniedStory: return "accompanied_story";
    case Source::HiddenUuid: return "hidden_uuid";
    case Source::EmbeddedRecord: return "embedded_record";
    case Source::GameInfo: return "gameinfo";
    case Source::HtmlMarker: return "html_marker";
    }
    return "";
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

// Writes the document to standard output member by member, the lists
// element by element and the records with long texts (the metadata, the
// texts, the check's findings) key by key, so that no more than the largest
// single value is ever held in memory beside the report.  Every value is
// serialized by nlohmann-json (one serializer for the whole document); only
// the separators and the member keys are written here.
//
// When memory runs out while a member is written (guarded), the member is
// finished as well as it can be: a value not yet begun is written as null,
// the lists and objects still open are closed, and the member's key goes
// to the end of the errors list.  The document always parses.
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
    // A member written by write(*this) after its key.
    template <class Write> void member_with(const char *key, Write write) {
        start_member(key);
        write(*this);
    }
    // Runs write, which writes whole members; see the class comment.
    template <class Write> void guarded(const char *key, Write write) {
        const int depth = depth_;
        started_ = nullptr;
        try {
            write();
        } catch (const std::bad_alloc &) {
            if (pending_) null();
            while (depth_ > depth) close();
            // Failed before its key: the member is there all the same.
            if (!started_ && depth == 0) {
                start_member(key);
                null();
            }
            note_lost(key);
        }
    }
    // The errors list: write_entry(writer, failure) for each failure, each
    // guarded, then one entry of section "output" for each member given up
    // (and for the list itself when one of its entries was), written from
    // constant text so that it needs no memory.
    template <class WriteEntry>
    void errors_member(const std::vector<Failure> &errors, WriteEntry write_entry) {
        start_member("errors");
        begin(']', '[');
        for (size_t i = 0; i < errors.size(); i++) {
            if (i) out_.write_character(',');
            pending_ = true;
            guarded("errors", [&] { write_entry(*this, errors[i]); });
        }
        for (int k = 0; k < lost_count_; k++) {
            if (k || !errors.empty()) out_.write_character(',');
            raw("{\"section\":\"output\",\"message\":\"Cannot write ");
            raw(lost_[k]);
            raw(": ");
            raw(bb_err_to_string(BB_E_NOMEM));
            raw("\"}");
        }
        close();
    }
    // How many members were given up.
    int lost_count() const { return lost_count_; }
    // A list whose entries write(writer, item, index) writes.
    // A list of rows made as they are written, row i by rows.make.
    template <class T, class Write> void stream_rows(const char *key, const Rows<T> &rows, Write write) {
        start_member(key);
        T row;
        list(rows.count, [&](size_t i) {
            rows.make(i, row);
            write(*this, row, i);
        });
    }
    template <class T, class Write>
    void stream_list(const char *key, const std::vector<T> &items, Write write) {
        start_member(key);
        list(items.size(), [&](size_t i) { write(*this, items[i], i); });
    }
    // A list of count entries as a value, entry i written by write(i).
    template <class Write> void list(size_t count, Write write) {
        begin(']', '[');
        for (size_t i = 0; i < count; i++) {
            if (i) out_.write_character(',');
            pending_ = true;
            write(i);
        }
        close();
    }
    void finish() {
        out_.write_characters("}\n", 2);
        out_.flush();
    }

    // The pieces of an entry.
    void open() { begin('}', '{'); }
    // Ends the innermost open object or list.
    void close() {
        if (depth_ > 0) out_.write_character(closers_[--depth_]);
        pending_ = false;
    }
    // The first key of an object, and each one after it.
    void first(const Key &key) {
        out_.write_characters(key.text().data() + 1, key.text().size() - 1);
        pending_ = true;
    }
    void next(const Key &key) {
        out_.write_characters(key.text().data(), key.text().size());
        pending_ = true;
    }
    // The serializer writes without allocating: a value is either written
    // whole or, when making it failed, not begun.
    void value(const Json &v) {
        serializer_.dump(v, false, false, 0);
        pending_ = false;
    }
    void null() {
        out_.write_characters("null", 4);
        pending_ = false;
    }
    // A text of this program or the library (valid UTF-8 already), through
    // the scratch value so that its buffer is reused rather than allocated.
    void string(const char *s) {
        scratch_.get_ref<std::string &>().assign(s);
        value(scratch_);
    }
    // Integers in decimal, as the serializer writes them, without making a
    // value of each: the long lists write several per entry.
    void number(uint64_t v) { integer(v); }
    void signed_number(int64_t v) { integer(v); }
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
    void word(const Word &w) {
        out_.write_characters(w.text().data(), w.text().size());
        pending_ = false;
    }
    // Bytes written as they are: constant JSON of this file only.
    void raw(const char *json) {
        out_.write_characters(json, std::strlen(json));
        pending_ = false;
    }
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
    // A check finding's type code as the text report shows it
    // (check_code_chars), and its severity's name: the same few in every
    // finding, so these too are serialized once.
    void check_code(uint32_t id) {
        write_cached(check_codes_, id, [this, id] {
            char b[5];
            check_code_chars(id, b);
            scratch_.get_ref<std::string &>().assign(b);
        });
    }
    void severity(int32_t severity) {
        write_cached(severities_, severity, [this, severity] {
            scratch_.get_ref<std::string &>().assign(bb_severity_name(severity));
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
            pending_ = false;
            return;
        }
        make();
        if (cache.size() >= kCached) {
            value(scratch_);
            return;
        }
        const std::string &made = cache.emplace(key, scratch_.dump()).first->second;
        out_.write_characters(made.data(), made.size());
        pending_ = false;
    }
    static constexpr size_t kCached = 4096;

    template <class Int> void integer(Int v) {
        char digits[24];
        const auto made = std::to_chars(digits, digits + sizeof digits, v);
        out_.write_characters(digits, static_cast<size_t>(made.ptr - digits));
        pending_ = false;
    }

    // A member's key: one of this file's plain lower-case names, so its
    // JSON is the name in quotes, written without making a value of it.
    void start_member(const char *key) {
        if (!first_) out_.write_character(',');
        first_ = false;
        started_ = key;
        out_.write_character('"');
        out_.write_characters(key, std::strlen(key));
        out_.write_characters("\":", 2);
        pending_ = true;
    }
    void note_lost(const char *key) {
        for (int k = 0; k < lost_count_; k++)
            if (std::strcmp(lost_[k], key) == 0) return;
        if (lost_count_ < kMaxLost) lost_[lost_count_++] = key;
    }
    void begin(char closer, char opener) {
        out_.write_character(opener);
        if (depth_ < kMaxDepth) closers_[depth_++] = closer;
        pending_ = false;
    }
    static constexpr int kMaxDepth = 16;  // the document nests 6 deep at most
    static constexpr int kMaxLost = 32;
    char closers_[kMaxDepth] = {};
    int depth_ = 0;        // objects and lists open below the document
    bool pending_ = false; // a key or a list place waits for its value
    const char *lost_[kMaxLost] = {};
    const char *started_ = nullptr;  // the last member begun
    int lost_count_ = 0;
    std::shared_ptr<Output> output_;
    Output &out_;
    nlohmann::detail::serializer<Json> serializer_;
    Json scratch_;  // a string value, its buffer reused from one string to the next
    std::unordered_map<uint32_t, std::string> codes_;
    std::unordered_map<int32_t, std::string> formats_;
    std::unordered_map<uint32_t, std::string> check_codes_;
    std::unordered_map<int32_t, std::string> severities_;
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

void write_size(DocumentWriter &w, uint32_t width, uint32_t height) {
    static const Key kWidth("width"), kHeight("height");
    w.open();
    w.first(kWidth);
    w.number(width);
    w.next(kHeight);
    w.number(height);
    w.close();
}

// A fact as a number, or null where facts lacks its bit.
void write_fact(DocumentWriter &w, uint32_t facts, uint32_t bit, uint64_t value) {
    if (facts & bit)
        w.number(value);
    else
        w.null();
}

// Content facts: the picture, sound and story facts each as an object
// (null when the content gives none of them), a fact of such an object that
// the content does not give as null.
void write_content(DocumentWriter &w, const bb_content_info &info) {
    static const Key kFormat("format"), kFormType("form_type"), kSignature("signature"),
        kPicture("picture"), kSound("sound"),
        kChannels("channels"), kSampleRate("sample_rate"), kFrames("frames"),
        kSampleBits("sample_bits"), kStory("story"), kVersion("version"), kRelease("release"),
        kSerial("serial"), kChecksum("checksum"), kLength("length");
    static const Word kMatch("match"), kMismatch("mismatch"), kNone("none");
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
    if (info.facts & BB_FACT_SIZE)
        write_size(w, info.width, info.height);
    else
        w.null();
    w.next(kSound);
    if (info.facts & (BB_FACT_CHANNELS | BB_FACT_RATE | BB_FACT_FRAMES | BB_FACT_BITS)) {
        w.open();
        w.first(kChannels);
        write_fact(w, info.facts, BB_FACT_CHANNELS, info.channels);
        w.next(kSampleRate);
        write_fact(w, info.facts, BB_FACT_RATE, info.sample_rate);
        w.next(kFrames);
        write_fact(w, info.facts, BB_FACT_FRAMES, info.frames);
        w.next(kSampleBits);
        write_fact(w, info.facts, BB_FACT_BITS, info.sample_bits);
        w.close();
    } else {
        w.null();
    }
    w.next(kStory);
    if (info.facts &
        (BB_FACT_VERSION | BB_FACT_RELEASE | BB_FACT_SERIAL | BB_FACT_CHECKSUM | BB_FACT_LENGTH)) {
        w.open();
        w.first(kVersion);
        write_fact(w, info.facts, BB_FACT_VERSION, info.story_version);
        w.next(kRelease);
        write_fact(w, info.facts, BB_FACT_RELEASE, info.story_release);
        w.next(kSerial);
        if (info.facts & BB_FACT_SERIAL)
            w.text(reinterpret_cast<const char *>(info.story_serial), 6);
        else
            w.null();
        w.next(kChecksum);
        write_fact(w, info.facts, BB_FACT_CHECKSUM, info.story_checksum);
        w.next(kLength);
        write_fact(w, info.facts, BB_FACT_LENGTH, info.story_length);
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

// Nothing below makes a JSON object or list as a value: nlohmann-json's
// destructor of one allocates, and an allocation that fails there would end
// the run.  Objects and lists are written piece by piece instead, and only
// scalar values are made.

void write_split_file(DocumentWriter &w, const SplitFile &f) {
    static const Key kUsage("usage"), kNumber("number"), kChunk("chunk"), kFile("file"),
        kSize("size"), kWritten("written"), kOutcome("outcome"), kError("error");
    static const Word kDone("written"), kIncomplete("incomplete"), kNotWritten("not written");
    w.open();
    w.first(kUsage);
    w.code(f.usage);
    w.next(kNumber);
    w.signed_number(f.number);
    w.next(kChunk);
    w.signed_number(f.chunk);
    w.next(kFile);
    w.text(f.name.data(), f.name.size());
    w.next(kSize);
    if (f.located)
        w.number(f.size);
    else
        w.null();
    w.next(kWritten);
    if (f.created)
        w.number(f.written);
    else
        w.null();
    w.next(kOutcome);
    w.word(f.failure.empty() ? kDone : f.created ? kIncomplete : kNotWritten);
    w.next(kError);
    if (f.failure.empty())
        w.null();
    else
        w.text(f.failure.data(), f.failure.size());
    w.close();
}

void write_usage_count(DocumentWriter &w, const UsageCount &c) {
    static const Key kUsage("usage"), kCount("count"), kLowest("lowest"), kHighest("highest");
    const bool ok = c.failure.empty();
    w.open();
    w.first(kUsage);
    w.code(c.usage);
    w.next(kCount);
    if (ok)
        w.signed_number(c.count);
    else
        w.null();
    w.next(kLowest);
    if (ok && c.count > 0)
        w.signed_number(c.lowest);
    else
        w.null();
    w.next(kHighest);
    if (ok && c.count > 0)
        w.signed_number(c.highest);
    else
        w.null();
    w.close();
}

void write_story_header(DocumentWriter &w, const StoryHeaderSection &s) {
    static const Key kRelease("release"), kSerial("serial"), kChecksum("checksum");
    if (!s.header) {
        w.null();
        return;
    }
    w.open();
    w.first(kRelease);
    w.number(s.header->release);
    w.next(kSerial);
    w.text(reinterpret_cast<const char *>(s.header->serial), 6);
    w.next(kChecksum);
    w.number(s.header->checksum);
    w.close();
}

void write_window_sizes(DocumentWriter &w, const ResolutionSection &s) {
    static const Key kStandard("standard"), kMinimum("minimum"), kMaximum("maximum");
    if (!s.window) {
        w.null();
        return;
    }
    const bb_resolution_info &win = *s.window;
    w.open();
    w.first(kStandard);
    write_size(w, win.std_width, win.std_height);
    w.next(kMinimum);
    write_size(w, win.min_width, win.min_height);
    w.next(kMaximum);
    write_size(w, win.max_width, win.max_height);
    w.close();
}

void write_palette(DocumentWriter &w, const PaletteSection &s) {
    static const Key kDepth("depth"), kColors("colors"), kRed("red"), kGreen("green"),
        kBlue("blue");
    if (!s.failure.empty() || !s.present) {
        w.null();
        return;
    }
    w.open();
    w.first(kDepth);
    if (s.is_direct) {
        w.signed_number(s.depth);
        w.next(kColors);
        w.null();
    } else {
        w.null();
        w.next(kColors);
        w.list(s.colors.size(), [&](size_t i) {
            const bb_color &c = s.colors[i];
            w.open();
            w.first(kRed);
            w.number(c.red);
            w.next(kGreen);
            w.number(c.green);
            w.next(kBlue);
            w.number(c.blue);
            w.close();
        });
    }
    w.close();
}

// The copyright, author and annotation texts, each written as it comes.
void write_texts(DocumentWriter &w, const std::vector<Extra> &list) {
    static const Key kCopyright("copyright"), kAuthor("author"), kAnnotation("annotation");
    w.open();
    bool first = true;
    for (const Extra &e : list) {
        const Key &key = e.type == BB_ID_Copyright ? kCopyright
                         : e.type == BB_ID_AUTH    ? kAuthor
                                                   : kAnnotation;
        if (first)
            w.first(key);
        else
            w.next(key);
        first = false;
        w.text(e.text);
    }
    w.close();
}

// A value with where it came from, or null.
void write_sourced(DocumentWriter &w, const std::optional<Sourced<std::string>> &v) {
    static const Key kValue("value"), kSource("source");
    if (!v) {
        w.null();
        return;
    }
    w.open();
    w.first(kValue);
    w.text(v->value.data(), v->value.size());
    w.next(kSource);
    w.value(Json(source_key(v->source)));
    w.close();
}

void write_identity(DocumentWriter &w, const MetadataSection &m) {
    static const Key kIfid("ifid"), kFormat("format"), kTitle("title");
    w.open();
    w.first(kIfid);
    write_sourced(w, m.ifid);
    w.next(kFormat);
    write_sourced(w, m.format);
    w.next(kTitle);
    write_sourced(w, m.title);
    w.close();
}

// A list of texts, or null for none.
void write_texts_or_null(DocumentWriter &w, const std::vector<std::string> &items) {
    if (items.empty()) {
        w.null();
        return;
    }
    w.list(items.size(), [&](size_t i) { w.text(items[i].data(), items[i].size()); });
}

// The metadata record, text by text: a record of many megabytes is never
// held a second time as one value.
void write_record(DocumentWriter &w, const MetadataRecord &rec) {
    static const Key kVersion("version"), kStoryCount("story_count"), kIfids("ifids"),
        kFormat("format"), kDescription("description"), kCover("cover"), kWidth("width"),
        kHeight("height"), kFields("fields"), kStory("story"), kPath("path"), kText("text"),
        kRaw("raw"), kLine("line");
    static const std::vector<Key> bibliographic = [] {
        std::vector<Key> keys;
        std::transform(std::begin(kBibliographicFields), std::end(kBibliographicFields),
                       std::back_inserter(keys), [](const BibliographicField &f) { return Key(f.key); });
        return keys;
    }();
    w.open();
    w.first(kVersion);
    w.text(rec.version);
    w.next(kStoryCount);
    w.signed_number(rec.story_count);
    w.next(kIfids);
    write_texts_or_null(w, rec.ifids);
    w.next(kFormat);
    w.text(rec.format);
    for (size_t i = 0; i < bibliographic.size(); i++) {
        w.next(bibliographic[i]);
        w.text(rec.*kBibliographicFields[i].member);
    }
    w.next(kDescription);
    write_texts_or_null(w, rec.description);
    w.next(kCover);
    if (rec.has_cover) {
        w.open();
        w.first(kFormat);
        w.text(rec.cover_format);
        w.next(kWidth);
        w.text(rec.cover_width);
        w.next(kHeight);
        w.text(rec.cover_height);
        w.next(kDescription);
        w.text(rec.cover_description);
        w.close();
    } else {
        w.null();
    }
    w.next(kFields);
    w.list(rec.fields.size(), [&](size_t i) {
        const MetadataFieldCopy &f = rec.fields[i];
        w.open();
        w.first(kStory);
        w.signed_number(f.story);
        w.next(kPath);
        w.text(f.path.data(), f.path.size());
        w.next(kText);
        w.text(f.text);
        w.next(kRaw);
        w.text(f.raw.data(), f.raw.size());
        w.next(kLine);
        w.number(f.line);
        w.close();
    });
    w.close();
}

// One finding: severity, rule, place ("chunk", "index entry", "metadata" or
// "file"), chunk, chunk_type, offset, entry, usage, number, field, line
// (null where a finding has none) and message.
void write_finding(DocumentWriter &w, const bb_finding &f) {
    static const Key kSeverity("severity"), kRule("rule"), kPlace("place"), kChunk("chunk"),
        kChunkType("chunk_type"), kOffset("offset"), kEntry("entry"), kUsage("usage"),
        kNumber("number"), kField("field"), kLine("line"), kMessage("message");
    static const Word kMetadata("metadata"), kIndexEntry("index entry"), kChunkWord("chunk"),
        kFile("file");
    w.open();
    w.first(kSeverity);
    w.severity(f.severity);
    w.next(kRule);
    w.string(f.rule);
    w.next(kPlace);
    w.word(f.field ? kMetadata : f.entry >= 0 ? kIndexEntry : f.chunk >= 0 ? kChunkWord : kFile);
    w.next(kChunk);
    if (f.chunk >= 0)
        w.signed_number(f.chunk);
    else
        w.null();
    w.next(kChunkType);
    if (f.chunk >= 0)
        w.check_code(f.chunk_type);
    else
        w.null();
    w.next(kOffset);
    w.number(f.offset);
    w.next(kEntry);
    if (f.entry >= 0)
        w.signed_number(f.entry);
    else
        w.null();
    w.next(kUsage);
    if (f.has_resource)
        w.check_code(f.usage);
    else
        w.null();
    w.next(kNumber);
    if (f.has_resource)
        w.signed_number(f.number);
    else
        w.null();
    w.next(kField);
    if (f.field)
        w.string(f.field);
    else
        w.null();
    w.next(kLine);
    if (f.field && f.line)
        w.number(f.line);
    else
        w.null();
    w.next(kMessage);
    w.string(f.message);
    w.close();
}

// One group of findings: rule, severity, shape, message (the findings'
// own when they all say the same, else the shape), count, places (as the
// text shows them), first and every finding's index.
void write_group(DocumentWriter &w, const bb_check_report &c, const FindingGroup &g) {
    static const Key kRule("rule"), kSeverity("severity"), kShape("shape"), kMessage("message"),
        kCount("count"), kPlaces("places"), kFirst("first"), kFindings("findings");
    const bb_finding &f = c.findings[g.first];
    w.open();
    w.first(kRule);
    w.string(f.rule);
    w.next(kSeverity);
    w.severity(f.severity);
    w.next(kShape);
    w.string(g.shape ? g.shape : f.message);
    w.next(kMessage);
    w.string(group_message(c, g));
    w.next(kCount);
    w.number(g.findings.size());
    w.next(kPlaces);
    w.list(g.places.size(), [&](size_t i) { w.string(g.places[i].c_str()); });
    w.next(kFirst);
    w.signed_number(g.first);
    w.next(kFindings);
    w.list(g.findings.size(), [&](size_t i) { w.signed_number(g.findings[i]); });
    w.close();
}

// The check's counts, its findings one finding at a time, and their groups.
void write_check(DocumentWriter &w, const bb_check_report &c, const CheckGroups &groups) {
    static const Key kErrors("errors"), kWarnings("warnings"), kNotes("notes"),
        kFindings("findings"), kGroups("groups");
    w.open();
    w.first(kErrors);
    w.signed_number(c.errors);
    w.next(kWarnings);
    w.signed_number(c.warnings);
    w.next(kNotes);
    w.signed_number(c.notes);
    w.next(kFindings);
    w.list(static_cast<size_t>(c.count > 0 ? c.count : 0),
           [&](size_t i) { write_finding(w, c.findings[i]); });
    w.next(kGroups);
    w.list(groups.groups.size(), [&](size_t i) { write_group(w, c, groups.groups[i]); });
    w.close();
}

// Where a bare story's IFID came from.
const char *story_ifid_key(int32_t source) {
    switch (source) {
    case BB_IFID_FROM_MARKER: return "uuid_marker";
    case BB_IFID_FROM_EXECUTABLE: return "header";
    case BB_IFID_FROM_DIGEST: return "md5";
    case BB_IFID_FROM_HIDDEN_UUID: return "hidden_uuid";
    case BB_IFID_FROM_EMBEDDED_RECORD: return "embedded_record";
    case BB_IFID_FROM_GAMEINFO: return "gameinfo";
    case BB_IFID_FROM_HTML: return "html_marker";
    default: return "unknown";
    }
}

// A bare story: its format, IFIDs with their sources, header facts (null
// where its header gives none) and the record it carries.
void write_story(DocumentWriter &w, const StorySection &s) {
    static const Key kFormat("format"), kCertain("certain"), kVersion("version"), kKind("kind"),
        kSize("size"), kIfids("ifids"), kIfid("ifid"), kSource("source"), kHeader("header"),
        kRelease("release"), kSerial("serial"), kChecksum("checksum"), kLength("length"),
        kMemory("memory_size"), kStack("stack_size"), kCarried("carried");
    if (!s.failure.empty()) {
        w.null();
        return;
    }
    w.open();
    w.first(kFormat);
    w.string(bb_story_format_name(s.format));
    w.next(kCertain);
    w.raw(s.certain ? "true" : "false");
    w.next(kVersion);
    w.text(s.version);
    w.next(kKind);
    w.text(s.kind);
    w.next(kSize);
    w.number(s.size);
    w.next(kIfids);
    w.list(s.ifids.size(), [&](size_t i) {
        w.open();
        w.first(kIfid);
        w.text(s.ifids[i].ifid.data(), s.ifids[i].ifid.size());
        w.next(kSource);
        w.string(story_ifid_key(s.ifids[i].source));
        w.close();
    });
    w.next(kHeader);
    w.open();
    w.first(kRelease);
    write_fact(w, s.facts, BB_STORY_FACT_RELEASE, s.release);
    w.next(kSerial);
    if (s.facts & BB_STORY_FACT_SERIAL)
        w.text(s.serial.data(), s.serial.size());
    else
        w.null();
    w.next(kChecksum);
    write_fact(w, s.facts, BB_STORY_FACT_CHECKSUM, s.checksum);
    w.next(kLength);
    write_fact(w, s.facts, BB_STORY_FACT_LENGTH, s.story_length);
    w.next(kMemory);
    write_fact(w, s.facts, BB_STORY_FACT_MEMORY, s.memory_size);
    w.next(kStack);
    write_fact(w, s.facts, BB_STORY_FACT_MEMORY, s.stack_size);
    w.close();
    w.next(kCarried);
    if (s.carried)
        write_record(w, *s.carried);
    else
        w.null();
    w.close();
}

// What the document describes: what the file was read as.
const char *describes(const Report &r) {
    if (!r.opened) return nullptr;
    switch (r.kind) {
    case FileKind::NotTold:
    case FileKind::Collection: return "collection";
    case FileKind::Story: return "story";
    case FileKind::Record: return "record";
    case FileKind::Zip:
    case FileKind::Neither: return nullptr;
    }
    return nullptr;
}

// One entry of the errors list.
void write_failure(DocumentWriter &w, const Failure &f) {
    static const Key kSection("section"), kMessage("message");
    w.open();
    w.first(kSection);
    w.text(f.section.data(), f.section.size());
    w.next(kMessage);
    w.text(f.message.data(), f.message.size());
    w.close();
}

// Whether the section was given up for want of memory while it was gathered.
bool lost(const Report &r, const char *section) {
    return std::any_of(r.lost.begin(), r.lost.end(),
                       [section](const Failure &f) { return f.section == section; });
}

// Everything before the check.
void write_sections(DocumentWriter &doc, const Report &r) {
    doc.guarded("format_version", [&] { doc.member("format_version", kFormatVersion); });
    doc.guarded("describes", [&] {
        const char *what = describes(r);
        doc.member("describes", what ? Json(what) : Json(nullptr));
    });
    doc.guarded("file", [&] { doc.member_with("file", [&](DocumentWriter &w) {
        w.text(r.filename.data(), r.filename.size());
    }); });
    doc.guarded("opened", [&] { doc.member("opened", r.opened); });
    doc.guarded("mapped", [&] { doc.member("mapped", r.mapped); });
    // A section lost while it was gathered is there, as null.
    auto null_if_lost = [&](const char *key, const char *section) {
        if (lost(r, section)) doc.guarded(key, [&] { doc.member(key, Json(nullptr)); });
    };
    if (r.chunks)
        doc.guarded("chunks", [&] {
            doc.stream_rows("chunks", *r.chunks,
                            [](DocumentWriter &w, const Chunk &c, size_t) { write_chunk(w, c); });
        });
    null_if_lost("chunks", "chunks");
    if (r.resources) {
        const ContentsSection *contents = r.contents ? &*r.contents : nullptr;
        doc.guarded("resources", [&] {
            ContentEntry content;
            doc.stream_rows("resources", *r.resources,
                            [contents, &content](DocumentWriter &w, const Resource &e, size_t i) {
                                const bool has = contents && i < contents->entries.count;
                                if (has) contents->entries.make(i, content);
                                write_resource(w, e, has ? &content : nullptr);
                            });
        });
    }
    null_if_lost("resources", "resources");
    if (r.usage_counts)
        doc.guarded("usage_counts", [&] {
            doc.stream_list("usage_counts", *r.usage_counts,
                            [](DocumentWriter &w, const UsageCount &c, size_t) { write_usage_count(w, c); });
        });
    null_if_lost("usage_counts", "usage_counts");
    if (r.release) doc.guarded("release_number", [&] { doc.member("release_number", *r.release); });
    if (r.story_header)
        doc.guarded("story_header", [&] {
            doc.member_with("story_header",
                            [&](DocumentWriter &w) { write_story_header(w, *r.story_header); });
        });
    if (r.resolution)
        doc.guarded("window_sizes", [&] {
            doc.member_with("window_sizes",
                            [&](DocumentWriter &w) { write_window_sizes(w, *r.resolution); });
        });
    if (r.palette)
        doc.guarded("palette", [&] {
            doc.member_with("palette", [&](DocumentWriter &w) { write_palette(w, *r.palette); });
        });
    null_if_lost("palette", "palette");
    if (r.extras)
        doc.guarded("texts", [&] {
            doc.member_with("texts", [&](DocumentWriter &w) { write_texts(w, *r.extras); });
        });
    null_if_lost("texts", "texts");
    if (r.metadata) {
        const MetadataSection &m = *r.metadata;
        doc.guarded("identity", [&] {
            doc.member_with("identity", [&](DocumentWriter &w) { write_identity(w, m); });
        });
        doc.guarded("metadata", [&] {
            doc.member_with("metadata", [&](DocumentWriter &w) {
                if (m.record)
                    write_record(w, *m.record);
                else
                    w.null();
            });
        });
        doc.guarded("cover", [&] { doc.member("cover", m.cover ? Json(*m.cover) : Json(nullptr)); });
        doc.guarded("story_name", [&] {
            doc.member_with("story_name", [&](DocumentWriter &w) { w.text(m.story_name); });
        });
    }
    for (const char *key : {"identity", "metadata", "cover", "story_name"}) null_if_lost(key, "metadata");
    if (r.split)
        doc.guarded("split", [&] {
            doc.stream_list("split", *r.split,
                            [](DocumentWriter &w, const SplitFile &f, size_t) { write_split_file(w, f); });
        });
    null_if_lost("split", "split");
    if (r.story)
        doc.guarded("story", [&] {
            doc.member_with("story", [&](DocumentWriter &w) { write_story(w, *r.story); });
        });
    null_if_lost("story", "story");
    if (r.record)
        doc.guarded("record", [&] {
            doc.member_with("record", [&](DocumentWriter &w) {
                if (r.record->record)
                    write_record(w, *r.record->record);
                else
                    w.null();
            });
        });
    null_if_lost("record", "record");
}

// The check, the errors list and the document's end.
bool write_finish(DocumentWriter &doc, const Report &r) {
    if (r.check) {
        doc.guarded("check", [&] {
            doc.member_with("check", [&](DocumentWriter &w) {
                if (r.check->report)
                    write_check(w, *r.check->report, r.check->groups);
                else
                    w.null();
            });
        });
    }
    if (lost(r, "check")) doc.guarded("check", [&] { doc.member("check", Json(nullptr)); });
    doc.errors_member(r.errors, write_failure);
    doc.finish();
    return doc.lost_count() == 0;
}

} // namespace

struct JsonPresentation::Writer : DocumentWriter {
    using DocumentWriter::DocumentWriter;
};

JsonPresentation::JsonPresentation(FILE *out) : writer_(std::make_unique<Writer>(out)) {}
JsonPresentation::~JsonPresentation() = default;
void JsonPresentation::sections(const Report &r) { write_sections(*writer_, r); }
bool JsonPresentation::finish(const Report &r) { return write_finish(*writer_, r); }

} // namespace blorbinfo
