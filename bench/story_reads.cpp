// What identifying a bare story file costs: the bytes it reads against the
// file's size, and the time of the MD5 forms (story_md5_vs_md5sum.sh).
//
//   story_reads make DIR MIB      writes made-up stories of each format into
//                                 DIR, those read whole of MIB MiB
//   story_reads reads FILE...     identifies each through a stream that counts
//                                 what it serves, and prints format, size,
//                                 bytes read and the bound its rule allows;
//                                 exit 1 when a file reads past its bound
//   story_reads identify FILE...  identifies each (for timing), prints the IFIDs
#define _GNU_SOURCE 1
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blorbmap.h"

namespace {

struct Counted {
    int fd;
    uint64_t served = 0;
};

ssize_t counted_read(void *cookie, char *buf, size_t size) {
    Counted *c = static_cast<Counted *>(cookie);
    const ssize_t n = read(c->fd, buf, size);
    if (n > 0) c->served += static_cast<uint64_t>(n);
    return n;
}
int counted_seek(void *cookie, off64_t *offset, int whence) {
    Counted *c = static_cast<Counted *>(cookie);
    const off64_t at = lseek64(c->fd, *offset, whence);
    if (at < 0) return -1;
    *offset = at;
    return 0;
}

// The most a format's rule needs of a file of size bytes: its head (4 KiB),
// its byte memory for Z-code, the whole file for the scans and MD5 forms,
// plus one stream buffer of read-ahead.
uint64_t bound(int32_t format, uint64_t size, const bb_story_id *id) {
    const uint64_t slack = 4096 + 16384;
    uint64_t need = 4096;
    switch (format) {
    case BB_STORY_ZCODE: need = size < 65536 ? size : 65536; break;
    case BB_STORY_AGT:
    case BB_STORY_MAGSCROLLS:
        // Known by the header: its bytes; otherwise the MD5 form.
        need = id && id->ifid_count > 0 && id->ifids[0].source == BB_IFID_FROM_EXECUTABLE ? 4096 + 4096 : size;
        break;
    default: need = size; break; // every other rule has a marker scan or an MD5 form
    }
    if (need < 4096) need = 4096;
    return need + slack;
}

void write_bytes(const std::string &path, const std::vector<unsigned char> &head, uint64_t size, unsigned char fill) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        std::exit(2);
    }
    std::vector<unsigned char> block(1 << 20);
    for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<unsigned char>(fill + i * 31);
    std::fwrite(head.data(), 1, head.size(), f);
    for (uint64_t done = head.size(); done < size;) {
        const size_t n = size - done < block.size() ? static_cast<size_t>(size - done) : block.size();
        std::fwrite(block.data(), 1, n, f);
        done += n;
    }
    std::fclose(f);
}

std::vector<unsigned char> bytes(const std::string &s) { return std::vector<unsigned char>(s.begin(), s.end()); }

