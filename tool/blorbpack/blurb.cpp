// The blurb reader: lines, tokens, command forms and resource numbering.
// See blurb.h.  The lexer reads a byte at a time and always against the
// end of the buffer, so any bytes at all give commands or messages, never a
// read past the text.

#include "blurb.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <utility>

namespace blorbpack {

namespace {

// Checked in read_blurb before a line is copied or cut into tokens, so the later steps work on
// lines of bounded length.
constexpr size_t kMaxLine = 10239;   // bytes in one line, its end not counted
constexpr size_t kMaxString = 2048;  // bytes between a string's quotes
// The limit for ids, the sides of a size, the halves of a ratio and repeat counts. The release
// command passes a wider limit of its own to parse_number.
constexpr uint32_t kMaxNumber = 32767;
constexpr size_t kMaxName = 20;

// A String's text comes without its quotes, so the kind is what tells the string "include" from
// the word include. Code that looks for a keyword has to test the kind as well as the text.
struct Token {
    enum Kind { Word, String, Open, Close } kind = Word;
    std::string text;
};

// Line ends need no place here: read_blurb cuts them off before a line is tokenized.
bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

// Whether len bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing past U+10FFFF).
bool valid_utf8(const unsigned char *p, size_t len) {
    // i stands on the first byte of a character at each turn of the loop; a stray continuation
    // byte (0x80 to 0xBF) in that place falls through to the last else and is refused.
    size_t i = 0;
    while (i < len) {
        const unsigned char c = p[i];
        size_t more;
        uint32_t cp;
        if (c < 0x80) {
            i++;
            continue;
        }
        // The range starts at C2 because C0 and C1 could only begin an overlong form of an ASCII
        // character. That is why the check after the loop needs no lower bound for two-byte forms.
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Must come before the loop that reads p[i + k]. As i < len here, len - i - 1 cannot wrap,
        // and it is the count of bytes left after the first.
        if (more > len - i - 1) return false;
        for (size_t k = 1; k <= more; k++) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits. E2 82 AC starts with 0x02, becomes 0x82 and
            // then 0x20AC.
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Catches what the first byte alone does not show: E0 80 80 decodes to 0 and is overlong
        // for three bytes, and F4 90 80 80 decodes to 0x110000, past the last code point.
        if ((more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += more + 1;
    }
    return true;
}

// Splits one line into tokens; false (with *why) on a string without its
// closing quote or longer than allowed.
bool tokenize(const std::string &line, std::vector<Token> *tokens, std::string *why) {
    // Each branch moves i forward by at least one byte, which is what ends the loop. Tokens found
    // before a failure stay in *tokens, so the caller has to drop them when the result is false.
    size_t i = 0;
    const size_t n = line.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (is_blank(c)) {
            i++;
        } else if (c == '"') {
            // The next quote ends the string whatever stands before it: there is no escape, so a
            // string cannot hold a double quote.
            const size_t close = line.find('"', i + 1);
            if (close == std::string::npos) {
                *why = "a string has no closing quote";
                return false;
            }
            // With the opening quote at 0 and the closing one at 3, as in "ab", close - i - 1 is
            // 2, the bytes between them.
            if (close - i - 1 > kMaxString) {
                *why = "a string is longer than 2048 bytes";
                return false;
            }
            tokens->push_back({Token::String, line.substr(i + 1, close - i - 1)});
            i = close + 1;
        } else if (c == '{' || c == '}') {
            // A brace is a token by itself even with no blank around it, so {FF0000} gives Open,
            // the word FF0000 and Close.
            tokens->push_back({c == '{' ? Token::Open : Token::Close, std::string(1, char(c))});
            i++;
        } else {
            // The byte at i is no blank, quote or brace, so the word has at least one byte. A
            // quote or brace ends it without being taken, so type"Pict" gives a word and then a
            // string.
            size_t j = i;
            while (j < n) {
                const unsigned char d = static_cast<unsigned char>(line[j]);
                if (is_blank(d) || d == '"' || d == '{' || d == '}') break;
                j++;
            }
            tokens->push_back({Token::Word, line.substr(i, j - i)});
            i = j;
        }
    }
    return true;
}

// Plain decimal digits only, with no sign or blank; leading zeros are accepted. *out is written
// only on success, so a caller's earlier value survives a failure.
bool parse_number(const std::string &s, uint32_t limit, uint32_t *out) {
    // Ten digits give at most 9999999999, which fits 64 bits, so the sum cannot overflow before it
    // is held against the limit.
    if (s.empty() || s.size() > 10) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > limit) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// A name needs at least one character that is no digit, though it may start with one: 3d is a
// name. Without that rule a number past the limit, such as 40000, would be taken for a name
// instead of being refused.
bool is_name(const std::string &s) {
    if (s.empty() || s.size() > kMaxName) return false;
    bool digits_only = true;
    for (char c : s) {
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!digit && !letter) return false;
        if (!digit) digits_only = false;
    }
    return !digits_only;
}

// Two numbers joined by sep ("640x480", "1/2").
bool parse_pair(const std::string &s, char sep, uint32_t *a, uint32_t *b) {
    // Cuts at the first separator; a second one lands in the right half, where parse_number
    // refuses it, so 1/2/3 fails. *a may already be set when the right half turns out bad.
    const size_t at = s.find(sep);
    if (at == std::string::npos) return false;
    return parse_number(s.substr(0, at), kMaxNumber, a) &&
           parse_number(s.substr(at + 1), kMaxNumber, b);
}

// The second attempt is reached when the first finds no lower-case x or a bad half, so 640X480 is
// read as 640x480 is.
bool parse_dim(const std::string &s, uint32_t *w, uint32_t *h) {
    return parse_pair(s, 'x', w, h) || parse_pair(s, 'X', w, h);
}

// A ratio: 0/0 (no limit), otherwise both halves positive.
bool parse_ratio(const std::string &s, Ratio *r) {
    if (!parse_pair(s, '/', &r->num, &r->den)) return false;
    // Compares two truth values: 0/0 and 1/2 pass, while 0/2 and 1/0 are refused because just one
    // half is zero.
    return (r->num == 0) == (r->den == 0);
}

// The -1 for any other character lets parse_colour tell a bad digit from the digit 0.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits make one component: FF8000 gives red 15 * 16 + 15 = 255, green 8 * 16 + 0 = 128 and
// blue 0. *out is untouched unless all six are digits.
bool parse_colour(const std::string &s, Colour *out) {
    if (s.size() != 6) return false;
    int v[6];
    for (int i = 0; i < 6; i++)
        if ((v[i] = hex_digit(s[static_cast<size_t>(i)])) < 0) return false;
    out->red = static_cast<unsigned char>(v[0] * 16 + v[1]);
    out->green = static_cast<unsigned char>(v[2] * 16 + v[3]);
    out->blue = static_cast<unsigned char>(v[4] * 16 + v[5]);
    return true;
}

// The first words of the commands about releasing, which make no chunk.
bool release_only(const std::vector<Token> &t) {
    static const std::set<std::string> kWords = {
        "project", "template",    "placeholder", "variable", "css",      "website",
        "solution", "source",     "base64",      "interpreter", "status", "auxiliary"};
    // Needs at least one token, here and for t.back() below; Reader::line returns on an empty line
    // before it asks.
    const std::string &w = t[0].text;
    if (kWords.count(w)) return true;
    // "release to", "release file", "release source" (not "release N").
    if (w == "release" && t.size() > 1 && t[1].kind == Token::Word &&
        (t[1].text == "to" || t[1].text == "file" || t[1].text == "source"))
        return true;
    // "ifiction" and "ifiction public", and an iFiction file not included.
    if (w == "ifiction" && !(t.back().kind == Token::Word && t.back().text == "include"))
        return true;
    // What arrives here goes on to Reader::command, among it release with a number and ifiction
    // with include as its last word.
    return false;
}

// A cursor over the tokens of one line.
struct Cursor {
    // A reference, not a copy: the token vector has to outlive the cursor. In this reader both
    // live for the handling of one line.
    const std::vector<Token> &t;
    size_t at;
};

bool done(const Cursor &c) { return c.at >= c.t.size(); }
// False at the end of the line and for a quoted string, so callers may ask for an optional keyword
// without testing done first. The cursor does not move; the caller steps over the word.
bool word(const Cursor &c, const char *w) {
    return !done(c) && c.t[c.at].kind == Token::Word && c.t[c.at].text == w;
}
bool at_string(const Cursor &c) { return !done(c) && c.t[c.at].kind == Token::String; }

// Reads the commands of one line at a time; the parse of a palette that
// runs over several lines is carried from line to line.
class Reader {
public:
    Reader(const std::string &name, const std::string &folder, Blurb *out,
           std::vector<Diagnostic> *diags)
        : name_(name), folder_(folder), out_(out), diags_(diags) {}

