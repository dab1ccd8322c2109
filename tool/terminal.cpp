// The terminal's view of file bytes: see terminal.h.

#include "terminal.h"

#include <cstdio>
#include <cstring>

#include "blorbmap.h"

namespace blorbinfo {
namespace {

bool g_escaping = false;

// Calls put(piece, length) for the shown form of data, piece by piece.
template <class Put> void escape(const unsigned char *s, size_t n, Put put) {
    static const char kHex[] = "0123456789abcdef";
    char code[4] = {'\\', 'x', 0, 0};
    auto hex = [&](unsigned char c) {
        code[2] = kHex[c >> 4];
        code[3] = kHex[c & 0xF];
        put(code, 4);
    };
    size_t plain = 0;  // start of the bytes not yet written
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        size_t len = 1;
        bool control;
        if (c < 0x80) {
            control = (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F;
        } else {
            len = utf8_sequence(s, i, n);
            // A C1 control as UTF-8, or a byte outside any sequence that an
            // 8-bit terminal would take as one.
            control = (len == 2 && c == 0xC2 && s[i + 1] <= 0x9F) || (len == 0 && c <= 0x9F);
            if (len == 0) len = 1;
        }
        if (control) {
            if (i > plain) put(reinterpret_cast<const char *>(s + plain), i - plain);
            for (size_t k = 0; k < len; k++) hex(s[i + k]);
            plain = i + len;
        }
        i += len;
    }
    if (n > plain) put(reinterpret_cast<const char *>(s + plain), n - plain);
}

} // namespace

size_t utf8_sequence(const unsigned char *s, size_t i, size_t n) {
    const unsigned char c = s[i];
    if (c < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (len > n - i) return 0;
    if (s[i + 1] < lo || s[i + 1] > hi) return 0;
    for (size_t k = 2; k < len; k++)
        if (s[i + k] < 0x80 || s[i + k] > 0xBF) return 0;
    return len;
}

void set_escaping(bool on) { g_escaping = on; }

void put_shown(const char *data, size_t n) {
    if (!g_escaping) {
        std::fwrite(data, 1, n, stdout);
        return;
    }
    escape(reinterpret_cast<const unsigned char *>(data), n,
           [](const char *piece, size_t k) { std::fwrite(piece, 1, k, stdout); });
}

void put_shown(const char *text) { put_shown(text, std::strlen(text)); }

const char *shown_id(uint32_t id, char (&buf)[20]) {
    const char *plain = bb_id_to_string(id);
    if (!g_escaping) return plain;
    size_t used = 0;
    escape(reinterpret_cast<const unsigned char *>(plain), std::strlen(plain),
           [&](const char *piece, size_t k) {
               std::memcpy(buf + used, piece, k);  // 4 bytes at most, 4 each
               used += k;
           });
    buf[used] = '\0';
    return buf;
}

} // namespace blorbinfo
