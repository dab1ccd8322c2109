// blorbinfo --json: the document of every real collection, of the sample and
// of the fuzz seed corpus fits the published schema, agrees value by value
// with the library's own record of the same file, and lists exactly the
// failure lines of the text mode; plus the rules of the document on small
// fixtures (byte strings, unsigned positions, ratios, errors, split-out).
#include <gtest/gtest.h>


#include <functional>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "blorbmap.h"
#include "testutil.h"

using bbt::Bytes;
using Json = nlohmann::json;

namespace {

// The document a run printed: the whole of standard output must be one
// JSON value and nothing else.
Json parse_document(const bbt::ToolRun &run) {
    // The false turns exceptions off, so malformed text, empty output or anything printed after
    // the first value gives a discarded value instead of a throw. The next line then reports it
    // together with the text that failed to parse.
    Json doc = Json::parse(run.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << "standard output is not one JSON document:\n" << run.out;
    EXPECT_EQ(run.err, "");
    // After a failed parse the callers get an empty object, on which contains() and value() with a
    // default still work. A lookup with at() throws for the missing key, which googletest reports
    // as a failure of the running test.
    return doc.is_discarded() ? Json::object() : doc;
}

// Whether nlohmann-json (an implementation independent of the tool's own
// check) accepts bytes as UTF-8.
bool valid_utf8(const std::string &bytes) {
    // Building a Json from a std::string does not look at the bytes; dump() does, and its default
    // strict handler throws a type_error on the first sequence that is not UTF-8. The dumped text
    // itself is of no interest.
    try {
        (void)Json(bytes).dump();
        return true;
    } catch (const Json::type_error &) {
        return false;
    }
}

// Reads each byte as the code point of the same number and writes it as UTF-8. This cannot fail,
// and bytes below 0x80 come out unchanged.
std::string latin1(const std::string &bytes) {
    std::string out;
    // The bytes must be unsigned here: where char is signed, 0xE9 would be negative, pass the test
    // for less than 0x80 and be copied unconverted.
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Code points 0x80 to 0xFF need exactly two bytes: the top two bits go into the first
            // and the low six into the second. 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// What the document must hold for a byte string of the file.
std::string as_json_text(const std::string &bytes) {
    // The choice is made for the string as a whole. In C3 A9 E9 the first two bytes alone would be
    // valid, but the stray E9 sends all three through latin1(), giving C3 83 C2 A9 C3 A9.
    return valid_utf8(bytes) ? bytes : latin1(bytes);
}

// Takes the code apart from the highest byte down, so 0x50696374 gives "Pict". The result always
// has four bytes; zero bytes are appended like others and count in its length.
std::string code_bytes(uint32_t id) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((id >> shift) & 0xFF);
    return s;
}

// Keeps a missing text apart from an empty one: a null pointer becomes JSON null, while "" becomes
// an empty JSON string.
Json text_or_null(const char *text) { return text ? Json(as_json_text(text)) : Json(nullptr); }

// The failure lines of a text-mode run, in order, as the document holds them.
std::vector<std::string> failure_lines(const std::string &out) {
    // rfind with position 0 matches only at the start of a line, so "Cannot " further along a line
    // is not taken for a failure. Each line goes through as_json_text() because it may quote raw
    // bytes of the file, and only then can it be compared with a message of the document.
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Cannot ", 0) == 0 || line == "Unable to open file.")
            lines.push_back(as_json_text(line));
    return lines;
}

// A document without an "errors" key counts as one without failures. An entry without "message"
// makes at() throw, so a malformed entry is not passed over.
std::vector<std::string> error_messages(const Json &doc) {
    std::vector<std::string> messages;
    for (const Json &e : doc.value("errors", Json::array())) messages.push_back(e.at("message"));
    return messages;
}

// Every file the document must hold for: the real collections, the sample
// and the fuzz seed corpus.
std::vector<std::string> every_input() {
    std::vector<std::string> files;
    // With the error code is_directory() reports a missing folder as false instead of throwing, so
    // a machine without the real collections or the corpus simply tests fewer files.
    std::error_code ec;
    for (const std::string &dir : {bbt::realdata_dir(), std::string(BLORB_CORPUS_DIR)}) {
        if (dir.empty() || !std::filesystem::is_directory(dir, ec)) continue;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            if (e.is_regular_file()) files.push_back(e.path().string());
    }
    // directory_iterator gives the files in no defined order, so they are sorted to make runs
    // comparable. The sample goes in front after the sort, which also means that the list is never
    // empty.
    std::sort(files.begin(), files.end());
    files.insert(files.begin(), BLORB_SAMPLE_PATH);
    return files;
}

// The expected form of a ratio. The cast makes the division a floating one: 2 and 3 give 0.666...,
// where integers would give 0. A denominator of 0 leaves both numbers as they are and makes only
// the value null, so 5 over 0 still shows its 5.
Json ratio_of(uint32_t num, uint32_t den) {
    Json r = {{"numerator", num}, {"denominator", den}};
    r["value"] = den == 0 ? Json(nullptr) : Json(static_cast<double>(num) / den);
    return r;
}

// Compares the document of one file with what the library says of it.
void compare_with_library(const std::string &path, const Json &doc) {
    // Opens the file a second time, apart from the tool's run, and asks the library for everything
    // the document claims. The ASSERT macros leave only this function, so the calling test goes on
    // to its other comparisons after a failure here.
    FILE *file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(doc.at("format_version"), 2);
    EXPECT_EQ(doc.at("file"), as_json_text(path));
    EXPECT_EQ(doc.at("opened"), true);
    // A file that is no collection is described as what it is.
    int32_t kind = BB_FILE_UNKNOWN;
    ASSERT_EQ(bb_classify_file(file, path.c_str(), &kind, nullptr), BB_OK);
    // A file of another kind has no map, so its document must not have "chunks" at all, rather
    // than an empty table. This branch closes the file itself and returns before any of the map
    // calls below.
    if (kind != BB_FILE_COLLECTION) {
        EXPECT_EQ(doc.at("mapped"), false);
        EXPECT_FALSE(doc.contains("chunks"));
        if (kind == BB_FILE_STORY) {
            EXPECT_EQ(doc.at("describes"), "story");
            bb_story_id *id = nullptr;
            ASSERT_EQ(bb_identify_story(file, path.c_str(), &id), BB_OK);
            const Json &story = doc.at("story");
            EXPECT_EQ(story.at("format"), bb_story_format_name(id->format));
            EXPECT_EQ(story.at("size"), id->size);
            // The sizes must agree before the loop, because the loop indexes the JSON array by the
            // library's count.
            ASSERT_EQ(story.at("ifids").size(), static_cast<size_t>(id->ifid_count));
            for (int32_t i = 0; i < id->ifid_count; i++)
                EXPECT_EQ(story.at("ifids")[i].at("ifid"), as_json_text(id->ifids[i].ifid));
            // Only the presence of a carried record is compared here, not what it holds.
            EXPECT_EQ(story.at("carried").is_null(), id->carried == nullptr);
            bb_free_story_id(id);
        } else if (kind == BB_FILE_RECORD) {
            EXPECT_EQ(doc.at("describes"), "record");
            // A record that cannot be read is still described as a record: "describes" stays
            // "record" and the member is null. The library's own result on the same file decides
            // which of the two is expected.
            bb_metadata *md = nullptr;
            if (bb_read_record(file, &md) == BB_OK)
                EXPECT_EQ(doc.at("record").at("story_count"), md->story_count);
            else
                EXPECT_TRUE(doc.at("record").is_null());
            bb_free_record(md);
        } else {
            EXPECT_TRUE(doc.at("describes").is_null());
            ASSERT_EQ(doc.at("errors").size(), 1u);
            EXPECT_EQ(doc.at("errors")[0].at("section"), "file");
            // Only the beginning of the message is compared, as the rest can depend on the file,
            // such as its first bytes quoted for a file of no known kind.
            const std::string said = kind == BB_FILE_ZIP ? "Cannot read file: a zip archive"
                                                         : "Cannot read file: neither a collection";
            EXPECT_EQ(doc.at("errors")[0].at("message").get<std::string>().rfind(said, 0), 0u);
        }
        std::fclose(file);
        return;
    }
    EXPECT_EQ(doc.at("describes"), "collection");
    bb_map_record *map = nullptr;
    // The library's result decides what the document must hold. If the map fails, the whole error
    // array is compared, so it must have exactly one entry, of section "map", worded with the
    // library's text for that same code.
    const bb_error_code created = bb_create_map(file, &map);
    if (created != BB_OK) {
        std::fclose(file);
        EXPECT_EQ(doc.at("mapped"), false);
        EXPECT_FALSE(doc.contains("chunks"));
        EXPECT_EQ(doc.at("errors"),
                  Json::parse(R"([{"section": "map", "message": ")" +
                              std::string("Cannot create map: ") + bb_err_to_string(created) +
                              "\"}]"));
        return;
    }
    EXPECT_EQ(doc.at("mapped"), true);

    // Chunk table.
    const Json &chunks = doc.at("chunks");
    // ASSERT rather than EXPECT, since the loop indexes the array by the map's count.
    ASSERT_EQ(chunks.size(), static_cast<size_t>(map->chunk_count));
    for (int32_t i = 0; i < map->chunk_count; i++) {
        const bb_chunk_entry &c = map->chunks[i];
        // The whole object is compared, here and in most checks below, so a missing or an
        // additional key fails as well as a wrong value. Numbers are compared by value, whether
        // the parser stored them as signed or unsigned.
        EXPECT_EQ(chunks[i], Json({{"type", as_json_text(code_bytes(c.type))},
                                   {"start", c.start_pos},
                                   {"length", c.length},
                                   {"data_position", c.data_pos}}))
            << "chunk " << i;
    }

    // Resource index, in file order, with hints, content and description.
    const bb_description *descs = nullptr;
    int32_t desc_count = 0;
    // A collection without readable descriptions is not a failure of this comparison; every entry
    // is then expected to have a null description.
    const bool descs_ok = bb_get_descriptions(map, &descs, &desc_count) == BB_OK;
    const Json &resources = doc.at("resources");
    ASSERT_EQ(resources.size(), static_cast<size_t>(map->resource_count));
    for (int32_t i = 0; i < map->resource_count; i++) {
        SCOPED_TRACE("resource entry " + std::to_string(i));
        const bb_resource_entry &r = map->resources[i];
        const Json &j = resources[i];
        EXPECT_EQ(j.at("usage"), as_json_text(code_bytes(r.usage)));
        EXPECT_EQ(j.at("number"), r.number);
        EXPECT_EQ(j.at("chunk"), r.chunk);
        // The hint is looked up by chunk, so the usage is tested first: only a picture entry may
        // show scaling, and an entry of another usage must show null. The sound hint below follows
        // the same rule.
        const bb_picture_hint *ph = r.usage == BB_ID_Pict ? bb_chunk_picture_hint(map, r.chunk) : nullptr;
        if (ph)
            EXPECT_EQ(j.at("scaling"), Json({{"standard", ratio_of(ph->std_num, ph->std_den)},
                                             {"minimum", ratio_of(ph->min_num, ph->min_den)},
                                             {"maximum", ratio_of(ph->max_num, ph->max_den)}}));
        else
            EXPECT_TRUE(j.at("scaling").is_null());
        // The hint is a pointer to the stored byte, so no hint and a stored 0 stay apart: the
        // first gives null, the second gives stored 0 with forever true.
        const unsigned char *sh = r.usage == BB_ID_Snd ? bb_chunk_sound_hint(map, r.chunk) : nullptr;
        if (sh)
            EXPECT_EQ(j.at("repeats"), Json({{"stored", *sh}, {"forever", *sh == 0}}));
        else
            EXPECT_TRUE(j.at("repeats").is_null());

        const bb_content_info *info = nullptr;
        // When the library cannot read the content, the entry stays in the list and only its
        // "content" is null.
        if (bb_get_content_info(map, r.chunk, &info) == BB_OK) {
            const Json &c = j.at("content");
            ASSERT_TRUE(c.is_object());
            EXPECT_EQ(c.at("format"), bb_content_format_name(info->format));
            EXPECT_EQ(c.at("form_type"), info->form_type ? Json(as_json_text(code_bytes(info->form_type)))
                                                         : Json(nullptr));
            EXPECT_EQ(c.at("signature"), info->signature == BB_SIGNATURE_MATCH      ? "match"
                                         : info->signature == BB_SIGNATURE_MISMATCH ? "mismatch"
                                                                                    : "none");
            // fact() covers one value and group() an object of several. With only the sample rate
            // known, "sound" is an object whose other three members are null; with none of the
            // four bits set, "sound" itself is null. So a value of 0 in the document is one that
            // was read, never one that is unknown.
            auto fact = [&](uint32_t bit, const Json &v) { return (info->facts & bit) ? v : Json(nullptr); };
            auto group = [&](uint32_t bits, const Json &v) { return (info->facts & bits) ? v : Json(nullptr); };
            EXPECT_EQ(c.at("picture"),
                      group(BB_FACT_SIZE, {{"width", info->width}, {"height", info->height}}));
            EXPECT_EQ(c.at("sound"),
                      group(BB_FACT_CHANNELS | BB_FACT_RATE | BB_FACT_FRAMES | BB_FACT_BITS,
                            {{"channels", fact(BB_FACT_CHANNELS, info->channels)},
                             {"sample_rate", fact(BB_FACT_RATE, info->sample_rate)},
                             {"frames", fact(BB_FACT_FRAMES, info->frames)},
                             {"sample_bits", fact(BB_FACT_BITS, info->sample_bits)}}));
            // The serial is six bytes taken by count, not a C string, so a zero byte within it is
            // kept. It is copied whether or not the fact bit is set, and fact() drops it when it
            // is not.
            const std::string serial(reinterpret_cast<const char *>(info->story_serial), 6);
            EXPECT_EQ(c.at("story"),
                      group(BB_FACT_VERSION | BB_FACT_RELEASE | BB_FACT_SERIAL | BB_FACT_CHECKSUM |
                                BB_FACT_LENGTH,
                            {{"version", fact(BB_FACT_VERSION, info->story_version)},
                             {"release", fact(BB_FACT_RELEASE, info->story_release)},
                             {"serial", fact(BB_FACT_SERIAL, as_json_text(serial))},
                             {"checksum", fact(BB_FACT_CHECKSUM, info->story_checksum)},
                             {"length", fact(BB_FACT_LENGTH, info->story_length)}}));
        } else {
            EXPECT_TRUE(j.at("content").is_null());
        }
        // Descriptions are looked up by usage and number, not by the position of the entry. BB_OK
        // with a null pointer is also treated as no description, so both are tested before the
        // text is read by its length.
        const bb_description *desc = nullptr;
        if (descs_ok && bb_get_description(map, r.usage, r.number, &desc) == BB_OK && desc)
            EXPECT_EQ(j.at("description"), as_json_text(std::string(desc->text, desc->length)));
        else
            EXPECT_TRUE(j.at("description").is_null());
    }

    // Counts by usage, release, story header, window sizes, palette, texts.
    const uint32_t usages[3] = {BB_ID_Exec, BB_ID_Snd, BB_ID_Pict};
    ASSERT_EQ(doc.at("usage_counts").size(), 3u);
    for (int k = 0; k < 3; k++) {
        // The document lists the usages in the order of the array above, and they are compared by
        // position. The limits mean nothing when the count is 0, so they must then be null rather
        // than whatever lo and hi hold.
        int32_t n = -1, lo = -1, hi = -1;
        ASSERT_EQ(bb_count_resources(map, usages[k], &n, &lo, &hi), BB_OK);
        EXPECT_EQ(doc.at("usage_counts")[k],
                  Json({{"usage", code_bytes(usages[k])},
                        {"count", n},
                        {"lowest", n ? Json(lo) : Json(nullptr)},
                        {"highest", n ? Json(hi) : Json(nullptr)}}));
    }
    // Unlike the optional parts that follow, the release number has no null form: it is compared
    // directly with what the library returns.
    EXPECT_EQ(doc.at("release_number"), bb_get_release_num(map));
    if (const bb_zheader_info *h = bb_get_zheader(map))
        EXPECT_EQ(doc.at("story_header"),
                  Json({{"release", h->release},
                        {"serial", as_json_text(std::string(reinterpret_cast<const char *>(h->serial), 6))},
                        {"checksum", h->checksum}}));
    else
        EXPECT_TRUE(doc.at("story_header").is_null());
    if (const bb_resolution_info *w = bb_get_resolution(map))
        EXPECT_EQ(doc.at("window_sizes"),
                  Json({{"standard", {{"width", w->std_width}, {"height", w->std_height}}},
                        {"minimum", {{"width", w->min_width}, {"height", w->min_height}}},
                        {"maximum", {{"width", w->max_width}, {"height", w->max_height}}}}));
    else
        EXPECT_TRUE(doc.at("window_sizes").is_null());
    // A palette is either a colour depth or a list of colours. Both keys are present in either
    // case and the one that does not apply is null, so a reader can tell them apart without
    // looking for missing keys.
    bb_palette_info *pal = nullptr;
    if (bb_get_palette(map, &pal) == BB_OK && pal) {
        if (pal->is_direct) {
            EXPECT_EQ(doc.at("palette"), Json({{"depth", pal->info.depth}, {"colors", nullptr}}));
        } else {
            Json colors = Json::array();
            for (int32_t c = 0; c < pal->info.color_count; c++)
                colors.push_back({{"red", pal->colors[c].red},
                                  {"green", pal->colors[c].green},
                                  {"blue", pal->colors[c].blue}});
            EXPECT_EQ(doc.at("palette"), Json({{"depth", nullptr}, {"colors", colors}}));
        }
    } else {
        EXPECT_TRUE(doc.at("palette").is_null());
    }
    const struct {
        const char *key;
        uint32_t type;
    } texts[] = {{"copyright", BB_ID_Copyright}, {"author", BB_ID_AUTH}, {"annotation", BB_ID_ANNO}};
    for (const auto &t : texts) {
        // The text is taken with its length, so zero bytes inside it are compared too. A chunk
        // that cannot be loaded must show as null under its key, with the key still there.
        bb_load_result res;
        if (bb_load_chunk_by_type(map, BB_LOAD_MEMORY, &res, t.type, 0) == BB_OK)
            EXPECT_EQ(doc.at("texts").at(t.key),
                      as_json_text(std::string(static_cast<const char *>(res.data.ptr), res.length)));
        else
            EXPECT_TRUE(doc.at("texts").at(t.key).is_null()) << t.key;
    }

    // Metadata record, cover, story name, IFID.
    const bb_metadata *md = nullptr;
    if (bb_get_metadata(map, &md) == BB_OK) {
        const Json &m = doc.at("metadata");
        ASSERT_TRUE(m.is_object());
        EXPECT_EQ(m.at("version"), text_or_null(md->version));
        EXPECT_EQ(m.at("story_count"), md->story_count);
        // Without any IFID the record shows null, not an empty array. The loop does not run in
        // that case, so the null stays; the paragraphs of the description below are built the same
        // way.
        Json ifids = md->ifid_count ? Json::array() : Json(nullptr);
        for (int32_t k = 0; k < md->ifid_count; k++) ifids.push_back(as_json_text(md->ifids[k]));
        EXPECT_EQ(m.at("ifids"), ifids);
        EXPECT_EQ(m.at("format"), text_or_null(md->format));
        EXPECT_EQ(m.at("title"), text_or_null(md->title));
        EXPECT_EQ(m.at("author"), text_or_null(md->author));
        EXPECT_EQ(m.at("headline"), text_or_null(md->headline));
        EXPECT_EQ(m.at("first_published"), text_or_null(md->first_published));
        EXPECT_EQ(m.at("genre"), text_or_null(md->genre));
        EXPECT_EQ(m.at("group"), text_or_null(md->group));
        EXPECT_EQ(m.at("series"), text_or_null(md->series));
        EXPECT_EQ(m.at("series_number"), text_or_null(md->series_number));
        EXPECT_EQ(m.at("language"), text_or_null(md->language));
        EXPECT_EQ(m.at("forgiveness"), text_or_null(md->forgiveness));
        Json paras = md->description_count ? Json::array() : Json(nullptr);
        for (int32_t k = 0; k < md->description_count; k++) paras.push_back(as_json_text(md->description[k]));
        EXPECT_EQ(m.at("description"), paras);
        // This cover is what the record says of it, with width and height as the texts they are in
        // the record. The "cover" at the top level, checked further down, is an integer from
        // bb_get_cover().
        if (md->has_cover)
            EXPECT_EQ(m.at("cover"), Json({{"format", text_or_null(md->cover_format)},
                                           {"width", text_or_null(md->cover_width)},
                                           {"height", text_or_null(md->cover_height)},
                                           {"description", text_or_null(md->cover_description)}}));
        else
            EXPECT_TRUE(m.at("cover").is_null());
        ASSERT_EQ(m.at("fields").size(), static_cast<size_t>(md->field_count));
        for (int32_t k = 0; k < md->field_count; k++) {
            // A field may lack "text", which then is null, while its path and raw form are always
            // strings. The fields are compared by position, so their order must be the library's.
            const bb_metadata_field &f = md->fields[k];
            EXPECT_EQ(m.at("fields")[k], Json({{"story", f.story},
                                               {"path", as_json_text(f.path)},
                                               {"text", text_or_null(f.text)},
                                               {"raw", as_json_text(f.raw)},
                                               {"line", f.line}}));
        }
    } else {
        EXPECT_TRUE(doc.at("metadata").is_null());
    }
    int32_t cover = 0;
    if (bb_get_cover(map, &cover) == BB_OK)
        EXPECT_EQ(doc.at("cover"), cover);
    else
        EXPECT_TRUE(doc.at("cover").is_null());
    const char *name = nullptr;
    if (bb_get_story_name(map, &name) == BB_OK)
        EXPECT_EQ(doc.at("story_name"), as_json_text(name));
    else
        EXPECT_TRUE(doc.at("story_name").is_null());
    const char *ifid = nullptr;
    int32_t source = 0;
    // The names the document uses for the library's source values. at() throws for a value that is
    // not listed, so a new source in the library needs a line here. Mind the near pair:
    // BB_IFID_FROM_EXECUTABLE is "executable_header" and BB_IFID_FROM_DIGEST is "executable".
    static const std::map<int32_t, std::string> sources = {
        {BB_IFID_FROM_METADATA, "metadata"},
        {BB_IFID_FROM_MARKER, "uuid_marker"},
        {BB_IFID_FROM_EXECUTABLE, "executable_header"},
        {BB_IFID_FROM_STORY_HEADER, "story_header"},
        {BB_IFID_FROM_DIGEST, "executable"},
        {BB_IFID_FROM_ACCOMPANIED_STORY, "accompanied_story"},
        {BB_IFID_FROM_HIDDEN_UUID, "hidden_uuid"},
        {BB_IFID_FROM_EMBEDDED_RECORD, "embedded_record"},
        {BB_IFID_FROM_GAMEINFO, "gameinfo"},
        {BB_IFID_FROM_HTML, "html_marker"}};
    if (bb_get_ifid(map, &ifid, &source) == BB_OK)
        EXPECT_EQ(doc.at("identity").at("ifid"),
                  Json({{"value", as_json_text(ifid)}, {"source", sources.at(source)}}));
    else
        EXPECT_TRUE(doc.at("identity").at("ifid").is_null());

    // The pointers obtained from the map above are used for the last time before this. The map
    // goes first and the file it was created from is closed after it.
    EXPECT_EQ(bb_destroy_map(map), BB_OK);
    std::fclose(file);
}

} // namespace