    // Expects the lines in order, since an open palette makes the meaning of a line depend on the
    // ones before it. finish has to follow the last line.
    void line(unsigned number, const std::vector<Token> &tokens);
    void finish();
    // Once false it stays false, so a single bad line makes the whole read fail, even though later
    // lines are still read for their own messages.
    bool ok() const { return ok_; }
    void error(unsigned line, const std::string &message) {
        diags_->push_back({name_, line, message, false});
        ok_ = false;
    }

private:

    // With folder "art", "a.png" becomes "art/a.png" and "/x/a.png" stays as it is. Only the last
    // character of the folder is looked at, so "art/" gets no second slash.
    std::string path(const std::string &written) const {
        if (folder_.empty() || (!written.empty() && written[0] == '/')) return written;
        return folder_.back() == '/' ? folder_ + written : folder_ + "/" + written;
    }
    // The take_ functions share one contract: on success they step past what they read, on failure
    // they have already reported the error and return false. A caller just returns then, without a
    // second message.
    bool take_file(Cursor &c, Command *cmd, const char *what);
    bool take_string(Cursor &c, std::string *text, const char *what, unsigned line);
    bool take_id(Cursor &c, Command *cmd);
    bool take_scale(Cursor &c, Command *cmd);
    bool take_type(Cursor &c, Command *cmd);
    bool take_chunk_type(Cursor &c, Command *cmd);
    // A resource kept raw names its chunk type: the content does not decide it.
    bool take_raw_type(Command *cmd) {
        // A type of 0 stands for "none given". That works because neither way of writing a type
        // can yield 0: type_from_hex refuses it, and type_from_text takes only printable
        // characters.
        if (!cmd->raw || cmd->type) return true;
        error(cmd->line, "raw keeps the bytes as stored, and needs their chunk type: type \"TYPE\" "
                         "before raw");
        return false;
    }
    bool take_resource(Cursor &c, Command *cmd, const char *missing);
    bool take_usage(Cursor &c, Command *cmd, bool story_allowed);
    void colours(unsigned line, Cursor &c);
    bool command(unsigned number, const std::vector<Token> &tokens);

