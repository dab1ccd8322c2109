// blorbinfo: print reports about a Blorb resource collection.
//
// Everything goes to standard output, messages included.  The exit status is
// 0 for a file processed without a failure line (or a usage text, help or
// version that was asked for), 1 when the file cannot be opened or any step
// printed a "Cannot ..." line, and 2 for a usage text caused by a faulty
// command line.  Standard output that could not be written (a full disk, a
// closed descriptor) makes it 1 as well, with the one line that cannot go to
// standard output on standard error.
//
// This file reads the command line and drives the rest: the report
// (tool/report) gathers what the chosen sections show and presents it as
// text or JSON; split_out.cpp writes the -s files.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "atomic_file.h"
#include "report.h"
#include "split_out.h"

#ifndef BLORBINFO_VERSION
#define BLORBINFO_VERSION "unknown"
#endif

namespace {

void print_usage(const char *progname) {
    std::printf("usage: %s [ -urscnzwpxA ] filename\n", progname);
    std::printf("  -u: count resources by usage\n");
    std::printf("  -r: list resources (the default)\n");
    std::printf("  -s: split out resources into separate files\n");
    std::printf("  -c: list chunks\n");
    std::printf("  -n: show release number\n");
    std::printf("  -z: show z-code header info\n");
    std::printf("  -w: show window resolution hints\n");
    std::printf("  -p: show palette hints\n");
    std::printf("  -x: show extras (author, annotation, copyright)\n");
    std::printf("  -A: all of the above (except -s)\n");
}

// The long options and what --help says of each, in the order it lists them.
enum LongOption { kMetadata, kContents, kCheck, kJson, kHelp, kVersion, kLongOptionCount };
const struct {
    const char *name;
    const char *help;
} kLongOptions[kLongOptionCount] = {
    {"--metadata", "show the story's identity, metadata and cover"},
    {"--contents", "show what each resource holds"},
    {"--check", "check the file against its format's rules"},
    {"--json", "print everything as one JSON document instead"},
    {"--help", "show this text"},
    {"--version", "show the version"},
};

void print_long_options() {
    std::printf("long options:\n");
    for (const auto &opt : kLongOptions) std::printf("  %s: %s\n", opt.name, opt.help);
    std::printf("With the first four, filename may also be a bare story file or an\niFiction record.\n");
}

// Which long option arg is exactly, or kLongOptionCount for none.
int long_option(const char *arg) {
    for (int i = 0; i < kLongOptionCount; i++)
        if (std::strcmp(arg, kLongOptions[i].name) == 0) return i;
    return kLongOptionCount;
}

bool g_json = false;

// The exit status once standard output is flushed: a write that failed, even
// one that shows only at this last flush, must not end in success (a faulty
// command line keeps its 2).
int finish(int status) {
    const int err = std::fflush(stdout) != 0 ? errno : 0;
    if (err == 0 && !std::ferror(stdout)) return status;
    // Without this flush's reason, the earlier write's is no longer known.
    std::fprintf(stderr, "blorbinfo: cannot write standard output: %s\n",
                 err ? std::strerror(err) : "an earlier write failed");
    return status != 0 ? status : 1;
}

// Memory ran out where not even an exception could be made: the line a
// report that could not be made prints.
void say_out_of_memory() { blorbinfo::print_out_of_memory(g_json); }

} // namespace

int main(int argc, char **argv) {
    blorbtool::end_quietly_without_memory(say_out_of_memory);
    blorbinfo::Selection sel;
    const char *filename = nullptr;
    int usage_asked = 0;    // -h or -?
    int usage_needed = 0;   // unknown letter or a second file name
    int section_seen = 0;
    bool help = false, version = false, json = false;

    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (arg[0] != '-') {
            if (!filename)
                filename = arg;
            else
                usage_needed = 1;
            continue;
        }
        // An argument that is exactly a long option is that option; any
        // other, "--" and "--jsonx" included, is a group of letters.
        switch (long_option(arg)) {
        case kMetadata: sel.metadata = true; section_seen = 1; continue;
        case kContents: sel.contents = true; section_seen = 1; continue;
        // The check is printed after the other sections; alone, it is the
        // only one (no default resource list).
        case kCheck: sel.check = true; continue;
        case kJson: json = true; continue;
        case kHelp: help = true; continue;
        case kVersion: version = true; continue;
        default: break;
        }
        for (const char *p = arg + 1; *p; p++) {
            switch (*p) {
            case 'u': sel.byusage = true; section_seen = 1; break;
            case 'r': sel.resources = true; section_seen = 1; break;
            case 's': sel.split = true; section_seen = 1; break;
            case 'c': sel.chunks = true; section_seen = 1; break;
            case 'n': sel.release = true; section_seen = 1; break;
            case 'z': sel.zheader = true; section_seen = 1; break;
            case 'w': sel.resolution = true; section_seen = 1; break;
            case 'p': sel.palette = true; section_seen = 1; break;
            case 'x': sel.extras = true; section_seen = 1; break;
            case 'A':
                sel.byusage = sel.resources = sel.chunks = sel.release = true;
                sel.zheader = sel.resolution = sel.palette = sel.extras = true;
                section_seen = 1;
                break;
            case 'h':
            case '?': usage_asked = 1; break;
            default:
                std::printf("unknown option: -%c\n", *p);
                usage_needed = 1;
                break;
            }
        }
    }
    if (!section_seen && !sel.check) sel.resources = true;

    const char *progname = argv[0] ? argv[0] : "blorbinfo";
    if (usage_needed || usage_asked || help) {
        print_usage(progname);
        if (help) print_long_options();
        return finish(usage_needed ? 2 : 0);
    }
    if (version) {
        std::printf("blorbinfo (blorbmap) %s\n", BLORBINFO_VERSION);
        return finish(0);
    }
    if (!filename) {
        print_usage(progname);
        return finish(2);
    }

    if (json) {
        // The document says everything, whatever sections were chosen; only
        // the split-out, which writes files, still needs -s, and the check,
        // whose errors set the exit status, --check.
        const bool split = sel.split, check = sel.check;
        sel = blorbinfo::Selection();
        sel.check = check;
        sel.byusage = sel.resources = sel.chunks = sel.release = true;
        sel.zheader = sel.resolution = sel.palette = sel.extras = true;
        sel.metadata = sel.contents = true;
        sel.split = split;
    }
    g_json = json;
    // An interrupted split-out leaves no temporary behind.
    if (sel.split) blorbtool::remove_temporaries_on_signals();
    sel.split_out = blorbinfo::split_out;
    return finish(blorbinfo::run(filename, sel, json));
}
