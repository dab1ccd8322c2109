// blorbpack: build a Blorb collection from a blurb file, apply a blurb to a
// collection, or take a collection apart into files and a blurb that
// rebuilds it.
//
//   blorbpack BLURB OUTPUT
//   blorbpack --extract COLLECTION FOLDER
//   blorbpack --edit COLLECTION BLURB [OUTPUT]
//   blorbpack --mend [--dry-run] COLLECTION [OUTPUT]
//   blorbpack --get WHAT COLLECTION OUTPUT
//   blorbpack --wrap STORY [--cover PICTURE] [--metadata RECORD] OUTPUT
//   blorbpack --help | --version
//
// Exit status: 0 done, 1 nothing written because of a problem, 2 a faulty
// command line.  Problems, and (unless --quiet) the line saying what was
// written, go to standard error; the constant lines of the blurb's names,
// and what an extract changed, to standard output.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "pack.h"

#ifndef BLORBPACK_VERSION
#define BLORBPACK_VERSION "unknown"
#endif

namespace {

const char kUsage[] =
    "usage: blorbpack BLURB OUTPUT\n"
    "       blorbpack --extract COLLECTION FOLDER\n"
    "       blorbpack --edit COLLECTION BLURB [OUTPUT]\n"
    "       blorbpack --mend [--dry-run] COLLECTION [OUTPUT]\n"
    "       blorbpack --get WHAT COLLECTION OUTPUT\n"
    "       blorbpack --wrap STORY [--cover PICTURE] [--metadata RECORD] OUTPUT\n"
    "       blorbpack --help | --version\n";

const char kHelp[] =
    "Builds, edits and takes apart Blorb collections.\n"
    "  BLURB OUTPUT: build the collection BLURB describes into OUTPUT\n"
    "  --extract: take COLLECTION apart into FOLDER (new or empty), with a\n"
    "    collection.blurb that rebuilds it\n"
    "  --edit: apply BLURB to COLLECTION, writing OUTPUT or else COLLECTION itself\n"
    "  --mend: mend what COLLECTION does against the rules where no value has to be\n"
    "    guessed, writing OUTPUT or else COLLECTION itself; --dry-run: only list it\n"
    "  --get: write one resource of COLLECTION to OUTPUT (- for standard output);\n"
    "    WHAT is story, cover, metadata, or a usage and a number: Pict:3,\n"
    "    Snd:3, Data:3, Exec:0, or picture:3, sound:3, data:3\n"
    "  --wrap: make the collection OUTPUT of the story file STORY, of any format\n"
    "    the library knows, with the cover PICTURE and the metadata RECORD\n"
    "  --quiet: say nothing on standard error of what was written\n"
    "  --help: show this text\n"
    "  --version: show the version\n"
    "A BLURB of - is read from standard input.  Exit status: 0 done, 1 nothing\n"
    "written because of a problem, 2 a faulty command line.\n";

int faulty(const char *why) {
    std::fprintf(stderr, "blorbpack: %s\n%s", why, kUsage);
    return 2;
}

int run(int argc, char **argv) {
    std::vector<std::string> names;
    bool extract = false, edit = false, help = false, version = false, quiet = false,
         options_done = false;
    bool mend = false, dry_run = false, get = false, wrap = false;
    std::string cover, record;
    bool cover_given = false, record_given = false;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (options_done || arg[0] != '-' || std::strcmp(arg, "-") == 0) {
            names.push_back(arg);
        } else if (std::strcmp(arg, "--") == 0) {
            options_done = true;
        } else if (std::strcmp(arg, "--extract") == 0) {
            extract = true;
        } else if (std::strcmp(arg, "--edit") == 0) {
            edit = true;
        } else if (std::strcmp(arg, "--mend") == 0) {
            mend = true;
        } else if (std::strcmp(arg, "--dry-run") == 0) {
            dry_run = true;
        } else if (std::strcmp(arg, "--get") == 0) {
            get = true;
        } else if (std::strcmp(arg, "--wrap") == 0) {
            wrap = true;
        } else if (std::strcmp(arg, "--cover") == 0 || std::strcmp(arg, "--metadata") == 0) {
            const bool is_cover = arg[2] == 'c';
            if (i + 1 == argc) return faulty((std::string(arg) + " needs a file").c_str());
            if ((is_cover ? cover_given : record_given))
                return faulty((std::string(arg) + " is given twice").c_str());
            (is_cover ? cover : record) = argv[++i];
            (is_cover ? cover_given : record_given) = true;
        } else if (std::strcmp(arg, "--quiet") == 0) {
            quiet = true;
        } else if (std::strcmp(arg, "--help") == 0) {
            help = true;
        } else if (std::strcmp(arg, "--version") == 0) {
            version = true;
        } else {
            return faulty((std::string("unknown option ") + arg).c_str());
        }
    }
    if (help) {
        std::fputs(kUsage, stdout);
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (version) {
        std::printf("blorbpack (blorbmap) %s\n", BLORBPACK_VERSION);
        return 0;
    }
    if (extract && edit) return faulty("--extract and --edit do not go together");
    if (mend && (extract || edit)) return faulty("--mend goes with neither --extract nor --edit");
    if (dry_run && !mend) return faulty("--dry-run goes only with --mend");
    if (extract + edit + mend + get + wrap > 1)
        return faulty("one of --extract, --edit, --mend, --get and --wrap at a time");
    if ((cover_given || record_given) && !wrap)
        return faulty("--cover and --metadata go with --wrap");
    blorbtool::remove_temporaries_on_signals();
    // Past a file-size limit a write fails (and the temporary is removed)
    // rather than the process being ended with its temporary left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    if (extract) {
        if (names.size() != 2) return faulty("--extract takes a collection and a folder");
        if (names[0] == "-") return faulty("a collection is read from a file, not standard input");
        return blorbpack::extract(names[0], names[1]);
    }
    if (mend) {
        if (names.size() != 1 && names.size() != 2)
            return faulty("--mend takes a collection and perhaps an output");
        if (names[0] == "-") return faulty("a collection is read from a file, not standard input");
        if (names.size() == 2 && names[1] == "-") return faulty("the output is a file, not standard output");
        return blorbpack::mend(names[0], names.size() == 2 ? names[1] : "", dry_run, quiet);
    }
    if (get) {
        if (names.size() != 3) return faulty("--get takes what to get, a collection and an output");
        if (!blorbpack::get_names_something(names[0]))
            return faulty(("--get names nothing it can fetch: " + names[0]).c_str());
        if (names[1] == "-") return faulty("a collection is read from a file, not standard input");
        return blorbpack::get(names[0], names[1], names[2], quiet);
    }
    if (wrap) {
        if (names.size() != 2) return faulty("--wrap takes a story file and an output");
        if (names[0] == "-" || cover == "-" || record == "-")
            return faulty("the files wrapped are read from files, not standard input");
        if (names[1] == "-") return faulty("the output is a file, not standard output");
        return blorbpack::wrap(names[0], cover, record, names[1], quiet);
    }
    if (edit) {
        if (names.size() != 2 && names.size() != 3)
            return faulty("--edit takes a collection, a blurb and perhaps an output");
        if (names[0] == "-") return faulty("a collection is read from a file, not standard input");
        return blorbpack::build(names[1], names[0], names.size() == 3 ? names[2] : "", quiet);
    }
    if (names.size() != 2) return faulty("a blurb and an output are needed");
    if (names[1] == "-") return faulty("the output is a file, not standard output");
    return blorbpack::build(names[0], "", names[1], quiet);
}

void say_out_of_memory() { std::fputs("blorbpack: cannot allocate memory\n", stderr); }

} // namespace

int main(int argc, char **argv) {
    // The tool never aborts for want of memory: it says so and writes
    // nothing, also where not even the exception could be made.
    blorbtool::end_quietly_without_memory(say_out_of_memory);
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "blorbpack: cannot allocate memory\n");
        return 1;
    }
}
