// The yardstick of the chunk-scan benchmark: maps the file into memory,
// walks the chunk headers there and prints the same lines as
// `blorbinfo -c PATH`.  No index, no hints, no checks beyond what the walk
// needs: it only shows what a scan costs with no system call at all per
// chunk.
//   mmap_chunk_walker PATH
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

uint32_t be32(const unsigned char *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::printf("usage: mmap_chunk_walker PATH\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 12) {
        std::printf("Unable to open file.\n");
        return 1;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    void *mapped = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
        std::printf("cannot map the file\n");
        return 1;
    }
    const unsigned char *file = static_cast<const unsigned char *>(mapped);
    if (std::memcmp(file, "FORM", 4) != 0 || std::memcmp(file + 8, "IFRS", 4) != 0) {
        std::printf("not a collection\n");
        return 1;
    }
    const uint64_t total = static_cast<uint64_t>(be32(file + 4)) + 8;

    std::printf("Reading \"%s\"...\n\n", argv[1]);
    std::printf("List of chunks:\n");
    uint64_t pos = 12;
    for (int32_t i = 0; pos < total; i++) {
        if (pos + 8 > size) {
            std::printf("a chunk header passes the end of the file\n");
            return 1;
        }
        const unsigned char *head = file + pos;
        const uint32_t type = be32(head);
        uint32_t length = be32(head + 4);
        const uint64_t span = 8 + static_cast<uint64_t>(length) + (length & 1);
        if (type == 0x464F524Du) length += 8; // a nested "FORM" counts its header
        // The type as text, up to a zero byte, as bb_id_to_string gives it.
        char name[5] = {static_cast<char>(head[0]), static_cast<char>(head[1]),
                        static_cast<char>(head[2]), static_cast<char>(head[3]), '\0'};
        std::printf("Chunk %d: type '%s', starts at %d, length %d.\n", i, name,
                    static_cast<int32_t>(pos), static_cast<int32_t>(length));
        pos += span;
    }
    std::printf("\n");
    munmap(mapped, static_cast<size_t>(size));
    close(fd);
    return 0;
}