    // The blurb's name goes into each diagnostic; the folder is what relative file names are
    // joined to.
    std::string name_, folder_;
    Blurb *out_;
    std::vector<Diagnostic> *diags_;
    bool ok_ = true;
    // An open palette: its command, while its closing brace is still to come.
    bool in_palette_ = false;
    // Kept as a whole command so that its line is still that of the word palette when a later line
    // closes it or the text runs out.
    Command palette_;
};

bool Reader::take_string(Cursor &c, std::string *text, const char *what, unsigned line) {
    if (!at_string(c)) {
        error(line, std::string("expected ") + what + " in double quotes");
        return false;
    }
    *text = c.t[c.at++].text;
    return true;
}

// Keeps the name twice: written as it stands in the blurb, which blurb_line puts back, and file
// joined to the blurb's folder. cmd->line has to be set before the call, as the messages use it.
bool Reader::take_file(Cursor &c, Command *cmd, const char *what) {
    if (!take_string(c, &cmd->written, what, cmd->line)) return false;
    if (cmd->written.empty()) {
        error(cmd->line, "the file name is empty");
        return false;
    }
    cmd->file = path(cmd->written);
    return true;
}

bool Reader::take_id(Cursor &c, Command *cmd) {
    // Success with the form left as it was. Commands that declare a resource accept that; those
    // that refer to one test for Id::Nothing afterwards.
    if (done(c) || at_string(c)) return true; // no id: numbered later
    const std::string &w = c.t[c.at].text;
    if (c.t[c.at].kind == Token::Word && parse_number(w, kMaxNumber, &cmd->id.number)) {
        cmd->id.form = Id::Number;
    } else if (c.t[c.at].kind == Token::Word && is_name(w)) {
        cmd->id.form = Id::Name;
        cmd->id.name = w;
    } else {
        // Also reached by a number past the limit, such as 99999: parse_number refuses it and
        // is_name takes no text of digits alone.
        error(cmd->line, "\"" + w + "\" is no id: a number from 0 to 32767 or a name of up to "
                         "20 letters, digits and underscores");
        return false;
    }
    c.at++;
    return true;
}

// scale R | scale [R] [min R] [max R], at least one of the three, in that
// order.  The standard ratio defaults to 1/1, a missing min or max to it.
bool Reader::take_scale(Cursor &c, Command *cmd) {
    // scale 1/2 min 1/4 gives standard 1/2, min 1/4 and max 1/2. scale max 2/1 gives standard 1/1,
    // min 1/1 and max 2/1.
    Ratio std_ratio{1, 1}, lo, hi;
    bool has_std = false, has_lo = false, has_hi = false;
    auto ratio = [&](Ratio *r) {
        if (done(c) || c.t[c.at].kind != Token::Word || !parse_ratio(c.t[c.at].text, r)) {
            error(cmd->line, "expected a ratio such as 1/2 (0/0, or both numbers positive, "
                             "up to 32767)");
            return false;
        }
        c.at++;
        return true;
    };
    // Any word here other than min or max has to be the standard ratio, so "scale type ..." is
    // refused as a bad ratio rather than read as an empty scale followed by a type.
    if (!done(c) && c.t[c.at].kind == Token::Word && !word(c, "min") && !word(c, "max")) {
        if (!ratio(&std_ratio)) return false;
        has_std = true;
    }
    if (word(c, "min")) {
        c.at++;
        if (!ratio(&lo)) return false;
        has_lo = true;
    }
    if (word(c, "max")) {
        c.at++;
        if (!ratio(&hi)) return false;
        has_hi = true;
    }
    // Reached when the line ends after scale or goes on with a string or brace: nothing was read,
    // and no ratio may be assumed.
    if (!has_std && !has_lo && !has_hi) {
        error(cmd->line, "scale needs a ratio, a min or a max");
        return false;
    }
    // Set only after all parts were read, so a command never carries a half-filled scale. All
    // three ratios are filled in, which lets scale_text write them without asking which were
    // given.
    cmd->has_scale = true;
    cmd->scale_std = std_ratio;
    cmd->scale_min = has_lo ? lo : std_ratio;
    cmd->scale_max = has_hi ? hi : std_ratio;
    return true;
}

bool Reader::take_type(Cursor &c, Command *cmd) {
    c.at++; // "type"
    return take_chunk_type(c, cmd);
}

bool Reader::take_chunk_type(Cursor &c, Command *cmd) {
    std::string text;
    // Any type as its number: 0x and eight hexadecimal digits.
    if (!done(c) && c.t[c.at].kind == Token::Word && c.t[c.at].text.compare(0, 2, "0x") == 0) {
        // The number form is an unquoted word. In quotes the same characters are a type's text:
        // "0xAB" is the four characters 0, x, A and B.
        const std::string &w = c.t[c.at].text;
        if (!type_from_hex(w, &cmd->type)) {
            error(cmd->line, "\"" + w + "\" is no chunk type: 0x and eight hexadecimal digits, not all 0");
            return false;
        }
        c.at++;
        return true;
    }
    if (!take_string(c, &text, "a chunk type", cmd->line)) return false;
    if (!type_from_text(text, &cmd->type)) {
        error(cmd->line, "\"" + text + "\" is no chunk type: four printable ASCII characters");
        return false;
    }
    return true;
}

// picture | sound | data, and storyfile where allowed.
bool Reader::take_usage(Cursor &c, Command *cmd, bool story_allowed) {
    // The cursor moves once, below, after whichever word matched; on an error it stays put.
    if (word(c, "picture")) cmd->usage = Usage::Picture;
    else if (word(c, "sound")) cmd->usage = Usage::Sound;
    else if (word(c, "data")) cmd->usage = Usage::Data;
    else if (story_allowed && word(c, "storyfile")) cmd->usage = Usage::Story;
    else {
        error(cmd->line, story_allowed ? "expected picture, sound, data or storyfile"
                                       : "expected picture, sound or data");
        return false;
    }
    c.at++;
    return true;
}

// picture|sound|data ID, or storyfile; missing: what to say without an ID.
bool Reader::take_resource(Cursor &c, Command *cmd, const char *missing) {
    if (!take_usage(c, cmd, true)) return false;
    // The story file is named by its usage alone, so no id is read, and whatever follows is left
    // to the caller.
    if (cmd->usage == Usage::Story) return true;
    if (!take_id(c, cmd)) return false;
    // A reference cannot be numbered later as a declaration can, so the missing id that take_id
    // lets pass is an error here. The message comes from the caller, which knows what the id was
    // for.
    if (cmd->id.form == Id::Nothing) {
        error(cmd->line, missing);
        return false;
    }
    return true;
}

// Colours of a palette up to its closing brace, which may come on a later
// line (the 2001 form).
void Reader::colours(unsigned line, Cursor &c) {
    // When the tokens run out with no closing brace, in_palette_ stays true and Reader::line sends
    // the next line here, so a palette can spread over any number of lines.
    while (!done(c)) {
        const Token &t = c.t[c.at++];
        if (t.kind == Token::Close) {
            in_palette_ = false;
            // The palette is still checked and stored after this error, but ok_ is now false, so
            // the read as a whole fails.
            if (!done(c)) error(line, "unexpected text after the palette's closing brace");
            // The faults of count are reported on the line that opened the palette, not on the one
            // that closes it.
            if (palette_.colours.empty())
                error(palette_.line, "a palette needs 1 to 256 colours");
            else if (palette_.colours.size() > 256)
                error(palette_.line, "a palette holds at most 256 colours");
            else
                out_->commands.push_back(palette_);
            return;
        }
        Colour col;
        if (t.kind != Token::Word || !parse_colour(t.text, &col)) {
            // Ends the palette without storing it and skips the rest of the line; the next line is
            // read as a command again.
            error(line, "\"" + t.text + "\" is no colour: six hexadecimal digits, RRGGBB");
            in_palette_ = false;
            return;
        }
        // The test is <= so that a 257th colour gets in, which is how the closing brace notices
        // that there are too many. Further ones are dropped, which keeps the vector small however
        // long the input is.
        if (palette_.colours.size() <= 256) palette_.colours.push_back(col);
    }
}

void Reader::line(unsigned number, const std::vector<Token> &tokens) {
    // Has to come first: while a palette is open, a line's first word is a colour, not a command,
    // and an empty line is allowed between colours.
    if (in_palette_) {
        Cursor c{tokens, 0};
        colours(number, c);
        return;
    }
    if (tokens.empty()) return;
    if (release_only(tokens)) {
        // Counts these lines and remembers the first, so that release_only_note can say it all in
        // one note.
        if (out_->release_only++ == 0) out_->first_release_only = number;
        return;
    }
    // The result can be ignored: a command that fails has called error, and ok_ remembers it.
    command(number, tokens);
}

void Reader::finish() {
    // Without this an unclosed palette would vanish silently, since colours stores it only at the
    // closing brace.
    if (in_palette_) error(palette_.line, "the palette's closing brace is missing");
    in_palette_ = false;
}

bool Reader::command(unsigned number, const std::vector<Token> &tokens) {
    // Starts past the command word. Each branch below reads its own part into cmd; the shared end
    // refuses leftover tokens and stores the command, so a faulty line adds nothing to the
    // commands.
    Cursor c{tokens, 1};
    Command cmd;
    // Set before anything is read, because the take_ functions report their errors with cmd->line.
    cmd.line = number;
    const std::string &w = tokens[0].text;
    if (tokens[0].kind != Token::Word) {
        error(number, "a line starts with a command word");
        return false;
    }
    if (w == "author" || w == "copyright" || w == "storyname" || w == "annotation") {
        cmd.kind = w == "author"      ? Kind::Author
                   : w == "copyright" ? Kind::Copyright
                   : w == "storyname" ? Kind::StoryName
                                      : Kind::Annotation;
        if (!take_string(c, &cmd.text, "the text", number)) return false;
    } else if (w == "release") {
        // The chunk holds 16 bits; the language's numbers stop at 32767,
        // and a larger release is taken too so that any collection can be
        // written back as a blurb.
        if (done(c) || !parse_number(c.t[c.at].text, 65535, &cmd.number) ||
            c.t[c.at].kind != Token::Word) {
            // Nothing is stored on a bad release, so the read fails with a message rather than
            // with a release of 0.
            error(number, "expected a release number from 0 to 65535");
            return false;
        }
        c.at++;
        cmd.kind = Kind::Release;
    } else if (w == "ifiction") {
        cmd.kind = Kind::IFiction;
        if (!take_file(c, &cmd, "an iFiction file name")) return false;
        c.at++; // "include", as release_only made sure
    } else if (w == "metadata") { // the older spelling of ifiction ... include
        cmd.kind = Kind::IFiction;
        if (!take_file(c, &cmd, "an iFiction file name")) return false;
        if (!word(c, "include")) {
            error(number, "expected include after the record's file name");
            return false;
        }
        c.at++;
    } else if (w == "storyfile") {
        if (word(c, "leafname")) { // a hint for the release's file name: no chunk
            c.at++;
            std::string leaf;
            if (!take_string(c, &leaf, "a leaf name", number)) return false;
            // This branch returns before the shared end of the function, so it has to look for
            // leftover tokens itself.
            if (!done(c)) {
                error(number, "unexpected \"" + c.t[c.at].text + "\"");
                return false;
            }
            return true;
        }
        if (!take_file(c, &cmd, "a story file name")) return false;
        // Taken as outside the collection until the word include is seen. type and raw are read
        // only after include, and in that order; anywhere else they remain as unexpected text.
        cmd.kind = Kind::StoryOutside;
        cmd.usage = Usage::Story;
        if (word(c, "include")) {
            c.at++;
            cmd.kind = Kind::StoryInclude;
            if (word(c, "type") && !take_type(c, &cmd)) return false;
            if (word(c, "raw")) {
                cmd.raw = true;
                c.at++;
            }
            if (!take_raw_type(&cmd)) return false;
        }
    } else if (w == "picture" || w == "sound" || w == "data") {
        cmd.kind = w == "picture" ? Kind::Picture : w == "sound" ? Kind::Sound : Kind::Data;
        cmd.usage = w == "picture" ? Usage::Picture : w == "sound" ? Usage::Sound : Usage::Data;
        // The id may be missing, as in picture "a.png"; the form then stays Id::Nothing and
        // number_resources picks a number.
        if (!take_id(c, &cmd)) return false;
        if (!take_file(c, &cmd, "a file name")) return false;
        // The options may come in any order, each at most once. One that is repeated, or does not
        // belong to this kind of resource, ends the loop and is reported below as unexpected text.
        while (!done(c)) {
            // A string counts as the description only while no scale, type or earlier description
            // was read; later on the line it is unexpected text.
            if (cmd.kind == Kind::Picture && at_string(c) && !cmd.has_description &&
                !cmd.has_scale && !cmd.type) {
                // The description right after the file, as design systems write it.
                cmd.has_description = true;
                cmd.description = c.t[c.at++].text;
            } else if (word(c, "type")) {
                // With a type already set, take_type is not run and the message is "given twice".
                // When take_type itself fails, cmd.type is still 0, because the type readers write
                // only on success, so its error is not followed by a second one.
                if (cmd.type || !take_type(c, &cmd)) {
                    if (cmd.type) error(number, "type is given twice");
                    return false;
                }
            } else if (cmd.kind == Kind::Picture && word(c, "scale") && !cmd.has_scale) {
                c.at++;
                if (!take_scale(c, &cmd)) return false;
            } else if (cmd.kind == Kind::Sound && word(c, "repeat") && !cmd.has_repeat) {
                c.at++;
                if (word(c, "forever")) {
                    // Forever is held as a count of 0, so repeat 0 and repeat forever mean the
                    // same, and blurb_line writes both as forever.
                    cmd.number = 0;
                } else if (done(c) || c.t[c.at].kind != Token::Word ||
                           !parse_number(c.t[c.at].text, kMaxNumber, &cmd.number)) {
                    error(number, "expected a repeat count (0 to 32767) or forever");
                    return false;
                }
                // Steps past either form, the word forever or the count.
                c.at++;
                cmd.has_repeat = true;
            } else if (cmd.kind == Kind::Sound && (word(c, "music") || word(c, "song")) &&
                       !cmd.music && !cmd.song) {
                (word(c, "music") ? cmd.music : cmd.song) = true;
                c.at++;
            } else if (cmd.kind == Kind::Data && (word(c, "text") || word(c, "binary")) &&
                       !cmd.text_data && !cmd.binary_data) {
                (word(c, "text") ? cmd.text_data : cmd.binary_data) = true;
                c.at++;
            } else if (word(c, "raw") && !cmd.raw) {
                cmd.raw = true;
                c.at++;
            } else {
                break;
            }
        }
        // Asked only after all options are read, so that a type written after raw on these lines
        // counts too.
        if (!take_raw_type(&cmd)) return false;
    } else if (w == "cover") {
        cmd.kind = Kind::Cover;
        cmd.usage = Usage::Picture;
        if (!take_file(c, &cmd, "a picture file name")) return false;
    } else if (w == "palette") {
        if (word(c, "16") || word(c, "32")) {
            cmd.kind = Kind::PaletteDepth;
            // The cursor still stands on the number here, so the word can be asked for again
            // before stepping on.
            cmd.number = word(c, "16") ? 16 : 32;
            c.at++;
            if (!word(c, "bit")) {
                error(number, "expected palette 16 bit or palette 32 bit");
                return false;
            }
            c.at++;
        } else if (!done(c) && c.t[c.at].kind == Token::Open) {
            c.at++;
            cmd.kind = Kind::PaletteColours;
            // The copy carries the kind and the line number into the member that outlives this
            // call; colours then fills it, on this line or on later ones.
            palette_ = cmd;
            in_palette_ = true;
            colours(number, c);
            // Skips the shared end of the function: colours stores the palette itself once it is
            // closed, and storing cmd here would add one without colours.
            return true;
        } else {
            error(number, "expected palette 16 bit, palette 32 bit or palette { colours }");
            return false;
        }
    } else if (w == "resolution") {
        cmd.kind = Kind::Resolution;
        if (done(c) || !parse_dim(c.t[c.at].text, &cmd.width, &cmd.height)) {
            error(number, "expected a window size such as 640x480");
            return false;
        }
        c.at++;
        // The order is fixed, min before max, and both may be missing. With max written first, the
        // min after it is left over and reported as unexpected text.
        for (const char *bound : {"min", "max"}) {
            if (!word(c, bound)) continue;
            c.at++;
            // The second letter tells the two apart: i in min, a in max.
            uint32_t *wp = bound[1] == 'i' ? &cmd.min_width : &cmd.max_width;
            uint32_t *hp = bound[1] == 'i' ? &cmd.min_height : &cmd.max_height;
            if (done(c) || !parse_dim(c.t[c.at].text, wp, hp)) {
                error(number, std::string("expected a window size after ") + bound);
                return false;
            }
            c.at++;
        }
    } else if (w == "rect") {
        cmd.kind = Kind::Rect;
        cmd.usage = Usage::Picture;
        // A placeholder is a picture resource of its own, so it may go without an id and be
        // numbered like a picture line.
        if (!take_id(c, &cmd)) return false;
        if (done(c) || !parse_dim(c.t[c.at].text, &cmd.width, &cmd.height)) {
            error(number, "expected the placeholder's size such as 100x50");
            return false;
        }
        c.at++;
    } else if (w == "scale" || w == "repeat") {
        cmd.kind = w == "scale" ? Kind::Scale : Kind::Repeat;
        cmd.usage = w == "scale" ? Usage::Picture : Usage::Sound;
        if (!take_id(c, &cmd)) return false;
        // These lines change a resource declared elsewhere, so an id is needed to say which.
        if (cmd.id.form == Id::Nothing) {
            error(number, std::string("expected the ") + (w == "scale" ? "picture" : "sound") +
                              " it is for");
            return false;
        }
        if (cmd.kind == Kind::Scale) {
            if (!take_scale(c, &cmd)) return false;
        } else {
            cmd.has_repeat = true;
            if (word(c, "forever")) {
                cmd.number = 0;
            } else if (done(c) || !parse_number(c.t[c.at].text, kMaxNumber, &cmd.number)) {
                error(number, "expected a repeat count (0 to 32767) or forever");
                return false;
            }
            // Steps past the count or the word forever.
            c.at++;
        }
    } else if (w == "description") {
        cmd.kind = Kind::Description;
        if (!take_resource(c, &cmd, "expected the resource it describes")) return false;
        if (!take_string(c, &cmd.text, "the description", number)) return false;
    } else if (w == "adaptive") {
        cmd.kind = Kind::AdaptivePalette;
        if (!word(c, "palette")) {
            error(number, "expected adaptive palette");
            return false;
        }
        // Takes the whole rest of the line, and only plain numbers: a picture's name is refused
        // here. With nothing after palette the list stays empty, which is no error.
        for (c.at++; !done(c); c.at++) {
            uint32_t v;
            if (!parse_number(c.t[c.at].text, kMaxNumber, &v) || c.t[c.at].kind != Token::Word) {
                error(number, "\"" + c.t[c.at].text + "\" is no picture number");
                return false;
            }
            cmd.numbers.push_back(v);
        }
    } else if (w == "remove") {
        cmd.kind = Kind::Remove;
        // A chunk is named by its type, a resource by its usage and id; Usage::Chunk marks which
        // of the two was read, and blurb_line relies on it.
        if (word(c, "chunk")) {
            c.at++;
            cmd.usage = Usage::Chunk;
            if (!take_chunk_type(c, &cmd)) return false;
        } else if (!take_resource(c, &cmd, "expected the resource to remove")) {
            return false;
        }
    } else if (w == "record") {
        // The record's fields, named as its elements are.
        static const char *const kFields[] = {"title", "author", "headline", "description", "genre",
                                              "firstpublished", "language", "group", "series",
                                              "seriesnumber", "forgiveness", "url", "authoremail"};
        cmd.kind = Kind::Record;
        if (done(c) || c.t[c.at].kind != Token::Word ||
            std::none_of(std::begin(kFields), std::end(kFields),
                         [&](const char *f) { return c.t[c.at].text == f; })) {
            error(number, "expected a record field (title, author, headline, description, genre, "
                          "firstpublished, language, group, series, seriesnumber, forgiveness, "
                          "url, authoremail)");
            return false;
        }
        // The field is one of the words listed above, matched exactly and in lower case. An empty
        // text passes, since take_string checks only that a string is there.
        cmd.field = c.t[c.at++].text;
        if (!take_string(c, &cmd.text, "the field's text", number)) return false;
    } else if (w == "chunk") {
        cmd.kind = Kind::Chunk;
        cmd.usage = Usage::Chunk;
        if (!take_chunk_type(c, &cmd)) return false;
        if (!take_file(c, &cmd, "a file name")) return false;
        // Needs no call to take_raw_type: a chunk line has given its type by now.
        if (word(c, "raw")) {
            cmd.raw = true;
            c.at++;
        }
    } else {
        error(number, "unknown command \"" + w + "\"");
        return false;
    }
    // Catches what a branch did not read, such as a repeated option or a word out of order, so
    // that nothing on a line is dropped silently.
    if (!done(c)) {
        error(number, "unexpected \"" + c.t[c.at].text + "\"");
        return false;
    }
    out_->commands.push_back(cmd);
    return true;
}

const char *usage_word(Usage u) {
    switch (u) {
    case Usage::Picture: return "picture";
    case Usage::Sound: return "sound";
    case Usage::Data: return "data";
    default: return "resource";
    }
}

const char *constant_prefix(Usage u) {
    switch (u) {
    case Usage::Picture: return "PICTURE_";
    case Usage::Sound: return "SOUND_";
    default: return "DATA_";
    }
}

// Whether the command declares a resource (rather than referring to one).
bool declares(const Command &c) {
    // The kinds that number_resources gives numbers to and constant_lines prints. A command of any
    // other kind that carries a name must match one of these by usage and name.
    return c.kind == Kind::Picture || c.kind == Kind::Sound || c.kind == Kind::Data ||
           c.kind == Kind::Rect;
}

// Adds quotes and escapes nothing, as the language has no escape; the text must not hold a double
// quote if it is to be read back.
std::string quoted(const std::string &s) { return "\"" + s + "\""; }

std::string type_string(uint32_t type) { return type_text(type, true); }

std::string id_text(const Id &id) {
    // For a declaration written without an id, this shows the number number_resources gave it.
    return id.form == Id::Name ? id.name : std::to_string(id.number);
}

std::string ratio_text(const Ratio &r) { return std::to_string(r.num) + "/" + std::to_string(r.den); }

std::string dim_text(uint32_t w, uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

std::string scale_text(const Command &c) {
    // Starts with a blank and the word scale so that it can be put after a picture's file name;
    // the Scale case of blurb_line cuts these six characters off. All three ratios are written
    // out, so reading them back needs no defaults.
    return " scale " + ratio_text(c.scale_std) + " min " + ratio_text(c.scale_min) + " max " +
           ratio_text(c.scale_max);
}

std::string usage_id(const Command &c) {
    if (c.usage == Usage::Story) return "storyfile";
    return std::string(usage_word(c.usage)) + " " + id_text(c.id);
}

} // namespace

// The reverse of Reader::command: the line reads back as the same command. File names come from
// written, not from file, so the folder they were joined to does not show up in the line.
std::string blurb_line(const Command &command) {
    const Command &c = command;
    // A type of 0 means that none was given, and the word type is then left out.
    const std::string type = c.type ? " type " + type_string(c.type) : std::string();
    const std::string raw = c.raw ? " raw" : "";
    std::string s;
    switch (c.kind) {
    case Kind::Author: return "author " + quoted(c.text);
    case Kind::Copyright: return "copyright " + quoted(c.text);
    case Kind::StoryName: return "storyname " + quoted(c.text);
    case Kind::Annotation: return "annotation " + quoted(c.text);
    case Kind::Release: return "release " + std::to_string(c.number);
    case Kind::IFiction: return "ifiction " + quoted(c.written) + " include";
    case Kind::StoryInclude: return "storyfile " + quoted(c.written) + " include" + type + raw;
    case Kind::StoryOutside: return "storyfile " + quoted(c.written);
    case Kind::Cover: return "cover " + quoted(c.written);
    case Kind::PaletteDepth: return "palette " + std::to_string(c.number) + " bit";
    case Kind::PaletteColours: {
        static const char kHex[] = "0123456789ABCDEF";
        s = "palette {";
        for (const Colour &col : c.colours) {
            s += ' ';
            for (unsigned char v : {col.red, col.green, col.blue}) {
                // High half first, then low: 128 gives 8 and 0, so the colour 255, 128, 0 is
                // written FF8000.
                s += kHex[v >> 4];
                s += kHex[v & 15];
            }
        }
        return s + " }";
    }
    case Kind::Resolution:
        return "resolution " + dim_text(c.width, c.height) + " min " +
               dim_text(c.min_width, c.min_height) + " max " + dim_text(c.max_width, c.max_height);
    case Kind::Picture:
        // The description has to come right after the file name, because the reader does not take
        // a string as one after a scale or type.
        return "picture " + id_text(c.id) + " " + quoted(c.written) +
               (c.has_description ? " " + quoted(c.description) : std::string()) +
               (c.has_scale ? scale_text(c) : std::string()) + type + raw;
    case Kind::Sound:
        s = "sound " + id_text(c.id) + " " + quoted(c.written);
        // A count of 0 goes out as forever, the word it stands for when read.
        if (c.has_repeat) s += c.number ? " repeat " + std::to_string(c.number) : " repeat forever";
        if (c.music) s += " music";
        if (c.song) s += " song";
        return s + type + raw;
    case Kind::Data:
        return "data " + id_text(c.id) + " " + quoted(c.written) +
               (c.text_data ? " text" : c.binary_data ? " binary" : "") + type + raw;
    case Kind::Rect: return "rect " + id_text(c.id) + " " + dim_text(c.width, c.height);
    // Cutting " scale" leaves the blank before the first ratio: for picture 3, "scale 3" is
    // followed by " 1/2 min 1/4 max 1/2".
    case Kind::Scale: return "scale " + id_text(c.id) + scale_text(c).substr(6);
    case Kind::Repeat:
        return "repeat " + id_text(c.id) + (c.number ? " " + std::to_string(c.number) : " forever");
    case Kind::Description: return "description " + usage_id(c) + " " + quoted(c.text);
    case Kind::AdaptivePalette:
        s = "adaptive palette";
        for (uint32_t v : c.numbers) s += " " + std::to_string(v);
        return s;
    case Kind::Remove:
        if (c.usage == Usage::Chunk) return "remove chunk " + type_string(c.type);
        return "remove " + usage_id(c);
    case Kind::Chunk: return "chunk " + type_string(c.type) + " " + quoted(c.written) + raw;
    case Kind::Record: return "record " + c.field + " " + quoted(c.text);
    }
    // Each case above returns, so this is reached only for a kind that has no case, and gives an
    // empty string.
    return s;
}

std::string format_diagnostic(const Diagnostic &d) {
    std::string s = d.file + ":";
    if (d.line) s += std::to_string(d.line) + ":";
    s += d.note ? " note: " : " ";
    return s + d.message;
}

// The first character ends up in the highest byte: "Pict" gives 0x50696374. *type is written only
// when all four characters are good.
bool type_from_text(const std::string &text, uint32_t *type) {
    if (text.size() != 4) return false;
    uint32_t v = 0;
    for (char ch : text) {
        const unsigned char u = static_cast<unsigned char>(ch);
        // From the blank to the tilde; the cast to unsigned above keeps bytes from 0x80 up from
        // turning negative and being compared wrongly.
        if (u < 0x20 || u > 0x7E) return false;
        v = (v << 8) | u;
    }
    *type = v;
    return true;
}

bool type_from_hex(const std::string &word, uint32_t *type) {
    // Ten characters are 0x and exactly eight digits, so the value always fits 32 bits.
    if (word.size() != 10 || word.compare(0, 2, "0x") != 0) return false;
    uint32_t v = 0;
    // Starts past the 0x, because std::from_chars does not accept that prefix in base 16.
    const char *first = word.data() + 2, *last = word.data() + word.size();
    const auto got = std::from_chars(first, last, v, 16);
    // from_chars stops at the first character that is no digit, so the end pointer has to be
    // tested too: 0x12G45678 would otherwise pass as 0x12. Zero is refused because a command uses
    // it for "no type".
    if (got.ec != std::errc() || got.ptr != last || v == 0)
        return false;
    *type = v;
    return true;
}

std::string type_text(uint32_t type, bool quote) {
    std::string s;
    bool plain = true;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto b = static_cast<unsigned char>((type >> shift) & 0xFF);
        // A double quote is printable but would end the string when read back, so a type that
        // holds one is written as a number too.
        plain = plain && b >= 0x20 && b <= 0x7E && b != '"';
        s += static_cast<char>(b);
    }
    // The number form goes out without quotes even when quote is set, because the reader knows it
    // as a word: in quotes it would be ten characters and no type.
    if (plain) return quote ? quoted(s) : s;
    // Room for 0x, eight digits and the closing zero byte.
    char hex[11];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(type));
    return hex;
}

