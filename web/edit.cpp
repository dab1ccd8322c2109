// The edit module's C entry points (blorbedit.mjs, called by edit.js): the
// page's changes to a collection made as `blorbpack --edit` makes them, by
// blorbpack's own Builder over the commands the page's changes stand for
// (the lines of an equivalent blurb, without the blurb's text, so that any
// text the record takes can be given), and the mend as `blorbpack --mend`
// makes it.  The files are in the module's memory file system; the output
// is written there, checked as blorbpack checks what it writes.  Answers
// are JSON texts the caller gives back with bbe_free.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <emscripten/emscripten.h>
#include <nlohmann/json.hpp>

#include "blorbmap.h"
#include "blurb.h"
#include "blurb_to_writer.h"
#include "input_files.h"

namespace {

using json = nlohmann::ordered_json;
using blorbpack::Command;
using blorbpack::Diagnostic;
using blorbpack::Kind;
using blorbpack::Usage;

char *answer(const json &j, size_t *length) {
    const std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace);
    char *out = static_cast<char *>(std::malloc(text.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, text.c_str(), text.size() + 1);
    *length = text.size();
    return out;
}

json failure(const std::string &message) { return {{"written", false}, {"problems", json::array({{{"change", 0}, {"message", message}}})}}; }

bool usage_of(const std::string &word, Usage *usage) {
    if (word == "picture") *usage = Usage::Picture;
    else if (word == "sound") *usage = Usage::Sound;
    else if (word == "data") *usage = Usage::Data;
    else if (word == "storyfile") *usage = Usage::Story;
    else return false;
    return true;
}

// One change of the page as the command a blurb line gives: its line is the
// change's place in the list (from 1), so that a problem names the change.
bool command_of(const json &change, unsigned line, Command *c) {
    const std::string kind = change.value("kind", "");
    c->line = line;
    c->id.form = blorbpack::Id::Number;
    c->id.number = change.value("number", 0u);
    c->file = change.value("file", "");
    c->written = change.value("name", "");
    if (kind == "picture" || kind == "sound") {
        c->kind = kind == "picture" ? Kind::Picture : Kind::Sound;
        c->usage = kind == "picture" ? Usage::Picture : Usage::Sound;
        if (change.contains("description")) {
            c->has_description = true;
            c->description = change.value("description", "");
        }
        return true;
    }
    if (kind == "cover") {
        c->kind = Kind::Cover;
        c->usage = Usage::Picture;
        c->id = {};
        return true;
    }
    if (kind == "description" || kind == "remove") {
        c->kind = kind == "remove" ? Kind::Remove : Kind::Description;
        c->text = change.value("text", "");
        return usage_of(change.value("usage", ""), &c->usage);
    }
    if (kind == "record") {
        c->kind = Kind::Record;
        c->id = {};
        c->field = change.value("field", "");
        c->text = change.value("text", "");
        return true;
    }
    return false;
}

// What blorbpack says of what it wrote once the check has read it back:
// errors of the metadata rules are warnings (the record goes in as it is),
// any other error refuses the collection.  Returns whether it may be given.
bool checked(FILE *out, const char *name, json *result) {
    bb_check_report *report = nullptr;
    const bb_error_code err = bb_check_collection(out, name, &report);
    if (err != BB_OK) {
        (*result)["problems"].push_back({{"change", 0}, {"message", std::string("cannot check the collection: ") + bb_err_to_string(err)}});
        return false;
    }
    int32_t errors = 0;
    for (int32_t i = 0; i < report->count; i++) {
        const bb_finding &f = report->findings[i];
        if (f.severity != BB_SEVERITY_ERROR) continue;
        const bool record = bb_rule_family(f.rule) == BB_FAMILY_METADATA;
        errors += !record;
        (*result)[record ? "warnings" : "problems"].push_back(
            {{"change", 0}, {"message", std::string(record ? "the metadata record" : "the collection written") +
                                            " breaks rule " + f.rule + ": " + f.message}});
    }
    for (int32_t i = 0; i < report->count; i++) {
        const bb_finding &f = report->findings[i];
        if (f.severity == BB_SEVERITY_WARNING)
            (*result)["warnings"].push_back({{"change", 0}, {"message", std::string("warning ") + f.rule + ": " + f.message}});
    }
    bb_free_check_report(report);
    return errors == 0;
}

// Writes the writer's collection to output and checks it; *result gets
// "written" and, when it was, "resources".
void write_checked(bb_writer *w, const char *output, json *result) {
    (*result)["written"] = false;
    std::unique_ptr<FILE, int (*)(FILE *)> out(std::fopen(output, "w+b"), std::fclose);
    if (!out) {
        (*result)["problems"].push_back({{"change", 0}, {"message", "cannot make the output"}});
        return;
    }
    bb_error_code err = bb_writer_write(w, out.get());
    if (err == BB_OK && std::fflush(out.get()) != 0) err = BB_E_WRITE;
    if (err != BB_OK) {
        (*result)["problems"].push_back({{"change", 0}, {"message", std::string("cannot write the collection: ") + bb_err_to_string(err)}});
        return;
    }
    if (!checked(out.get(), output, result)) return;
    bb_map_record *map = nullptr;
    if (bb_create_map(out.get(), &map) != BB_OK) {
        (*result)["problems"].push_back({{"change", 0}, {"message", "cannot read back the collection written"}});
        return;
    }
    (*result)["resources"] = map->resource_count;
    bb_destroy_map(map);
    (*result)["written"] = true;
}

struct Opened {
    blorbpack::Input in;
    std::unique_ptr<bb_map_record, bb_error_code (*)(bb_map_record *)> map{nullptr, bb_destroy_map};
    ~Opened() {
        map.reset();
        if (in.file) std::fclose(in.file);
    }
};

bool open_collection(const char *collection, Opened *o, json *result) {
    std::string why;
    if (!blorbpack::open_input(collection, &o->in, &why)) {
        *result = failure("cannot read the collection: " + why);
        return false;
    }
    // Read as blorbpack's edit and mend read it: an index out of file order
    // or a FORM length past the end is theirs to mend.
    bb_map_record *raw = nullptr;
    const bb_error_code err = bb_create_map_lenient(o->in.file, &raw);
    o->map.reset(raw);
    if (err != BB_OK) {
        *result = failure(std::string("cannot read the collection: ") + bb_err_to_string(err));
        return false;
    }
    return true;
}

} // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE void bbe_free(void *p) { std::free(p); }

