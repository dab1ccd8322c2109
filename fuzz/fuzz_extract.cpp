// Fuzz target of the extract and of the rebuild behind it: any bytes read
// as a collection, planned as blorbpack --extract plans it, and the blurb it
// writes built again with the files it writes (served from the input).
//
// What must hold for every collection the extract takes apart: the blurb is
// text the reader takes whole, comments included; the builder takes every
// line, and the writer's check finds nothing; the collection written breaks
// no rule the check knows but in the record or in bytes a raw line keeps as
// stored; and it holds the chunks the extract kept, in the planned order,
// each of the same type and the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blorbmap.h"
#include "blurb.h"
#include "blurb_to_writer.h"
#include "extract.h"

namespace {

void require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_extract: %s\n", what);
        std::abort();
    }
}

// A chunk's type and bytes, as a map reads them.
bool chunk_bytes(bb_map_record *map, int32_t chunk, uint32_t *type, std::string *bytes) {
    bb_load_result res{};
    if (bb_load_chunk_by_number(map, BB_LOAD_MEMORY, &res, chunk) != BB_OK) return false;
    *type = map->chunks[chunk].type;
    bytes->assign(static_cast<const char *>(res.data.ptr), res.length);
    bb_unload_chunk(map, chunk);
    return true;
}

void rebuild(bb_map_record *original, const blorbpack::ExtractPlan &plan) {
    blorbpack::Blurb blurb;
    std::vector<blorbpack::Diagnostic> diags;
    require(blorbpack::read_blurb(plan.blurb.data(), plan.blurb.size(), "collection.blurb", "", &blurb,
                                  &diags),
            "the blurb the extract writes does not read");
    require(blorbpack::number_resources(&blurb, {}, &diags), "the blurb's resources do not number");
    bb_writer *writer = nullptr;
    if (bb_writer_create(&writer) != BB_OK) return;
    {
        blorbpack::Builder builder(blurb, writer, nullptr, diags,
                                   [&](const std::string &path, blorbpack::Input *in, std::string *why) {
                                       return blorbpack::open_planned(plan, original->file, path, in, why);
                                   });
        builder.run();
        for (const auto &d : diags) {
            if (!d.note) std::fprintf(stderr, "%s\n", blorbpack::format_diagnostic(d).c_str());
            require(d.note, "the builder refuses a line the extract wrote");
        }
        const bb_error_code valid = bb_writer_validate(writer, nullptr, nullptr);
        if (valid == BB_E_FORMAT) std::fprintf(stderr, "%s\n", bb_writer_message(writer));
        require(valid != BB_E_FORMAT, "the writer's check refuses the rebuilt collection");
        FILE *out = tmpfile();
        require(out != nullptr, "no temporary file");
        if (valid == BB_OK && bb_writer_write(writer, out) == BB_OK) {
            require(std::fflush(out) == 0, "the collection cannot be flushed");
            bb_map_record *again = nullptr;
            require(bb_create_map(out, &again) == BB_OK, "the rebuilt collection does not map");
            bb_check_report *report = nullptr;
            require(bb_check_collection(out, nullptr, &report) == BB_OK, "the check failed");
            for (int32_t i = 0; i < report->count; i++) {
                const bb_finding &f = report->findings[i];
                if (f.severity != BB_SEVERITY_ERROR || bb_rule_family(f.rule) == BB_FAMILY_METADATA) continue;
                if (!builder.kept_as_stored(f, again)) std::fprintf(stderr, "%s: %s\n", f.rule, f.message);
                require(builder.kept_as_stored(f, again), "the rebuilt collection breaks a rule");
            }
            bb_free_check_report(report);
            // Its chunks after the index: those kept, byte for byte.
            require(again->chunk_count >= 1 && static_cast<size_t>(again->chunk_count - 1) == plan.kept.size(),
                    "the rebuilt collection holds another number of chunks");
            for (size_t i = 0; i < plan.kept.size(); i++) {
                uint32_t want_type = 0, got_type = 0;
                std::string want, got;
                if (!chunk_bytes(original, plan.kept[i], &want_type, &want)) continue;
                require(chunk_bytes(again, static_cast<int32_t>(i + 1), &got_type, &got),
                        "a rebuilt chunk does not read");
                require(want_type == got_type, "a rebuilt chunk has another type");
                require(want == got, "a rebuilt chunk holds other bytes");
            }
            bb_destroy_map(again);
        }
        std::fclose(out);
    }
    bb_writer_destroy(writer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!in) return 0;
    // Mapped as the extract maps a collection: leniently.
    bb_map_record *map = nullptr;
    if (bb_create_map_lenient(in, &map) == BB_OK) {
        blorbpack::ExtractPlan plan;
        std::string why;
        if (blorbpack::plan_extract(map, &plan, &why) && !plan.kept.empty()) {
            for (const std::string &change : plan.changes)
                for (char ch : change)
                    require(static_cast<unsigned char>(ch) >= 0x20 && static_cast<unsigned char>(ch) <= 0x7E,
                            "a change is not printable ASCII");
            rebuild(map, plan);
        }
        bb_destroy_map(map);
    }
    std::fclose(in);
    return 0;
}
