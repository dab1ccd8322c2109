// Fuzz target for blorbinfo's own code: the input is written to a file and
// its report run with every section and the check, once as text and once as
// JSON, through the same entry point blorbinfo uses (as --json --check and
// -A --metadata --contents --check do; the split-out, which writes files,
// is left out).  What the tool promises is
// checked on the way: the JSON document parses and says what the file is,
// its errors list is the report's failure lines in order (for a story, a
// record or any other file that is no collection, all but the text's one
// line saying no map can be made), each of which the text prints as a line
// of its own in the same order, and the check is in both.  A broken
// promise aborts, so the fuzzer reports it like a crash.
//
// Built two ways, as fuzz_blorbmap is: with libFuzzer (BLORBMAP_FUZZ) and
// with fuzz/replay_main.cpp as a plain program that replays saved inputs.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "report.h"
#include "fuzz_check.h"

namespace {

// The input's file, and the files in memory that the text and the JSON
// document are written to; made once per process.
struct Files {
    std::string input;
    int text = -1;  // standard output while the text is printed
    FILE *json = nullptr;
    Files() {
        char name[] = "/tmp/fuzz_tool-XXXXXX";
        const int fd = mkstemp(name);
        FUZZ_CHECK(fd >= 0);
        close(fd);
        input = name;
        text = memfd_create("fuzz_tool_text", 0);
        FUZZ_CHECK(text >= 0);
        json = fdopen(memfd_create("fuzz_tool_json", 0), "w+b");
        FUZZ_CHECK(json != nullptr);
    }
    ~Files() { unlink(input.c_str()); }
};

Files &files() {
    static Files f;
    return f;
}

std::string read_all(int fd) {
    std::string s;
    char buf[65536];
    FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

void rewind_fd(int fd) {
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Files &f = files();
    FILE *in = std::fopen(f.input.c_str(), "wb");
    FUZZ_CHECK(in != nullptr);
    FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, in) == size);
    FUZZ_CHECK(std::fclose(in) == 0);

    blorbinfo::Selection sel;
    sel.byusage = sel.resources = sel.chunks = sel.release = sel.zheader = true;
    sel.resolution = sel.palette = sel.extras = sel.metadata = sel.contents = sel.check = true;

    // The text goes to standard output: the memory file stands in for it
    // while it is printed.  Both runs go the way blorbinfo's own do.
    std::fflush(stdout);
    rewind_fd(f.text);
    const int saved = dup(1);
    FUZZ_CHECK(saved >= 0 && dup2(f.text, 1) == 1);
    blorbinfo::Report report;
    const int text_status = blorbinfo::run(f.input.c_str(), sel, false, stdout, &report);
    std::fflush(stdout);
    FUZZ_CHECK(dup2(saved, 1) == 1);
    close(saved);
    const std::string text = read_all(f.text);

    rewind_fd(fileno(f.json));
    std::rewind(f.json);
    blorbinfo::Report json_report;
    const int json_status = blorbinfo::run(f.input.c_str(), sel, true, f.json, &json_report);
    std::fflush(f.json);
    const std::string json = read_all(fileno(f.json));
    // One document on one line, that parses.
    FUZZ_CHECK(!json.empty() && json.back() == '\n' && json.find('\n') == json.size() - 1);
    const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
    FUZZ_CHECK(!doc.is_discarded() && doc.is_object());
    FUZZ_CHECK(doc.contains("errors") && doc["errors"].is_array());
    // The document was written whole unless memory ran out while a member
    // was written, which its errors end by saying.
    const bool whole = doc["errors"].empty() || doc["errors"].back().value("section", "") != "output";
    // The same file gives the same status either way, and the two runs
    // found the same failures.
    FUZZ_CHECK(text_status == blorbinfo::exit_status(report));
    // Both runs told the file the same, and the document says what it is.
    FUZZ_CHECK(json_report.kind == report.kind);
    using blorbinfo::FileKind;
    const bool collection = report.kind == FileKind::NotTold || report.kind == FileKind::Collection;
    FUZZ_CHECK(doc.contains("describes"));
    if (report.opened && whole) {
        const char *said = collection                      ? "collection"
                           : report.kind == FileKind::Story  ? "story"
                           : report.kind == FileKind::Record ? "record"
                                                             : nullptr;
        FUZZ_CHECK(said ? doc["describes"] == said : doc["describes"].is_null());
        FUZZ_CHECK(doc.contains("story") == (report.kind == FileKind::Story));
        FUZZ_CHECK(doc.contains("record") == (report.kind == FileKind::Record));
        FUZZ_CHECK(collection || !doc.contains("chunks"));
    }
    // A file that is no collection: the text's letter sections try a map
    // first, which fails with one line of its own; the rest is the same.
    const size_t map_lines = report.opened && !collection ? 1 : 0;
    FUZZ_CHECK(!map_lines || report.create_failure.rfind("Cannot create map: ", 0) == 0);
    if (whole) {
        if (collection) FUZZ_CHECK(json_status == text_status);
        FUZZ_CHECK(json_report.errors.size() + map_lines == report.errors.size());
    }
    // A document written whole lists exactly the report's failures.
    if (whole) FUZZ_CHECK(doc["errors"].size() + map_lines == report.errors.size());

    // Each failure line is a line of the text, in the same order.
    size_t from = 0;
    for (const blorbinfo::Failure &e : report.errors) {
        FUZZ_CHECK(!e.message.empty());
        const std::string line = e.message + "\n";
        size_t at = text.find(line, from);
        while (at != std::string::npos && at > 0 && text[at - 1] != '\n') at = text.find(line, at + 1);
        FUZZ_CHECK(at != std::string::npos);
        from = at + line.size();
    }

    // The check is in both, its counts in the document, its section in the
    // text; a zip archive or a file that is neither gets none.
    if (report.kind == FileKind::Zip || report.kind == FileKind::Neither) {
        FUZZ_CHECK(!report.check.has_value() && !doc.contains("check") && !report.kind_failure.empty());
        return 0;
    }
    FUZZ_CHECK(report.check.has_value() && doc.contains("check"));
    if (report.check->report && whole) {
        FUZZ_CHECK(doc["check"]["errors"] == report.check->report->errors);
        FUZZ_CHECK(doc["check"]["findings"].size() == static_cast<size_t>(report.check->report->count));
        FUZZ_CHECK(text.find("Check:\n") != std::string::npos);
    }
    return 0;
}
