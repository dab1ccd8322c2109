// Story files, bare or wrapped: each format's claim and its near misses,
// every IFID rule with its edges, header facts and carried data, the real
// story files against their reference IFIDs, the stories inside the real
// collections, the same story bare and wrapped, the story and record
// checks, and what a file is.

#include <md5.h>

#include <map>
#include <regex>
#include <sstream>

#include "testutil.h"

namespace {

using bbt::Bytes;

const std::string kUuid = "6F4957EC-FB20-47C3-83B9-FE3E8751BB00";

// Gives the 32 upper-case hex digits that end a digest IFID, computed here with the MD5 library
// and not through the code under test. For no bytes at all it gives the digest of the empty input,
// which the empty file case relies on.
std::string md5_of(const Bytes &b) {
    MD5_CTX c;
    MD5Init(&c);
    MD5Update(&c, b.data(), b.size());
    unsigned char d[MD5_DIGEST_LENGTH];
    MD5Final(d, &c);
    char out[2 * MD5_DIGEST_LENGTH + 1];
    // Each call writes two digits and a zero, and the next call overwrites that zero. The last
    // zero lands in the extra byte of out, which the return needs to end the string.
    for (int i = 0; i < MD5_DIGEST_LENGTH; i++) std::snprintf(out + 2 * i, 3, "%02X", d[i]);
    return out;
}

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }
// Grows the buffer with zeros when the text would run past its end. The number writers below do
// not grow it, so with those the caller must make sure that at and the bytes after it exist.
void put_at(Bytes &b, size_t at, const std::string &s) {
    if (b.size() < at + s.size()) b.resize(at + s.size(), 0);
    std::memcpy(b.data() + at, s.data(), s.size());
}
// High byte first, as Z-code and Glulx headers store numbers: 0x0200 becomes 02 00.
void put16_at(Bytes &b, size_t at, uint32_t v) {
    b[at] = static_cast<unsigned char>(v >> 8);
    b[at + 1] = static_cast<unsigned char>(v);
}
void put32_at(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
// Low byte first, the order of the TADS and AGT fields built here: 5050, or 0x13BA, becomes BA 13.
// Mixing up this pair and the put pair gives a header that looks filled in but holds other
// numbers.
void le16_at(Bytes &b, size_t at, uint32_t v) {
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}
void le32_at(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// A Z-code story of size bytes: version, release, serial, checksum, and a
// header whose addresses and length lie inside it.
Bytes zstory(unsigned version, uint16_t release, const std::string &serial, uint16_t checksum, size_t size = 4096) {
    // The addresses below go up to 0x300, so size must be larger than that for the header to
    // describe a story that holds together. Everything not set stays zero, which leaves the tests
    // free to plant a marker anywhere after the header.
    Bytes s(size, 0);
    s[0] = static_cast<unsigned char>(version);
    put16_at(s, 2, release);
    put16_at(s, 0x04, 0x200);  // high memory
    put16_at(s, 0x06, 0x300);  // initial PC
    put16_at(s, 0x0E, 0x100);  // static memory
    // Six bytes are copied whatever the string's length, so serial must have at least six. A zero
    // byte inside counts as one of them, and for that reason the odd serial is built with an
    // explicit length.
    std::memcpy(s.data() + 0x12, serial.data(), 6);
    // The header counts the length in units of 2, 4 or 8 bytes by version, so 4096 bytes are
    // stored as 2048 in version 3, 1024 in version 5 and 512 in version 8. A size that is no
    // multiple of the unit would be rounded down.
    const unsigned scale = version <= 3 ? 2 : version <= 5 ? 4 : 8;
    put16_at(s, 0x1A, static_cast<uint32_t>(size / scale));
    put16_at(s, 0x1C, checksum);
    return s;
}

// Sets the Z-code checksum to the sum of the bytes from 0x40 to the end.
void seal_zcode(Bytes &s) {
    // The field at 0x1C lies before 0x40, so storing the sum does not change it. The sum runs to
    // the end of the vector, so seal a story before adding padding and after the last change to
    // its body. Only the low 16 bits are kept.
    uint32_t sum = 0;
    for (size_t i = 0x40; i < s.size(); i++) sum += s[i];
    put16_at(s, 0x1C, sum & 0xFFFF);
}

// With info the story has the block from which an IFID takes release and serial. Without it those
// two arguments are ignored, and the IFID has to come from the header's numbers.
Bytes gstory(bool info, uint16_t release, const std::string &serial, uint32_t checksum, size_t size = 4096) {
    Bytes s(size, 0);
    put_at(s, 0, "Glul");
    // Read as 3.1.3: sixteen bits for the major version, then eight each for the two minor ones.
    // HeaderFactsAndCarriedData expects just that text.
    put32_at(s, 4, 0x00030103);
    put32_at(s, 8, 0x100);
    // The word at 12 is EXTSTART, the length the story file has to have, and the word at 16 is the
    // memory size, 256 bytes more here. A test that resizes the story afterwards leaves both as
    // they are.
    put32_at(s, 12, static_cast<uint32_t>(size));
    put32_at(s, 16, static_cast<uint32_t>(size + 256));
    put32_at(s, 20, 0x1000);
    put32_at(s, 32, checksum);
    if (info) {
        put_at(s, 36, "Info");
        put16_at(s, 52, release);
        // The serial takes bytes 54 to 59, right after the two bytes of the release. Cutting it at
        // six keeps a longer string from spilling into what follows.
        put_at(s, 54, serial.substr(0, 6));
    }
    return s;
}

// Sets the Glulx checksum to the sum of the words, the checksum's own as 0.
void seal_glulx(Bytes &s) {
    // The checksum's own word is part of the range summed below, so an old value left there would
    // be counted into the new sum.
    put32_at(s, 32, 0);
    // Unsigned 32-bit addition wraps, which is the modulus the format uses. Only whole words are
    // taken, so one to three odd bytes at the end would be left out.
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 <= s.size(); i += 4)
        sum += (uint32_t{s[i]} << 24) | (uint32_t{s[i + 1]} << 16) | (uint32_t{s[i + 2]} << 8) | s[i + 3];
    put32_at(s, 32, sum);
}

// Hugo: version, id, "MM-DD-YY", and a body.
Bytes hstory(const std::string &date = "11-04-21", size_t size = 2000) {
    // The filler 0x0D is 13, less than the 20 that hide_uuid adds to each character, so no stretch
    // of filler can pass for part of a hidden UUID.
    Bytes s(size, 0x0D);
    // The first byte is ten times the compiler version, 31 for 3.1, and the IFID shows it in
    // decimal. The two id bytes appear in hex, 0x35 as 35 and 0x29 as 29, which gives
    // HUGO-31-35-29 and then the date.
    s[0] = 0x1F;
    s[1] = 0x35;
    s[2] = 0x29;
    put_at(s, 3, date);
    return s;
}
// Adds 20 to each character code: "0" (48) becomes "D" (68), "F" (70) becomes "Z" (90) and the
// hyphen (45) becomes "A" (65). The longest step, from "f", ends at 122, so nothing overflows a
// char.
std::string hide_uuid(const std::string &uuid) {
    std::string out;
    for (char c : uuid) out += static_cast<char>(c + 20);
    return out;
}

// One byte for each of the twelve characters of "Version 4.00". XOR is its own inverse, so the
// same bytes hide and reveal the text.
const unsigned char kAdriftKey[12] = {0x6A, 0x27, 0x4D, 0xBA, 0x03, 0xE8, 0xAC, 0xEF, 0xA7, 0x6B, 0x0E, 0x51};
// version must have four characters, as in "5.00": eight for "Version " and these four fill the
// twelve masked bytes. What follows in rest is appended unmasked.
Bytes astory(const std::string &version, const std::string &rest) {
    std::string plain = "Version " + version;
    Bytes s(12);
    for (int i = 0; i < 12; i++) s[i] = static_cast<unsigned char>(plain[i]) ^ kAdriftKey[i];
    Bytes r = bytes_of(rest);
    s.insert(s.end(), r.begin(), r.end());
    return s;
}
// Writes the length that stands before an ADRIFT 5 record. Up to 0xFFFF it gives exactly four
// digits, so 300 becomes 012C; a longer record would need a fifth digit and push the record out of
// place.
std::string hex4(size_t n) {
    char b[8];
    std::snprintf(b, sizeof b, "%04zX", n);
    return b;
}
// Leaves both elements open, so each user has to end its text with "</story></ifindex>". The
// namespace matters: Classify and ReadAndCheck show that an ifindex without it is not taken as a
// record.
const char kRecordHead[] =
    "<ifindex version=\"1.0\" xmlns=\"http://babel.ifarchive.org/protocol/iFiction/\"><story>";

// A TADS 3 image: the header, an "MRES" block holding the named resources,
// an "EOF " block.
Bytes t3story(const std::vector<std::pair<std::string, std::string>> &resources) {
    Bytes s(69, 0);
    put_at(s, 0, std::string("T3-image\x0D\x0A\x1A", 11));
    le16_at(s, 11, 1);
    // Each entry is a 4-byte offset, a 4-byte size, a 1-byte name length and the name with its
    // bits flipped. The entries grow in table while the contents grow in bodies, and the two are
    // joined at the end.
    Bytes table(2, 0), bodies;
    le16_at(table, 0, static_cast<uint32_t>(resources.size()));
    // The offsets count from the start of the block's data, and the contents come after the whole
    // table, so its length must be known before the first entry is written. One resource named
    // GameInfo.txt gives 2 + 9 + 12 = 23, which is also its offset.
    size_t table_len = 2;
    for (const auto &r : resources) table_len += 9 + r.first.size();
    for (const auto &r : resources) {
        Bytes e(9, 0);
        le32_at(e, 0, static_cast<uint32_t>(table_len + bodies.size()));
        le32_at(e, 4, static_cast<uint32_t>(r.second.size()));
        // The name's length has a single byte, so names may have at most 255 characters.
        e[8] = static_cast<unsigned char>(r.first.size());
        for (char c : r.first) e.push_back(static_cast<unsigned char>(c) ^ 0xFF);
        table.insert(table.end(), e.begin(), e.end());
        bodies.insert(bodies.end(), r.second.begin(), r.second.end());
    }
    // A block of another type ahead of MRES, so a reader has to step over it by its size: 10 bytes
    // of header and 4 of data. Without it a reader that looked only at the first block would pass.
    Bytes other(10, 0);
    put_at(other, 0, "ENTP");
    le32_at(other, 4, 4);
    other.insert(other.end(), {1, 2, 3, 4});
    Bytes mres(10, 0);
    put_at(mres, 0, "MRES");
    le32_at(mres, 4, static_cast<uint32_t>(table.size() + bodies.size()));
    Bytes eof(10, 0);
    put_at(eof, 0, "EOF ");
    return bbt::cat({s, other, mres, table, bodies, eof});
}

// A TADS 2 game: the signature, the version string and its zero, a
// 26-byte timestamp, then the sections, each its name's length, the name
// and the next section's position, and "$EOF" last.
using Section = std::pair<std::string, Bytes>;
// With the default version the first section's header begins at 12 + 6 + 1 + 26 = 45, a number the
// section chain cases depend on. A version string of another length moves it.
Bytes t2story(const std::vector<Section> &sections, const std::string &version = "v2.5.0") {
    Bytes s = bytes_of(std::string("TADS2 bin\x0A\x0D\x1A", 12) + version + std::string(1, '\0') +
                       std::string("Sat Jan 01 00:00:00 2000\n\0", 26));
    for (const auto &sec : sections) {
        Bytes h(1 + sec.first.size() + 4, 0);
        h[0] = static_cast<unsigned char>(sec.first.size());
        put_at(h, 1, sec.first);
        // The position counts from the start of the file, and s.size() is still where this header
        // begins. For XSI with 7 bytes at 45 the header takes 8 bytes, so the next section is at
        // 45 + 8 + 7 = 60.
        le32_at(h, 1 + sec.first.size(), static_cast<uint32_t>(s.size() + h.size() + sec.second.size()));
        s = bbt::cat({s, h, sec.second});
    }
    // Nine bytes: the name's length, four letters and a position that the next line fills in with
    // the end of the file. The explicit length keeps the zeros, which a plain C string would lose.
    Bytes eof = bytes_of(std::string("\x04$EOF\0\0\0\0", 9));
    le32_at(eof, 5, static_cast<uint32_t>(s.size() + eof.size()));
    return bbt::cat({s, eof});
}

// An "HTMLRES" section's data: the entry count, an unused word, then each
// entry's offset (from the directory's end), size, name length and name,
// then the resources.  count and an entry's offset override the true ones
// where given.
struct Resource {
    std::string name, body;
    // Any value below zero means the true offset. Only the number in the directory changes with
    // this field; the contents stay where they would be anyway.
    int64_t offset = -1;
};
// Lets a test break the directory while the data stays whole, so that what a reader does with a
// bad count or offset can be told apart from what it does with missing data.
Bytes htmlres(const std::vector<Resource> &resources, int64_t count = -1) {
    Bytes dir(8, 0), bodies;
    le32_at(dir, 0, static_cast<uint32_t>(count >= 0 ? count : static_cast<int64_t>(resources.size())));
    for (const auto &r : resources) {
        Bytes e(10, 0);
        // bodies holds only the earlier resources at this point, so its size is this one's offset.
        // After a.png with the 3 bytes "PNG" the next resource gets offset 3.
        le32_at(e, 0, static_cast<uint32_t>(r.offset >= 0 ? r.offset : static_cast<int64_t>(bodies.size())));
        le32_at(e, 4, static_cast<uint32_t>(r.body.size()));
        le16_at(e, 8, static_cast<uint32_t>(r.name.size()));
        dir = bbt::cat({dir, e, bytes_of(r.name)});
        bodies = bbt::cat({bodies, bytes_of(r.body)});
    }
    return bbt::cat({dir, bodies});
}

// A TADS 2 game whose directory does not hold together and whose only
// GameInfo.txt name lies after the resource, far enough on that the pass has
// left the resource's bytes behind when the name is found.
Bytes t2_late_name(const std::string &info) {
    // The info text stands at the very start of the resource, with 40000 dots behind it. A reader
    // that meets the name only after them must go back for the text.
    Bytes late = htmlres({{"big.bin", info + std::string(40000, '.')}}, 1);
    le32_at(late, 12, 0xFFFFFFF0u); // the size: past the section, so no directory
    // Shaped like a directory entry, but outside the directory. Its offset 0 counts from the end
    // of the real directory, byte 8 + 10 + 7 = 25 of the section's data, and that is where info
    // begins. The 12 is the length of the name that follows.
    Bytes stray(10, 0);
    le32_at(stray, 0, 0);
    le32_at(stray, 4, static_cast<uint32_t>(info.size()));
    le16_at(stray, 8, 12);
    return t2story({{"HTMLRES", bbt::cat({late, stray, bytes_of("gameinfo.TXT")})}});
}

// What identification gives, as plain values.
struct Id {
    bb_error_code err = BB_OK;
    int32_t format = -1;
    int32_t certain = -1;
    std::string version;
    std::vector<std::pair<std::string, int32_t>> ifids;
    std::map<std::string, std::string> carried; // path -> text (the first of each)
    uint32_t facts = 0;
    uint32_t release = 0, checksum = 0, story_length = 0;
    std::string serial;
};

// Copies out everything the tests look at, so the caller may free id straight afterwards. A null
// id, which a failed call leaves, gives an Id with nothing but the error set.
Id from_record(bb_error_code err, const bb_story_id *id) {
    Id out;
    out.err = err;
    if (!id) return out;
    out.format = id->format;
    out.certain = id->certain;
    out.version = id->version ? id->version : "";
    for (int32_t i = 0; i < id->ifid_count; i++) out.ifids.push_back({id->ifids[i].ifid, id->ifids[i].source});
    if (id->carried)
        for (int32_t i = 0; i < id->carried->field_count; i++) {
            const bb_metadata_field &f = id->carried->fields[i];
            // Fields without text are skipped, and a path seen before keeps its first text.
            // Repeated elements therefore show up once.
            if (f.text && !out.carried.count(f.path)) out.carried[f.path] = f.text;
        }
    out.facts = id->facts;
    out.release = id->release;
    out.checksum = id->checksum;
    out.story_length = id->story_length;
    // Taken by its stored length, so a zero byte within a serial does not cut it short.
    out.serial.assign(reinterpret_cast<const char *>(id->serial), id->serial_length);
    return out;
}

// Goes through a real file and passes name as the hint too, so the suffix takes part in choosing
// the format. The checks use EXPECT because the ASSERT macros return nothing and do not compile in
// a function with a result.
Id identify(const Bytes &bytes, const std::string &name = "story") {
    bbt::TempDir dir;
    const std::string path = dir.file(name);
    bbt::write_file(path, bytes);
    FILE *f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    bb_story_id *id = nullptr;
    const bb_error_code err = bb_identify_story(f, name.c_str(), &id);
    Id out = from_record(err, id);
    bb_free_story_id(id);
    std::fclose(f);
    return out;
}

using Ifids = std::vector<std::pair<std::string, int32_t>>;

// ifids is the full list in its expected order. BareAndWrappedAgree uses its first element as the
// IFID a collection should report, so the order is part of what is tested.
struct Case {
    const char *name;
    Bytes bytes;
    std::string file_name;
    int32_t format;
    Ifids ifids;
};

// The digest covers the whole file as it stands, so call it after the last change to the bytes. An
// empty prefix gives the bare form expected for files of no known format.
std::pair<std::string, int32_t> digest(const std::string &prefix, const Bytes &b) {
    return {prefix + md5_of(b), BB_IFID_FROM_DIGEST};
}
std::pair<std::string, int32_t> made(const std::string &ifid) { return {ifid, BB_IFID_FROM_EXECUTABLE}; }
std::pair<std::string, int32_t> marked(const std::string &ifid) { return {ifid, BB_IFID_FROM_MARKER}; }

// One table for two tests: EveryFormatsClaimAndIfids reads each story as a file and
// BareAndWrappedAgree reads it inside a collection. A case added here has to hold for both, unless
// its format has no chunk type.
std::vector<Case> cases() {
    std::vector<Case> c;
    // The bytes come in by value, so a caller can pass the same variable to digest in the same
    // call. The name is kept as a bare pointer and must be a string literal, because it is used
    // long after the call.
    auto add = [&](const char *name, Bytes b, const std::string &file, int32_t format, Ifids want) {
        c.push_back({name, std::move(b), file, format, std::move(want)});
    };
    // Z-code: the serial rule and the marker in byte memory.
    add("zcode notes example", zstory(5, 8, "040205", 0x6630), "a.z5", BB_STORY_ZCODE, {made("ZCODE-8-040205-6630")});
    {
        Bytes s = zstory(5, 1, "100828", 0xCC9E);
        put_at(s, 1000, "UUID://" + kUuid + "//");
        add("zcode marker then header", s, "a.z5", BB_STORY_ZCODE, {marked(kUuid), made("ZCODE-1-100828-CC9E")});
    }
    // All four carry a marker that must not show up in the result, since serials of these years
    // are not searched. The 1986 one also loses its checksum: it gives ZCODE-2-860926, while
    // 940205 gives ZCODE-2-940205-1234.
    for (const char *serial : {"860926", "940205", "040205", "050101"}) {
        Bytes s = zstory(3, 2, serial, 0x1234);
        put_at(s, 1000, "UUID://" + kUuid + "//");
        const bool dated = serial[0] != '8';
        add("zcode serial skips the scan", s, "a.z3", BB_STORY_ZCODE,
            {made(std::string("ZCODE-2-") + serial + (dated ? "-1234" : ""))});
    }
    {
        // The first year whose stories are searched. Together with 050101 above it pins the
        // boundary from both sides.
        Bytes s = zstory(5, 3, "060321", 0x1234);
        put_at(s, 500, "UUID://" + kUuid + "//");
        add("zcode 06 serial scans", s, "a.z5", BB_STORY_ZCODE, {marked(kUuid), made("ZCODE-3-060321-1234")});
    }
    // Neither this serial nor 999999 below is a date, and both drop the checksum although 0x1234
    // is in the header.
    add("zcode serial 000000 has no checksum", zstory(5, 3, "000000", 0x1234), "", BB_STORY_ZCODE,
        {made("ZCODE-3-000000")});
    add("zcode serial 999999 has no checksum", zstory(5, 3, "999999", 0x1234), "", BB_STORY_ZCODE,
        {made("ZCODE-3-999999")});
    // Letters are upper-cased and whatever is neither letter nor digit becomes a hyphen: "1", "a",
    // zero, blank, "/", "9" turn into 1A---9. The checksum keeps four digits, 00AB, unlike the one
    // in a Glulx IFID.
    add("zcode odd serial bytes", zstory(5, 3, std::string("1a\0 /9", 6), 0x00AB), "", BB_STORY_ZCODE,
        {made("ZCODE-3-1A---9-00AB")});
    {
        // The marker's last byte at the last byte searched (0xFFFF), and one past it.
        const std::string m = "UUID://" + kUuid + "//";
        // The story has to be longer than 64 KB for this edge to exist. The 45-byte marker starts
        // at 0x10000 - 45 = 0xFFD3, which puts its final slash at 0xFFFF.
        Bytes in = zstory(5, 1, "100828", 1, 0x12000);
        put_at(in, 0x10000 - m.size(), m);
        add("zcode marker ends at the last byte searched", in, "a.z5", BB_STORY_ZCODE,
            {marked(kUuid), made("ZCODE-1-100828-0001")});
        Bytes out = zstory(5, 1, "100828", 1, 0x12000);
        // Moved by one byte, the final slash is at 0x10000. A search that stops at 0xFFFF sees all
        // but that slash and must not accept the marker.
        put_at(out, 0x10000 - m.size() + 1, m);
        add("zcode marker one byte past byte memory", out, "a.z5", BB_STORY_ZCODE, {made("ZCODE-1-100828-0001")});
    }
    // Near misses of Z-code: no version, a length past the end, static memory
    // inside the header.
    {
        Bytes s = zstory(9, 1, "100828", 1);
        add("zcode version 9 is none", s, "a.z5", BB_STORY_UNKNOWN, {digest("", s)});
        Bytes l = zstory(5, 1, "100828", 1);
        // In version 5 this means 0xFFFF * 4 = 262140 bytes, far more than the 4096 there are.
        put16_at(l, 0x1A, 0xFFFF);
        add("zcode length past the end is none", l, "a.z5", BB_STORY_UNKNOWN, {digest("", l)});
        Bytes m = zstory(5, 1, "100828", 1);
        // The Z-code header takes 64 bytes, so static memory cannot begin at 0x20.
        put16_at(m, 0x0E, 0x20);
        add("zcode static memory in the header is none", m, "a.z5", BB_STORY_UNKNOWN, {digest("", m)});
        // The initial PC is a packed routine address in versions 6 and 7,
        // so only the others must hold it inside the story.
        for (unsigned v : {6u, 7u}) {
            Bytes p = zstory(v, 1, "100828", 1);
            put16_at(p, 0x06, 0xFFFF);
            add("zcode packed initial PC past the end", p, "a.z" + std::to_string(v), BB_STORY_ZCODE,
                {made("ZCODE-1-100828-0001")});
        }
        // The same 0xFFFF as above, but in version 5 it is a plain byte address, 65535 in a story
        // of 4096 bytes, and the claim fails.
        Bytes pc = zstory(5, 1, "100828", 1);
        put16_at(pc, 0x06, 0xFFFF);
        add("zcode initial PC past the end is none", pc, "a.z5", BB_STORY_UNKNOWN, {digest("", pc)});
    }

    // Glulx: the checksum's width, the marker anywhere, the version range.
    add("glulx inform form", gstory(true, 1, "220526", 0x05130544), "a.ulx", BB_STORY_GLULX,
        {made("GLULX-1-220526-5130544")});
    // Glulx checksums are written in hex without leading zeros, and zero itself is still one
    // digit. The case above turns 0x05130544 into 5130544 by the same rule.
    add("glulx checksum 0", gstory(true, 1, "220526", 0), "a.ulx", BB_STORY_GLULX, {made("GLULX-1-220526-0")});
    // The middle part has its leading zeros and the checksum F has none. In a story of 0x1000
    // bytes the words at 12 and at 20 both hold 0x1000.
    add("glulx memory form keeps 8 digits", gstory(false, 0, "", 0xF, 0x1000), "a.ulx", BB_STORY_GLULX,
        {made("GLULX-00001000-F")});
    // The same replacement of odd characters as for Z-code, here with "ab." and a zero, a blank
    // and "9". The checksum has its top bit set, so it must be printed as unsigned.
    add("glulx odd serial", gstory(true, 2, std::string("ab.\0 9", 6), 0x80000000), "a.ulx", BB_STORY_GLULX,
        {made("GLULX-2-AB---9-80000000")});
    {
        Bytes s = gstory(true, 1, "220526", 5, 20000);
        // The UUID and the two slashes are the last 38 bytes counted from the old end, so put_at
        // grows the story by 7 bytes to 20007. The final slash is the last byte of the file, while
        // the header keeps the length 20000.
        put_at(s, s.size() - 38, "UUID://" + kUuid + "//");
        add("glulx marker at the very end", s, "a.ulx", BB_STORY_GLULX, {marked(kUuid), made("GLULX-1-220526-5")});
        Bytes v = gstory(true, 1, "220526", 5);
        put32_at(v, 4, 0x00040000);
        add("glulx version past 3.1 is none", v, "a.ulx", BB_STORY_UNKNOWN, {digest("", v)});
        Bytes o = gstory(true, 1, "220526", 5);
        put32_at(o, 4, 0x00010000);
        add("glulx version 1 is none", o, "a.ulx", BB_STORY_UNKNOWN, {digest("", o)});
        // The range's ends exactly: 2.0.0 to 3.1.255.
        for (uint32_t version : {0x00020000u, 0x000301FFu}) {
            Bytes in = gstory(true, 1, "220526", 5);
            put32_at(in, 4, version);
            add("glulx version at an end of the range", in, "a.ulx", BB_STORY_GLULX, {made("GLULX-1-220526-5")});
        }
        // Each value is one step beyond an end of the range: 0x0001FFFF is just below 2.0.0, and
        // 0x00030200 comes right after 3.1.255.
        for (uint32_t version : {0x0001FFFFu, 0x00030200u}) {
            Bytes out = gstory(true, 1, "220526", 5);
            put32_at(out, 4, version);
            add("glulx version just outside the range is none", out, "a.ulx", BB_STORY_UNKNOWN, {digest("", out)});
        }
    }

    // TADS.
    {
        Bytes t2 = bbt::cat({bytes_of(std::string("TADS2 bin\x0A\x0D\x1A", 12)), bytes_of("v2.5.0\0\0rest")});
        add("tads2", t2, "a.gam", BB_STORY_TADS2, {digest("TADS2-", t2)});
        Bytes near = t2;
        // Changes only the last of the signature's eleven leading bytes and the control byte after
        // them, so a check that stopped at "TADS2 bin" would still claim the file.
        near[11] = 0x1B;
        add("tads2 signature one byte off", near, "a.gam", BB_STORY_UNKNOWN, {digest("", near)});
        // TADS 2: the GameInfo in the "HTMLRES" section, found by its directory
        // or, where the directory does not hold together, by its name.
        const Bytes xsi(7, 0x5A);
        const std::string info = "Name: N\nIFID: " + kUuid + "\n";
        // Two other sections come first, so the walk has to follow two links before HTMLRES, and
        // GameInfo.txt is the second entry, at offset 3. Its IFID has to come before the digest.
        Bytes one = t2story({{"XSI", xsi}, {"OBJ", Bytes(40, 1)},
                             {"HTMLRES", htmlres({{"a.png", "PNG"}, {"GameInfo.txt", info}})}});
        add("tads2 gameinfo before the digest", one, "a.gam", BB_STORY_TADS2,
            {{kUuid, BB_IFID_FROM_GAMEINFO}, digest("TADS2-", one)});
        // A value may list several IFIDs. The blanks around the comma go, the second one is
        // upper-cased, and both keep the order of the text.
        Bytes two = t2story({{"HTMLRES", htmlres({{"GameInfo.txt", "IFID: " + kUuid + " , tads2-abc-12345\n"}})}});
        add("tads2 gameinfo ifids split at commas", two, "a.gam", BB_STORY_TADS2,
            {{kUuid, BB_IFID_FROM_GAMEINFO}, {"TADS2-ABC-12345", BB_IFID_FROM_GAMEINFO}, digest("TADS2-", two)});
        Bytes noifid = t2story({{"HTMLRES", htmlres({{"GameInfo.txt", "Name: N\n"}})}});
        add("tads2 gameinfo without ifid", noifid, "a.gam", BB_STORY_TADS2, {digest("TADS2-", noifid)});
        Bytes upper = t2story({{"HTMLRES", htmlres({{"x", "y"}, {"GAMEINFO.TXT", info}})}});
        add("tads2 gameinfo name in capitals", upper, "a.gam", BB_STORY_TADS2,
            {{kUuid, BB_IFID_FROM_GAMEINFO}, digest("TADS2-", upper)});
        // The whole name has to match: one of these only begins with GameInfo.txt and the other
        // only ends like it. Both hold a valid IFID, so a loose comparison would be noticed.
        Bytes other = t2story({{"HTMLRES", htmlres({{"GameInfo.txt.bak", info}, {"Info.txt", info}})}});
        add("tads2 no resource of that name", other, "a.gam", BB_STORY_TADS2, {digest("TADS2-", other)});
        Bytes section = t2story({{"HTMLRESX", htmlres({{"GameInfo.txt", info}})}});
        add("tads2 gameinfo in a section of another name", section, "a.gam", BB_STORY_TADS2,
            {digest("TADS2-", section)});
        // Broken directories: the name found in the section, its fields
        // counted from the directory's end as far as it goes.
        Bytes far = t2story({{"HTMLRES", htmlres({{"a.png", "PNG", 1 << 20}, {"GameInfo.txt", info}})}});
        add("tads2 directory with a resource past the section falls back", far, "a.gam", BB_STORY_TADS2,
            {{kUuid, BB_IFID_FROM_GAMEINFO}, digest("TADS2-", far)});
        Bytes count = t2story({{"HTMLRES", htmlres({{"a.png", "PNG"}, {"GameInfo.txt", info}}, 1000)}});
        add("tads2 directory counting more entries than it has falls back", count, "a.gam", BB_STORY_TADS2,
            {{kUuid, BB_IFID_FROM_GAMEINFO}, digest("TADS2-", count)});
        // Here the name is found too, but its own offset also points outside the section, so no
        // text can be read and the digest stands alone.
        Bytes both = t2story({{"HTMLRES", htmlres({{"a.png", "PNG", 1 << 20}, {"GameInfo.txt", info, 1 << 20}})}});
        add("tads2 broken directory and its gameinfo past the section", both, "a.gam", BB_STORY_TADS2,
            {digest("TADS2-", both)});
        // Exactly to the section's end is inside; one byte further is not.
        Bytes edge = t2story({{"HTMLRES", htmlres({{"GameInfo.txt", info, 1}, {"pad", "p"}})}});
        add("tads2 gameinfo reaching the section's end", edge, "a.gam", BB_STORY_TADS2,
            {{kUuid, BB_IFID_FROM_GAMEINFO}, digest("TADS2-", edge)});
        // With offset 2 the resource would end one byte past the section, so it is refused by way
        // of the directory and by way of its name alike.
        Bytes over = t2story({{"HTMLRES", htmlres({{"GameInfo.txt", info, 2}, {"pad", "p"}})}});
        add("tads2 gameinfo one byte past the section's end", over, "a.gam", BB_STORY_TADS2,
            {digest("TADS2-", over)});
        {
            Bytes s = t2_late_name(info);
            add("tads2 name found after its resource passed", s, "a.gam", BB_STORY_TADS2,
                {{kUuid, BB_IFID_FROM_GAMEINFO}, digest("TADS2-", s)});
        }
        // GameInfo's size at the limit, and one byte over it.
        for (size_t size : {size_t{65536}, size_t{65537}}) {
            std::string big = "IFID: " + kUuid + "\nDesc: ";
            // The text so far has 6 + 36 + 7 = 49 bytes. For 65536 that leaves 65486 letters and
            // the closing newline, so the resource has exactly the wanted size.
            big += std::string(size - big.size() - 1, 'd') + "\n";
            Bytes s = t2story({{"HTMLRES", htmlres({{"GameInfo.txt", big}})}});
            Ifids want = {digest("TADS2-", s)};
            // Over the limit the resource is passed over as a whole, even though its IFID stands
            // in the first line.
            if (size == 65536) want.insert(want.begin(), {kUuid, BB_IFID_FROM_GAMEINFO});
            add(size == 65536 ? "tads2 gameinfo at the size limit" : "tads2 gameinfo over the size limit", s,
                "a.gam", BB_STORY_TADS2, want);
        }
        {
            // Section chains that point back into their own header, to the
            // start, or past the story's end: the walk stops.
            const Bytes good = t2story({{"XSI", xsi}, {"HTMLRES", htmlres({{"GameInfo.txt", info}})}});
            // The header at 45 is one length byte, the three letters XSI and the next position,
            // which therefore starts at 45 + 4 = 49.
            const size_t first = 45; // the first section's header
            // In turn: the header itself, a place inside it, the file's first byte, one byte past
            // the end, and the largest number the field can hold. The last one overflows if a
            // reader adds to it in 32 bits.
            for (uint32_t next : {uint32_t{first}, uint32_t{first + 4}, uint32_t{0},
                                  static_cast<uint32_t>(good.size() + 1), 0xFFFFFFFFu}) {
                Bytes s = good;
                le32_at(s, first + 4, next);
                add("tads2 section chain pointing back or past the end", s, "a.gam", BB_STORY_TADS2,
                    {digest("TADS2-", s)});
            }
            // The second section's next is the first: a loop.
            Bytes loop = t2story({{"XSI", xsi}, {"OBJ", Bytes(3, 1)}, {"HTMLRES", htmlres({{"GameInfo.txt", info}})}});
            // The second header is at 45 + 8 + 7 = 60, and its next position is 4 bytes further
            // on, behind the length and "OBJ". Pointing it at 45 makes a circle that never reaches
            // HTMLRES, so a reader without a check would not return.
            le32_at(loop, first + 8 + 7 + 4, first);
            add("tads2 section chain in a loop", loop, "a.gam", BB_STORY_TADS2, {digest("TADS2-", loop)});
            // A next position exactly at the story's end is inside it.
            Bytes tail = t2story({{"HTMLRES", htmlres({{"GameInfo.txt", info}})}});
            // The last 9 bytes are the "$EOF" entry. Without them the position stored in HTMLRES
            // equals the length of the file, which is allowed.
            tail.resize(tail.size() - 9); // no "$EOF": the section runs to the end
            add("tads2 gameinfo in the last section, without $EOF", tail, "a.gam", BB_STORY_TADS2,
                {{kUuid, BB_IFID_FROM_GAMEINFO}, digest("TADS2-", tail)});
            Bytes eof = t2story({{"XSI", xsi}});
            // A section that is sound in itself: name length 7, the name, and a next position at
            // byte 8 that the following line sets to the true end. Only its place behind "$EOF"
            // keeps it from being read.
            Bytes after = bbt::cat({Bytes{7}, bytes_of("HTMLRES"), Bytes(4, 0), htmlres({{"GameInfo.txt", info}})});
            le32_at(after, 8, static_cast<uint32_t>(eof.size() + after.size()));
            eof = bbt::cat({eof, after});
            add("tads2 nothing read after $EOF", eof, "a.gam", BB_STORY_TADS2, {digest("TADS2-", eof)});
        }
        {
            // A version string without its zero in the first 16 bytes: no sections.
            Bytes s = t2story({{"HTMLRES", htmlres({{"GameInfo.txt", info}})}});
            // Position 18 is the zero after "v2.5.0". The string grows to 22 characters, and its
            // zero no longer lies within the first 16 bytes, so the start of the sections cannot
            // be found.
            s.insert(s.begin() + 18, 16, 'x');
            add("tads2 version string without its zero", s, "a.gam", BB_STORY_TADS2, {digest("TADS2-", s)});
            // The version string and its zero in 16 bytes, the most.
            Bytes longer = t2story({{"HTMLRES", htmlres({{"GameInfo.txt", info}})}}, "v2.5.0-beta.12x");
            add("tads2 version string of 15 characters", longer, "a.gam", BB_STORY_TADS2,
                {{kUuid, BB_IFID_FROM_GAMEINFO}, digest("TADS2-", longer)});
        }
        // The first resource also has an IFID line, to show that the name decides and not the
        // content. The second value is written in lower case and must come back in upper case.
        Bytes t3 = t3story({{"other.txt", "IFID: NOT-THIS-ONE\n"},
                            {"GameInfo.txt", "Name: A Tale & More\nByline: by Ann Author <ann@example.org>\n"
                                             "IFID: " + kUuid + ", abcdef12-0000\nDesc: One.\\nTwo.\n"
                                             "Version: 3\nReleaseDate: 2011-05-06\n"}});
        add("tads3 gameinfo before the digest", t3, "a.t3", BB_STORY_TADS3,
            {{kUuid, BB_IFID_FROM_GAMEINFO}, {"ABCDEF12-0000", BB_IFID_FROM_GAMEINFO}, digest("TADS3-", t3)});
        // IFIDs of 8 to 63 characters, blanks around them trimmed.
        const std::string shortest = "ABCDEFGH", longest(63, 'L');
        Bytes sizes = t3story({{"GameInfo.txt", "IFID: \tABCDEFG ," + shortest + "\t, " + longest + " ," +
                                                    std::string(64, 'X') + ",  \nName: T\n"}});
        add("tads3 gameinfo ifids at the length bounds", sizes, "a.t3", BB_STORY_TADS3,
            {{shortest, BB_IFID_FROM_GAMEINFO}, {longest, BB_IFID_FROM_GAMEINFO}, digest("TADS3-", sizes)});
        Bytes bare = t3story({{"other.txt", "x"}});
        add("tads3 without gameinfo", bare, "a.t3", BB_STORY_TADS3, {digest("TADS3-", bare)});
        // bare has version 1 from t3story, so these cases together fix the accepted range at 1 to
        // 2.
        Bytes v3 = bare;
        le16_at(v3, 11, 3);
        add("tads3 format version 3 is none", v3, "a.t3", BB_STORY_UNKNOWN, {digest("", v3)});
        Bytes v2 = bare;
        le16_at(v2, 11, 2);
        add("tads3 format version 2", v2, "a.t3", BB_STORY_TADS3, {digest("TADS3-", v2)});
    }

    // Hugo: the hidden UUID first.
    {
        Bytes h = hstory();
        put_at(h, 700, hide_uuid("39990B7E-B0F2-48FE-818E-C8CA52F2A580"));
        add("hugo hidden uuid then header", h, "a.hex", BB_STORY_HUGO,
            {{"39990B7E-B0F2-48FE-818E-C8CA52F2A580", BB_IFID_FROM_HIDDEN_UUID}, made("HUGO-31-35-29-11-04-21")});
        Bytes broken = hstory();
        std::string almost = hide_uuid("39990B7E-B0F2-48FE-818E-C8CA52F2A580");
        // In the hidden form a hyphen is "A", 45 + 20 = 65. "B" reads back as a full stop, so the
        // 8-4-4-4-12 shape fails and only the header's IFID remains.
        almost[8] = 'B';  // no hyphen where the pattern has one
        put_at(broken, 700, almost);
        add("hugo pattern broken", broken, "a.hex", BB_STORY_HUGO, {made("HUGO-31-35-29-11-04-21")});
        // Hugo stories are searched for the shifted form only. A marker in plain text must not
        // give an IFID here, although the same bytes count in Z-code or Glulx.
        Bytes plain = hstory();
        put_at(plain, 700, "UUID://" + kUuid + "//");
        add("hugo plain marker is not read", plain, "a.hex", BB_STORY_HUGO, {made("HUGO-31-35-29-11-04-21")});
        Bytes slash = hstory("11/04/21");
        add("hugo date with slashes is none", slash, "a.hex", BB_STORY_UNKNOWN, {digest("", slash)});
        // Compiler versions 1.0 to 3.9: the last, and one past it.
        Bytes v39 = hstory();
        v39[0] = 39;
        add("hugo version 3.9", v39, "a.hex", BB_STORY_HUGO, {made("HUGO-39-35-29-11-04-21")});
        Bytes v40 = hstory();
        v40[0] = 40;
        add("hugo version 4.0 is none", v40, "a.hex", BB_STORY_UNKNOWN, {digest("", v40)});
    }

    // Alan.
    {
        // The UUID is in lower case in the file and is expected in upper case. The digest still
        // follows it, since Alan has no IFID made from header fields.
        Bytes a3 = bbt::cat({bytes_of(std::string("ALAN\x03\x00\x08\x62", 8)), Bytes(300, 0),
                             bytes_of("UUID://" + std::string("90ede86f-7af4-4633-cac2-85d2a746c714") + "//")});
        add("alan 3 marker upper-cased", a3, "a.a3c", BB_STORY_ALAN,
            {marked("90EDE86F-7AF4-4633-CAC2-85D2A746C714"), digest("ALAN-", a3)});
        Bytes a2 = bbt::cat({bytes_of(std::string("\x02\x08\x07\x00", 4)), Bytes(200, 1)});
        add("alan 2", a2, "a.acd", BB_STORY_ALAN, {digest("ALAN-", a2)});
        Bytes a4 = bbt::cat({bytes_of(std::string("ALAN\x04\x00\x00\x00", 8)), Bytes(100, 0)});
        add("alan 4 is none", a4, "a.a3c", BB_STORY_UNKNOWN, {digest("", a4)});
    }

    // ADRIFT.
    {
        Bytes a4 = astory("4.00", "000178rest of it");
        add("adrift 4", a4, "a.taf", BB_STORY_ADRIFT, {digest("ADRIFT-400-", a4)});
        const std::string rec = std::string(kRecordHead) +
                                "<identification><ifid>ADRIFT-500-AB</ifid><format>adrift</format></identification>"
                                "<bibliographic><title>T</title><author>A</author><headline /></bibliographic>"
                                "</story></ifindex>";
        // After the twelve masked bytes come four hex digits with the record's length, the record,
        // and then the rest of the file. The digits tell a reader where the record stops.
        Bytes a5 = astory("5.00", hex4(rec.size()) + rec + "compressed");
        add("adrift 5 record", a5, "a.taf", BB_STORY_ADRIFT,
            {{"ADRIFT-500-AB", BB_IFID_FROM_EMBEDDED_RECORD}, digest("ADRIFT-500-", a5)});
        // The length stays right, but the last three characters "ex>" are replaced, so the closing
        // tag is broken. A record that does not parse gives no IFID, and the format is still
        // claimed.
        Bytes bad = astory("5.00", hex4(rec.size()) + rec.substr(0, rec.size() - 3) + "xyz");
        add("adrift 5 broken record", bad, "a.taf", BB_STORY_ADRIFT, {digest("ADRIFT-500-", bad)});
        Bytes near = a4;
        // Byte 9 is the tenth character of "Version 4.00", the dot. Flipping its lowest bit under
        // the mask turns it into "/" once unmasked.
        near[9] ^= 1;  // no "." after the major version
        add("adrift version without its dot is none", near, "a.taf", BB_STORY_UNKNOWN, {digest("", near)});
    }

    // Level 9, AGT, Magnetic Scrolls, AdvSys.
    {
        // The bytes at 3, 4, 5 and 24 are what the claim rests on. SuffixOrdersTheClaims writes
        // the same four into a Z-code story to get a file that both formats fit.
        Bytes l9(64, 7);
        l9[3] = 0x9B;
        l9[4] = 0x36;
        l9[5] = 0x21;
        l9[24] = 0xFF;
        add("level9", l9, "a.l9", BB_STORY_LEVEL9, {digest("LEVEL9-", l9)});
        Bytes agt(64, 0);
        put_at(agt, 0, "\x58\xC7\xC1\x51");
        // The number at 32 is the position of the game header. There, 5050 is written in decimal
        // with five digits and the next four bytes in hex with eight, giving AGT-05050-0012ABCD.
        le32_at(agt, 32, 40);
        le16_at(agt, 40, 5050);
        le32_at(agt, 42, 0x0012ABCD);
        add("agt", agt, "a.agx", BB_STORY_AGT, {made("AGT-05050-0012ABCD")});
        Bytes far = agt;
        // The fields need 6 bytes, and 60 + 6 = 66 is past the 64 there are. The signature alone
        // keeps the format, so only the IFID changes, to the bare digest.
        le32_at(far, 32, 60);  // the game header would run past the end
        add("agt header past the end", far, "a.agx", BB_STORY_AGT, {digest("", far)});
        const std::pair<const char *, const char *> mags[] = {
            {"00000000D5000000B40000000B00000000000000", "MAGNETIC-1"},
            {"0004000107F80000E00000002134000020700000", "MAGNETIC-2"},
            {"0002000100000000E00000006100000022000001", "MAGNETIC-3"},
            {"000400012560000100000000710F00001D880001", "MAGNETIC-4"},
            {"0004000124C40001000000005C5F000020980001", "MAGNETIC-5"},
            {"00030000DD000000600000003400000013000000", "MAGNETIC-6"},
            {"00040001523C0001000000004C6600002FA00001", "MAGNETIC-7"}};
        for (const auto &m : mags) {
            Bytes s(64, 0);
            put_at(s, 0, "MaSc");
            s[11] = 0x2A;
            // The 40 hex digits fill bytes 12 to 31, two digits to a byte. These header bytes are
            // what tells the known games apart, so a new game needs a row here with its own.
            for (int i = 0; i < 20; i++) s[12 + i] = static_cast<unsigned char>(std::stoi(std::string(m.first + 2 * i, 2), nullptr, 16));
            add("magscrolls known game", s, "a.mag", BB_STORY_MAGSCROLLS, {made(m.second)});
        }
        Bytes unknown(64, 0);
        put_at(unknown, 0, "MaSc");
        // Sets bytes 8 to 13, with 3 at byte 13, and matches none of the rows above. The format is
        // claimed and the digest takes the place of a game number.
        put_at(unknown, 8, std::string("\0\0\0\x2A\0\x03", 6));
        add("magscrolls unknown game", unknown, "a.mag", BB_STORY_MAGSCROLLS, {digest("MAGNETIC-", unknown)});
        Bytes five = unknown;
        five[13] = 5;
        add("magscrolls byte 13 above 4 is none", five, "a.mag", BB_STORY_UNKNOWN, {digest("", five)});
        Bytes adv = bbt::cat({Bytes{1, 2, 0xA0, 0x9D, 0x8B, 0x8E, 0x88, 0x8E}, Bytes(50, 3)});
        add("advsys", adv, "a.dat", BB_STORY_ADVSYS, {digest("ADVSYS-", adv)});
    }

    // HTML: meta tag, marker, tw-storydata, digest, in that order.
    {
        const std::string meta = "<meta property=\"ifiction:ifid\" content=\"" + kUuid + "\">";
        const std::string marker = "<!-- UUID://ABCDEF01-2345-6789-ABCD-EF0123456789// -->";
        const std::string twine = "<tw-storydata name=\"S\" ifid=\"11111111-2222-3333-4444-555555555555\" zoom=\"1\">";
        Bytes all = bytes_of("<!DOCTYPE html>\n<html><head>" + meta + "</head><body>" + marker + twine +
                             "</tw-storydata></body></html>");
        add("html every marker", all, "a.html", BB_STORY_HTML,
            {{kUuid, BB_IFID_FROM_HTML}, marked("ABCDEF01-2345-6789-ABCD-EF0123456789"),
             {"11111111-2222-3333-4444-555555555555", BB_IFID_FROM_HTML}, digest("HTML-", all)});
        // The attributes stand in the other order, in single quotes and in a tag written in
        // capitals, and none of this may matter.
        Bytes swapped = bytes_of("<html><head><META content='" + kUuid + "' property='ifiction:ifid'></head></html>");
        add("html meta attributes either way round", swapped, "a.htm", BB_STORY_HTML,
            {{kUuid, BB_IFID_FROM_HTML}, digest("HTML-", swapped)});
        // A byte order mark and blanks may come before the doctype. The 5000 letters push the tag
        // far from the start, so looking at the beginning of the file alone would miss it.
        Bytes tw = bytes_of("\xEF\xBB\xBF  <!doctype HTML><body>" + std::string(5000, 'x') + twine + "</body>");
        add("html twine far in", tw, "a.html", BB_STORY_HTML,
            {{"11111111-2222-3333-4444-555555555555", BB_IFID_FROM_HTML}, digest("HTML-", tw)});
        Bytes none = bytes_of("<!DOCTYPE html><p>nothing</p>");
        add("html without markers", none, "a.html", BB_STORY_HTML, {digest("HTML-", none)});
        // "html" must end where the name ends, or any doctype that merely starts with those
        // letters would be claimed.
        Bytes other = bytes_of("<!DOCTYPE htmlx><p>nothing</p>");
        add("html doctype of another name is none", other, "a.html", BB_STORY_UNKNOWN, {digest("", other)});
        // The opening tag and the byte after it must both lie in the file.
        Bytes tag = bytes_of("<html>");
        add("html tag and its close exactly", tag, "a.html", BB_STORY_HTML, {digest("HTML-", tag)});
        Bytes cut = bytes_of("<html");
        add("html tag cut before its close is none", cut, "a.html", BB_STORY_UNKNOWN, {digest("", cut)});
        Bytes doc = bytes_of("\xEF\xBB\xBF\r\n\t <!DOCTYPE html\n");
        add("html doctype after blanks ending the file", doc, "a.html", BB_STORY_HTML, {digest("HTML-", doc)});
        Bytes doc_cut = bytes_of(" <!DOCTYPE html");
        add("html doctype cut before its close is none", doc_cut, "a.html", BB_STORY_UNKNOWN, {digest("", doc_cut)});
    }

    // Executables by their magic.
    const std::pair<std::string, const char *> exes[] = {
        {"MZ\x90", "MZ-"}, {"\x7F" "ELF\x02", "ELF-"}, {"\xCA\xFE\xBA\xBE", "JAVA-"}, {std::string("\0\0\x03\xF3", 4), "AMIGA-"},
        {"#!/bin/sh\n", "SCRIPT-"}, {"\xFE\xED\xFA\xCE", "MACHO-"}, {"\xCF\xFA\xED\xFE", "MACHO-"}};
    // One row for each prefix, with two byte orders sharing MACHO-. The ELF literal is split in
    // two because "E" is a hex digit and would otherwise be read as part of the escape before it.
    for (const auto &e : exes) {
        Bytes b = bbt::cat({bytes_of(e.first), Bytes(40, 0x11)});
        add("executable", b, "a.exe", BB_STORY_EXECUTABLE, {digest(e.second, b)});
    }

    // Any other file: a marker, then the bare MD5.
    {
        // An unknown format is no error: the marker counts in any file, and the unprefixed digest
        // follows it.
        Bytes t = bytes_of("just text, UUID://" + kUuid + "// inside");
        add("other file with a marker", t, "a.txt", BB_STORY_UNKNOWN, {marked(kUuid), digest("", t)});
        Bytes e;
        add("empty file", e, "a.txt", BB_STORY_UNKNOWN, {digest("", e)});
    }
    return c;
}

TEST(Story, EveryFormatsClaimAndIfids) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        // A case without a file name is read as "story", which has no suffix, so its bytes alone
        // must decide.
        const Id got = identify(c.bytes, c.file_name.empty() ? "story" : c.file_name);
        ASSERT_EQ(got.err, BB_OK);
        EXPECT_EQ(got.format, c.format) << bb_story_format_name(got.format);
        EXPECT_EQ(got.ifids, c.ifids);
    }
}

