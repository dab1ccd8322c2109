#!/usr/bin/env python3
"""Seeds faults into the check's rules one at a time and counts how many the
check tests catch: the edge tables (CheckEdges.*, CheckMetadataEdges.*) and
the rest of the two check test programs, each on its own.

    python3 scripts/seed_check_faults.py [--only LIST] [SCRATCH]

Works on a copy of the committed tree (git archive HEAD) in SCRATCH (a
temporary folder by default), never on the working tree.  Each fault is an
exact replacement of one piece of a rule's code: a comparison moved by one,
a branch dropped, a clause left out.  A fault whose text is not found once
exactly is an error of this list, not a result.  --only runs the faults
LIST names, separated by commas: a fault's number in the list (from 0), a
range of them (60-62) or a rule (M5, every fault of that rule).  Prints one
line per fault (its number, its rule, the tests that caught it), the totals
and the faults that escaped.  JOBS sets the build's jobs (4 when unset).
"""
import argparse
import signal
import sys
import tempfile

from seedlib import Scratch, fails

L = "library/"
FAULTS = [
    # check.cpp: the structure rules.
    ("R1", L + "check.cpp", "if (form != BB_ID_FORM || kind != BB_ID_IFRS) {", "if (form != BB_ID_FORM) {"),
    ("R2", L + "check.cpp", "else if (form_end < cx.in.size)", "else if (form_end + 1 < cx.in.size)"),
    ("R3", L + "check.cpp", "if (limit - pos < 8) {", "if (limit - pos < 7) {"),
    ("R3", L + "check.cpp", "if (c.length > room) {", "if (c.length > room + 1) {"),
    ("R4", L + "check.cpp", "== 1 && pad != 0)", "== 1 && pad > 1)"),
    ("R5", L + "check.cpp", "if (head[i] < 0x20 || head[i] > 0x7E) {", "if (head[i] < 0x20 || head[i] > 0x7F) {"),
    ("R5", L + "check.cpp", "if (head[i] < 0x20 || head[i] > 0x7E) {", "if (head[i] < 0x1F || head[i] > 0x7E) {"),
    ("R7", L + "check.cpp", "if (idx != 0 || !cx.chunks.data", "if (idx > 1 || !cx.chunks.data"),
    ("R7", L + "check.cpp", "if (cx.chunks.count > 0 && cx.chunks.data[0].start == 12)\n            BBI_FINDING(cx, E, \"R7\", at_chunk(cx, 0)",
     "if (cx.chunks.count > 0 && cx.chunks.data[0].start == 12)\n            BBI_FINDING(cx, E, \"R7\", w"),
    ("R8", L + "check.cpp", "for (size_t k = static_cast<size_t>(idx) + 1;", "for (size_t k = static_cast<size_t>(idx) + 2;"),
    ("R9", L + "check.cpp", "if (want != c.length)", "if (want > c.length)"),
    ("R10", L + "facts.cpp", "bool bbi_known_usage(uint32_t usage) { return use_of(usage) != 0; }",
     "bool bbi_known_usage(uint32_t usage) { return use_of(usage) != 0 || usage == (BB_ID_Snd & ~0x20u); }"),
    ("R11", L + "check.cpp", "if (pos - c.start < 8 + static_cast<uint64_t>(c.length)) return",
     "if (pos - c.start <= 8 + static_cast<uint64_t>(c.length)) return"),
    ("R12", L + "check.cpp", "if (a.usage == b.usage && a.number == b.number)", "if (a.number == b.number)"),
    ("R12", L + "check.cpp", "        else\n            run_start = k;", "        else\n            (void)0;"),
    ("R13", L + "check.cpp", "if (c.type == BB_ID_RIdx || is_optional(c.type)) {", "if (is_optional(c.type)) {"),
    ("R14", L + "check.cpp", "if (have_previous && e.start < previous_start)", "if (have_previous && e.start <= previous_start)"),
    ("R15", L + "check.cpp", "if (c.refs > 1 && c.first_ref", "if (c.refs > 2 && c.first_ref"),
    ("R16", L + "check.cpp", "if (cx.has_index && is_resource_type(c.type) && c.refs == 0)", "if (is_resource_type(c.type) && c.refs == 0)"),
    ("R17", L + "check.cpp", "if (e.usage == BB_ID_Data && c.type == BB_ID_FORM) {", "if (false) {"),
    ("R17", L + "check.cpp", "if (is_resource_type(c.type))\n                    BBI_FINDING(cx, E, \"R17\"",
     "if (is_resource_type(c.type) && c.type != BB_ID_GLUL)\n                    BBI_FINDING(cx, E, \"R17\""),
    ("R18", L + "check.cpp", "else if (ft != BB_ID_AIFF)", "else if ((ft | 0x20202020u) != (BB_ID_AIFF | 0x20202020u))"),
    ("R18", L + "check.cpp", "c.type == BB_ID_FORM && c.length < 4) {", "c.type == BB_ID_FORM && c.length < 3) {"),
    ("R19", L + "check.cpp", "if (exec_entries == 1 && e.number != 0)", "if (exec_entries == 1 && e.number > 0)"),
    ("R19", L + "check.cpp", "else if (exec_entries > 1 && exec_zero == 0 && e.number != 0) {", "else if (false) {"),
    ("R20", L + "check.cpp", "|| seen++ == 0) continue;", "|| seen++ <= 1) continue;"),
    ("R21", L + "check.cpp", "        if (!has_exec)\n", "        if (!has_exec && cx.entries.count > 0)\n"),
    ("R22", L + "check.cpp", "if (c.type == BB_ID_Fspc)\n                    BBI_FINDING(cx, E", "if (false)\n                    BBI_FINDING(cx, E"),
    ("R22", L + "facts.cpp", "{BB_ID_ANNO, 0, kOptional},", "{BB_ID_ANNO, 0, kOptional | kOnce},"),
    ("R23", L + "check.cpp", "if (c.type == BB_ID_Plte && cx.has_index && !has_pict)", "if (c.type == BB_ID_Plte && !has_pict)"),
    ("R23", L + "check.cpp", "cx.exec_type == BB_ID_ZCOD && zversion != 3)", "cx.exec_type == BB_ID_ZCOD && zversion > 4)"),
    ("R23", L + "check.cpp", "else if (c.type == BB_ID_Loop && cx.exec_type != 0 && cx.exec_type != BB_ID_ZCOD)",
     "else if (c.type == BB_ID_Loop && cx.exec_type != BB_ID_ZCOD)"),
    ("R24", L + "check.cpp", "            cx.exec_type != 0 && cx.exec_type != BB_ID_ZCOD)\n            BBI_FINDING(cx, I, \"R24\"",
     "            cx.exec_type != BB_ID_ZCOD)\n            BBI_FINDING(cx, I, \"R24\""),
    ("R25", L + "check.cpp", "if (c.type == BB_ID_IFhd && k == last_ifhd", "if (c.type == BB_ID_IFhd && k == first"),
    ("R25", L + "check.cpp", "if (h.length < 10) {", "if (h.length < 9) {"),
    ("R25", L + "check.cpp", "(ifhd[10] | ifhd[11] | ifhd[12]) != 0", "(ifhd[11] | ifhd[12]) != 0"),
    ("R25", L + "check.cpp", "if (h.length != 128)", "if (h.length < 128)"),
    ("R25", L + "check.cpp", "if (checksum != zchecksum)", "if (false)"),
    ("R25", L + "check.cpp", "if (std::memcmp(ifhd + 2, z + 0x12, 6) != 0) {", "if (std::memcmp(ifhd + 2, z + 0x12, 5) != 0) {"),
    ("R26", L + "check.cpp", "else if (sig.detail == BBI_SIGNATURE_NOT_JFIF)", "else if (false)"),
    ("R26", L + "check.cpp", "if (c.length != 8)\n            BBI_FINDING(cx, W, \"R26\"", "if (c.length < 8)\n            BBI_FINDING(cx, W, \"R26\""),
    ("R26", L + "content.cpp", "return n >= 11 && p[3] == 0xE0 &&", "return n >= 11 && p[3] >= 0xE0 &&"),
    ("R26", L + "content.cpp", "return length < 64 ? bbi_signature", "return length < 63 ? bbi_signature"),
    ("R26", L + "content.cpp", "return n >= 1 && p[0] >= 1 && p[0] <= 8;", "return n >= 1 && p[0] >= 1 && p[0] <= 9;"),
    ("R26", L + "content.cpp", "bytes_at(p, n, 27 + uint32_t{p[26]}, \"\\x01vorbis\", 7)", "bytes_at(p, n, 28, \"\\x01vorbis\", 7)"),
    ("R26", L + "content.cpp", "return bytes_at(p, n, 0, \"OggS\", 4) && n >= 5 && p[4] == 0;", "return bytes_at(p, n, 0, \"OggS\", 4);"),
    ("R26", L + "content.cpp", "if (t[0] >= '1' && t[0] <= '9' && !std::memcmp(t + 1, \"CHN\", 3))", "if (t[0] >= '1' && t[0] <= '5' && !std::memcmp(t + 1, \"CHN\", 3))"),
    ("R26", L + "content.cpp", "return bytes_at(p, n, 0, \"GIF87a\", 6) || bytes_at(p, n, 0, \"GIF89a\", 6);", "return bytes_at(p, n, 0, \"GIF8\", 4);"),
    ("R26", L + "content.cpp", "return n >= 2 && p[0] == 0xFF && (p[1] & 0xE0) == 0xE0;", "return n >= 2 && p[0] == 0xFF && (p[1] & 0xC0) == 0xC0;"),
    ("R27", L + "check.cpp", "if (adrift_only(c.type) && cx.exec_type != ID_ADRI)", "if (adrift_only(c.type) && cx.exec_type != ID_ADRI && cx.exec_type != 0)"),
    ("R28", L + "check.cpp", "(t == BB_ID_GLUL && ends_with(base, \".glb\"))", "(t == BB_ID_GLUL && ends_with(base, \".gblb\"))"),
    ("R28", L + "check.cpp", "if (ends_with(base, \".blorb\")) return;", "if (ends_with(base, \"blorb\")) return;"),
    # check_layouts.cpp: the layout rules.
    ("C1", L + "check_layouts.cpp", "c.length / 3 > 256", "c.length / 3 >= 256"),
    ("C1", L + "check_layouts.cpp", "} else if (c.length == 0 || c.length % 3 != 0", "} else if (c.length % 3 != 0"),
    ("C2", L + "check_layouts.cpp", "depth != 16 &&\n            depth != 32)", "depth != 16 &&\n            depth < 32)"),
    ("C3", L + "check_layouts.cpp", "if (c.length != 4) {\n        BBI_FINDING(cx, E, \"C3\"", "if (c.length < 4) {\n        BBI_FINDING(cx, E, \"C3\""),
    ("C4", L + "check_layouts.cpp", "if (cx.chunks.data[static_cast<size_t>(e.chunk)].type == BB_ID_Rect)\n            BBI_FINDING(cx, E, \"C4\"",
     "if (false)\n            BBI_FINDING(cx, E, \"C4\""),
    ("C5", L + "check_layouts.cpp", "if (c.length < 4) {\n        BBI_FINDING(cx, E, \"C5\"", "if (c.length < 3) {\n        BBI_FINDING(cx, E, \"C5\""),
    ("C6", L + "check_layouts.cpp", "if (!push(seen, Described{key(d.usage, d.number), k})) {", "if (!push(seen, Described{key(0, d.number), k})) {"),
    ("C7", L + "check_layouts.cpp", "if (!exists(cx, res, d.usage, d.number))", "if (!exists(cx, res, BB_ID_Pict, d.number))"),
    ("C8", L + "basics.cpp", "if (v < least || (v >= 0xD800", "if ((v >= 0xD800"),
    ("C8", L + "basics.cpp", "v < least || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0;", "v < least || v > 0x10FFFF) return 0;"),
    ("C8", L + "basics.cpp", "if (left < n) return 0;", "if (left < n - 1) return 0;"),
    ("C9", L + "check_layouts.cpp", "(c.length - 24) % 28 != 0", "(c.length - 24) % 4 != 0"),
    ("C10", L + "check_layouts.cpp", "if (px == 0 || py == 0) {", "if (px == 0) {"),
    ("C11", L + "check_layouts.cpp", "(minx != 0 && minx > px)", "(minx != 0 && minx > px + 1)"),
    ("C11", L + "check_layouts.cpp", "(maxy != 0 && py > maxy)", "(maxy != 0 && py > maxy + 1)"),
    ("C12", L + "check_layouts.cpp", "if ((r.num == 0) != (r.den == 0)) {", "if (r.den == 0 && r.num != 0) {"),
    ("C13", L + "check_layouts.cpp", "if (standard.den == 0)", "if (standard.den == 0 && standard.num > 1)"),
    ("C14", L + "check_layouts.cpp", "static_cast<uint64_t>(min.num) * max.den > static_cast<uint64_t>(max.num) * min.den",
     "static_cast<uint64_t>(min.num) * max.den >= static_cast<uint64_t>(max.num) * min.den"),
    ("C15", L + "check_layouts.cpp", "} else if (!told) {", "} else {"),
    ("C16", L + "check_layouts.cpp", "if (c.length % 4 != 0)", "if (c.length % 2 != 0)"),
    ("C17", L + "check_layouts.cpp", "if (!exists(cx, res, BB_ID_Pict, number))", "if (!exists(cx, res, BB_ID_Snd, number))"),
    ("C18", L + "check_layouts.cpp", "if (c.length % 8 != 0)", "if (c.length % 4 != 0)"),
    ("C19", L + "check_layouts.cpp", "if (value > 1)", "if (value > 2)"),
    ("C20", L + "check_layouts.cpp", "if (body.data[i] >= 0x20 && body.data[i] <= 0x7E) continue;", "if (body.data[i] >= 0x20 && body.data[i] <= 0x7F) continue;"),
    ("C21", L + "check_layouts.cpp", "if (c.length % 2 != 0)\n        BBI_FINDING(cx, W, \"C21\"", "if (c.length % 2 != 0 && c.length > 1)\n        BBI_FINDING(cx, W, \"C21\""),
    ("C23", L + "check_layouts.cpp", "if (c.type != BB_ID_TEXT || c.first_ref", "if ((c.type != BB_ID_TEXT && c.type != BB_ID_BINA) || c.first_ref"),
    ("C24", L + "check_layouts.cpp", "if (zcode && e.usage == BB_ID_Pict && e.number == 0)", "if (e.usage == BB_ID_Pict && e.number == 0)"),
    ("C25", L + "check_layouts.cpp", "(e.number == 1 || e.number == 2)", "(e.number >= 1 && e.number <= 3)"),
    ("C26", L + "check_layouts.cpp", "else if (png.palette_entries > 16)", "else if (png.palette_entries > 17)"),
    ("C26", L + "check_layouts.cpp", "if (i == 0 && alpha[i] != 0) out.first_partial = true;", "(void)0;"),
    ("C26", L + "check_layouts.cpp", "if (c.type != BB_ID_PNG) {", "if (c.type != BB_ID_PNG && c.type != BB_ID_JPEG) {"),
    ("C26", L + "check_layouts.cpp", "i < got && i < out.palette_entries; i++", "i < got; i++"),
    # check_metadata.cpp: the metadata rules.
    ("M1", L + "check_metadata.cpp", "if (!bbi_story_format_exec(v, &exec)) BBI_FINDING", "if (false) BBI_FINDING"),
    ("M1", L + "check_metadata.cpp", "if (formats != 1) {", "if (formats == 0) {"),
    ("M2", L + "check_metadata.cpp", "exec != cx.exec_type) {", "exec != cx.exec_type && exec != 0) {"),
    ("M2b", L + "check_metadata.cpp", "if (sig.verdict == BB_SIGNATURE_MATCH && sig.detail == BBI_SIGNATURE_PLAIN) return;",
     "if (sig.verdict == BB_SIGNATURE_MATCH) return;"),
    ("M3", L + "check_metadata.cpp", "{\"bibliographic/title\", \"bibliographic/author\"}", "{\"bibliographic/title\"}"),
    ("M4", L + "record_rules.cpp", "if (n < 2 || n > 3) return false;", "if (n < 2 || n > 4) return false;"),
    ("M4", L + "record_rules.cpp", "is_alpha(c[0]) && is_alpha(c[1]) && c[2] == '\\0';", "is_alpha(c[0]) && is_alpha(c[1]);"),
    ("M5", L + "record_rules.cpp", "!(month == 2 && day == 29 && !leap)", "true"),
    ("M5", L + "record_rules.cpp", "(year % 4 == 0 && year % 100 != 0) ||", "(year % 4 == 0) ||"),
    ("M5", L + "record_rules.cpp", "return day <= kDays[month - 1]", "return day <= 31"),
    ("M5", L + "record_rules.cpp", "if (month < 1 || month > 12 || day < 1) return false;", "if (month > 12) return false;"),
    ("M6", L + "check_metadata.cpp", "if (!series) BBI_FINDING", "if (false) BBI_FINDING"),
    ("M7", L + "record_rules.cpp", "if (std::strcmp(s, k) == 0) return true;", "if (std::strncmp(s, k, 5) == 0) return true;"),
    ("M8", L + "check_metadata.cpp", " || (raw[i] == ' ' && raw[i + 1] == ' '))", ")"),
    ("M8", L + "check_metadata.cpp", "(p[3] == '/' || p[3] == '>' || is_space(p[3]))", "(p[3] == '/')"),
    ("M8", L + "check_metadata.cpp", "if (std::strncmp(p, \"<!--\", 4) == 0) close = std::strstr(p + 4, \"-->\");\n        else ", ""),
    ("M8", L + "check_metadata.cpp", "std::strncmp(p, \"&lt;\", 4) == 0 ||\n            std::strncmp(p, \"&gt;\", 4) == 0)", "std::strncmp(p, \"&lt;\", 4) == 0)"),
    ("M8", L + "check_metadata.cpp", "(is_space(raw[0]) || is_space(raw[n - 1]))", "is_space(raw[0])"),
    ("M8", L + "check_metadata.cpp", "if (!description && holds_break(raw))", "if (false)"),
    ("M9", L + "record_rules.cpp", "return rest && *rest && *rest != '/' && !std::strchr(s, ' ');", "return rest && *rest && !std::strchr(s, ' ');"),
    ("M9", L + "record_rules.cpp", "return rest && *rest && *rest != '/' && !std::strchr(s, ' ');", "return rest && *rest != '/' && !std::strchr(s, ' ');"),
    ("M10", L + "check_metadata.cpp", "if (!has_fspc || st.story != 0) return;", "if (st.story != 0) return;"),
    ("M11", L + "check_metadata.cpp", "else if (pic.sized && count_value(s.field->text) != s.actual)", "else if (pic.sized && count_value(s.field->text) + 1 < s.actual)"),
    ("M11", L + "check_metadata.cpp", "if (!s.field || !is_positive(s.field->text))", "if (!s.field || !is_count(s.field->text))"),
    ("M12", L + "check_metadata.cpp", "if (pic.width < 120 || pic.height < 120)", "if (pic.width < 119 || pic.height < 120)"),
    ("M12", L + "check_metadata.cpp", "static_cast<uint64_t>(pic.height) > 2ull * pic.width)", "static_cast<uint64_t>(pic.height) >= 2ull * pic.width)"),
    ("M12", L + "check_metadata.cpp", "alpha = png.colour_type == 4 || png.colour_type == 6;", "alpha = png.colour_type == 6;"),
    ("M12", L + "check_metadata.cpp", "else if (png.colour_type != 3 && png.has_trns)", "else if (false)"),
    ("M12", L + "check_metadata.cpp", "png.colour_type == 3 && png.first_clear >= 0)", "png.colour_type == 3 && png.first_clear > 0)"),
    ("M13", L + "check_metadata.cpp", "if (*c >= 'a' && *c <= 'f') *c = static_cast<char>(*c - 'a' + 'A');", "(void)c;"),
    ("M13", L + "check_metadata.cpp", "std::snprintf(want, sizeof want, \"%u\", bbi_be16(z + 2));", "std::snprintf(want, sizeof want, \"%u\", z[3]);"),
    ("M14", L + "check_metadata.cpp", "if ((w != nullptr) != (h != nullptr))", "if (w != nullptr && h == nullptr)"),
    ("M15", L + "check_metadata.cpp", "else if (!is_date(date->text))", "else if (false)"),
    ("M15", L + "check_metadata.cpp", "if (compiler_version && !compiler)", "if (false)"),
    ("M15", L + "check_metadata.cpp", "if (r.path[9] == 'h' && !push(history", "if (!push(history"),
    ("M15", L + "check_metadata.cpp", "if (const int c = std::strcmp(x, y)) return c;", ""),
    ("M15", L + "check_metadata.cpp", "if (const int c = std::strcmp(child_name(st, a, i), child_name(st, b, j))) return c;", ""),
    ("M15", L + "check_metadata.cpp", "return i < a.stop ? 1 : j < b.stop ? -1 : 0;", "return 0;"),
    ("M15", L + "check_metadata.cpp", "return c != 0 ? c < 0 : a.at < b.at;", "return c < 0;"),
    ("M16", L + "check_metadata.cpp", "if (!find(st, \"colophon/generator\"))", "if (false)"),
    ("M17", L + "check_metadata.cpp", "if (std::strcmp(f.path, \"annotation\") == 0 && !st.alone)", "if (false)"),
    ("M18", L + "record_rules.cpp", "if (n < 8 || n > 63) return false;", "if (n < 8 || n > 64) return false;"),
    ("M18", L + "record_rules.cpp", "(s[i] >= 'A' && s[i] <= 'Z')", "(s[i] >= 'A' && s[i] <= 'z')"),
    ("M18", L + "check_metadata.cpp", "            if (!listed)\n                BBI_FINDING(cx, I, \"M18\"", "            if (false)\n                BBI_FINDING(cx, I, \"M18\""),
    ("M18", L + "check_metadata.cpp", "const uint64_t kZcodeScan = 64u << 10;", "const uint64_t kZcodeScan = 128u << 10;"),
]

