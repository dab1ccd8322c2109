#!/usr/bin/env python3
"""Seeds faults into the blurb reader and blorbpack one at a time and counts
how many the blurb tests (test_blurb) and blorbpack's tests (test_blorbpack)
catch.

    python3 scripts/seed_blurb_faults.py [SCRATCH]

Works on a copy of the committed tree (git archive HEAD) in SCRATCH (a
temporary folder by default), never on the working tree.  Each fault is an
exact replacement of one piece of code, of the kinds that once escaped the
tests: a number that overflows, a limit missed by one, a write whose failure
shows only at the last flush, and a branch of a condition dropped.  A fault
whose text is not found once exactly is an error of this list, not a
result.  Prints one line per fault and the totals.
"""
import sys

from seedlib import Scratch, fails

P = "tool/blorbpack/"
FAULTS = [
    # Numbers that overflow.
    ("overflow", P + "blurb.cpp", "if (s.empty() || s.size() > 10) return false;", "if (s.empty() || s.size() > 20) return false;"),
    ("overflow", P + "blurb.cpp", "    if (v > limit) return false;\n    *out", "    if (static_cast<uint32_t>(v) > limit) return false;\n    *out"),
    ("overflow", P + "blurb.cpp", "uint64_t v = 0;\n    for (char c : s) {", "uint32_t v = 0;\n    for (char c : s) {"),
    # Limits met exactly.
    ("limit", P + "blurb.cpp", "if (s.empty() || s.size() > kMaxName) return false;", "if (s.empty() || s.size() >= kMaxName) return false;"),
    ("limit", P + "blurb.cpp", "if (close - i - 1 > kMaxString) {", "if (close - i - 1 >= kMaxString) {"),
    ("limit", P + "blurb.cpp", "if (line_len > kMaxLine) {", "if (line_len >= kMaxLine) {"),
    ("limit", P + "blurb.cpp", "else if (palette_.colours.size() > 256)", "else if (palette_.colours.size() >= 256)"),
    ("limit", P + "blurb.cpp", "constexpr uint32_t kMaxNumber = 32767;", "constexpr uint32_t kMaxNumber = 32766;"),
    ("limit", P + "blurb.cpp", "parse_number(c.t[c.at].text, 65535, &cmd.number)", "parse_number(c.t[c.at].text, 65534, &cmd.number)"),
    ("limit", "library/writer_validate.cpp", "for (size_t s = 0; s < 31 && 20 + 30 * (s + 1) <= got; s++) {",
     "for (size_t s = 0; s < 30 && 20 + 30 * (s + 1) <= got; s++) {"),
    ("limit", P + "pack.cpp", "while (free <= 32767 && taken(free)) free++;", "(void)taken;"),
    # A write that fails only at the last flush.
    ("flush", P + "pack.cpp", "if (std::fflush(stdout) != 0 || std::ferror(stdout)) {", "if (std::ferror(stdout)) {"),
    ("flush", P + "pack.cpp", "if (err == BB_OK && std::fflush(stream) != 0) err = BB_E_WRITE;", "(void)0;"),
    # Branches of the conditions the forms and messages touch.
    ("branch", P + "blurb.cpp", "\"placeholder\", \"variable\",", "\"placeholder\","),
    ("branch", P + "blurb.cpp", "        if (!word(c, \"include\")) {\n            error(number, \"expected include",
     "        if (false) {\n            error(number, \"expected include"),
    ("branch", P + "blurb.cpp", "cmd.kind == Kind::Picture && at_string(c) && !cmd.has_description &&",
     "at_string(c) && !cmd.has_description &&"),
    ("branch", P + "blurb.cpp", "at_string(c) && !cmd.has_description &&\n                !cmd.has_scale",
     "at_string(c) &&\n                !cmd.has_scale"),
    ("branch", P + "blurb.cpp", "!cmd.has_description &&\n                !cmd.has_scale && !cmd.type)",
     "!cmd.has_description)"),
    ("branch", P + "blurb.cpp", "        if (seen != other.end())\n", "        if (seen != other.end() && picture_line)\n"),
    ("branch", P + "blurb.cpp", "        if (seen != other.end())\n", "        if (seen != other.end() && !picture_line)\n"),
    ("branch", P + "blurb.cpp", "            c.unresolved = true;\n            continue;\n        }\n        c.id.number = found",
     "            continue;\n        }\n        c.id.number = found"),
    ("branch", P + "blurb.cpp", "(c.has_description ? \" \" + quoted(c.description) : std::string())", "std::string()"),
    ("branch", P + "pack.cpp", "if (read && blurb.commands.empty() && collection.empty()) {", "if (read && blurb.commands.empty()) {"),
    ("branch", P + "pack.cpp", "if (read && blurb.commands.empty() && collection.empty()) {", "if (blurb.commands.empty() && collection.empty()) {"),
    ("branch", P + "pack.cpp", "if (read && blurb.commands.empty() && collection.empty()) {", "if (false) {"),
    ("branch", P + "pack.cpp", "             blurb.release_only\n                 ?", "             false\n                 ?"),
    ("branch", P + "pack.cpp", "written.resources == 1 ? \"\" : \"s\"", "\"s\""),
    ("branch", P + "pack.cpp", "    if (!quiet)\n", "    if (true)\n"),
    ("branch", P + "blorbpack.cpp", "            quiet = true;", "            quiet = false;"),
    ("branch", P + "pack.cpp", "        if (seen != unreadable_.end()) {", "        if (false) {"),
    ("branch", P + "pack.cpp", "if (i) s += i + 1 == lines.size() ? \" and \" : \", \";", "if (i) s += \", \";"),
    ("branch", P + "pack.cpp", "std::string s = lines.size() == 1 ? \" (also named on line \" : \" (also named on lines \";",
     "std::string s = \" (also named on lines \";"),
    ("branch", P + "pack.cpp", "    refused_lines.insert(builder.quiet_lines().begin(), builder.quiet_lines().end());\n", ""),
    ("branch", P + "pack.cpp", "    resource_line_[std::make_pair(usage_code(usage), static_cast<int32_t>(number))] = c.line;\n    const std::string what",
     "    const std::string what"),
    ("branch", P + "pack.cpp", "const bool backslash = name.find('\\\\') != std::string::npos;", "const bool backslash = false;"),
    ("branch", P + "pack.cpp", "name[1] == ':' && (name[2] == '\\\\' || name[2] == '/');", "name[1] == ':' && name[2] == '\\\\';"),
    ("branch", P + "pack.cpp", "    if (drive && backslash) return \"a drive letter and backslashes\";\n", ""),
    ("branch", P + "pack.cpp", "        if (free <= 32767)\n            message +=", "        message +="),
    ("branch", P + "pack.cpp", "(map_ && bb_load_resource(map_, BB_LOAD_NONE, &res, BB_ID_Pict,\n                                         static_cast<int32_t>(n)) == BB_OK);",
     "false;"),
    ("branch", P + "pack.cpp", "if (add_resource(c, Usage::Picture, c.id.number) && c.has_description) {",
     "if (!add_resource(c, Usage::Picture, c.id.number) || c.has_description) {"),
    ("branch", P + "pack.cpp", "        if (!c.unresolved) command(c);", "        command(c);"),
    ("branch", P + "pack.cpp", "if (s.has_scale && !s.unresolved) scaling(s);", "if (s.has_scale) scaling(s);"),
]