// The same bytes inside a collection, as the executable of their format's
// chunk type and without a record, give the same first IFID and format: one
// set of rules serves both.
TEST(Story, BareAndWrappedAgree) {
    for (const Case &c : cases()) {
        const uint32_t type = bb_story_chunk_of_format(c.format);
        if (type == 0) continue; // html and unknown files have no chunk type
        SCOPED_TRACE(c.name);
        bbt::Blorb b;
        const int e = b.chunk(type, c.bytes);
        // Makes the story's chunk the executable numbered 0. It is the only resource, so
        // resources[0] below is that entry.
        b.index({{"Exec", 0, e}});
        const Bytes coll = b.build();
        // The stream reads straight from coll, which therefore has to outlive it. fmemopen takes a
        // pointer to non-const memory, but in read mode it does not write there.
        FILE *f = fmemopen(const_cast<unsigned char *>(coll.data()), coll.size(), "rb");
        ASSERT_NE(f, nullptr);
        bb_map_record *map = nullptr;
        ASSERT_EQ(bb_create_map(f, &map), BB_OK);
        const char *ifid = nullptr;
        int32_t source = 0;
        ASSERT_EQ(bb_get_ifid(map, &ifid, &source), BB_OK);
        EXPECT_EQ(std::make_pair(std::string(ifid), source), c.ifids.front());
        // And the chunk read as a story, through the map's own chunk.
        bb_story_id *id = nullptr;
        const bb_chunk_entry &chunk = map->chunks[map->resources[0].chunk];
        // No name is given, so no suffix can help. Position, length and type come from the map,
        // which lets the story be read where it lies in the collection.
        ASSERT_EQ(bb_identify_story_at(f, chunk.data_pos, chunk.length, chunk.type, nullptr, &id), BB_OK);
        const Id wrapped = from_record(BB_OK, id);
        bb_free_story_id(id);
        EXPECT_EQ(wrapped.format, c.format);
        EXPECT_EQ(wrapped.certain, 0) << "a chunk type names the format";
        EXPECT_EQ(wrapped.ifids, c.ifids);
        bb_destroy_map(map);
        std::fclose(f);
    }
}

