// Writes the collections of the chunk-scan benchmarks:
//   make_scan_collection PATH chunks N
//       N small chunks (0 to 15 bytes of data each, four types in turn), no
//       index: the shape whose scan costs one header per few bytes.
//   make_scan_collection PATH indexed N
//       The same N small chunks after an index that names every one of them,
//       as a writer lays a collection out: the chunks grouped by usage
//       ("Data" text, then "Pict" PNG and JPEG, then "Snd " Ogg), numbered
//       from 1 within each usage, and the index in file order, which is also
//       the order of its usages and numbers.
//   make_scan_collection PATH sparse MIB
//       15 chunks: an index, three resources, the hint chunks and the texts.
//       With MIB 0 each resource holds a few bytes (a 564-byte file); else
//       each resource holds MIB MiB that are never written (a hole), so the
//       file is large on paper and small on disk.  Both list the same chunks
//       apart from the resources' lengths and the positions after them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

void put32(Bytes &out, uint32_t v) {
    out.push_back(static_cast<unsigned char>(v >> 24));
    out.push_back(static_cast<unsigned char>(v >> 16));
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

void put_text(Bytes &out, const char *s) { out.insert(out.end(), s, s + std::strlen(s)); }

void store32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

bool write_all(int fd, const Bytes &bytes, uint64_t at) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(at + done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int small_chunks(const char *path, unsigned long count, bool indexed) {
    const char *types[] = {"TEXT", "PNG ", "DATA", "JPEG"};
    Bytes out;
    put_text(out, "FORM");
    put32(out, 0);
    put_text(out, "IFRS");
    size_t index_at = 0;
    if (indexed) {
        if (count > (UINT32_MAX - 4) / 12) {
            std::printf("the index would pass 4 GiB\n");
            return 2;
        }
        put_text(out, "RIdx");
        put32(out, static_cast<uint32_t>(4 + 12 * count));
        index_at = out.size();
        put32(out, static_cast<uint32_t>(count));
        out.resize(out.size() + 12 * count, 0); // filled in as the chunks go
    }
    for (unsigned long i = 0; i < count; i++) {
        const uint32_t length = static_cast<uint32_t>(i % 16);
        const char *type = types[i % 4];
        if (indexed) {
            // Thirds: text, pictures, sounds.
            const unsigned long third = (count + 2) / 3;
            const unsigned long group = i / third;
            const char *usage = group == 0 ? "Data" : group == 1 ? "Pict" : "Snd ";
            type = group == 0 ? "TEXT" : group == 1 ? (i % 2 ? "JPEG" : "PNG ") : "OGGV";
            unsigned char *entry = &out[index_at + 4 + 12 * i];
            std::memcpy(entry, usage, 4);
            store32(entry + 4, static_cast<uint32_t>(i - group * third + 1));
            store32(entry + 8, static_cast<uint32_t>(out.size()));
        }
        put_text(out, type);
        put32(out, length);
        out.insert(out.end(), length + (length & 1), static_cast<unsigned char>(i));
        if (out.size() > UINT32_MAX) {
            std::printf("the collection would pass 4 GiB\n");
            return 2;
        }
    }
    store32(&out[4], static_cast<uint32_t>(out.size() - 8));
    const int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || !write_all(fd, out, 0) || close(fd) != 0) {
        std::printf("cannot write %s\n", path);
        return 1;
    }
    return 0;
}

// One chunk of the sparse collection: its header and the bytes written
// after it; hole bytes more follow unwritten.
struct Piece {
    std::string type;
    Bytes data;
    uint64_t hole;
};

int sparse_collection(const char *path, unsigned long mib) {
    const uint64_t hole = static_cast<uint64_t>(mib) << 20;
    std::vector<Piece> pieces;
    auto add = [&](const char *type, Bytes data, uint64_t extra) {
        pieces.push_back({type, std::move(data), extra});
    };
    auto text = [](const char *s) {
        Bytes b;
        put_text(b, s);
        return b;
    };
    add("RIdx", Bytes(4 + 3 * 12, 0), 0); // filled in below
    add("ZCOD", Bytes(132, 0x11), hole);
    add("PNG ", Bytes(40, 0x22), hole);
    add("OGGV", Bytes(30, 0x33), hole);
    {
        Bytes ifhd = {0, 3, '2', '6', '1', '2', '2', '3', 0xBE, 0xEF, 0, 0, 0};
        add("IFhd", ifhd, 0);
    }
    add("RelN", Bytes{0, 3}, 0);
    {
        Bytes reso;
        for (uint32_t v : {600u, 400u, 320u, 200u, 1280u, 960u}) put32(reso, v);
        for (uint32_t v : {1u, 1u, 1u, 1u, 2u, 2u, 1u}) put32(reso, v);
        add("Reso", reso, 0);
    }
    {
        Bytes loop;
        put32(loop, 2);
        put32(loop, 0);
        add("Loop", loop, 0);
    }
    add("Plte", Bytes{255, 0, 0, 0, 0, 255}, 0);
    add("(c) ", text("Copyright 2026 The blorbmap authors"), 0);
    add("AUTH", text("The blorbmap authors"), 0);
    add("ANNO", text("A collection for the chunk-scan benchmark."), 0);
    add("TEXT", text("spare"), 0);
    add("TEXT", text("more"), 0);
    add("END ", Bytes{}, 0);

    // Positions first, then the index that names the three resources.
    std::vector<uint64_t> starts;
    uint64_t pos = 12;
    for (const Piece &p : pieces) {
        starts.push_back(pos);
        const uint64_t length = p.data.size() + p.hole;
        if (length > UINT32_MAX) {
            std::printf("a chunk would pass 4 GiB\n");
            return 2;
        }
        pos += 8 + length + (length & 1);
    }
    if (pos - 8 > UINT32_MAX) {
        std::printf("the collection would pass 4 GiB\n");
        return 2;
    }
    Bytes &index = pieces[0].data;
    index.clear();
    put32(index, 3);
    const char *usages[] = {"Exec", "Pict", "Snd "};
    for (int i = 0; i < 3; i++) {
        put_text(index, usages[i]);
        put32(index, static_cast<uint32_t>(i == 0 ? 0 : i));
        put32(index, static_cast<uint32_t>(starts[static_cast<size_t>(i) + 1]));
    }

    const int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(pos)) != 0) {
        std::printf("cannot create %s\n", path);
        return 1;
    }
    Bytes head;
    put_text(head, "FORM");
    put32(head, static_cast<uint32_t>(pos - 8));
    put_text(head, "IFRS");
    bool ok = write_all(fd, head, 0);
    for (size_t i = 0; ok && i < pieces.size(); i++) {
        const Piece &p = pieces[i];
        Bytes bytes;
        put_text(bytes, p.type.c_str());
        put32(bytes, static_cast<uint32_t>(p.data.size() + p.hole));
        bytes.insert(bytes.end(), p.data.begin(), p.data.end());
        ok = write_all(fd, bytes, starts[i]);
    }
    if (!ok || close(fd) != 0) {
        std::printf("cannot write %s\n", path);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && (std::strcmp(argv[2], "chunks") == 0 || std::strcmp(argv[2], "indexed") == 0)) {
        const unsigned long count = std::strtoul(argv[3], nullptr, 10);
        if (count == 0 || count > 100000000ul) {
            std::printf("N must be 1..100000000\n");
            return 2;
        }
        return small_chunks(argv[1], count, std::strcmp(argv[2], "indexed") == 0);
    }
    if (argc == 4 && std::strcmp(argv[2], "sparse") == 0) {
        const unsigned long mib = std::strtoul(argv[3], nullptr, 10);
        if (mib > 4095) {
            std::printf("MIB must be 0..4095\n");
            return 2;
        }
        return sparse_collection(argv[1], mib);
    }
    std::printf("usage: make_scan_collection PATH chunks N\n"
                "       make_scan_collection PATH indexed N\n"
                "       make_scan_collection PATH sparse MIB\n");
    return 2;
}