// Applies the changes (a JSON list, each {kind, ...}: picture and sound
// {number, file, name, description?}, cover {file, name}, description
// {usage, number, text}, remove {usage, number}, record {field, text}) to
// the collection and writes the result to output, as blorbpack --edit
// does with a blurb of the same lines in the same order.  The answer:
// {written, resources, problems, warnings, mended, blurb}: problems and
// warnings as [{change, message}] (change 0: the collection as a whole),
// mended what reading the collection into the writer mended, blurb the
// lines as blorbpack would read them.  NULL when no memory was left.
EMSCRIPTEN_KEEPALIVE char *bbe_edit(const char *collection, const char *changes, const char *output,
                                    size_t *length) {
    json result = {{"written", false}, {"problems", json::array()}, {"warnings", json::array()},
                   {"mended", json::array()}, {"blurb", json::array()}};
    const json list = json::parse(changes, nullptr, false);
    if (list.is_discarded() || !list.is_array()) return answer(failure("the changes are no list"), length);
    Opened o;
    if (!open_collection(collection, &o, &result)) return answer(result, length);

    blorbpack::Blurb blurb;
    blurb.name = "changes";
    for (size_t i = 0; i < list.size(); i++) {
        Command c;
        if (!list[i].is_object() || !command_of(list[i], static_cast<unsigned>(i + 1), &c))
            return answer(failure("change " + std::to_string(i + 1) + " is none the page makes"), length);
        blurb.commands.push_back(c);
        result["blurb"].push_back(blorbpack::blurb_line(c));
    }
    // As blorbpack's edit: the numbers the collection holds, the writer
    // made from its map, the commands numbered and run, then checked.
    const blorbpack::TakenNumbers taken = blorbpack::taken_numbers(*o.map);
    bb_writer *raw = nullptr;
    // A chunk no entry names stays where it stands, as in blorbpack's edit.
    bb_error_code err = bb_writer_create_from_map_keeping(o.map.get(), &raw);
    std::unique_ptr<bb_writer, bb_error_code (*)(bb_writer *)> writer(raw, bb_writer_destroy);
    if (err != BB_OK) return answer(failure(bb_err_to_string(err)), length);
    const bb_writer_mend *mends = nullptr;
    int32_t count = 0;
    bb_writer_get_mends(writer.get(), &mends, &count);
    for (int32_t i = 0; i < count; i++) result["mended"].push_back(mends[i].message);

    std::vector<Diagnostic> diags;
    blorbpack::number_resources(&blurb, taken, &diags);
    blorbpack::Builder builder(blurb, writer.get(), o.map.get(), diags);
    builder.run();
    std::set<unsigned> refused_lines;
    for (const Diagnostic &d : diags)
        if (!d.note) refused_lines.insert(d.line);
    refused_lines.insert(builder.quiet_lines().begin(), builder.quiet_lines().end());
    const bb_writer_problem *problems = nullptr;
    count = 0;
    err = bb_writer_validate(writer.get(), &problems, &count);
    for (int32_t i = 0; err == BB_E_FORMAT && i < count; i++) {
        const unsigned line = builder.line_of(problems[i]);
        if (refused_lines.count(line) || (line == 0 && !refused_lines.empty())) continue;
        diags.push_back({blurb.name, line, problems[i].message, false});
    }
    if (err != BB_OK && err != BB_E_FORMAT) diags.push_back({blurb.name, 0, bb_err_to_string(err), false});
    std::stable_sort(diags.begin(), diags.end(), [](const Diagnostic &a, const Diagnostic &b) { return a.line < b.line; });
    bool refused = false;
    for (const Diagnostic &d : diags) {
        result[d.note ? "warnings" : "problems"].push_back({{"change", d.line}, {"message", d.message}});
        refused |= !d.note;
    }
    if (!refused) write_checked(writer.get(), output, &result);
    return answer(result, length);
}