TEST(Story, SuffixOrdersTheClaims) {
    // Bytes both Level 9 and Z-code may be (neither has a signature).
    Bytes both = zstory(3, 1, "860101", 0, 16384);
    both[3] = 0x9B;
    both[4] = 0x36;
    both[5] = 0x21;
    both[24] = 0xFF;
    EXPECT_EQ(identify(both, "game.z3").format, BB_STORY_ZCODE);
    // The suffix is in capitals and must still count. Only the name differs from the line above,
    // so the name alone turns the answer.
    EXPECT_EQ(identify(both, "GAME.L9").format, BB_STORY_LEVEL9);
    EXPECT_EQ(identify(both, "game").format, BB_STORY_ZCODE) << "popularity: zcode before level9";
    EXPECT_EQ(identify(both, "game.sna").format, BB_STORY_LEVEL9);
    // A signature wins over a format known by layout alone, whatever the name.
    const Bytes glulx = gstory(true, 1, "220526", 1);
    const Id g = identify(glulx, "misnamed.z5");
    EXPECT_EQ(g.format, BB_STORY_GLULX);
    EXPECT_EQ(g.certain, 1);
    // certain stays 0 because the Z-code claim rests on the header's layout, and a name of another
    // format does not change the claim either.
    EXPECT_EQ(identify(zstory(5, 1, "100828", 1), "x.ulx").certain, 0);
    // ".dat" names Z-code, Level 9 and AdvSys: the bytes decide.
    const Bytes adv = bbt::cat({Bytes{1, 2, 0xA0, 0x9D, 0x8B, 0x8E, 0x88, 0x8E}, Bytes(80, 3)});
    EXPECT_EQ(identify(adv, "GAMEDAT1.DAT").format, BB_STORY_ADVSYS);
}

