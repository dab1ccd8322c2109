// blorbinfo's report: what each section shows, gathered once from the
// library (gather_report.cpp: values, and failure lines in the order they
// occur), then presented either as text (text_report.cpp) or as one JSON
// document (json_report.cpp); run_report.cpp drives the two in stages.
// blorbinfo, the page's module, the tests and the fuzz targets all come in
// through run().  Plain records only: the map is gone by the time a report
// is presented, so everything in it is a copy.
//
// Adding a section: a Selection flag, a record below with an optional slot
// in Report, a gather step in gather_report.cpp at the section's place (with
// the map's sections, or after them for one that reads the file without a
// map), and one presenter in each output file.
#ifndef BLORBINFO_REPORT_H
#define BLORBINFO_REPORT_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blorbmap.h"
#include "check_section.h"

namespace blorbinfo {

struct Report;

// A step of the report that writes files (blorbinfo's split-out): the
// report itself writes none, so the program that wants it hands it in.
// It fills r.split and records its failure lines in r.errors.
using SplitStep = void (*)(Report &r, bb_map_record *map);

// The sections to gather.  The text output prints exactly these; the JSON
// document asks for all of them (the split-out only with -s).
struct Selection {
    bool byusage = false;
    bool resources = false;
    bool split = false;
    bool chunks = false;
    bool release = false;
    bool zheader = false;
    bool resolution = false;
    bool palette = false;
    bool extras = false;
    bool metadata = false;
    bool contents = false;
    bool check = false;  // --check: needs no map
    SplitStep split_out = nullptr;  // what split does; without it, nothing
    // The letter sections only for a collection: the JSON document asks for
    // every section, and a story or a record has none of the map's.
    bool letters_for_collections_only = false;
};

// What a file is, by its content (bb_classify_file): told only when a
// section that reads a story or a record too is asked (--metadata,
// --contents, --check), so that the letter sections alone read as ever.
enum class FileKind {
    NotTold,     // not asked, or it could not be told: read as a collection
    Collection,
    Story,
    Record,
    Zip,         // refused: it holds files
    Neither,     // neither a collection, a story file nor a record
};

// A failure line, without its newline, and the section it belongs to, named
// by that section's key in the JSON document ("file", "map", "usage_counts",
// "split", "palette", "texts", "metadata", "contents", "story", "record", "check").
struct Failure {
    std::string section;
    std::string message;
};

// In the records below an empty failure string means "no failure"; a
// failure's text is never empty.

// A list of a section that has a row for every chunk or index entry: each
// row is made from the map as the list is presented (the map stays open
// until then), so that a report never holds a copy of a million of them.
// make fills row i of count, and records its failure line, if any, in the
// report's errors; it may throw std::bad_alloc.
template <class T> struct Rows {
    size_t count = 0;
    std::function<void(size_t, T &)> make;
};

struct UsageCount {
    uint32_t usage = 0;
    std::string failure;
    int32_t count = 0, lowest = 0, highest = 0;
};

struct Resource {
    uint32_t usage = 0;
    int32_t number = 0;
    int32_t chunk = 0;
    std::optional<bb_picture_hint> scaling; // pictures only
    std::optional<unsigned char> repeats;   // sounds only: the stored byte, 0 for forever
};

// One file of the split-out.
struct SplitFile {
    uint32_t usage = 0;
    int32_t number = 0;
    int32_t chunk = 0;
    std::string name;
    bool located = false;  // the chunk was found; size is then set
    uint32_t size = 0;     // the bytes to copy
    bool created = false;  // the file was opened for writing
    uint64_t written = 0;  // bytes copied into it
    std::string failure;
};

struct Chunk {
    uint32_t type = 0;
    uint32_t start = 0;
    uint32_t length = 0;
    uint32_t data_pos = 0;
};

struct StoryHeaderSection {
    std::optional<bb_zheader_info> header;
};

struct ResolutionSection {
    std::optional<bb_resolution_info> window;
};

struct PaletteSection {
    std::string failure;
    bool present = false;
    bool is_direct = false;
    int32_t depth = 0;
    std::vector<bb_color> colors;
};

// One of the copyright, author and annotation texts, bytes as stored.
struct Extra {
    uint32_t type = 0;
    std::string failure;
    std::optional<std::string> text;
};

struct MetadataFieldCopy {
    int32_t story = 0;
    std::string path;
    std::optional<std::string> text;
    std::string raw;
    uint32_t line = 0;
};

// A copy of bb_metadata.
struct MetadataRecord {
    std::optional<std::string> version;
    int32_t story_count = 0;
    std::vector<std::string> ifids;
    std::optional<std::string> format;
    std::optional<std::string> title, author, headline, first_published, genre, group, series,
        series_number, language, forgiveness;
    std::vector<std::string> description;
    bool has_cover = false;
    std::optional<std::string> cover_format, cover_width, cover_height, cover_description;
    std::vector<MetadataFieldCopy> fields;
};

// The record's single-text bibliographic fields in the order both outputs
// show them: the text label and the JSON key.
struct BibliographicField {
    const char *label;
    const char *key;
    std::optional<std::string> MetadataRecord::*member;
};
inline constexpr BibliographicField kBibliographicFields[] = {
    {"Title", "title", &MetadataRecord::title},
    {"Author", "author", &MetadataRecord::author},
    {"Headline", "headline", &MetadataRecord::headline},
    {"First published", "first_published", &MetadataRecord::first_published},
    {"Genre", "genre", &MetadataRecord::genre},
    {"Group", "group", &MetadataRecord::group},
    {"Series", "series", &MetadataRecord::series},
    {"Series number", "series_number", &MetadataRecord::series_number},
    {"Language", "language", &MetadataRecord::language},
    {"Forgiveness", "forgiveness", &MetadataRecord::forgiveness},
};

// Where a value of the story's identity came from.
enum class Source {
    Metadata,        // the metadata record ("IFmd")
    UuidMarker,      // a "UUID://...//" marker in the executable
    ExecutableHeader,// made from the executable's header
    Executable,      // the executable's chunk type
    StoryHeader,     // the "IFhd" chunk
    StoryName,       // the "SNam" chunk
    AccompaniedStory,// the IFID of the story a collection without one accompanies
    HiddenUuid,      // the UUID a Hugo story hides
    EmbeddedRecord,  // the record an ADRIFT 5 story embeds
    GameInfo,        // a TADS story's GameInfo
    HtmlMarker,      // an HTML story's IFID markers
};

template <class T> struct Sourced {
    T value;
    Source source;
};

struct MetadataSection {
    std::string record_failure;
    std::optional<MetadataRecord> record;
    std::string ifid_failure;
    std::optional<Sourced<std::string>> ifid;
    std::string name_failure;
    std::optional<std::string> story_name;  // "SNam", as UTF-8
    std::string cover_failure;
    std::optional<int32_t> cover;           // the "Fspc" picture number
    // Derived: the record's format, else the executable's, else the story header's.
    std::optional<Sourced<std::string>> format;
    // Derived: the record's title, else the story name.
    std::optional<Sourced<std::string>> title;
};

// One index entry's content.
struct ContentEntry {
    uint32_t usage = 0;
    int32_t number = 0;
    int32_t chunk = 0;
    uint32_t chunk_type = 0;
    uint32_t length = 0;
    std::string failure;
    std::optional<bb_content_info> info;
    std::optional<std::string> description;  // "RDes" text, bytes as stored
};

struct ContentsSection {
    std::string descriptions_failure;
    Rows<ContentEntry> entries;  // one per index entry, in index order
};

// A bare story file, as bb_identify_story reads it.
struct StoryIfidCopy {
    std::string ifid;
    int32_t source = 0;  // a bb_ifid_source
};

struct StorySection {
    std::string failure;
    int32_t format = BB_STORY_UNKNOWN;
    bool certain = false;
    std::optional<std::string> version, kind;
    uint32_t facts = 0;  // BB_STORY_FACT_ bits
    uint32_t release = 0;
    std::string serial;  // bytes as stored
    uint32_t checksum = 0, story_length = 0, memory_size = 0, stack_size = 0;
    uint64_t size = 0;
    std::vector<StoryIfidCopy> ifids;
    std::optional<MetadataRecord> carried;
};

// A free-standing iFiction record.
struct RecordSection {
    std::string failure;
    std::optional<MetadataRecord> record;
};

// Gives the map back when a report lets go of it unpresented.
struct MapCloser {
    void operator()(bb_map_record *map) const { bb_destroy_map(map); }
};

// The check's report as the library hands it out (released when the last
// copy goes), or the failure line when the check could not be done; and
// the groups its findings fall into.
struct CheckSection {
    std::string failure;
    std::shared_ptr<const bb_check_report> report;
    CheckGroups groups;
};

struct Report {
    std::string filename;
    bool opened = false;  // the file could be opened
    bool mapped = false;  // and its map created
    // Present exactly when their section was gathered.
    std::optional<std::vector<UsageCount>> usage_counts;
    std::optional<Rows<Resource>> resources;
    std::optional<std::vector<SplitFile>> split;
    std::optional<Rows<Chunk>> chunks;
    std::optional<uint16_t> release;
    std::optional<StoryHeaderSection> story_header;
    std::optional<ResolutionSection> resolution;
    std::optional<PaletteSection> palette;
    std::optional<std::vector<Extra>> extras;
    std::optional<MetadataSection> metadata;
    std::optional<ContentsSection> contents;
    std::optional<CheckSection> check;
    // What the file is, and for a story or a record its section (in the
    // place of the map's metadata and contents, which it has none of).
    FileKind kind = FileKind::NotTold;
    std::optional<StorySection> story;
    std::optional<RecordSection> record;
    // The line saying a file is a zip archive or neither of the three, and
    // the one saying what it is could not be told for want of memory.
    std::string kind_failure;
    std::string classify_failure;
    // The failure lines of "file" and "map" that no section holds.
    std::string open_failure;
    std::string create_failure;
    std::string destroy_failure;
    // Every failure line, in the order the text output prints them.
    std::vector<Failure> errors;
    // Sections that could not be gathered for want of memory: the section's
    // slot is then empty, and its failure line (also in errors) is here, to
    // be shown where the section would be.
    std::vector<Failure> lost;
    // The map the row lists are made from, open from gather_sections to
    // drop_sections.
    std::unique_ptr<bb_map_record, MapCloser> map;
    // Memory ran out while a row list was presented as text (which can
    // record no failure line then): the run still fails.
    mutable bool presentation_lost = false;
};

// The failure line of a section lost for want of memory, by the section's
// key ("usage_counts", "resources", "split", "chunks", "palette", "texts",
// "metadata", "contents", "story", "record", "check"): "Cannot list chunks: cannot allocate
// memory" and so on.
std::string lost_section_line(const std::string &section);

// A report is gathered in two steps, so that the map's sections can be presented and
// dropped before the check's report is made (both can be large):
// gather_sections gathers every selected section but the check into r and
// returns the open collection, or null when it could not be opened;
// gather_check gathers the check (when selected) and closes the file.
FILE *gather_sections(Report &r, const std::string &filename, const Selection &sel);
void gather_check(Report &r, FILE *file, const std::string &filename, const Selection &sel);
// Lets go of the sections that come before the check (keeping the failure
// lines, which the JSON document lists at its end) and gives the map back:
// its failure line, if any, comes after every section's.
void drop_sections(Report &r);

// An allocation that fails while a section is gathered never ends the run:
// the section's failure line says "cannot allocate memory" in its place, as
// a failure of the library's would, and the other sections are gathered.

// The two presentations: the text on standard output, the JSON document on
// the stream given (standard output for the tool).  The text needs no
// memory of its own.  Each comes in two parts: everything before the
// check, then the check (and for JSON the errors list and the document's
// end).  JsonPresentation::finish returns false when memory ran out while a
// member was written: that member is then cut short or null, the document
// still parses, and its errors list ends with a "Cannot write MEMBER:
// cannot allocate memory" entry of section "output".
void print_text_sections(const Report &r);
void print_text_check(const Report &r);
class JsonPresentation {
public:
    explicit JsonPresentation(FILE *out);  // begins the document
    ~JsonPresentation();
    JsonPresentation(const JsonPresentation &) = delete;
    JsonPresentation &operator=(const JsonPresentation &) = delete;
    void sections(const Report &r);
    // Returns false when memory ran out while a member was written.
    bool finish(const Report &r);

private:
    struct Writer;
    std::unique_ptr<Writer> writer_;
};

// Gathers the report of filename and prints it (as JSON on json_out when
// json is set, else as text on standard output); returns the exit status.
// When kept is given, it receives what is left of the report once printed:
// the file's facts, every failure line and the check.  A failed allocation
// never escapes: at worst, when memory runs out before any section, one
// line (or a JSON document whose file is null) says "Cannot make the
// report: cannot allocate memory".
int run(const char *filename, const Selection &asked, bool json, FILE *json_out = stdout,
        Report *kept = nullptr);

// What run prints when memory runs out before any section: the one line, or
// the JSON document whose file is null.  Also for a program that cannot
// even make the exception (see blorbtool::end_quietly_without_memory).
void print_out_of_memory(bool json, FILE *json_out = stdout);

// The exit status a report gives: 1 with any failure line or any error the
// check found, else 0.
inline int exit_status(const Report &report) {
    const bool check_errors = report.check && report.check->report && report.check->report->errors > 0;
    return report.errors.empty() && !check_errors && !report.presentation_lost ? 0 : 1;
}

} // namespace blorbinfo

#endif