bool read_blurb(const char *text, size_t len, const std::string &name, const std::string &folder,
                Blurb *out, std::vector<Diagnostic> *diags) {
    // Set here because number_resources and release_only_note take the file name of their messages
    // from the blurb. On failure, out still holds the commands of the good lines, so callers have
    // to go by the result.
    out->name = name;
    Reader reader(name, folder, out, diags);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    // A byte-order mark is not part of the language; editors add one, and
    // it is read past.
    if (len >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) i = 3;
    unsigned number = 0;
    while (i < len) {
        // Goes up for every line, also for empty, comment and refused ones, so messages show the
        // number an editor shows.
        number++;
        size_t end = i;
        while (end < len && p[end] != '\n' && p[end] != '\r') end++;
        const size_t line_len = end - i;
        const size_t start = i;
        // LF, CR, CR LF and LF CR each end one line.
        i = end;
        if (i < len) {
            const unsigned char first = p[i++];
            // A second end character is taken along only if it differs from the first: CR LF is
            // one line end, while LF LF is two and leaves an empty line between.
            if (i < len && (p[i] == '\n' || p[i] == '\r') && p[i] != first) i++;
        }
        if (line_len > kMaxLine) {
            reader.error(number, "line is longer than 10239 bytes");
            // i already stands on the next line, so a refused line cannot stall the loop, and
            // reading goes on to find further faults.
            continue;
        }
        // Needs a test of its own because valid_utf8 accepts a zero byte as an ASCII character.
        if (std::find(p + start, p + end, 0) != p + end) {
            reader.error(number, "line holds a zero byte");
            continue;
        }
        if (!valid_utf8(p + start, line_len)) {
            reader.error(number, "line is not UTF-8 text");
            continue;
        }
        const std::string line(text + start, line_len);
        const size_t first = line.find_first_not_of(" \t");
        // Only a ! that comes first on the line, after blanks, starts a comment; later it is part
        // of a word or string. The skip also works inside an open palette. A comment has passed
        // the length, zero-byte and UTF-8 checks above like any other line.
        if (first != std::string::npos && line[first] == '!') continue; // a comment
        std::vector<Token> tokens;
        std::string why;
        if (!tokenize(line, &tokens, &why)) {
            reader.error(number, why);
            continue;
        }
        // Called for lines without tokens too; Reader::line sorts those out.
        reader.line(number, tokens);
    }
    reader.finish();
    return reader.ok();
}