TEST(Story, HeaderFactsAndCarriedData) {
    {
        // The header stores 8192 / 4 = 2048, and the length is expected in bytes again.
        const Id z = identify(zstory(5, 8, "040205", 0x6630, 8192), "a.z5");
        EXPECT_EQ(z.version, "5");
        EXPECT_EQ(z.release, 8u);
        EXPECT_EQ(z.serial, "040205");
        EXPECT_EQ(z.checksum, 0x6630u);
        EXPECT_EQ(z.story_length, 8192u);
        EXPECT_EQ(z.facts, BB_STORY_FACT_RELEASE | BB_STORY_FACT_SERIAL | BB_STORY_FACT_CHECKSUM |
                               BB_STORY_FACT_LENGTH);
        EXPECT_TRUE(z.carried.empty()) << "a story without a marker carries nothing";
    }
    // The length's unit by version, on both sides of 3 and of 5.
    for (unsigned v : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        SCOPED_TRACE(v);
        const Id z = identify(zstory(v, 8, "040205", 0x6630, 8192), "a.z" + std::to_string(v));
        EXPECT_EQ(z.format, BB_STORY_ZCODE);
        EXPECT_EQ(z.story_length, 8192u);
    }
    {
        // The marker is what brings a carried record into being. The header's numbers then appear
        // in it as text, with the checksum in four digits, 0647, just as in the IFID.
        Bytes s = zstory(8, 1, "170214", 0x0647);
        put_at(s, 900, "UUID://" + kUuid + "//");
        const Id z = identify(s, "a.z8");
        EXPECT_EQ(z.carried.at("identification/ifid"), kUuid);
        EXPECT_EQ(z.carried.at("identification/format"), "zcode");
        EXPECT_EQ(z.carried.at("zcode/serial"), "170214");
        EXPECT_EQ(z.carried.at("zcode/checksum"), "0647");
        EXPECT_EQ(z.carried.at("zcode/version"), "8");
    }
    {
        const Id g = identify(gstory(true, 4, "150815", 0xABC), "a.ulx");
        EXPECT_EQ(g.version, "3.1.3");
        EXPECT_EQ(g.release, 4u);
        EXPECT_EQ(g.serial, "150815");
        EXPECT_EQ(g.checksum, 0xABCu);
        EXPECT_EQ(g.story_length, 4096u);
        EXPECT_TRUE(g.facts & BB_STORY_FACT_MEMORY);
    }
    {
        // Keys in mixed case, lines ending in CR LF and a file name in capitals all have to be
        // read. There is no IFID line, so the digest is the only IFID.
        Bytes t3 = t3story({{"GAMEINFO.TXT", "name: Tale & More\r\nbyline: by Ann Author <ann@example.org>\r\n"
                                             "AuthorEmail: Ann <ann@example.org>\r\nDesc: One.\\nTwo.\r\n"
                                             "ReleaseDate: 2011-05-06\r\nGenre: Fantasy\r\n"}});
        const Id t = identify(t3, "a.t3");
        EXPECT_EQ(t.version, "1");
        EXPECT_EQ(t.carried.at("bibliographic/title"), "Tale & More");
        // The byline loses its leading "by" and the address in angle brackets. The address under
        // contacts is expected without the name that stands before it.
        EXPECT_EQ(t.carried.at("bibliographic/author"), "Ann Author");
        // In the resource this is a backslash and the letter n, and the record has a real line
        // break in their place.
        EXPECT_EQ(t.carried.at("bibliographic/description"), "One.\nTwo.");
        // Only the year goes here. The full date is kept under the format's own section, checked
        // below.
        EXPECT_EQ(t.carried.at("bibliographic/firstpublished"), "2011");
        EXPECT_EQ(t.carried.at("bibliographic/genre"), "Fantasy");
        EXPECT_EQ(t.carried.at("contacts/authoremail"), "ann@example.org");
        EXPECT_EQ(t.carried.at("tads3/releasedate"), "2011-05-06");
        EXPECT_EQ(t.carried.count("identification/ifid"), 0u) << "no IFID key: the digest form only";
        ASSERT_EQ(t.ifids.size(), 1u);
    }
    {
        // TADS 2's GameInfo gives the same record, under its own format.
        Bytes t2 = t2story({{"HTMLRES", htmlres({{"GameInfo.txt", "IFID: " + kUuid + "\nName: Tale\n"
                                                                  "Byline: by Ann\nVersion: 2\nGenre: Fantasy\n"}})}});
        const Id t = identify(t2, "a.gam");
        EXPECT_EQ(t.version, "v2.5.0");
        EXPECT_EQ(t.carried.at("identification/ifid"), kUuid);
        EXPECT_EQ(t.carried.at("identification/format"), "tads2");
        EXPECT_EQ(t.carried.at("bibliographic/title"), "Tale");
        EXPECT_EQ(t.carried.at("bibliographic/author"), "Ann");
        EXPECT_EQ(t.carried.at("bibliographic/genre"), "Fantasy");
        EXPECT_EQ(t.carried.at("tads2/version"), "2");
        EXPECT_EQ(t.carried.count("tads3/version"), 0u);
    }
    {
        const Id h = identify(hstory(), "a.hex");
        EXPECT_EQ(h.version, "3.1");
        EXPECT_EQ(h.serial, "11-04-21");
    }
}