EDGES = [("test_check", "CheckEdges.*"), ("test_check_metadata", "CheckMetadataEdges.*")]
REST = [("test_check", "-CheckEdges.*"), ("test_check_metadata", "-CheckMetadataEdges.*")]


def caught(build, tests):
    return any(fails(build, program, ["--gtest_filter=" + pattern], 120) for program, pattern in tests)


def chosen(only):
    """The numbers of the faults LIST names, in the list's order."""
    if only is None:
        return list(range(len(FAULTS)))
    picked = set()
    for item in only.split(","):
        item = item.strip()
        if not item:
            continue
        if item[0].isdigit():
            first, _, last = item.partition("-")
            if not first.isdigit() or (last and not last.isdigit()):
                sys.exit("--only: %r is no fault number or range" % item)
            numbers = range(int(first), int(last or first) + 1)
            if not numbers or numbers[-1] >= len(FAULTS):
                sys.exit("--only: %r is not within 0-%d" % (item, len(FAULTS) - 1))
            picked.update(numbers)
        else:
            rule = [i for i, f in enumerate(FAULTS) if f[0] == item]
            if not rule:
                sys.exit("--only: no fault of rule %r" % item)
            picked.update(rule)
    if not picked:
        sys.exit("--only names no fault")
    return sorted(picked)


