// Well-formed UTF-8, as the JSON document's texts and the terminal's
// escaping judge it.  Header only, so that every program built from some of
// the tool's files (the page's module among them) has it.
#ifndef BLORBINFO_UTF8_H
#define BLORBINFO_UTF8_H

#include <cstddef>

namespace blorbinfo {

// The length of the well-formed UTF-8 sequence at s[i..n) (1 for ASCII), or
// 0 when there is none there: no overlong forms, no surrogates, nothing
// past U+10FFFF.
inline size_t utf8_sequence(const unsigned char *s, size_t i, size_t n) {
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

} // namespace blorbinfo

#endif