TEST(ToolJson, EveryDocumentAgreesWithTheLibraryAndTheTextMode) {
    const std::vector<std::string> inputs = every_input();
    if (bbt::realdata_dir().empty())
        std::cout << "note: no real collections at " << BLORB_REALDATA_DIR << "\n";
    for (const std::string &input : inputs) {
        SCOPED_TRACE(input);
        // Both runs split out files, so each gets a folder of its own; in a shared one the
        // comparison of names at the end of the loop would prove nothing.
        bbt::TempDir json_dir, text_dir;
        const bbt::ToolRun json = bbt::run_tool({"--json", "-s", input}, json_dir.path());
        const Json doc = parse_document(json);
        compare_with_library(input, doc);

        // The same failure lines, in the same order, and the same status as
        // the text mode with every section; the status says whether any.
        // For a file that is no collection the document holds what it is,
        // and the text's letter sections try a map first, as they always
        // did: their line comes before the same lines.
        const bbt::ToolRun text =
            bbt::run_tool({"-As", "--metadata", "--contents", input}, text_dir.path());
        std::vector<std::string> expected = error_messages(doc), shown = failure_lines(text.out);
        // For an opened file that is no collection the text run has one line more than the
        // document, the failed map, and it must be the first. It is checked and removed so that
        // the rest can be compared in order. The ASSERT guards front() and erase() against an
        // empty list.
        if (doc.at("describes") != "collection" && doc.at("opened") == true) {
            ASSERT_FALSE(shown.empty());
            EXPECT_EQ(shown.front().rfind("Cannot create map: ", 0), 0u) << shown.front();
            shown.erase(shown.begin());
        }
        EXPECT_EQ(expected, shown);
        // The statuses are compared only for collections: for a readable story file the failed map
        // is a failure of the text run, while the document has no error and ends with 0.
        if (doc.at("describes") == "collection") {
            EXPECT_EQ(json.status, text.status);
        }
        // The rule of the status in JSON mode: 0 when "errors" is empty, 1 when it has at least
        // one entry.
        EXPECT_EQ(json.status, error_messages(doc).empty() ? 0 : 1);
        if (doc.at("describes") != "collection") {
            // Without the letter sections, the text says what the document does.
            const bbt::ToolRun ours = bbt::run_tool({"--metadata", "--contents", input}, text_dir.path());
            EXPECT_EQ(error_messages(doc), failure_lines(ours.out));
            EXPECT_EQ(json.status, ours.status);
        }
        // Both runs wrote the same split-out files.
        EXPECT_EQ(bbt::names_in(json_dir.path()), bbt::names_in(text_dir.path()));
    }
}

