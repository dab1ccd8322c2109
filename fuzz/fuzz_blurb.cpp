// Fuzz target of the blurb reader: any bytes read as a blurb file.
//
// What must hold for every input: reading never fails on its own (only
// messages), every message names a line of the text, and every command read
// is written back by blurb_line as a line that reads again as the same
// command, so that a collection taken apart can always be rebuilt from the
// blurb the extract writes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "blurb.h"

namespace {

void require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_blurb: %s\n", what);
        std::abort();
    }
}

unsigned count_lines(const uint8_t *data, size_t size) {
    unsigned lines = 0;
    for (size_t i = 0; i < size;) {
        lines++;
        while (i < size && data[i] != '\n' && data[i] != '\r') i++;
        if (i < size) {
            const uint8_t first = data[i++];
            if (i < size && (data[i] == '\n' || data[i] == '\r') && data[i] != first) i++;
        }
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    blorbpack::Blurb blurb;
    std::vector<blorbpack::Diagnostic> diags;
    const char *text = reinterpret_cast<const char *>(data);
    const bool read_ok = blorbpack::read_blurb(text, size, "f", "", &blurb, &diags);
    const unsigned lines = count_lines(data, size);
    require(read_ok == diags.empty(), "the result disagrees with the messages");
    for (const auto &d : diags) require(d.line >= 1 && d.line <= lines, "a message names no line");
    blorbpack::number_resources(&blurb, {}, &diags);
    (void)blorbpack::constant_lines(blurb);

    // Every command, written back, reads as itself.
    for (const blorbpack::Command &c : blurb.commands) {
        const std::string line = blorbpack::blurb_line(c);
        blorbpack::Blurb again;
        std::vector<blorbpack::Diagnostic> none;
        require(blorbpack::read_blurb(line.data(), line.size(), "g", "", &again, &none),
                "a command written back does not read");
        require(again.commands.size() == 1, "a command written back reads as another count");
        const blorbpack::Command &d = again.commands[0];
        // Ids without a name were numbered; their written form is the number.
        blorbpack::Command expected = c;
        using blorbpack::Kind;
        if (expected.id.form == blorbpack::Id::Nothing &&
            (c.kind == Kind::Picture || c.kind == Kind::Sound || c.kind == Kind::Data ||
             c.kind == Kind::Rect))
            expected.id.form = blorbpack::Id::Number;
        require(blorbpack::blurb_line(d) == line, "a command written back reads differently");
        require(d.kind == expected.kind && d.usage == expected.usage &&
                    d.id.form == expected.id.form && d.id.name == expected.id.name &&
                    d.file == expected.file && d.text == expected.text && d.type == expected.type,
                "a command written back lost a part");
    }
    return 0;
}
