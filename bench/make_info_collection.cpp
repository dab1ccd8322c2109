// Writes collections for the report benchmarks (json_vs_text.sh and
// contents_reads.sh):
//
//   make_info_collection many PATH CHUNKS
//     CHUNKS chunks in all: "RIdx", one Z-code story and CHUNKS - 3
//     resources that cycle through PNG, JPEG, Ogg Vorbis and AIFF, each with
//     a real header and a little data and each named by the index, and an
//     "RDes" describing every picture.  Every resource is one the --contents
//     facts and the --json document read.
//
//   make_info_collection large PATH MIB
//     A sparse collection of MIB MiB: a Z-code story, a PNG, a JPEG, an AIFF
//     sound and an Ogg Vorbis sound, each about MIB / 5 MiB.  Only the
//     headers (and the Ogg stream's last page, which gives its length) are
//     written; the rest are holes, so the file takes almost no space.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

void put32(Bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
}
void put16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}
void put32le(Bytes &b, uint32_t v) {
    for (int s = 0; s <= 24; s += 8) b.push_back(static_cast<unsigned char>(v >> s));
}
void put64le(Bytes &b, uint64_t v) {
    for (int s = 0; s <= 56; s += 8) b.push_back(static_cast<unsigned char>(v >> s));
}
void text(Bytes &b, const char *s) { b.insert(b.end(), s, s + std::strlen(s)); }

uint32_t id(const char *s) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[3]));
}

// Content headers: the first bytes of each kind of resource.
Bytes zcode_header(uint32_t length) {
    Bytes b(64, 0);
    b[0] = 5;
    b[3] = 9;  // release 9
    std::memcpy(&b[0x12], "060321", 6);
    const uint32_t words = length / 4;
    b[0x1A] = static_cast<unsigned char>(words >> 8);
    b[0x1B] = static_cast<unsigned char>(words);
    b[0x1C] = 0x84;
    b[0x1D] = 0xF8;
    return b;
}

Bytes png_header(uint32_t w, uint32_t h) {
    Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    put32(b, 13);
    text(b, "IHDR");
    put32(b, w);
    put32(b, h);
    b.insert(b.end(), {8, 6, 0, 0, 0});
    put32(b, 0);  // CRC, not checked
    return b;
}

Bytes jpeg_header(uint16_t w, uint16_t h) {
    Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    b.insert(b.end(), {0xFF, 0xC0, 0x00, 0x11, 0x08});
    put16(b, h);
    put16(b, w);
    b.insert(b.end(), {3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
    return b;
}

// An Ogg page holding one packet.
Bytes ogg_page(uint8_t type, uint64_t granule, uint32_t seq, const Bytes &packet) {
    Bytes b;
    text(b, "OggS");
    b.push_back(0);
    b.push_back(type);
    put64le(b, granule);
    put32le(b, 0x1234);
    put32le(b, seq);
    put32le(b, 0);  // CRC, not checked
    b.push_back(1);
    b.push_back(static_cast<unsigned char>(packet.size()));
    b.insert(b.end(), packet.begin(), packet.end());
    return b;
}

Bytes vorbis_id_page() {
    Bytes p = {1, 'v', 'o', 'r', 'b', 'i', 's'};
    put32le(p, 0);
    p.push_back(2);
    put32le(p, 44100);
    put32le(p, 0);
    put32le(p, 128000);
    put32le(p, 0);
    p.push_back(0xB8);
    p.push_back(1);
    return ogg_page(2, 0, 0, p);
}

Bytes vorbis_last_page(uint64_t samples) { return ogg_page(4, samples, 2, Bytes(16, 0x55)); }

// A whole AIFF form: COMM (2 channels, frames, 16 bits, 22050 Hz) and the
// head of SSND; sound_bytes of samples follow in the chunk.
Bytes aiff_form(uint32_t sound_bytes, uint32_t *form_length) {
    Bytes b;
    text(b, "FORM");
    const uint32_t inner = 4 + (8 + 18) + (8 + 8 + sound_bytes);
    put32(b, inner);
    text(b, "AIFF");
    text(b, "COMM");
    put32(b, 18);
    put16(b, 2);
    put32(b, sound_bytes / 4);
    put16(b, 16);
    b.insert(b.end(), {0x40, 0x0D, 0xAC, 0x44, 0, 0, 0, 0, 0, 0});  // 22050 as an 80-bit float
    text(b, "SSND");
    put32(b, 8 + sound_bytes);
    put32(b, 0);
    put32(b, 0);
    *form_length = inner;
    return b;
}

struct Chunk {
    uint32_t type;
    Bytes head;       // the bytes written (the chunk's data, or its first part)
    uint32_t length;  // the stored length; data past head is a hole or filler
    Bytes tail;       // bytes written at the very end of the data
};

struct Entry {
    const char *usage;
    int32_t number;
    size_t chunk;  // index into the chunk list
};

// Lays the chunks out after the index and writes the file: every byte when
// sparse is false, else only the heads, tails and headers.
int write_collection(const char *path, const std::vector<Chunk> &chunks,
                     const std::vector<Entry> &entries, bool sparse) {
    const uint64_t ridx_len = 4 + 12ull * entries.size();
    std::vector<uint64_t> start(chunks.size());
    uint64_t pos = 12 + 8 + ridx_len;
    for (size_t i = 0; i < chunks.size(); i++) {
        start[i] = pos;
        const uint64_t len = chunks[i].type == id("FORM") ? chunks[i].length - 8 : chunks[i].length;
        pos += 8 + len + (len & 1);
    }
    if (pos > UINT32_MAX) {
        std::printf("the collection would pass 4 GiB\n");
        return 2;
    }
    Bytes out;
    text(out, "FORM");
    put32(out, static_cast<uint32_t>(pos - 8));
    text(out, "IFRS");
    text(out, "RIdx");
    put32(out, static_cast<uint32_t>(ridx_len));
    put32(out, static_cast<uint32_t>(entries.size()));
    for (const Entry &e : entries) {
        put32(out, id(e.usage));
        put32(out, static_cast<uint32_t>(e.number));
        put32(out, static_cast<uint32_t>(start[e.chunk]));
    }

    const int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) {
        std::printf("cannot create %s\n", path);
        return 1;
    }
    bool ok = true;
    auto write_at = [&](uint64_t at, const Bytes &b) {
        if (ok && !b.empty())
            ok = pwrite(fd, b.data(), b.size(), static_cast<off_t>(at)) ==
                 static_cast<ssize_t>(b.size());
    };
    for (size_t i = 0; i < chunks.size(); i++) {
        const Chunk &c = chunks[i];
        // A nested form's length counts its header, as the library's does.
        const uint64_t len = c.type == id("FORM") ? c.length - 8 : c.length;
        Bytes data;
        put32(data, c.type);
        put32(data, static_cast<uint32_t>(len));
        data.insert(data.end(), c.head.begin(), c.head.end());
        if (!sparse) {
            data.resize(static_cast<size_t>(8 + len + (len & 1)), 0x5A);
            if (len & 1) data.back() = 0;
            if (!c.tail.empty())
                std::memcpy(&data[static_cast<size_t>(8 + len - c.tail.size())], c.tail.data(), c.tail.size());
            out.insert(out.end(), data.begin(), data.end());
        } else {
            write_at(start[i], data);
            write_at(start[i] + 8 + len - c.tail.size(), c.tail);
        }
    }
    write_at(0, out);
    ok = ok && ftruncate(fd, static_cast<off_t>(pos)) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        std::printf("cannot write %s\n", path);
        return 1;
    }
    return 0;
}