// The shared story files against the reference IFIDs in their SOURCES.md.
TEST(StoryRealData, ReferenceIfids) {
    const std::string dir = std::string(BLORB_REALDATA_DIR) + "/../stories";
    std::ifstream sources(dir + "/SOURCES.md");
    if (!sources) GTEST_SKIP() << "no story files at " << dir;
    // The groups are file name, size, format name and IFID. The table's heading and its ruling
    // have no number in the size column, so they do not match and are skipped.
    const std::regex row(R"(^\| ([^ |]+) \|.*\| (\d+) \| ([a-z0-9]+) \| `([^`]+)` \|$)");
    std::string line;
    int files = 0;
    while (std::getline(sources, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        SCOPED_TRACE(m[1].str());
        files++;
        const Bytes bytes = bbt::read_file(dir + "/" + m[1].str());
        // Compares the size first, so a damaged or replaced file is reported as such and not as a
        // wrong IFID.
        ASSERT_EQ(bytes.size(), std::stoull(m[2]));
        const Id got = identify(bytes, m[1].str());
        ASSERT_EQ(got.err, BB_OK);
        EXPECT_STREQ(bb_story_format_name(got.format), m[3].str().c_str());
        ASSERT_FALSE(got.ifids.empty());
        EXPECT_EQ(got.ifids[0].first, m[4].str());
        // Without the name's hint the bytes still say the same.
        EXPECT_EQ(identify(bytes, "nameless").format, got.format);
        // The story checks clean: no error, whatever notes.
        FILE *f = std::fopen((dir + "/" + m[1].str()).c_str(), "rb");
        bb_check_report *report = nullptr;
        ASSERT_EQ(bb_check_story(f, m[1].str().c_str(), &report), BB_OK);
        EXPECT_EQ(report->errors, 0);
        bb_free_check_report(report);
        std::fclose(f);
    }
    // A row the pattern does not match is skipped in silence, and this count is what reveals it.
    // Change the number when a story is added to the table or removed.
    EXPECT_EQ(files, 9);
}

// The executables of the shared collections, taken out into files of their
// own, read as the collections read them (where no record gives the IFID).
TEST(StoryRealData, StoriesInsideTheCollections) {
    const std::string dir = bbt::realdata_dir();
    if (dir.empty()) GTEST_SKIP() << "no real collections at " << BLORB_REALDATA_DIR;
    bbt::TempDir tmp;
    int stories = 0;
    for (const std::string &name : bbt::names_in(dir)) {
        if (name == "SOURCES.md") continue;
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name;
        FILE *f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        int32_t kind = -1;
        ASSERT_EQ(bb_classify_file(f, name.c_str(), &kind, nullptr), BB_OK);
        EXPECT_EQ(kind, BB_FILE_COLLECTION);
        bb_map_record *map = nullptr;
        ASSERT_EQ(bb_create_map(f, &map), BB_OK);
        bb_load_result exec;
        ASSERT_EQ(bb_load_resource(map, BB_LOAD_MEMORY, &exec, BB_ID_Exec, 0), BB_OK);
        const uint32_t type = map->chunks[exec.chunk].type;
        // Copied into a vector of its own, so that the story can be written to a file and read
        // apart from the collection.
        const unsigned char *p = static_cast<const unsigned char *>(exec.data.ptr);
        const Bytes story(p, p + exec.length);
        // Anything but Z-code is taken to be Glulx. A collection with an executable of a third
        // type would fail at the format check below.
        const std::string base = name + (type == BB_ID_ZCOD ? ".z5" : ".ulx");
        const std::string out = tmp.file(base);
        bbt::write_file(out, story);
        const Id bare = identify(story, base);
        EXPECT_EQ(bare.format, type == BB_ID_ZCOD ? BB_STORY_ZCODE : BB_STORY_GLULX);
        EXPECT_EQ(bare.certain, type == BB_ID_GLUL ? 1 : 0);
        bb_story_id *id = nullptr;
        const bb_chunk_entry &chunk = map->chunks[exec.chunk];
        ASSERT_EQ(bb_identify_story_at(f, chunk.data_pos, chunk.length, type, nullptr, &id), BB_OK);
        // The full lists are compared, so reading in place must also give the same digests and the
        // same order.
        EXPECT_EQ(from_record(BB_OK, id).ifids, bare.ifids);
        bb_free_story_id(id);
        const char *ifid = nullptr;
        int32_t source = 0;
        ASSERT_EQ(bb_get_ifid(map, &ifid, &source), BB_OK);
        // A record in the collection takes precedence over the story's own IFID and may differ
        // from it, so the two are compared only where no record decided.
        if (source != BB_IFID_FROM_METADATA) {
            EXPECT_EQ(std::make_pair(std::string(ifid), source), bare.ifids[0]);
        }
        // Its checksum holds, as the story's header gives it.
        FILE *sf = std::fopen(out.c_str(), "rb");
        bb_check_report *report = nullptr;
        ASSERT_EQ(bb_check_story(sf, out.c_str(), &report), BB_OK);
        for (int32_t i = 0; i < report->count; i++)
            EXPECT_NE(report->findings[i].severity, BB_SEVERITY_ERROR) << report->findings[i].message;
        bb_free_check_report(report);
        std::fclose(sf);
        bb_destroy_map(map);
        std::fclose(f);
        stories++;
    }
    // Guards against a directory without collections, where the loop would test nothing and the
    // test would still pass.
    EXPECT_GT(stories, 0);
}

// A collection or an archive is not itself a story, so identification has to refuse it and not
// fall back to a digest, as it does for other unknown files.
TEST(Story, WrappersAreRefused) {
    bbt::Blorb b;
    const int e = b.chunk("ZCOD", zstory(5, 1, "100828", 1));
    b.index({{"Exec", 0, e}});
    EXPECT_EQ(identify(b.build(), "a.zblorb").err, BB_E_FORMAT);
    EXPECT_EQ(identify(bytes_of(std::string("PK\x03\x04rest of a zip", 18)), "a.zip").err, BB_E_FORMAT);
    // A zip archive without entries is just its 22-byte end record, with another signature than
    // the one an archive with files begins with.
    EXPECT_EQ(identify(bytes_of(std::string("PK\x05\x06", 4) + std::string(18, '\0')), "a.zip").err, BB_E_FORMAT);
}

// --- What a file is ---------------------------------------------------------

TEST(Story, Classify) {
    bbt::Blorb b;
    const int e = b.chunk("GLUL", gstory(true, 1, "220526", 1));
    b.index({{"Exec", 0, e}});
    // A byte order mark, an XML declaration and a comment come before the root element, so the
    // first bytes of the file are not enough to recognise it.
    const std::string record = std::string("\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- a record -->\n") + kRecordHead +
                               "<identification><ifid>X-12345678</ifid></identification></story></ifindex>";
    const struct {
        const char *name;
        Bytes bytes;
        int32_t kind;
        int32_t format;
    } rows[] = {
        {"collection", b.build(), BB_FILE_COLLECTION, BB_STORY_UNKNOWN},
        {"zip", bytes_of(std::string("PK\x03\x04", 4) + std::string(40, 'z')), BB_FILE_ZIP, BB_STORY_UNKNOWN},
        {"record", bytes_of(record), BB_FILE_RECORD, BB_STORY_UNKNOWN},
        {"record without the namespace",
         bytes_of("<ifindex version=\"1.0\"><story/></ifindex>"), BB_FILE_UNKNOWN, BB_STORY_UNKNOWN},
        {"another XML root", bytes_of("<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>"),
         BB_FILE_UNKNOWN, BB_STORY_UNKNOWN},
        {"story", zstory(5, 1, "100828", 1), BB_FILE_STORY, BB_STORY_ZCODE},
        {"html story", bytes_of("<!DOCTYPE html><html></html>"), BB_FILE_STORY, BB_STORY_HTML},
        {"text", bytes_of("plain words"), BB_FILE_UNKNOWN, BB_STORY_UNKNOWN},
        {"empty", Bytes(), BB_FILE_UNKNOWN, BB_STORY_UNKNOWN},
    };
    bbt::TempDir dir;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir.file("f");
        bbt::write_file(path, r.bytes);
        FILE *f = std::fopen(path.c_str(), "rb");
        // format is written for files that are no story as well: those rows expect
        // BB_STORY_UNKNOWN and not the -1 set here.
        int32_t kind = -1, format = -1;
        ASSERT_EQ(bb_classify_file(f, "f", &kind, &format), BB_OK);
        EXPECT_EQ(kind, r.kind);
        EXPECT_EQ(format, r.format);
        std::fclose(f);
    }
}

