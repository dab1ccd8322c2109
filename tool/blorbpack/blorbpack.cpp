// blorbpack: build a Blorb collection from a blurb file, apply a blurb to a
// collection, or take a collection apart into files and a blurb that
// rebuilds it.
//
//   blorbpack BLURB OUTPUT
//   blorbpack --extract COLLECTION FOLDER
//   blorbpack --edit COLLECTION BLURB [OUTPUT]
//   blorbpack --mend [--dry-run] COLLECTION [OUTPUT]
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
    "       blorbpack --help | --version\n";

const char kHelp[] =
    "Builds, edits and takes apart Blorb collections.\n"
    "  BLURB OUTPUT: build the collection BLURB describes into OUTPUT\n"
    "  --extract: take COLLECTION apart into FOLDER (new or empty), with a\n"
    "    collection.blurb that rebuilds it\n"
    "  --edit: apply BLURB to COLLECTION, writing OUTPUT or else COLLECTION itself\n"
    "  --mend: mend what COLLECTION does against the rules where no value has to be\n"
    "    guessed, writing OUTPUT or else COLLECTION itself; --dry-run: only list it\n"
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
    bool mend = false, dry_run = false;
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
