// Writes the demo collection: a small but complete Blorb file with an
// executable, two pictures with scaling hints, a sound stored as a nested
// "FORM" with a repeat hint, and every hint and text chunk.
#include <cstdio>

#include "blorbwriter.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s output-file\n", argv[0]);
        return 2;
    }
    using namespace bbt;
    Blorb b;
    Bytes story(512, 0);
    // A version-3 story header (the version whose sounds the "Loop" chunk
    // serves), release 3, serial 261222, checksum beef: what "IFhd" repeats.
    story[0] = 3;
    story[2] = 0;
    story[3] = 3;
    const char serial[6] = {'2', '6', '1', '2', '2', '2'};
    for (int i = 0; i < 6; i++) story[0x12 + i] = static_cast<uint8_t>(serial[i]);
    story[0x1C] = 0xbe;
    story[0x1D] = 0xef;
    int exec = b.chunk("ZCOD", story);
    int pic1 = b.chunk("PNG ", cat({Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, Bytes(41, 7)}));
    int pic2 = b.chunk("JPEG", cat({Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00}, Bytes(52, 3)}));
    int snd = b.form("AIFF", cat({text("COMM"), be32(18), Bytes(18, 1), text("SSND"), be32(12), Bytes(12, 0)}));
    b.index({{"Exec", 0, exec}, {"Pict", 1, pic1}, {"Pict", 2, pic2}, {"Snd ", 3, snd}});
    b.chunk("IFhd", ifhd(3, serial, 0xbeef));
    b.chunk("RelN", reln(3));
    b.chunk("Reso", reso(Window{600, 400, 320, 200, 1280, 960},
                         {{1, 1, 1, 1, 2, 2, 1}, {2, 2, 3, 0, 0, 0, 0}}));
    b.chunk("Loop", loop({{3, 0}}));
    b.chunk("Plte", plte({{255, 0, 0}, {0, 0, 255}}));
    b.chunk("(c) ", text("Copyright 2026 The blorbmap authors"));
    b.chunk("AUTH", text("The blorbmap authors"));
    b.chunk("ANNO", text("A sample collection built by the project."));
    Bytes file = b.build();

    std::FILE *out = std::fopen(argv[1], "wb");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    std::fwrite(file.data(), 1, file.size(), out);
    return std::fclose(out) == 0 ? 0 : 1;
}