TEST(ToolJson, EveryDocumentFitsTheSchema) {
    // system() gives a nonzero result both when the interpreter is missing and when the import
    // fails, so either one skips the test instead of failing it.
    if (std::system("/usr/bin/python3 -c 'from jsonschema import Draft202012Validator' "
                    ">/dev/null 2>&1") != 0)
        GTEST_SKIP() << "/usr/bin/python3 with the jsonschema module (draft 2020-12) is not available";
    bbt::TempDir docs;
    // The paths of all documents are appended to this one command, so the validator is started
    // once for the whole set rather than once for each document.
    std::string command = std::string("/usr/bin/python3 ") + BLORB_SCHEMA_VALIDATOR + " " +
                          BLORB_SCHEMA_PATH;
    int n = 0;
    auto add = [&](const std::vector<std::string> &args) {
        // The working folder lasts only for this run, so split-out files go with it. The document
        // is written to docs, which lives until the end of the test because the validator reads it
        // later, and the counter keeps the names apart.
        bbt::TempDir work;
        const bbt::ToolRun run = bbt::run_tool(args, work.path());
        const std::string path = docs.file("doc" + std::to_string(n++) + ".json");
        bbt::write_file(path, Bytes(run.out.begin(), run.out.end()));
        command += " " + path;
    };
    for (const std::string &input : every_input()) {
        add({"--json", input});
        add({"--json", "-s", input});
        add({"--json", "--check", input});
    }
    // A document for a file that cannot be opened must fit the schema too. The name lies in the
    // test's own folder, where nothing creates it.
    add({"--json", docs.file("no such file")});
    const std::string log = docs.file("log");
    // Both output streams of the validator go to the log, which becomes the message if the status
    // is not 0.
    const int status = std::system((command + " >" + log + " 2>&1").c_str());
    const Bytes out = bbt::read_file(log);
    EXPECT_EQ(status, 0) << std::string(out.begin(), out.end());

    // The validator is no formality: a document one value off fails it.
    Json doc = parse_document(bbt::run_tool({"--json", BLORB_SAMPLE_PATH}));
    // Each case changes a copy of the sample's document, which was among those validated above.
    // The changes index into it directly, so the sample must remain a collection with at least one
    // chunk.
    const struct {
        const char *what;
        std::function<void(Json &)> change;
    } broken[] = {
        {"a negative start", [](Json &d) { d["chunks"][0]["start"] = -1; }},
        {"an empty string for a missing text", [](Json &d) { d["texts"]["copyright"] = 1; }},
        {"a key left out", [](Json &d) { d.erase("palette"); }},
        {"an unknown key", [](Json &d) { d["extra"] = true; }},
        {"another format version", [](Json &d) { d["format_version"] = 1; }},
        {"a story without its member", [](Json &d) {
             // This case replaces the whole document, so that what it lacks is the "story" member
             // its "describes" calls for.
             d = Json::parse(R"({"format_version": 2, "describes": "story", "file": "s.z5",
                                 "opened": true, "mapped": false, "errors": []})");
         }},
        {"a rule id of no family", [](Json &d) {
             d["check"] = Json::parse(R"({"errors": 0, "warnings": 0, "notes": 1, "findings": [
                 {"severity": "note", "rule": "Q1", "place": "file", "chunk": null,
                  "chunk_type": null, "offset": 0, "entry": null, "usage": null, "number": null,
                  "field": null, "line": null, "message": "x"}]})");
         }},
        {"a collection key in a document without a map", [](Json &d) { d["mapped"] = false; }},
        {"a check without its groups", [](Json &d) {
             // The counts are 0 and the list is empty, so they agree with each other and the
             // absent "groups" is what is left to refuse.
             d["check"] = {{"errors", 0}, {"warnings", 0}, {"notes", 0}, {"findings", Json::array()}};
         }},
        {"a group without its places", [](Json &d) {
             // The innermost braces form one group object and the pair around them the array that
             // holds it. The group has the keys read by the groups test below except "places".
             d["check"] = {{"errors", 0}, {"warnings", 0}, {"notes", 1}, {"findings", Json::array()},
                           {"groups", {{{"rule", "R6"}, {"severity", "note"}, {"shape", "s"}, {"message", "s"},
                                        {"count", 1}, {"first", 0}, {"findings", {0}}}}}};
         }},
    };
    for (const auto &b : broken) {
        SCOPED_TRACE(b.what);
        // A fresh copy for every case, so that one change cannot make a later case fail in its
        // place.
        Json copy = doc;
        b.change(copy);
        const std::string path = docs.file("broken.json");
        const std::string s = copy.dump();
        bbt::write_file(path, Bytes(s.begin(), s.end()));
        const std::string one = std::string("/usr/bin/python3 ") + BLORB_SCHEMA_VALIDATOR + " " +
                                BLORB_SCHEMA_PATH + " " + path + " >/dev/null 2>&1";
        EXPECT_NE(std::system(one.c_str()), 0);
    }
}

