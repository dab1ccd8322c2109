#!/usr/bin/env python3
"""Seeds faults one at a time into the check's places and second branches,
the readers, the library's defences against hostile input and blorbinfo's
own output, and counts how many the test programs of each fault's area
catch.

    python3 scripts/seed_faults.py [SCRATCH] [NAME...]

Works on a copy of the committed tree (git archive HEAD) in SCRATCH (a
temporary folder by default), never on the working tree.  Each fault is an
exact replacement of one piece of code, of the kinds that once escaped the
tests: a finding's exact place, the second of two conditions, a limit met
exactly, a version below as well as above, a second story header, a number
that overflows, and a write that fails only at the last flush.  A fault
whose text is not found once exactly is an error of this list, not a
result.  Names given after SCRATCH run only those faults.  Prints one line
per fault (its name, the programs that caught it) and the totals by area.
"""
import signal
import sys
from concurrent.futures import ThreadPoolExecutor

from seedlib import Scratch, fails

L = "library/"
CHECK = ["test_check", "test_check_metadata", "test_check_groups", "test_read_limit", "test_realdata"]
MAP = ["test_map", "test_load_index", "test_hints", "test_smoke", "test_realdata", "test_fault_injection",
       "test_tool_hints", "test_tool_resources", "test_read_limit"]
CONTENT = ["test_content", "test_realdata", "test_tool_resources", "test_tool_json"]
STORY = ["test_story", "test_story_info", "test_ifid", "test_realdata"]
RECORD = ["test_metadata", "test_story", "test_story_info", "test_read_limit", "test_realdata", "test_check_metadata"]
PIXELS = ["test_check_metadata", "test_check", "test_read_limit"]
TOOL = ["test_tool_cli", "test_tool_outfile", "test_tool_files", "test_tool_json"]

