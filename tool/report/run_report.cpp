// One run of blorbinfo on a file: gather, present, and the exit status.
// Memory running out never ends the run by an abort: the sections and the
// JSON writer turn it into their failure lines, and what is left (keeping
// the file's name, recording a failure line, starting the document) into
// one last line here.

#include <cstdio>
#include <new>
#include <utility>

#include "report.h"

namespace blorbinfo {

int run(const char *filename, const Selection &asked, bool json, FILE *json_out, Report *kept) {
    // The document holds every section there is for what the file is: a
    // story or a record is not read as a collection besides.
    Selection sel = asked;
    if (json) sel.letters_for_collections_only = true;
    try {
        // The sections before the check are presented and let go before the
        // check's report is made: the two never need memory at once.
        Report report;
        FILE *file = gather_sections(report, filename, sel);
        if (json) {
            JsonPresentation doc(json_out);
            doc.sections(report);
            drop_sections(report);
            if (file) gather_check(report, file, filename, sel);
            const int status = doc.finish(report) ? exit_status(report) : 1;
            if (kept) *kept = std::move(report);
            return status;
        }
        print_text_sections(report);
        drop_sections(report);
        if (file) gather_check(report, file, filename, sel);
        print_text_check(report);
        const int status = exit_status(report);
        if (kept) *kept = std::move(report);
        return status;
    } catch (const std::bad_alloc &) {
        // Nothing of the report was printed yet: neither presentation
        // throws once it has begun.
        print_out_of_memory(json, json_out);
        return 1;
    }
}

void print_out_of_memory(bool json, FILE *json_out) {
    if (json)
        std::fputs("{\"format_version\":2,\"describes\":null,\"file\":null,\"opened\":false,\"mapped\":false,"
                   "\"errors\":[{\"section\":\"output\",\"message\":"
                   "\"Cannot make the report: cannot allocate memory\"}]}\n",
                   json_out);
    else
        std::fputs("Cannot make the report: cannot allocate memory\n", stdout);
}

} // namespace blorbinfo