int make(const std::string &dir, uint64_t mib) {
    const uint64_t big = mib << 20;
    const unsigned char key[12] = {0x6A, 0x27, 0x4D, 0xBA, 0x03, 0xE8, 0xAC, 0xEF, 0xA7, 0x6B, 0x0E, 0x51};
    std::vector<unsigned char> adrift(16);
    const char *plain = "Version 4.00";
    for (int i = 0; i < 12; i++) adrift[i] = static_cast<unsigned char>(plain[i]) ^ key[i];
    std::vector<unsigned char> t3(69 + 10, 0);
    std::memcpy(t3.data(), "T3-image\r\n\x1A\x01\x00", 13);
    std::memcpy(t3.data() + 69, "EOF ", 4);
    std::vector<unsigned char> level9(32, 0);
    level9[3] = 0x9B, level9[4] = 0x36, level9[5] = 0x21, level9[24] = 0xFF;
    std::vector<unsigned char> advsys = {1, 2, 0xA0, 0x9D, 0x8B, 0x8E, 0x88, 0x8E};
    write_bytes(dir + "/big.t3", t3, big, 1);
    write_bytes(dir + "/big.gam", bytes(std::string("TADS2 bin\x0A\x0D\x1A", 12) + "v2.5.0"), big, 2);
    write_bytes(dir + "/big.taf", adrift, big, 3);
    write_bytes(dir + "/big.l9", level9, big, 4);
    write_bytes(dir + "/big.dat", advsys, big, 5);
    write_bytes(dir + "/big.acd", {2, 8, 7, 0}, big, 6);
    write_bytes(dir + "/big.a3c", bytes(std::string("ALAN\x03\x00\x08\x62", 8)), big, 7);
    write_bytes(dir + "/big.html", bytes("<!DOCTYPE html><html><body>"), big, 8);
    write_bytes(dir + "/big.exe", bytes("MZ"), big, 9);
    write_bytes(dir + "/big.hex", bytes(std::string("\x1F\x35\x29" "11-04-21", 11)), big, 10);
    write_bytes(dir + "/big.bin", bytes("neither"), big, 11);
    // Read by their headers: a Z-code story of 512 KiB (its byte memory is
    // scanned), a Glulx one of mib MiB (scanned whole), AGT and a known
    // Magnetic Scrolls game.
    std::vector<unsigned char> z(64, 0);
    z[0] = 5;
    z[0x05] = 0x80, z[0x07] = 0x90, z[0x0F] = 0x40;
    z[0x1A] = 0x80; // 0x8000 words of 4 bytes: 128 KiB... of a 512 KiB file
    std::memcpy(z.data() + 0x12, "100828", 6);
    write_bytes(dir + "/medium.z5", z, 512 << 10, 12);
    std::vector<unsigned char> g(64, 0);
    std::memcpy(g.data(), "Glul\0\x03\x01\x03", 8);
    write_bytes(dir + "/big.ulx", g, big, 13);
    std::vector<unsigned char> agt(64, 0);
    std::memcpy(agt.data(), "\x58\xC7\xC1\x51", 4);
    agt[32] = 40;
    write_bytes(dir + "/big.agx", agt, big, 14);
    std::vector<unsigned char> mag(32, 0);
    std::memcpy(mag.data(), "MaSc", 4);
    mag[11] = 0x2A;
    mag[16] = 0xD5, mag[20] = 0xB4, mag[24] = 0x0B; // Pawn's bytes from 12
    write_bytes(dir + "/big.mag", mag, big, 15);
    return 0;
}

int reads(int argc, char **argv) {
    int over = 0;
    std::printf("%-28s %-11s %12s %12s %7s %12s\n", "file", "format", "size", "read", "ratio", "bound");
    for (int i = 0; i < argc; i++) {
        Counted c{open(argv[i], O_RDONLY)};
        if (c.fd < 0) {
            std::perror(argv[i]);
            return 2;
        }
        cookie_io_functions_t io = {counted_read, nullptr, counted_seek, nullptr};
        FILE *f = fopencookie(&c, "rb", io);
        struct stat st;
        fstat(c.fd, &st);
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        bb_story_id *id = nullptr;
        const bb_error_code err = bb_identify_story(f, argv[i], &id);
        const int32_t format = id ? id->format : BB_STORY_UNKNOWN;
        const uint64_t limit = bound(format, size, id);
        const char *base = std::strrchr(argv[i], '/');
        std::printf("%-28s %-11s %12llu %12llu %7.3f %12llu%s\n", base ? base + 1 : argv[i],
                    err == BB_OK ? bb_story_format_name(format) : bb_err_to_string(err),
                    static_cast<unsigned long long>(size), static_cast<unsigned long long>(c.served),
                    size ? static_cast<double>(c.served) / static_cast<double>(size) : 0.0,
                    static_cast<unsigned long long>(limit), c.served > limit ? "  OVER" : "");
        if (c.served > limit) over++;
        bb_free_story_id(id);
        std::fclose(f);
        close(c.fd);
    }
    return over ? 1 : 0;
}

int identify(int argc, char **argv) {
    for (int i = 0; i < argc; i++) {
        FILE *f = std::fopen(argv[i], "rb");
        if (!f) {
            std::perror(argv[i]);
            return 2;
        }
        bb_story_id *id = nullptr;
        if (bb_identify_story(f, argv[i], &id) != BB_OK) return 1;
        std::printf("%s %s\n", id->ifid_count ? id->ifids[0].ifid : "-", argv[i]);
        bb_free_story_id(id);
        std::fclose(f);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 4 && std::strcmp(argv[1], "make") == 0) return make(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (argc >= 3 && std::strcmp(argv[1], "reads") == 0) return reads(argc - 2, argv + 2);
    if (argc >= 3 && std::strcmp(argv[1], "identify") == 0) return identify(argc - 2, argv + 2);
    std::fprintf(stderr, "usage: %s make DIR MIB | reads FILE... | identify FILE...\n", argv[0]);
    return 2;
}