// --- The story check -----------------------------------------------------

std::vector<std::string> check_story(const Bytes &bytes, const std::string &name) {
    // Gives each finding as its rule and severity, in the report's order, so a row in Check has to
    // list exactly what is found. A story has no chunks or index entries, so both fields must be
    // -1 throughout.
    bbt::TempDir dir;
    const std::string path = dir.file(name);
    bbt::write_file(path, bytes);
    FILE *f = std::fopen(path.c_str(), "rb");
    bb_check_report *r = nullptr;
    EXPECT_EQ(bb_check_story(f, name.c_str(), &r), BB_OK);
    std::vector<std::string> out;
    for (int32_t i = 0; r && i < r->count; i++) {
        out.push_back(std::string(r->findings[i].rule) + " " + bb_severity_name(r->findings[i].severity));
        EXPECT_EQ(r->findings[i].chunk, -1);
        EXPECT_EQ(r->findings[i].entry, -1);
        EXPECT_EQ(bb_rule_family(r->findings[i].rule), BB_FAMILY_STORY) << r->findings[i].rule;
    }
    if (r) {
        // Each finding is counted under one severity only, so the three counts add up to the
        // total.
        EXPECT_EQ(r->errors + r->warnings + r->notes, r->count);
    }
    bb_free_check_report(r);
    std::fclose(f);
    return out;
}

