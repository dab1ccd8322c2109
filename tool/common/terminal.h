// Bytes of the file (and the file's name) in the text reports.  To a pipe
// or a file they go out exactly as stored.  When standard output is a
// terminal, every control character among them is shown as \xHH (two
// lower-case hex digits) instead, so that escape sequences planted in a
// text, a name or a type code never reach the terminal: the C0 controls
// but tab and newline, DEL, a byte 0x80 to 0x9F that is not part of a
// well-formed UTF-8 sequence (a C1 control to an 8-bit terminal), and the
// UTF-8 form of the C1 controls, U+0080 to U+009F (each of its two bytes).
// Nothing here allocates.  Header only, so that every program built from
// some of the tool's files has it.
#ifndef BLORBINFO_TERMINAL_H
#define BLORBINFO_TERMINAL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "blorbmap.h"
#include "utf8.h"

namespace blorbinfo {

namespace terminal_detail {

inline bool escaping = false;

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

} // namespace terminal_detail

// Turns the escaping on or off (print_text sets it from isatty).
inline void set_escaping(bool on) { terminal_detail::escaping = on; }

// Writes n bytes of data to standard output, escaped when escaping is on.
inline void put_shown(const char *data, size_t n) {
    if (!terminal_detail::escaping) {
        std::fwrite(data, 1, n, stdout);
        return;
    }
    terminal_detail::escape(reinterpret_cast<const unsigned char *>(data), n,
                            [](const char *piece, size_t k) { std::fwrite(piece, 1, k, stdout); });
}

// The same for a NUL-terminated text.
inline void put_shown(const char *text) { put_shown(text, std::strlen(text)); }

// A type code as bb_id_to_string gives it, escaped into buf when escaping
// is on; the result lives until the next call with the same buf.
inline const char *shown_id(uint32_t id, char (&buf)[20]) {
    const char *plain = bb_id_to_string(id);
    if (!terminal_detail::escaping) return plain;
    size_t used = 0;
    terminal_detail::escape(reinterpret_cast<const unsigned char *>(plain), std::strlen(plain),
                            [&](const char *piece, size_t k) {
                                std::memcpy(buf + used, piece, k);  // 4 bytes at most, 4 each
                                used += k;
                            });
    buf[used] = '\0';
    return buf;
}

} // namespace blorbinfo

#endif