// The mend of the collection, as blorbpack --mend makes it: the answer
// {list, mendable, written, resources, problems, warnings}, list each
// {rule, mended, message}; with output NULL only the list (--dry-run),
// otherwise the mended collection written to output.
EMSCRIPTEN_KEEPALIVE char *bbe_mend(const char *collection, const char *output, size_t *length) {
    json result = {{"list", json::array()}, {"mendable", 0}, {"written", false}, {"problems", json::array()},
                   {"warnings", json::array()}};
    Opened o;
    if (!open_collection(collection, &o, &result)) return answer(result, length);
    bb_mend *raw = nullptr;
    bb_error_code err = bb_mend_create(o.map.get(), &raw);
    std::unique_ptr<bb_mend, bb_error_code (*)(bb_mend *)> mend(raw, bb_mend_destroy);
    if (err != BB_OK) return answer(failure(std::string("cannot mend the collection: ") + bb_err_to_string(err)), length);
    const bb_mend_entry *list = nullptr;
    int32_t count = 0, done = 0;
    bb_mend_list(mend.get(), &list, &count);
    for (int32_t i = 0; i < count; i++) {
        result["list"].push_back({{"rule", list[i].rule}, {"mended", list[i].mended != 0}, {"message", list[i].message}});
        done += list[i].mended;
    }
    result["mendable"] = done;
    bb_writer *w = bb_mend_writer(mend.get());
    const bb_writer_problem *problems = nullptr;
    int32_t problem_count = 0;
    err = bb_writer_validate(w, &problems, &problem_count);
    if (err != BB_OK) {
        for (int32_t i = 0; err == BB_E_FORMAT && i < problem_count; i++)
            result["problems"].push_back({{"change", 0}, {"message", std::string("cannot be mended: ") + problems[i].message}});
        if (err != BB_E_FORMAT)
            result["problems"].push_back({{"change", 0}, {"message", std::string("cannot mend the collection: ") + bb_err_to_string(err)}});
        return answer(result, length);
    }
    if (output) write_checked(w, output, &result);
    return answer(result, length);
}

} // extern "C"