def main():
    parser = argparse.ArgumentParser(description="Seeds faults into the check's rules one at a time and counts "
                                                 "those the check tests catch.")
    parser.add_argument("--only", metavar="LIST",
                        help="run only these faults: numbers (from 0), ranges (60-62) or rules (M5), comma-separated")
    parser.add_argument("scratch", nargs="?", metavar="SCRATCH",
                        help="the folder of the tree's copy and its build (made once, kept; a new temporary one by default)")
    args = parser.parse_args()
    numbers = chosen(args.only)
    # Started in the background, this would ignore SIGINT, and so would the
    # test programs (an ignored signal stays ignored across exec); a handler
    # does not survive exec.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    tree = Scratch("seed-faults-", ["test_check", "test_check_metadata"], "4", 600,
                   folder=args.scratch or tempfile.mkdtemp(prefix="seed-faults-"))
    if caught(tree.build, EDGES + REST):
        sys.exit("the unchanged tree fails its tests")
    totals = {"edges": 0, "rest": 0, "either": 0}
    missed = []
    for i in numbers:
        rule, path, old, new = FAULTS[i]
        by_edges, by_rest = tree.with_fault(rule, path, old, new,
                                            lambda: (caught(tree.build, EDGES), caught(tree.build, REST)))
        totals["edges"] += by_edges
        totals["rest"] += by_rest
        totals["either"] += by_edges or by_rest
        if not (by_edges or by_rest):
            missed.append(i)
        print("%3d %-4s %-7s %-7s %s" % (i, rule, "edges" if by_edges else "-", "rest" if by_rest else "-",
                                         old.split("\n")[0].strip()[:70]), flush=True)
    # Leave the scratch build as the tree is.
    tree.rebuild()
    print("%d faults: the edge tables caught %d, the other check tests %d, either %d"
          % (len(numbers), totals["edges"], totals["rest"], totals["either"]))
    for i in missed:
        rule, path, old, _ = FAULTS[i]
        print("escaped: %d %s %s: %s" % (i, rule, path, old.split("\n")[0].strip()[:80]))


if __name__ == "__main__":
    main()