TESTS = [("test_blurb", "*"), ("test_blorbpack", "*")]


def main():
    # blorbinfo too: blorbpack's tests check what it writes with it.
    tree = Scratch("seed-blurb-faults-", ["test_blurb", "test_blorbpack", "blorbpack", "blorbinfo"], "4", 600)
    if any(fails(tree.build, program) for program, _ in TESTS):
        sys.exit("the unchanged tree fails its tests")
    totals = {"test_blurb": 0, "test_blorbpack": 0, "either": 0}
    missed = []
    for kind, path, old, new in FAULTS:
        by = tree.with_fault(kind, path, old, new,
                             lambda: {program: fails(tree.build, program) for program, _ in TESTS})
        for program in by:
            totals[program] += by[program]
        either = any(by.values())
        totals["either"] += either
        if not either:
            missed.append((kind, path, old))
        print("%-8s %-10s %-14s %s" % (kind, "blurb" if by["test_blurb"] else "-",
                                       "blorbpack" if by["test_blorbpack"] else "-", old.split("\n")[0].strip()[:70]),
              flush=True)
    print("%d faults: test_blurb caught %d, test_blorbpack %d, either %d"
          % (len(FAULTS), totals["test_blurb"], totals["test_blorbpack"], totals["either"]))
    for kind, path, old in missed:
        print("missed: %s %s: %s" % (kind, path, old.split("\n")[0].strip()[:80]))


if __name__ == "__main__":
    main()