// The check's groups: every finding in exactly one, each group's findings
// of its rule, severity and (as the library gives it) shape, its message
// theirs when they all say the same, and each group of several one line of
// the text mode.
TEST(ToolJson, CheckGroupsHoldEveryFindingOnce) {
    // Counts the groups of more than one finding over all inputs. Without it the comparison with
    // the text lines could pass by never being reached.
    size_t grouped = 0;
    for (const std::string &input : every_input()) {
        SCOPED_TRACE(input);
        const Json doc = parse_document(bbt::run_tool({"--json", "--check", input}));
        // contains() has to come first, because operator[] on a const Json requires the key to
        // exist. Files without a check, such as those of no known kind, are passed over.
        if (!doc.contains("check") || doc["check"].is_null()) continue;
        const Json &findings = doc["check"]["findings"];
        const Json &groups = doc["check"]["groups"];
        FILE *file = std::fopen(input.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        // The check of what the file is: a story's or a record's rules, else
        // the collection's.
        int32_t kind = BB_FILE_UNKNOWN;
        ASSERT_EQ(bb_classify_file(file, input.c_str(), &kind, nullptr), BB_OK);
        bbt::Checked checked;
        // The same check is run through the library, because the shape of a finding is available
        // there by its index in the report. That works only if finding i of the document is
        // finding i of the report, so the counts must match before the groups are read.
        checked.err = kind == BB_FILE_STORY    ? bb_check_story(file, input.c_str(), &checked.report)
                      : kind == BB_FILE_RECORD ? bb_check_record(file, &checked.report)
                                               : bb_check_collection(file, input.c_str(), &checked.report);
        std::fclose(file);
        ASSERT_EQ(checked.err, BB_OK);
        const bb_check_report *report = checked.report;
        ASSERT_EQ(findings.size(), static_cast<size_t>(report->count));
        const std::string text = bbt::run_tool({"--check", input}).out;
        // One counter for each finding, raised for every group that names it and read after the
        // last group.
        std::vector<int> seen(findings.size(), 0);
        // Starts below 0 so that a first group beginning with finding 0 passes the strict
        // comparison. Because it is strict, two groups can never begin with the same finding.
        int64_t last_first = -1;
        for (const Json &g : groups) {
            const std::vector<int64_t> members = g["findings"].get<std::vector<int64_t>>();
            ASSERT_FALSE(members.empty());
            EXPECT_EQ(g["count"], members.size());
            EXPECT_EQ(g["first"], members.front());
            EXPECT_GT(members.front(), last_first) << "groups in the order of their first findings";
            last_first = members.front();
            EXPECT_TRUE(std::is_sorted(members.begin(), members.end()));
            bool same = true;
            for (int64_t i : members) {
                // The cast also catches a negative index, which becomes a huge unsigned number and
                // fails the bound before it is used on seen or findings.
                ASSERT_LT(static_cast<size_t>(i), findings.size());
                seen[static_cast<size_t>(i)]++;
                const Json &f = findings[static_cast<size_t>(i)];
                EXPECT_EQ(f["rule"], g["rule"]);
                EXPECT_EQ(f["severity"], g["severity"]);
                EXPECT_EQ(g["shape"], bb_finding_shape(report, static_cast<int32_t>(i)));
                // Every message is compared with that of the group's first member. One difference
                // is enough for the group to be expected to show its shape in place of a message.
                if (f["message"] != findings[static_cast<size_t>(members.front())]["message"]) same = false;
            }
            EXPECT_EQ(g["message"], same ? findings[static_cast<size_t>(members.front())]["message"] : g["shape"]);
            if (members.size() > 1) {
                grouped++;
                // Rebuilds the line of the text mode. A note of rule R6 at two places would read
                // "note R6: A; B (2 findings): message", with A and B the places in the order of
                // the document.
                std::string line = g["severity"].get<std::string>() + " " + g["rule"].get<std::string>() + ": ";
                for (size_t k = 0; k < g["places"].size(); k++)
                    line += (k ? "; " : "") + g["places"][k].get<std::string>();
                line += " (" + std::to_string(members.size()) + " findings): " + g["message"].get<std::string>() + "\n";
                // The newline in front ties the match to the start of a line and the one at the
                // end of line to its end, so a longer message that merely begins the same way is
                // not accepted.
                EXPECT_NE(text.find("\n" + line), std::string::npos) << line;
            }
        }
        // A count of 0 is a finding left out of the groups, 2 or more one that is repeated, within
        // a group or across groups. is_sorted() above accepts equal neighbours, so it is this
        // count that rules them out.
        for (size_t i = 0; i < seen.size(); i++) EXPECT_EQ(seen[i], 1) << "finding " << i;
    }
    // The sample alone need not have repeated findings, so they are demanded only when the real
    // collections or the corpus are there.
    if (!bbt::realdata_dir().empty() || std::filesystem::is_directory(BLORB_CORPUS_DIR)) {
        EXPECT_GT(grouped, 0u) << "some input has repeated findings";
    }
}

namespace {

// A collection whose texts and type codes hold the byte strings of the
// table below, one per "ANNO" chunk and index entry usage.
struct TextCase {
    const char *name;
    // A std::string rather than a C string, because one case has a zero byte in the middle.
    std::string bytes;
    std::string json; // what the document must hold
};

} // namespace

TEST(ToolJson, ByteStringsAreUtf8AsTheyAreElseLatin1) {
    // The expected texts follow from as_json_text(). In "ab" E2 82 the sequence is cut short, so
    // every byte is converted by itself: E2 gives C3 A2 and 82 gives C2 82. The zero byte case
    // passes its length of 3, as a plain literal would end at the "a".
    const std::vector<TextCase> cases = {
        {"ASCII", "plain", "plain"},
        {"valid UTF-8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb2", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb2"},
        {"Latin-1", "caf\xe9", "caf\xc3\xa9"},
        {"one bad byte makes every byte Latin-1", "\xc3\xa9\xe9", "\xc3\x83\xc2\xa9\xc3\xa9"},
        {"overlong form", "\xc0\xaf", "\xc3\x80\xc2\xaf"},
        {"surrogate", "\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},
        {"cut short", "ab\xe2\x82", "ab\xc3\xa2\xc2\x82"},
        {"zero byte", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"empty", "", ""},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.name);
        bbt::Blorb b;
        b.chunk("AUTH", Bytes(c.bytes.begin(), c.bytes.end()));
        bbt::TempDir dir;
        bbt::write_file(dir.file("t.blb"), b.build());
        const bbt::ToolRun run = bbt::run_tool({"--json", "t.blb"}, dir.path());
        const Json doc = parse_document(run);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(doc["texts"]["author"], c.json);
        // The text mode still copies the bytes as they are.
        const bbt::ToolRun text = bbt::run_tool({"-x", "t.blb"}, dir.path());
        // The same bytes are searched for unconverted, even where they are not UTF-8. Only the
        // document converts them.
        EXPECT_NE(text.out.find("Author chunk: " + c.bytes + "\n"), std::string::npos);
    }

    // Type codes of four bytes, zero bytes kept (the text mode stops at them).
    bbt::Blorb b;
    // The literal is in two parts because a hex escape takes in every hex digit that follows, and
    // "A" is one. Joined they are the four bytes FF FE 41 00.
    const int odd = b.chunk(bbt::id("\xff\xfe" "A\0"), Bytes(2, 0));
    b.index({{bbt::id("P\xe9\0\0"), 3, odd}});
    bbt::TempDir dir;
    bbt::write_file(dir.file("c.blb"), b.build());
    const Json doc = parse_document(bbt::run_tool({"--json", "c.blb"}, dir.path()));
    // Chunk 0 is the resource index, so the first chunk added is number 1. FF and FE become two
    // bytes each and the other two stay, which makes 6; the length is given so that the zero at
    // the end is compared as well.
    EXPECT_EQ(doc["chunks"][1]["type"], std::string("\xc3\xbf\xc3\xbe" "A\0", 6));
    EXPECT_EQ(doc["resources"][0]["usage"], std::string("P\xc3\xa9\0\0", 5));
}

TEST(ToolJson, ValuesAreTheValuesNotTheirTextForms) {
    // Resource numbers signed as stored; ratios with their value, null where
    // the denominator is 0; window sizes and repeat bytes as numbers.
    bbt::Blorb b;
    // The data are four zero bytes, neither a picture nor a sound, yet the run is expected to end
    // with status 0. The test is about numbers, not about content.
    const int p1 = b.chunk("PNG ", Bytes(4, 0));
    const int p2 = b.chunk("JPEG", Bytes(4, 0));
    const int s1 = b.chunk("OGGV", Bytes(4, 0));
    b.index({{"Pict", -7, p1}, {"Pict", 2147483647, p2}, {"Snd ", 3, s1}});
    // The maximum width of 4000000000 is above 2147483647, so read as a signed number it would
    // come out as -294967296. The rows below it are a picture number followed by the standard,
    // minimum and maximum ratios, as the expected values show: -7 has 2/3, 0/0 and 5/0.
    b.chunk("Reso", bbt::reso(bbt::Window{600, 400, 0, 0, 4000000000u, 3},
                              {{-7, 2, 3, 0, 0, 5, 0}, {2147483647, 1, 1, 1, 2, 2, 1}}));
    // 256 is 0x100, whose lowest byte is 0. The document shows that one byte, so sound 3 has
    // stored 0 and forever true.
    b.chunk("Loop", bbt::loop({{3, 256}}));
    bbt::TempDir dir;
    bbt::write_file(dir.file("v.blb"), b.build());
    const bbt::ToolRun run = bbt::run_tool({"--json", "v.blb"}, dir.path());
    const Json doc = parse_document(run);
    EXPECT_EQ(run.status, 0);
    const Json &res = doc["resources"];
    ASSERT_EQ(res.size(), 3u);
    EXPECT_EQ(res[0]["number"], -7);
    EXPECT_EQ(res[0]["scaling"],
              Json::parse(R"({"standard": {"numerator": 2, "denominator": 3, "value": 0.6666666666666666},
                              "minimum": {"numerator": 0, "denominator": 0, "value": null},
                              "maximum": {"numerator": 5, "denominator": 0, "value": null}})"));
    EXPECT_EQ(res[1]["number"], 2147483647);
    EXPECT_EQ(res[1]["scaling"]["minimum"],
              Json::parse(R"({"numerator": 1, "denominator": 2, "value": 0.5})"));
    EXPECT_TRUE(res[1]["repeats"].is_null());
    EXPECT_TRUE(res[2]["scaling"].is_null());
    EXPECT_EQ(res[2]["repeats"], Json::parse(R"({"stored": 0, "forever": true})"));
    EXPECT_EQ(doc["window_sizes"], Json::parse(R"({"standard": {"width": 600, "height": 400},
                                                   "minimum": {"width": 0, "height": 0},
                                                   "maximum": {"width": 4000000000, "height": 3}})"));
    // Index 2 is "Pict" by the fixed order Exec, Snd, Pict. The lowest number is negative here,
    // which shows that the limits are compared as signed numbers.
    EXPECT_EQ(doc["usage_counts"][2], Json::parse(R"({"usage": "Pict", "count": 2,
                                                      "lowest": -7, "highest": 2147483647})"));
    EXPECT_EQ(doc["usage_counts"][0], Json::parse(R"({"usage": "Exec", "count": 0,
                                                      "lowest": null, "highest": null})"));
    // What the collection lacks is null, never an empty string.
    for (const char *key : {"story_header", "palette", "metadata", "cover", "story_name"})
        EXPECT_TRUE(doc[key].is_null()) << key;
    EXPECT_EQ(doc["texts"], Json::parse(R"({"copyright": null, "author": null, "annotation": null})"));
    // A collection without a release number gives 0, not null.
    EXPECT_EQ(doc["release_number"], 0);
}

TEST(ToolJson, PositionsAndLengthsPast2GiBAreUnsigned) {
    // The text list prints these as -2147483604 and -2147483648.
    const uint64_t png_at = 0x8000002Cu;
    // Eight bytes of chunk header, then the five of "hello" and one of padding to an even length.
    // The sum still fits 32 bits, so the FORM size, which is end - 8, is not cut by the cast.
    const uint64_t end = png_at + 8 + 6;
    bbt::TempDir dir;
    const std::string path = dir.file("big.blb");
    // The offsets are: FORM at 0, IFRS at 8, RIdx at 12 with 16 bytes of data (a count of 4 and
    // one entry of 12), and DATA at 36 with its data from 44. The index entry points to the start
    // of the PNG chunk, not to its data.
    const Bytes head = bbt::cat({bbt::text("FORM"), bbt::be32(static_cast<uint32_t>(end - 8)),
                                 bbt::text("IFRS"), bbt::text("RIdx"), bbt::be32(16), bbt::be32(1),
                                 bbt::text("Pict"), bbt::be32(7),
                                 bbt::be32(static_cast<uint32_t>(png_at)), bbt::text("DATA"),
                                 bbt::be32(0x80000000u)});
    // Only the header and the last chunk are given as contents; the 2 GiB between them are left as
    // a hole, so the test needs hardly any disk space.
    if (!bbt::make_sparse(path, end,
                     {{0, head}, {png_at, bbt::cat({bbt::text("PNG "), bbt::be32(5), bbt::text("hello"), Bytes{0}})}}))
        GTEST_SKIP() << "the file system refuses a sparse file of 2 GiB";
    const Json doc = parse_document(bbt::run_tool({"--json", "big.blb"}, dir.path()));
    EXPECT_EQ(doc["chunks"][1], Json::parse(R"({"type": "DATA", "start": 36, "length": 2147483648,
                                                "data_position": 44})"));
    // The data begin 8 bytes after the start of the chunk, 2147483692 + 8 = 2147483700. The length
    // is 5, without the padding byte.
    EXPECT_EQ(doc["chunks"][2], Json::parse(R"({"type": "PNG ", "start": 2147483692, "length": 5,
                                                "data_position": 2147483700})"));
}

TEST(ToolJson, FailuresAreListedWithTheirSectionAndTheTextModesWords) {
    bbt::Blorb plte;
    // One byte of palette data that the library must refuse. The author chunk beside it serves
    // further down to show that the rest of the collection is still reported.
    plte.chunk("Plte", Bytes{8});
    plte.chunk("AUTH", bbt::text("Someone"));

    bbt::Blorb split;
    const int exec = split.chunk("ZCOD", bbt::text("zcode data"));
    split.index({{"Exec", 0, exec}});

    bbt::Blorb record;
    const int pic = record.chunk("PNG ", bbt::cat({Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A},
                                                   bbt::text("IHDR")}));  // header cut short
    record.index({{"Pict", 1, pic}});
    // The elements are never closed, so the record cannot be parsed. With the picture above this
    // collection fails in two sections, which puts the order of the errors to the test.
    record.chunk("IFmd", bbt::text("<ifindex version=\"1.0\"><story>"));

    // In the second case the FORM size of 12 matches a file of 20 bytes, but the RIdx header at
    // its very end asks for 255 more, so no map can be made.
    const struct {
        const char *name;
        Bytes data;
        bool make_blocker; // a folder named chu_E0 where the split-out writes
        std::vector<std::string> args;
        // JSON text, compared as a whole array, so the number and the order of the errors count
        // too. Where a message has a closing parenthesis right before a quote, the raw string uses
        // the delimiter J, since that pair would otherwise end it.
        std::string errors;
    } cases[] = {
        {"palette that cannot be decoded", plte.build(), false, {"--json", "f.blb"},
         R"([{"section": "palette", "message": "Cannot load palette data: bad format in Blorb file"}])"},
        {"a collection whose chunk runs past its end",
         bbt::cat({bbt::text("FORM"), bbt::be32(12), bbt::text("IFRSRIdx"), bbt::be32(255)}), false,
         {"--json", "-s", "f.blb"},
         R"([{"section": "map", "message": "Cannot create map: bad format in Blorb file"}])"},
        {"not a collection", bbt::text("hello, world"), false, {"--json", "-s", "f.blb"},
         R"J([{"section": "file", "message": "Cannot read file: neither a collection, a story file nor a record (it begins 68 65 6C 6C 6F 2C 20 77, \"hello, w\")"}])J"},
        {"a zip archive", bbt::text("PK\x03\x04 files inside"), false, {"--json", "--check", "f.blb"},
         R"J([{"section": "file", "message": "Cannot read file: a zip archive, which holds files rather than being one (unpack it and name the file inside)"}])J"},
        {"missing file", {}, false, {"--json", "missing.blb"},
         R"([{"section": "file", "message": "Unable to open file."}])"},
        {"split-out file that cannot be made", split.build(), true, {"--json", "-s", "f.blb"},
         R"([{"section": "split", "message": "Cannot write file chu_E0: Is a directory"}])"},
        {"record and content that cannot be read, in the order of the text", record.build(), false,
         {"--json", "f.blb"},
         R"([{"section": "metadata", "message": "Cannot read metadata: bad format in Blorb file"},
             {"section": "contents", "message": "Cannot read 'Pict' 1 in chunk 1: bad format in Blorb file"}])"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bbt::TempDir dir;
        // The case of the missing file has no data, so nothing is written and the folder stays
        // empty.
        if (!c.data.empty()) bbt::write_file(dir.file("f.blb"), c.data);
        // A folder of the same name makes opening the file for writing fail in the same way for
        // every user, while permission bits would not stop the superuser.
        if (c.make_blocker) mkdir(dir.file("chu_E0").c_str(), 0755);
        const bbt::ToolRun run = bbt::run_tool(c.args, dir.path());
        const Json doc = parse_document(run);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(doc["errors"], Json::parse(c.errors));
    }

    // Where the failure sits in the document.
    bbt::TempDir dir;
    bbt::write_file(dir.file("p.blb"), plte.build());
    // A failure leaves its own part null and does not stop the others: the author is still there
    // although the palette could not be decoded.
    Json doc = parse_document(bbt::run_tool({"--json", "p.blb"}, dir.path()));
    EXPECT_TRUE(doc["palette"].is_null());
    EXPECT_EQ(doc["texts"]["author"], "Someone");
    bbt::write_file(dir.file("r.blb"), record.build());
    doc = parse_document(bbt::run_tool({"--json", "r.blb"}, dir.path()));
    EXPECT_TRUE(doc["metadata"].is_null());
    // The picture's content is null, but its entry keeps its place and its usage, so the positions
    // in "resources" do not shift.
    EXPECT_TRUE(doc["resources"][0]["content"].is_null());
    EXPECT_EQ(doc["resources"][0]["usage"], "Pict");

    // The whole document is compared, which also proves that no key of a collection appears in it.
    // The eight bytes quoted in the message are the first eight of the file.
    bbt::write_file(dir.file("x.blb"), bbt::text("hello, world"));
    doc = parse_document(bbt::run_tool({"--json", "x.blb"}, dir.path()));
    EXPECT_EQ(doc, Json::parse(R"J({"format_version": 2, "describes": null, "file": "x.blb", "opened": true,
                                   "mapped": false, "errors": [{"section": "file",
                                   "message": "Cannot read file: neither a collection, a story file nor a record (it begins 68 65 6C 6C 6F 2C 20 77, \"hello, w\")"}]})J"));
    // A FORM whose type is not IFRS. Only the number of errors is checked: asking for a section
    // with -c must not add a second failure to the first.
    bbt::write_file(dir.file("y.blb"), bbt::text("FORM\0\0\0\4IFZS"));
    doc = parse_document(bbt::run_tool({"--json", "-c", "y.blb"}, dir.path()));
    EXPECT_EQ(doc["errors"].size(), 1u) << doc.dump();
    doc = parse_document(bbt::run_tool({"--json", "none.blb"}, dir.path()));
    // A file that could not be opened differs from one that is no collection in "opened" being
    // false; "describes" is null for both.
    EXPECT_EQ(doc, Json::parse(R"({"format_version": 2, "describes": null, "file": "none.blb", "opened": false,
                                   "mapped": false, "errors": [{"section": "file",
                                   "message": "Unable to open file."}]})"));
}

