// Writes a large collection for the split-out benchmark:
//   make_split_collection PATH COUNT MIB
// gives one "RIdx" chunk naming COUNT picture chunks ("Pict" 1..COUNT) of
// MIB MiB each.  The data is a non-zero byte pattern written for real (no
// holes), so a copy has to move every byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Writes the high byte first whatever the host's byte order, as the collection's lengths and
// positions need: 258 becomes 00 00 01 02.
void store32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Packs the first character into the top byte, so store32 puts the four back in reading order. s
// must hold at least four characters, hence the padding space in "PNG ".
uint32_t id(const char *s) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[3]));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::printf("usage: make_split_collection PATH COUNT MIB\n");
        return 2;
    }
    const unsigned long count = std::strtoul(argv[2], nullptr, 10);
    const unsigned long mib = std::strtoul(argv[3], nullptr, 10);
    // strtoul gives 0 for text that doesn't start with a number, so the zero tests reject that
    // too.
    if (count == 0 || count > 4096 || mib == 0 || mib > 4095) {
        std::printf("COUNT must be 1..4096 and MIB 1..4095\n");
        return 2;
    }
    const uint64_t size = static_cast<uint64_t>(mib) << 20;
    const uint64_t ridx_len = 4 + 12ull * count;
    // The form header takes 12 bytes and the index's own header 8. With COUNT 2, ridx_len is 28
    // and the first picture starts at 48. Both ridx_len and size are even, so no chunk needs a pad
    // byte.
    const uint64_t first_chunk = 12 + 8 + ridx_len;
    const uint64_t total = first_chunk + (8 + size) * count;
    // Lengths and index positions are stored in 32 bits; COUNT 4 with MIB 1024 is already refused.
    if (total > UINT32_MAX) {
        std::printf("the collection would pass 4 GiB\n");
        return 2;
    }

    std::vector<unsigned char> head(static_cast<size_t>(first_chunk));
    store32(&head[0], id("FORM"));
    store32(&head[4], static_cast<uint32_t>(total - 8));
    store32(&head[8], id("IFRS"));
    store32(&head[12], id("RIdx"));
    store32(&head[16], static_cast<uint32_t>(ridx_len));
    store32(&head[20], static_cast<uint32_t>(count));
    for (unsigned long i = 0; i < count; i++) {
        unsigned char *entry = &head[24 + 12 * i];
        store32(entry, id("Pict"));
        store32(entry + 4, static_cast<uint32_t>(i + 1));
        // The position is that of the chunk's header, not its data: with COUNT 2 and MIB 1 the
        // entries hold 48 and 1048632.
        store32(entry + 8, static_cast<uint32_t>(first_chunk + (8 + size) * i));
    }

    FILE *out = std::fopen(argv[1], "wb");
    if (!out) {
        std::printf("cannot create %s\n", argv[1]);
        return 1;
    }
    bool ok = std::fwrite(head.data(), 1, head.size(), out) == head.size();

    std::vector<unsigned char> block(1u << 20);
    // The xorshift steps need a non-zero start, since zero would only yield zero.
    uint32_t x = 0x9E3779B9u;
    for (unsigned char &b : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Setting the low bit keeps the byte from being zero.
        b = static_cast<unsigned char>(x | 1u);
    }
    for (unsigned long i = 0; ok && i < count; i++) {
        unsigned char chunk_head[8];
        store32(chunk_head, id("PNG "));
        store32(chunk_head + 4, static_cast<uint32_t>(size));
        ok = std::fwrite(chunk_head, 1, 8, out) == 8;
        block[0] = static_cast<unsigned char>(i + 1);  // each chunk differs
        for (unsigned long m = 0; ok && m < mib; m++)
            ok = std::fwrite(block.data(), 1, block.size(), out) == block.size();
    }
    // Buffered bytes may reach the disk only here, so a failed close counts as a failed write.
    if (std::fclose(out) != 0) ok = false;
    if (!ok) {
        std::printf("cannot write %s\n", argv[1]);
        // Leaves no partial collection behind.
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