// Works in passes: written numbers, then automatic ones, then references, then doubled
// descriptions. Written numbers are gathered first so that an automatic one avoids a number
// written further down. With sound 4, a sound without an id and a sound named X, the second gets 3
// and X gets 5.
bool number_resources(Blurb *blurb, const TakenNumbers &taken, std::vector<Diagnostic> *diags) {
    bool ok = true;
    auto error = [&](unsigned line, const std::string &message) {
        diags->push_back({blurb->name, line, message, false});
        ok = false;
    };
    // Numbers written in the blurb and those of the collection being edited.
    std::map<Usage, std::set<uint32_t>> used;
    for (uint32_t n : taken.pictures) used[Usage::Picture].insert(n);
    for (uint32_t n : taken.sounds) used[Usage::Sound].insert(n);
    for (uint32_t n : taken.data) used[Usage::Data].insert(n);
    // Kept apart from used, which also holds the numbers of the edited collection: declaring one
    // of those again is no error here, only declaring the same number twice in the blurb is.
    std::map<std::pair<Usage, uint32_t>, unsigned> declared_number; // -> line
    for (const Command &c : blurb->commands) {
        if (!declares(c) || c.id.form != Id::Number) continue;
        used[c.usage].insert(c.id.number);
        const auto key = std::make_pair(c.usage, c.id.number);
        const auto seen = declared_number.find(key);
        if (seen != declared_number.end())
            error(c.line, std::string(usage_word(c.usage)) + " " + std::to_string(c.id.number) +
                              " is given twice (first on line " + std::to_string(seen->second) +
                              ")");
        else
            declared_number[key] = c.line;
    }
    // Names and empty ids, in declaration order.
    std::map<std::pair<Usage, std::string>, std::pair<uint32_t, unsigned>> names; // -> number, line
    // Where the search for a free number starts for each usage; numbers below the start can still
    // be written out by hand.
    std::map<Usage, uint32_t> next = {{Usage::Picture, 1}, {Usage::Sound, 3}, {Usage::Data, 1}};
    for (Command &c : blurb->commands) {
        if (!declares(c) || c.id.form == Id::Number) continue;
        if (c.id.form == Id::Name) {
            // The usage is part of the key, so a picture and a sound may share a name and have
            // numbers of their own.
            const auto key = std::make_pair(c.usage, c.id.name);
            const auto seen = names.find(key);
            if (seen != names.end()) {
                error(c.line, std::string(usage_word(c.usage)) + " " + c.id.name +
                                  " is given twice (first on line " +
                                  std::to_string(seen->second.second) + ")");
                // The second line gets the number of the first, so it still holds a usable number
                // for the passes that follow.
                c.id.number = seen->second.first;
                continue;
            }
        }
        // A reference into next, so the search goes on from where the last one of this usage
        // stopped instead of starting over.
        uint32_t &n = next[c.usage];
        while (used[c.usage].count(n)) n++;
        // n stays past the limit from here on, so each later declaration of this usage without a
        // number reports the same error.
        if (n > kMaxNumber) {
            error(c.line, std::string("no free ") + usage_word(c.usage) + " number is left");
            c.unresolved = true;
            continue;
        }
        c.id.number = n;
        used[c.usage].insert(n);
        // Only names that got a number are entered, so a reference to one that got none is
        // reported as unknown in the next pass.
        if (c.id.form == Id::Name) names[{c.usage, c.id.name}] = {n, c.line};
    }
    // Lines that refer to a resource by name.
    for (Command &c : blurb->commands) {
        // Runs after all names are known, so a scale or description line may stand above the
        // picture it names. A reference by number is left as it is, without a check that the
        // resource exists.
        if (declares(c) || c.id.form != Id::Name) continue;
        const auto found = names.find({c.usage, c.id.name});
        if (found == names.end()) {
            error(c.line, std::string("no ") + usage_word(c.usage) + " is named " + c.id.name);
            c.unresolved = true;
            continue;
        }
        c.id.number = found->second.first;
    }
    // A picture's description on its picture line and on a description
    // line: the later of the two is the error.
    std::map<uint32_t, unsigned> on_picture_line, on_description_line; // picture -> line
    for (const Command &c : blurb->commands) {
        // An unresolved command got no number, and comparing by number could match it with the
        // wrong picture.
        if (c.unresolved) continue;
        const bool picture_line = c.kind == Kind::Picture && c.has_description;
        const bool description_line = c.kind == Kind::Description && c.usage == Usage::Picture;
        if (!picture_line && !description_line) continue;
        const auto &other = picture_line ? on_description_line : on_picture_line;
        // Compares by number, so a description line that names a picture is matched with a picture
        // line whatever form either id was written in.
        const auto seen = other.find(c.id.number);
        if (seen != other.end())
            error(c.line, "the description of picture " + id_text(c.id) +
                              " is given twice (first on line " + std::to_string(seen->second) +
                              ")");
        (picture_line ? on_picture_line : on_description_line).emplace(c.id.number, c.line);
    }
    return ok;
}

// Needs number_resources to have run first. A picture named TITLE with number 1 gives "Constant
// PICTURE_TITLE = 1;"; resources without a name give no line.
std::string constant_lines(const Blurb &blurb) {
    std::string s;
    for (const Command &c : blurb.commands)
        if (declares(c) && c.id.form == Id::Name)
            s += std::string("Constant ") + constant_prefix(c.usage) + c.id.name + " = " +
                 std::to_string(c.id.number) + ";\n";
    return s;
}

void release_only_note(const Blurb &blurb, std::vector<Diagnostic> *diags) {
    // A blurb without such lines gets no note. The note goes straight into diags and not through
    // Reader::error, so it does not make the read fail.
    if (!blurb.release_only) return;
    diags->push_back({blurb.name, blurb.first_release_only,
                      std::to_string(blurb.release_only) +
                          (blurb.release_only == 1 ? " line" : " lines") +
                          " about releasing passed over: they make no part of the collection",
                      true});
}

} // namespace blorbpack
