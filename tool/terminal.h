// Bytes of the file (and the file's name) in the text reports.  To a pipe
// or a file they go out exactly as stored.  When standard output is a
// terminal, every control character among them is shown as \xHH (two
// lower-case hex digits) instead, so that escape sequences planted in a
// text, a name or a type code never reach the terminal: the C0 controls
// but tab and newline, DEL, a byte 0x80 to 0x9F that is not part of a
// well-formed UTF-8 sequence (a C1 control to an 8-bit terminal), and the
// UTF-8 form of the C1 controls, U+0080 to U+009F (each of its two bytes).
// Nothing here allocates.
#ifndef BLORBINFO_TERMINAL_H
#define BLORBINFO_TERMINAL_H

#include <cstddef>
#include <cstdint>

namespace blorbinfo {

// The length of the well-formed UTF-8 sequence at s[i..n) (1 for ASCII), or
// 0 when there is none there: no overlong forms, no surrogates, nothing
// past U+10FFFF.  The JSON document's texts are judged by it too.
size_t utf8_sequence(const unsigned char *s, size_t i, size_t n);

// Turns the escaping on or off (print_text sets it from isatty).
void set_escaping(bool on);

// Writes n bytes of data to standard output, escaped when escaping is on.
void put_shown(const char *data, size_t n);
void put_shown(const char *text);  // a NUL-terminated text

// A type code as bb_id_to_string gives it, escaped into buf when escaping
// is on; the result lives until the next call with the same buf.
const char *shown_id(uint32_t id, char (&buf)[20]);

} // namespace blorbinfo

#endif
