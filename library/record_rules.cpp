// blorbmap: the rules a metadata record's values obey, shared by the check
// (which reports a value that breaks one) and the record editor (which
// refuses to write one).  Plain functions of text: no I/O, no allocation.

#include "internal.h"

#include <cstring>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool all_digits(const char *s, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (!is_digit(s[i])) return false;
    // An empty run fails, so "" is not a count.
    return n > 0;
}

} // namespace

bool bbi_is_count(const char *s) { return s && all_digits(s, std::strlen(s)); }

// Reads up to the first non-digit, so text with no leading digit gives 0; s must not be null.
uint64_t bbi_count_value(const char *s) {
    uint64_t v = 0;
    for (; is_digit(*s); s++) {
        const unsigned d = static_cast<unsigned>(*s - '0');
        // Tested before multiplying, so v cannot wrap: at v = 1844674407370955161 a next digit 5
        // still fits exactly, while 6 returns UINT64_MAX.
        if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
        v = v * 10 + d;
    }
    return v;
}

bool bbi_is_positive(const char *s) {
    if (!bbi_is_count(s)) return false;
    // Looks for a nonzero digit instead of converting, so length does not matter: "007" passes,
    // "000" fails.
    for (const char *p = s; *p; p++)
        if (*p != '0') return true;
    return false;
}

bool bbi_is_date(const char *s) {
    if (!s) return false;
    const size_t n = std::strlen(s);
    if (n == 4) return all_digits(s, 4);
    // The length test comes first, which keeps the fixed positions below inside the text.
    if (n != 10 || !all_digits(s, 4) || s[4] != '-' || s[7] != '-' || !all_digits(s + 5, 2) ||
        !all_digits(s + 8, 2))
        return false;
    const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    const int month = (s[5] - '0') * 10 + (s[6] - '0');
    const int day = (s[8] - '0') * 10 + (s[9] - '0');
    // Must precede the table lookup, which indexes by month - 1.
    if (month < 1 || month > 12 || day < 1) return false;
    // The days of each month; February's 29th only in a leap year.
    static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year, 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDays[month - 1] && !(month == 2 && day == 29 && !leap);
}

bool bbi_is_language(const char *s) {
    if (!s) return false;
    size_t n = 0;
    while (is_alpha(s[n])) n++;
    if (n < 2 || n > 3) return false;
    if (s[n] == '\0') return true;
    if (s[n] != '-') return false;
    const char *c = s + n + 1;
    // Stops at the first mismatch, so "en-" ends at its zero and nothing past it is read; "en-GB"
    // passes.
    return is_alpha(c[0]) && is_alpha(c[1]) && c[2] == '\0';
}

// Works from n, needing no terminating zero; lower-case letters are refused.
bool bbi_is_ifid(const char *s, size_t n) {
    if (n < 8 || n > 63) return false;
    for (size_t i = 0; i < n; i++)
        if (!(is_digit(s[i]) || (s[i] >= 'A' && s[i] <= 'Z') || s[i] == '-')) return false;
    return true;
}

bool bbi_is_url(const char *s) {
    if (!s) return false;
    const char *rest = nullptr;
    if (std::strncmp(s, "http://", 7) == 0) rest = s + 7;
    else if (std::strncmp(s, "https://", 8) == 0) rest = s + 8;
    return rest && *rest && *rest != '/' && !std::strchr(s, ' ');
}

// The match is exact, case included: "polite" fails.
bool bbi_is_forgiveness(const char *s) {
    static const char *const kForgiveness[] = {"Merciful", "Polite", "Tough", "Nasty", "Cruel"};
    if (!s) return false;
    for (const char *k : kForgiveness)
        if (std::strcmp(s, k) == 0) return true;
    return false;
}