TEST(Story, Check) {
    using V = std::vector<std::string>;
    Bytes z = zstory(5, 1, "100828", 0, 8192);
    // Fills the body with changing bytes, since a body of zeros would sum to 0 and prove little.
    // The header before 0x40 is left alone, and seal_zcode has to come after this loop.
    for (size_t i = 0x40; i < z.size(); i++) z[i] = static_cast<unsigned char>(i * 7);
    seal_zcode(z);
    Bytes wrong = z;
    // Flipping this bit moves the sum by 64 up or down, so the stored checksum cannot match by
    // chance.
    wrong[5000] ^= 0x40;
    Bytes padded = z;
    padded.insert(padded.end(), 100, 0xEE); // padding is not summed
    Bytes cut = z;
    // Only the length is reported, as S3. A sum over a story that is not all there would say
    // nothing, and the expected list has no S4.
    cut.resize(8000);
    put16_at(cut, 0x1A, 8192 / 4); // the header still says 8192
    Bytes v2 = zstory(2, 1, "860101", 0, 2048);
    Bytes g = gstory(true, 1, "220526", 0, 8192);
    // Starts behind the header and the Info block, so release, serial and sizes stay as gstory set
    // them.
    for (size_t i = 64; i < g.size(); i++) g[i] = static_cast<unsigned char>(i * 13);
    seal_glulx(g);
    Bytes gwrong = g;
    gwrong[7000] ^= 1;
    Bytes gshort = g;
    gshort.resize(4096);
    Bytes godd = g;
    // 8000 is 31 * 256 + 64. Changing this word also upsets the checksum, yet only S5 is expected,
    // so a bad EXTSTART ends the check before the sum.
    put32_at(godd, 12, 8000); // EXTSTART no multiple of 256
    const struct {
        const char *name;
        Bytes bytes;
        V want;
    } rows[] = {
        {"zcode sums right", z, {}},
        {"zcode sums wrong", wrong, {"S4 error"}},
        {"zcode padding", padded, {"S3 note"}},
        {"zcode shorter than its header says", cut, {"S3 error"}},
        {"zcode version 2 has no checksum", v2, {"S2 note"}},
        {"glulx sums right", g, {}},
        {"glulx sums wrong", gwrong, {"S6 error"}},
        {"glulx shorter than EXTSTART", gshort, {"S5 error"}},
        {"glulx EXTSTART not a multiple of 256", godd, {"S5 error"}},
        {"an executable", bytes_of("MZ and so on"), {"S2 note"}},
        {"tads3", t3story({}), {"S2 note"}},
        {"no format", bytes_of("plain words"), {"S1 error"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(check_story(r.bytes, "story"), r.want);
    }
}

// --- Free-standing records ----------------------------------------------------

struct RecordFinding {
    std::string rule;
    std::string field;
    // Lets whole lists be compared and lets std::find look for one finding. The operator below
    // makes failures readable by printing rule and field.
    bool operator==(const RecordFinding &o) const { return rule == o.rule && field == o.field; }
};
std::ostream &operator<<(std::ostream &os, const RecordFinding &f) { return os << f.rule << " " << f.field; }

// A null field becomes an empty string, which is how the tests see a finding about the record as a
// whole. The report's order is kept.
std::vector<RecordFinding> check_record(const std::string &xml) {
    bbt::TempDir dir;
    const std::string path = dir.file("r.iFiction");
    bbt::write_file(path, bytes_of(xml));
    FILE *f = std::fopen(path.c_str(), "rb");
    bb_check_report *r = nullptr;
    EXPECT_EQ(bb_check_record(f, &r), BB_OK);
    std::vector<RecordFinding> out;
    for (int32_t i = 0; r && i < r->count; i++) {
        out.push_back({r->findings[i].rule, r->findings[i].field ? r->findings[i].field : ""});
        EXPECT_EQ(bb_rule_family(r->findings[i].rule), BB_FAMILY_METADATA) << r->findings[i].rule;
    }
    bb_free_check_report(r);
    std::fclose(f);
    return out;
}

// The smallest story used here that draws no finding, so whatever a test reports must come from
// what it adds. It goes between the story tags that the caller supplies.
const std::string kGoodStory = "<identification><ifid>ABCDEFGH-1234</ifid><format>zcode</format></identification>"
                               "<bibliographic><title>T</title><author>A</author></bibliographic>";

TEST(Record, ReadAndCheck) {
    // kRecordHead already opens the first story, so only the second has its opening tag here. The
    // attached section and the annotation are in the second, which the finding names as story[2],
    // counting from 1.
    const std::string two = std::string(kRecordHead) + kGoodStory + "</story><story>" + kGoodStory +
                            "<releases><attached><release><releasedate>2020-01-01</releasedate></release>"
                            "</attached></releases><annotation><x/></annotation></story></ifindex>";
    {
        bbt::TempDir dir;
        const std::string path = dir.file("r.iFiction");
        bbt::write_file(path, bytes_of(two));
        FILE *f = std::fopen(path.c_str(), "rb");
        bb_metadata *md = nullptr;
        ASSERT_EQ(bb_read_record(f, &md), BB_OK);
        EXPECT_EQ(md->story_count, 2);
        EXPECT_STREQ(md->title, "T");
        EXPECT_STREQ(md->format, "zcode");
        bb_free_record(md);
        std::fclose(f);
    }
    // A record file of exactly the read limit is read; one byte more is not.
    for (const uint32_t size : {BB_READ_LIMIT, BB_READ_LIMIT + 1}) {
        SCOPED_TRACE(size);
        std::string padded = two;
        // Blanks after the root element are allowed in XML, so the padding changes the size and
        // leaves the record well formed. Size alone then decides between the two rounds.
        padded.resize(size, ' ');
        bbt::TempDir dir;
        const std::string path = dir.file("r.iFiction");
        bbt::write_file(path, bytes_of(padded));
        FILE *f = std::fopen(path.c_str(), "rb");
        bb_metadata *md = nullptr;
        EXPECT_EQ(bb_read_record(f, &md), size == BB_READ_LIMIT ? BB_OK : BB_E_TOOLARGE);
        EXPECT_EQ(md != nullptr, size == BB_READ_LIMIT);
        bb_free_record(md);
        std::fclose(f);
    }
    // Both stories clean but for the second's attached section; its
    // annotation is no fault in a record on its own.
    EXPECT_EQ(check_record(two), (std::vector<RecordFinding>{{"M19", "story[2]/releases/attached"}}));
    // One fault for each finding below: no ifid, a format that is no story's, a title with a
    // leading blank, no author and a malformed language.
    const std::string faults = std::string(kRecordHead) +
                               "<identification><format>blorb</format></identification>"
                               "<bibliographic><title> T</title><language>english!</language></bibliographic>"
                               "</story></ifindex>";
    const std::vector<RecordFinding> got = check_record(faults);
    // Looks for each finding wherever it stands, so the order does not matter and further findings
    // would not fail the test.
    for (const RecordFinding &want : std::vector<RecordFinding>{{"M1", "story[1]/identification/ifid"},
                                                                 {"M1", "story[1]/identification/format"},
                                                                 {"M3", "story[1]/bibliographic/author"},
                                                                 {"M8", "story[1]/bibliographic/title"},
                                                                 {"M4", "story[1]/bibliographic/language"}})
        EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want;
    EXPECT_EQ(check_record("<ifindex version=\"1.0\"><story/></ifindex>"),
              (std::vector<RecordFinding>{{"M1", ""}})) << "no namespace: not an iFiction record";
    // An element left open makes the text unparsable, and the finding has no field because no
    // element can be named.
    EXPECT_EQ(check_record(std::string(kRecordHead) + "<oops></story></ifindex>"),
              (std::vector<RecordFinding>{{"M1", ""}}));
    bbt::TempDir dir;
    const std::string path = dir.file("plain.xml");
    bbt::write_file(path, bytes_of("<ifindex version=\"1.0\"><story/></ifindex>"));
    FILE *f = std::fopen(path.c_str(), "rb");
    bb_metadata *md = nullptr;
    // Reading refuses outright what checking reports as a finding, and it leaves md null.
    EXPECT_EQ(bb_read_record(f, &md), BB_E_FORMAT);
    EXPECT_EQ(md, nullptr);
    std::fclose(f);
}

// --- Failures -------------------------------------------------------------------

// Every allocation and every read the identification makes, failed in turn,
// fails the call with the right code and leaves nothing allocated.
TEST(Story, EveryFaultIsReported) {
    Bytes t3 = t3story({{"GameInfo.txt", "IFID: " + kUuid + "\nName: N\n"}});
    // The added blanks make identification read much further, which gives the loop below many more
    // reads to fail. The planted UUIDs far into the Hugo and Glulx stories serve the same end.
    t3.resize(t3.size() + 70000, 0x20);
    Bytes hugo = hstory("11-04-21", 50000);
    put_at(hugo, 40000, hide_uuid(kUuid));
    Bytes glulx = gstory(true, 1, "220526", 1, 40000);
    put_at(glulx, 30000, "UUID://" + kUuid + "//");
    const std::string rec = std::string(kRecordHead) + kGoodStory + "</story></ifindex>";
    Bytes adrift = astory("5.00", hex4(rec.size()) + rec + "data");
    Bytes t2 = t2story({{"HTMLRES", htmlres({{"GameInfo.txt", "IFID: " + kUuid + "\nName: N\n"}})}});
    t2.resize(t2.size() + 70000, 0x20);
    Bytes t2_late = t2_late_name("IFID: " + kUuid + "\nName: N\n");
    // One story for each way of finding an IFID beyond the header: resources, a hidden UUID, a
    // marker, an embedded record, and for TADS 2 both the directory and the search by name.
    for (const Bytes *story : {&t3, &hugo, &glulx, &adrift, &t2, &t2_late}) {
        // Taken before the first call for this story and compared after the last, so a block lost
        // on any failing path shows as a difference.
        const long live = bb_test_live_blocks();
        for (bbt::Fault kind : {bbt::Fault::Alloc, bbt::Fault::Seek, bbt::Fault::Read}) {
            bool clean = false;
            // The stream serves reads of a byte or so: past the first reads,
            // every 613th is failed.
            for (long k = 1; k < 1000000 && !clean; k += (kind == bbt::Fault::Read && k > 64) ? 613 : 1) {
                bbt::FaultStream s(*story);
                bbt::Injector inject{kind, s};
                inject.arm(k);
                bb_story_id *id = nullptr;
                const bb_error_code err = bb_identify_story(s.fp, nullptr, &id);
                // When the fault did not fire, the call needed fewer than k operations. That run
                // must succeed, and it ends the loop, as every larger k would pass in the same
                // way.
                if (!inject.fired(k)) {
                    EXPECT_EQ(err, BB_OK);
                    clean = true;
                } else {
                    EXPECT_EQ(err, inject.code()) << "fault " << k;
                    // A failed call must hand out no record, so the call that frees it below gets
                    // null on this path.
                    EXPECT_EQ(id, nullptr);
                }
                bb_free_story_id(id);
            }
            // Shows that the loop ended because a run got through without a fault, not because k
            // reached its upper limit.
            EXPECT_TRUE(clean) << "fault kind " << static_cast<int>(kind) << ", story of " << story->size();
        }
        EXPECT_EQ(bb_test_live_blocks(), live);
    }
}

} // namespace