# (name, area, tests, file, old, new)
FAULTS = [
    # The check: a finding's exact place.
    ("entry-offset", "check", CHECK, L + "check.cpp", "start + 12 + 12 * static_cast<uint64_t>(i);", "start + 8 + 12 * static_cast<uint64_t>(i);"),
    ("dup-first-of-run", "check", CHECK, L + "check.cpp", "\"the same usage and number as entry %zu\",\n                   order[run_start]);",
     "\"the same usage and number as entry %zu\",\n                   order[k - 1]);"),
    ("dup-at-earlier", "check", CHECK, L + "check.cpp", "BBI_FINDING(cx, E, \"R12\", at_entry(cx, idx, order[k])", "BBI_FINDING(cx, E, \"R12\", at_entry(cx, idx, order[k - 1])"),
    ("r5-place", "check", CHECK, L + "check.cpp", "BBI_FINDING(cx, W, \"R5\", at_chunk(cx, k),", "BBI_FINDING(cx, W, \"R5\", here,"),
    ("r5-fourth-byte", "check", CHECK, L + "check.cpp", "for (int i = 0; i < 4; i++) {\n            if (head[i] < 0x20", "for (int i = 0; i < 3; i++) {\n            if (head[i] < 0x20"),
    ("r3-place", "check", CHECK, L + "check.cpp", "BBI_FINDING(cx, E, \"R3\", at_chunk(cx, k),", "BBI_FINDING(cx, E, \"R3\", here,"),
    ("r3-overrun-count", "check", CHECK, L + "check.cpp", "static_cast<unsigned long long>(c.length - room),", "static_cast<unsigned long long>(c.length - room + 1),"),
    ("r8-which-chunk", "check", CHECK, L + "check.cpp", "BBI_FINDING(cx, E, \"R8\", at_chunk(cx, static_cast<int32_t>(k))", "BBI_FINDING(cx, E, \"R8\", at_chunk(cx, idx)"),
    ("r8-first-named", "check", CHECK, L + "check.cpp", "\"a second resource index (the first is chunk %d)\",\n                       idx);", "\"a second resource index (the first is chunk %d)\",\n                       static_cast<int>(k));"),
    ("r7-place", "check", CHECK, L + "check.cpp", "BBI_FINDING(cx, E, \"R7\", at_chunk(cx, idx)", "BBI_FINDING(cx, E, \"R7\", at_chunk(cx, 0)"),
    ("r22-first-named", "check", CHECK, L + "check.cpp", "\"a second '%s' (the first is chunk %d)\", type.text, first);", "\"a second '%s' (the first is chunk %d)\", type.text, k);"),
    ("r22-first-is-last", "check", CHECK, L + "check.cpp", "if (slot >= 0 && first_optional[slot] < 0) first_optional[slot]", "if (slot >= 0) first_optional[slot]"),
    ("r14-which-start", "check", CHECK, L + "check.cpp", "\"comes after an entry for a later chunk (at %llu)\",\n                   static_cast<unsigned long long>(previous_start));",
     "\"comes after an entry for a later chunk (at %llu)\",\n                   static_cast<unsigned long long>(e.start));"),
    ("r15-which-entry", "check", CHECK, L + "check.cpp", "            num(c.first_ref);", "            num(static_cast<int32_t>(i));"),
    ("r11-which-start", "check", CHECK, L + "check.cpp", "static_cast<unsigned long long>(cx.chunks.data[static_cast<size_t>(around)].start));",
     "static_cast<unsigned long long>(e.start));"),
    # The check: second branches, versions, a second story header.
    ("r1-form-not-ifrs", "check", CHECK, L + "check.cpp", "if (form != BB_ID_FORM) return;", "return;"),
    ("r2-adrift-warning", "check", CHECK, L + "check.cpp", "BBI_FINDING(cx, adrift ? W : E, \"R2\"", "BBI_FINDING(cx, E, \"R2\""),
    ("r4-pad-at-end", "check", CHECK, L + "check.cpp", "            if (pos >= limit) {\n                BBI_FINDING(cx, E, \"R4\"", "            if (pos > limit) {\n                BBI_FINDING(cx, E, \"R4\""),
    ("r6-known-refs", "check", CHECK, L + "check.cpp", "printable(c.type) &&\n            c.known_refs == 0)", "printable(c.type) &&\n            c.refs == 0)"),
    ("r9-short-index", "check", CHECK, L + "check.cpp", "if (c.length < 4) {\n        BBI_FINDING(cx, E, \"R9\"", "if (c.length < 3) {\n        BBI_FINDING(cx, E, \"R9\""),
    ("r18-aifc", "check", CHECK, L + "check.cpp", "if (ft == ID_AIFC)", "if (false)"),
    ("r18-form-of-four", "check", CHECK, L + "check.cpp", "c.type == BB_ID_FORM && available(cx, e.chunk) >= 4) {", "c.type == BB_ID_FORM && available(cx, e.chunk) > 4) {"),
    ("r19-zero-present", "check", CHECK, L + "check.cpp", "else if (exec_entries > 1 && exec_zero == 0 && e.number != 0) {", "else if (exec_entries > 1 && e.number != 0) {"),
    ("exec-zero-primary", "check", CHECK, L + "check.cpp", "        if (e.number == 0) {\n            first = e.chunk;", "        if (false) {\n            first = e.chunk;"),
    ("r23-loop-below-3", "check", CHECK, L + "check.cpp", "cx.exec_type == BB_ID_ZCOD && zversion != 3)", "cx.exec_type == BB_ID_ZCOD && zversion > 3)"),
    ("r24-apal", "check", CHECK, L + "check.cpp", "c.type == BB_ID_Reso || c.type == BB_ID_APal ||", "c.type == BB_ID_Reso ||"),
    ("r25-pc-13-bytes", "check", CHECK, L + "check.cpp", "if (got >= 13 && (ifhd[10]", "if (got >= 14 && (ifhd[10]"),
    ("r25-release", "check", CHECK, L + "check.cpp", "if (release != zrelease)", "if (false)"),
    ("r17-song-31st", "check", CHECK, L + "check.cpp", "for (size_t s = 0; s < 31 && 20 + 30 * (s + 1) <= got; s++) {", "for (size_t s = 0; s < 30 && 20 + 30 * (s + 1) <= got; s++) {"),
    ("r17-song-22nd", "check", CHECK, L + "check.cpp", "while (i < 22 && name[i] >= '0'", "while (i < 21 && name[i] >= '0'"),
    ("r17-song-shared", "check", CHECK, L + "check.cpp", "if (c.first_ref == static_cast<int32_t>(i)) check_song_samples", "check_song_samples"),
    ("r28-adrift", "check", CHECK, L + "check.cpp", "(t == ID_ADRI && ends_with(base, \".adriftblorb\")))\n        return;", "false)\n        return;"),
    ("r28-zlb", "check", CHECK, L + "check.cpp", "(t == BB_ID_ZCOD && ends_with(base, \".zlb\")) ||", ""),
    ("r25-serial-quote", "check", CHECK, L + "check.cpp", "mine[i] = (a >= 0x20 && a <= 0x7E)", "mine[i] = (a >= 0x20 && a <= 0x7F)"),
    # The readers.
    ("map-second-index", "readers", MAP, L + "map.cpp", "if (*index_seen) return BB_E_FORMAT;", "if (false) return BB_E_FORMAT;"),
    ("map-entry-inside", "readers", MAP, L + "map.cpp", "if (cursor >= map->chunk_count || map->chunks[cursor].start_pos != start) {", "if (cursor >= map->chunk_count) {"),
    ("map-not-ifrs", "readers", MAP, L + "map.cpp", "if (bbi_be32(head + 8) != BB_ID_IFRS) return BB_E_FORMAT;", ""),
    ("map-pad-past-end", "readers", MAP, L + "map.cpp", "        if (pos > total) {\n            err = BB_E_FORMAT;", "        if (pos > total + 1) {\n            err = BB_E_FORMAT;"),
    ("map-count-min", "readers", MAP, L + "map.cpp", "if (entry->number < lowest) lowest = entry->number;", ""),
    ("map-count-first", "readers", MAP, L + "map.cpp", "lowest = highest = entry->number;", "lowest = entry->number;"),
    ("map-within-file", "readers", MAP, L + "map.cpp", "chunk->length <= size - chunk->data_pos;", "chunk->length < size - chunk->data_pos;"),
    ("ifhd-12-bytes", "readers", MAP, L + "hints.cpp", "if (length <= 12) return BB_E_FORMAT;", "if (length < 12) return BB_E_FORMAT;"),
    ("ifhd-second", "readers", MAP, L + "hints.cpp", "    bbi_release(map->story_header);\n    map->story_header = head;",
     "    if (map->story_header) {\n        bbi_release(head);\n        head = map->story_header;\n    }\n    map->story_header = head;"),
    ("reln-length", "readers", MAP, L + "hints.cpp", "if (length != 2) return BB_E_FORMAT;", "if (length < 2) return BB_E_FORMAT;"),
    ("hint-twice", "readers", MAP, L + "hints.cpp", "if (chunk->hint_index != -1) return BB_E_FORMAT;", ""),
    ("loop-value-byte", "readers", MAP, L + "hints.cpp", "if (tied) table[k] = entry[7];", "if (tied) table[k] = entry[6];"),
    ("reso-max-den", "readers", MAP, L + "hints.cpp", "table[k].max_den = bbi_be32(entry + 24);", "table[k].max_den = bbi_be32(entry + 20);"),
    ("plte-depth-32", "readers", MAP, L + "hints.cpp", "if (data[0] != 16 && data[0] != 32) {", "if (data[0] != 16) {"),
    ("plte-256", "readers", MAP, L + "hints.cpp", "if (count == 0 || count > 256) {", "if (count == 0 || count >= 256) {"),
    ("plte-257", "readers", MAP, L + "hints.cpp", "if (count == 0 || count > 256) {", "if (count == 0 || count > 257) {"),
    ("loop-stale-table", "readers", MAP, L + "hints.cpp", "chunk->hint_index >= map->sound_hint_count ||\n        chunk->hint_table != map->sound_hints_serial)",
     "chunk->hint_index >= map->sound_hint_count)"),
    ("zcode-unit-v3", "readers", CONTENT, L + "content.cpp", "const uint32_t unit = version <= 3 ? 2 : version <= 5 ? 4 : 8;", "const uint32_t unit = version < 3 ? 2 : version <= 5 ? 4 : 8;"),
    ("zcode-unit-v5", "readers", CONTENT, L + "content.cpp", "const uint32_t unit = version <= 3 ? 2 : version <= 5 ? 4 : 8;", "const uint32_t unit = version <= 3 ? 2 : version < 5 ? 4 : 8;"),
    ("png-height-zero", "readers", CONTENT, L + "content.cpp", "if (width == 0 || height == 0 || width > 0x7FFFFFFFu", "if (width == 0 || width > 0x7FFFFFFFu"),
    ("png-width-max", "readers", CONTENT, L + "content.cpp", "width > 0x7FFFFFFFu || height", "width > 0x80000000u || height"),
    ("jpeg-sizes-swapped", "readers", CONTENT, L + "content.cpp", "set_size(info, bbi_be16(f + 5), bbi_be16(f + 3));", "set_size(info, bbi_be16(f + 3), bbi_be16(f + 5));"),
    ("jpeg-jpg-marker", "readers", CONTENT, L + "content.cpp", "marker != 0xC4 &&\n                           marker != 0xC8 &&", "marker != 0xC4 &&"),
    ("jpeg-segment-end", "readers", CONTENT, L + "content.cpp", "if (seglen < 2 || seglen > s.length - off) return kBroken;", "if (seglen < 2 || seglen > s.length - off + 2) return kBroken;"),
    ("aiff-stored-length", "readers", CONTENT, L + "content.cpp", "if (stored < end) end = static_cast<uint32_t>(stored);", ""),
    ("aiff-rate-overflow", "readers", CONTENT, L + "content.cpp", "if (shift >= 32 || mantissa > (UINT32_MAX >> shift)) return false;", "if (shift >= 32) return false;"),
    ("wav-short-fmt", "readers", CONTENT, L + "content.cpp", "if (len < 16 || s.length - off < 16) return kBroken;", "if (s.length - off < 16) return kBroken;"),
    ("glulx-info-60", "readers", CONTENT, L + "content.cpp", "if (s.head_len >= 60 && starts_with(s, 36, \"Info\", 4)) {", "if (s.head_len > 60 && starts_with(s, 36, \"Info\", 4)) {"),
    ("mod-10-channels", "readers", CONTENT, L + "content.cpp", "if (channels >= 10) return channels;", "if (channels > 10) return channels;"),
    ("mod-old-song-128", "readers", CONTENT, L + "content.cpp", "if (p[470] < 1 || p[470] > 128) return false;", "if (p[470] < 1 || p[470] > 127) return false;"),
    ("midi-header-length", "readers", CONTENT, L + "content.cpp", "if (s.head_len < 14 || bbi_be32(s.head + 4) < 6) return kBroken;", "if (s.head_len < 14) return kBroken;"),
    ("story-zlength-v3", "readers", STORY, L + "story.cpp", "const uint32_t scale = v <= 3 ? 2 : v <= 5 ? 4 : 8;", "const uint32_t scale = v < 3 ? 2 : v <= 5 ? 4 : 8;"),
    ("story-zlength-v5", "readers", STORY, L + "story.cpp", "const uint32_t scale = v <= 3 ? 2 : v <= 5 ? 4 : 8;", "const uint32_t scale = v <= 3 ? 2 : v < 5 ? 4 : 8;"),
    ("story-glulx-top", "readers", STORY, L + "story.cpp", "version <= 0x000301FFu ? Claim::kCertain", "version < 0x000301FFu ? Claim::kCertain"),
    ("story-glulx-bottom", "readers", STORY, L + "story.cpp", "version >= 0x00020000u && version", "version > 0x00020000u && version"),
    ("story-tads3-v2", "readers", STORY, L + "story.cpp", "return version == 1 || version == 2 ? Claim::kCertain", "return version == 1 ? Claim::kCertain"),
    ("story-hugo-39", "readers", STORY, L + "story.cpp", "b.p[0] < 10 || b.p[0] > 39) return Claim::kNo;", "b.p[0] < 10 || b.p[0] > 38) return Claim::kNo;"),
    ("story-alan2-8", "readers", STORY, L + "story.cpp", "(b.p[1] == 7 || b.p[1] == 8)", "b.p[1] == 7"),
    ("story-zcode-v7-pc", "readers", STORY, L + "story.cpp", "if (v != 6 && v != 7 && pc >= b.size) return Claim::kNo;", "if (v != 6 && pc >= b.size) return Claim::kNo;"),
    ("story-zcode-length", "readers", STORY, L + "story.cpp", "if (length > b.size) return Claim::kNo;", "if (length >= b.size) return Claim::kNo;"),
    # The defences against hostile input.
    ("limit-chunk-read", "hostile", MAP, L + "map.cpp", "return chunk->length > BB_READ_LIMIT ? BB_E_TOOLARGE : BB_OK;", "return chunk->length >= BB_READ_LIMIT ? BB_E_TOOLARGE : BB_OK;"),
    ("limit-record-parse", "hostile", RECORD, L + "metadata.cpp", "if (len > BB_READ_LIMIT) return BB_E_TOOLARGE;", "if (len >= BB_READ_LIMIT) return BB_E_TOOLARGE;"),
    ("limit-record-file", "hostile", RECORD, L + "classify.cpp", "if (size > BB_READ_LIMIT) return BB_E_TOOLARGE;", "if (size >= BB_READ_LIMIT) return BB_E_TOOLARGE;"),
    ("limit-descriptions", "hostile", RECORD, L + "story_info.cpp", "if (err == BB_OK && bytes_in_all > BB_READ_LIMIT) err = BB_E_TOOLARGE;", "if (err == BB_OK && bytes_in_all >= BB_READ_LIMIT) err = BB_E_TOOLARGE;"),
    ("limit-depth", "hostile", RECORD, L + "metadata.cpp", "if (ps.stack.count >= kMaxDepth) {", "if (ps.stack.count > kMaxDepth) {"),
    ("limit-check-record", "hostile", CHECK, L + "check_metadata.cpp", "    if (have > kMaxRecord) {", "    if (have >= kMaxRecord) {"),
    ("limit-layout-read", "hostile", CHECK, L + "check_layouts.cpp", "if (c.length > kMaxRead || !whole(cx, k)) return true;", "if (c.length >= kMaxRead || !whole(cx, k)) return true;"),
    ("limit-pixels", "hostile", PIXELS, L + "check_pixels.cpp", "* ihdr.height > kMaxPixels) return out;", "* ihdr.height >= kMaxPixels) return out;"),
    ("limit-walk-steps", "hostile", CONTENT, L + "content.cpp", "constexpr int kWalkSteps = 64;", "constexpr int kWalkSteps = 63;"),
    ("index-count-clamp", "hostile", CHECK, L + "check.cpp", "    if (n > count) n = count;\n", ""),
    ("index-overflow", "hostile", MAP, L + "map.cpp", "if (static_cast<uint64_t>(count) * 12u + 4u != length) return BB_E_FORMAT;", "if (count * 12u + 4u != length) return BB_E_FORMAT;"),
    # blorbinfo's own output.
    ("stdout-last-flush", "tool", TOOL, "tool/blorbinfo/blorbinfo.cpp", "const int err = std::fflush(stdout) != 0 ? errno : 0;\n    if (err == 0 && !std::ferror(stdout)) return status;",
     "const int err = 0;\n    if (!std::ferror(stdout)) return status;"),
    ("stdout-error-flag", "tool", TOOL, "tool/blorbinfo/blorbinfo.cpp", "if (err == 0 && !std::ferror(stdout)) return status;", "if (err == 0) return status;"),
    ("stdout-keeps-2", "tool", TOOL, "tool/blorbinfo/blorbinfo.cpp", "return status != 0 ? status : 1;", "return 1;"),
]