int many(const char *path, unsigned long total) {
    if (total < 4 || total > 2000000) {
        std::printf("CHUNKS must be 4..2000000\n");
        return 2;
    }
    std::vector<Chunk> chunks;
    std::vector<Entry> entries;
    chunks.push_back(Chunk{id("ZCOD"), zcode_header(4096), 4096, {}});
    entries.push_back(Entry{"Exec", 0, 0});
    Bytes rdes;
    uint32_t described = 0;
    Bytes descriptions;
    int32_t pict = 1, snd = 3;
    for (unsigned long i = 0; i + 3 < total; i++) {
        Chunk c;
        switch (i % 4) {
        case 0: c = Chunk{id("PNG "), png_header(640, 480), 200, {}}; break;
        case 1: c = Chunk{id("JPEG"), jpeg_header(320, 200), 180, {}}; break;
        case 2: {
            Bytes page = vorbis_id_page();
            c = Chunk{id("OGGV"), page, 240, vorbis_last_page(88200)};
            break;
        }
        default: {
            uint32_t form_length = 0;
            Bytes form = aiff_form(100, &form_length);
            c = Chunk{id("FORM"), Bytes(form.begin() + 8, form.end()), form_length + 8, {}};
            break;
        }
        }
        const bool picture = i % 4 < 2;
        chunks.push_back(c);
        const int32_t number = picture ? pict++ : snd++;
        entries.push_back(Entry{picture ? "Pict" : "Snd ", number, chunks.size() - 1});
        if (picture) {
            const std::string desc = "Picture " + std::to_string(number) + ", a view of somewhere";
            put32(descriptions, id("Pict"));
            put32(descriptions, static_cast<uint32_t>(number));
            put32(descriptions, static_cast<uint32_t>(desc.size()));
            text(descriptions, desc.c_str());
            described++;
        }
    }
    put32(rdes, described);
    rdes.insert(rdes.end(), descriptions.begin(), descriptions.end());
    chunks.push_back(Chunk{id("RDes"), rdes, static_cast<uint32_t>(rdes.size()), {}});
    return write_collection(path, chunks, entries, false);
}

int large(const char *path, unsigned long mib) {
    if (mib < 5 || mib > 4000) {
        std::printf("MIB must be 5..4000\n");
        return 2;
    }
    const uint32_t part = static_cast<uint32_t>((static_cast<uint64_t>(mib) << 20) / 5);
    uint32_t form_length = 0;
    Bytes form = aiff_form(part - 54, &form_length);
    std::vector<Chunk> chunks = {
        Chunk{id("ZCOD"), zcode_header(part), part, {}},
        Chunk{id("PNG "), png_header(960, 960), part, {}},
        Chunk{id("JPEG"), jpeg_header(1200, 800), part, {}},
        Chunk{id("FORM"), Bytes(form.begin() + 8, form.end()), form_length + 8, {}},
        Chunk{id("OGGV"), vorbis_id_page(), part, vorbis_last_page(44100ull * 600)},
    };
    std::vector<Entry> entries = {
        {"Exec", 0, 0}, {"Pict", 1, 1}, {"Pict", 2, 2}, {"Snd ", 3, 3}, {"Snd ", 4, 4}};
    return write_collection(path, chunks, entries, true);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "many") == 0)
        return many(argv[2], std::strtoul(argv[3], nullptr, 10));
    if (argc == 4 && std::strcmp(argv[1], "large") == 0)
        return large(argv[2], std::strtoul(argv[3], nullptr, 10));
    std::printf("usage: make_info_collection many PATH CHUNKS\n"
                "       make_info_collection large PATH MIB\n");
    return 2;
}