TEST(ToolJson, SplitOutStillHappensAndEachFileIsListed) {
    bbt::Blorb b;
    const int exec = b.chunk("ZCOD", bbt::text("zcode data"));
    // A sound kept as a FORM is split out with its header: 8 bytes of FORM and size, 4 of "AIFF"
    // and 6 of data make the 18 expected below. The other two resources are written as their data
    // alone.
    const int snd = b.form("AIFF", bbt::text("sound!"));
    const int pic = b.chunk("PNG ", bbt::text("png"));
    b.index({{"Exec", 0, exec}, {"Snd ", 1, snd}, {"Pict", -2, pic}});
    const Bytes file = b.build();

    bbt::TempDir dir;
    bbt::write_file(dir.file("f.blb"), file);
    // The blocked file is the second of three, so the test also shows that a failure does not keep
    // the later resources from being written.
    mkdir(dir.file("chu_S1").c_str(), 0755);
    const bbt::ToolRun run = bbt::run_tool({"-s", "--json", "f.blb"}, dir.path());
    const Json doc = parse_document(run);
    EXPECT_EQ(run.status, 1);
    // "written" is null where the file could not be made and a number where copying began. The
    // failure is repeated in the entry itself, and a negative resource number goes into the file
    // name with its sign, as in chu_P-2.
    EXPECT_EQ(doc["split"], Json::parse(R"([
        {"usage": "Exec", "number": 0, "chunk": 1, "file": "chu_E0", "size": 10, "written": 10,
         "outcome": "written", "error": null},
        {"usage": "Snd ", "number": 1, "chunk": 2, "file": "chu_S1", "size": 18, "written": null,
         "outcome": "not written", "error": "Cannot write file chu_S1: Is a directory"},
        {"usage": "Pict", "number": -2, "chunk": 3, "file": "chu_P-2", "size": 3, "written": 3,
         "outcome": "written", "error": null}])"));
    EXPECT_EQ(bbt::read_file(dir.file("chu_E0")), bbt::text("zcode data"));
    EXPECT_EQ(bbt::read_file(dir.file("chu_P-2")), bbt::text("png"));

    // A resource cut short by the end of the file: the bytes copied are
    // counted, and the file holds them.
    bbt::Blorb cut;
    const int big = cut.chunk("ZCOD", Bytes(100, 'z'));
    cut.index({{"Exec", 0, big}});
    Bytes short_file = cut.build();
    // The ZCOD chunk is last and its length of 100 is even, so no padding follows it. Taking 40
    // bytes off the file therefore leaves 60 of its data, while its header still says 100.
    short_file.resize(short_file.size() - 40);
    bbt::TempDir dir2;
    bbt::write_file(dir2.file("c.blb"), short_file);
    const bbt::ToolRun cut_run = bbt::run_tool({"-s", "--json", "c.blb"}, dir2.path());
    const Json cut_doc = parse_document(cut_run);
    EXPECT_EQ(cut_run.status, 1);
    EXPECT_EQ(cut_doc["split"], Json::parse(R"([
        {"usage": "Exec", "number": 0, "chunk": 1, "file": "chu_E0", "size": 100, "written": 60,
         "outcome": "incomplete", "error": "Cannot write file chu_E0: cannot read from file"}])"));
    // The incomplete file stays in the folder. Its entry says "incomplete", and "written" is the
    // number of bytes it holds.
    EXPECT_EQ(bbt::names_in(dir2.path()), (std::vector<std::string>{"c.blb", "chu_E0"}));
    EXPECT_EQ(bbt::read_file(dir2.file("chu_E0")), Bytes(60, 'z'));

    // Without -s nothing is written and the key is absent.
    bbt::TempDir dir3;
    bbt::write_file(dir3.file("f.blb"), file);
    // -A asks for the sections but does not include splitting out. The folder must then hold
    // nothing but the input file.
    const Json plain = parse_document(bbt::run_tool({"--json", "-A", "f.blb"}, dir3.path()));
    EXPECT_FALSE(plain.contains("split"));
    EXPECT_EQ(bbt::names_in(dir3.path()), std::vector<std::string>{"f.blb"});
}

TEST(ToolJson, FaultyCommandLineStillPrintsTheUsageText) {
    bbt::TempDir dir;
    // The three faults are no file name, an unknown option and two file names. In each of them
    // --json comes first, so it has been seen before the fault is found.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--json"}, {"--json", "-q", "f.blb"}, {"--json", "a", "b"}}) {
        const bbt::ToolRun run = bbt::run_tool(args, dir.path(), "blorbinfo");
        // Status 2 sets a faulty command line apart from status 1, a run that met failures. A
        // program reading the output needs the difference, because only with 2 is the output not a
        // JSON document.
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.out.find("usage: blorbinfo [ -urscnzwpxA ] filename\n"), std::string::npos);
        EXPECT_TRUE(Json::parse(run.out, nullptr, false).is_discarded());
    }
}