def main():
    # Started in the background, this would ignore SIGINT, and so would the
    # test programs (an ignored signal stays ignored across exec); a handler
    # does not survive exec.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    only = set(sys.argv[2:])
    faults = [f for f in FAULTS if not only or f[0] in only]
    names = [f[0] for f in FAULTS]
    if len(set(names)) != len(names):
        sys.exit("two faults share a name")
    programs = sorted({p for f in faults for p in f[2]})
    tree = Scratch("seed-faults-", programs + ["blorbinfo", "blorbpack"], "4", 900)
    pool = ThreadPoolExecutor(max_workers=int(tree.jobs))
    broken = [p for p, bad in zip(programs, pool.map(lambda p: fails(tree.build, p), programs)) if bad]
    if broken:
        sys.exit("the unchanged tree fails: %s" % " ".join(broken))
    totals = {}
    for name, area, tests, path, old, new in faults:
        by = tree.with_fault(name, path, old, new,
                             lambda: [p for p, bad in zip(tests, pool.map(lambda p: fails(tree.build, p), tests)) if bad])
        seen, caught = totals.get(area, (0, 0))
        totals[area] = (seen + 1, caught + (1 if by else 0))
        print("%-20s %-8s %s" % (name, area, " ".join(by) if by else "ESCAPED"), flush=True)
    # Leave the scratch build as the tree is.
    tree.rebuild()
    all_seen = sum(s for s, _ in totals.values())
    all_caught = sum(c for _, c in totals.values())
    print("%d faults: caught %d (%s)" % (all_seen, all_caught,
                                        ", ".join("%s %d/%d" % (a, c, s) for a, (s, c) in totals.items())))


if __name__ == "__main__":
    main()
