// Content facts: what bb_get_content_info makes of each picture, sound and
// story format, the signature rules, the malformed headers that fail only
// their own call, caching, faults, bounded reading on huge chunks, and the
// real collections compared with readings made here from their bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "blorbmap.h"
#include "contentwriter.h"
#include "internal.h"
#include "testhooks.h"
#include "testutil.h"

namespace {

using bbt::Bytes;
using bbt::cat;
using bbt::text;

// Exactly six characters with no terminating zero, so it may only go to code that takes six bytes,
// such as issue() below, and never to code that expects a C string.
const char kSerial[6] = {'2', '5', '1', '2', '2', '4'};

// The first n bytes of b.
Bytes prefix(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

using bbt::Collection;

// A marker address, to prove that a failing call set *info to NULL.
const bb_content_info *marker() {
    // Static, so the address stays valid and non-null for the whole run. Tests put it in info
    // before a call; if info is NULL afterwards, the library must have written it.
    static bb_content_info m;
    return &m;
}

// The facts a record must hold; every field not named is 0.
struct Expect {
    // The defaults describe content that is not recognised and whose type has no signature to
    // check, so a case names just what differs from that.
    int32_t format = BB_CONTENT_UNKNOWN;
    int32_t signature = BB_SIGNATURE_NONE;
    uint32_t form_type = 0;
    uint32_t facts = 0;
    uint32_t width = 0, height = 0, channels = 0, rate = 0, bits = 0;
    uint64_t frames = 0;
    uint32_t version = 0, release = 0, checksum = 0, length = 0;
    unsigned char serial[6] = {0, 0, 0, 0, 0, 0};

    // Format and signature are required because each case has an opinion on both. The setters
    // below return *this, so that a table row can chain them into one expression.
    Expect(int32_t f, int32_t sig) : format(f), signature(sig) {}
    // The form type has no bit in facts: a record shows it by being nonzero. A row that calls
    // form() alone therefore still expects facts to be 0.
    Expect &form(const char *type) {
        form_type = bbt::id(type);
        return *this;
    }
    Expect &size(uint32_t w, uint32_t h) {
        // The bit is set even for 0 by 0, which keeps "a size of zero" apart from "no size". The
        // Rect cases rely on it: eight zero bytes must give the fact, seven bytes must not.
        facts |= BB_FACT_SIZE;
        width = w;
        height = h;
        return *this;
    }
    // Arguments are channels, rate, frames and bits. For example sound(4, 0, 0, 0) expects the
    // channel count alone, as for a module, and leaves the other three bits clear and their fields
    // 0.
    Expect &sound(uint32_t ch, uint32_t r, uint64_t fr, uint32_t b) {
        // Each 0 is a fact the header does not give here.
        if (ch) facts |= BB_FACT_CHANNELS, channels = ch;
        // The comma operator keeps the flag and its value in the one statement that the if
        // governs; a semicolon in its place would set the value unconditionally.
        if (r) facts |= BB_FACT_RATE, rate = r;
        if (fr) facts |= BB_FACT_FRAMES, frames = fr;
        if (b) facts |= BB_FACT_BITS, bits = b;
        return *this;
    }
    // A rate of 0, which sound() takes for none.
    Expect &with_rate(uint32_t r) {
        // Chained after sound(1, 0, 5, 8), this turns "no rate given" into "a rate that is 0". An
        // AIFF rate of ten zero bytes or of 0.5 expects the second, a negative or infinite one the
        // first.
        facts |= BB_FACT_RATE;
        rate = r;
        return *this;
    }
    // The three facts come together in both story formats tested. The length is in bytes, already
    // scaled: a version 3 header that stores 42438 is expected as 42438 * 2 = 84876.
    Expect &story(uint32_t v, uint32_t ck, uint32_t len) {
        facts |= BB_FACT_VERSION | BB_FACT_CHECKSUM | BB_FACT_LENGTH;
        version = v;
        checksum = ck;
        length = len;
        return *this;
    }
    // Kept apart from story() because a Glulx file without its info block has a version, checksum
    // and length but neither release nor serial.
    Expect &issue(uint32_t rel, const char s[6]) {
        facts |= BB_FACT_RELEASE | BB_FACT_SERIAL;
        release = rel;
        // The array parameter is really a pointer, so the size must be written out; s must point
        // to at least six readable bytes.
        std::memcpy(serial, s, 6);
        return *this;
    }
};

// Every field is compared, not just those whose bit is set, so a value left in a field that the
// record does not claim also fails the test.
void expect_info(const bb_content_info *info, const Expect &e, const std::string &name) {
    // A fatal assertion in a helper returns from the helper only. It protects the reads below from
    // a null record, but the calling test carries on.
    ASSERT_NE(info, nullptr) << name;
    EXPECT_EQ(info->format, e.format) << name << ": " << bb_content_format_name(info->format);
    EXPECT_EQ(info->signature, e.signature) << name;
    EXPECT_EQ(info->form_type, e.form_type) << name;
    EXPECT_EQ(info->facts, e.facts) << name;
    EXPECT_EQ(info->width, e.width) << name;
    EXPECT_EQ(info->height, e.height) << name;
    EXPECT_EQ(info->channels, e.channels) << name;
    EXPECT_EQ(info->sample_rate, e.rate) << name;
    EXPECT_EQ(info->frames, e.frames) << name;
    EXPECT_EQ(info->sample_bits, e.bits) << name;
    EXPECT_EQ(info->story_version, e.version) << name;
    EXPECT_EQ(info->story_release, e.release) << name;
    EXPECT_EQ(info->story_checksum, e.checksum) << name;
    EXPECT_EQ(info->story_length, e.length) << name;
    EXPECT_EQ(std::memcmp(info->story_serial, e.serial, 6), 0) << name;
}

// One row of the table of readable content. The name has no part in the check and is there to tell
// which row failed.
struct Case {
    const char *name;
    const char *type; // "FORM": data is the form type and its inner chunks
    Bytes data;
    Expect expect;
};

// A collection of one chunk of the type, then a PNG and an "Fspc" that
// must stay readable whatever the first chunk holds.
Bytes collection_of(const char *type, const Bytes &data) {
    // The order fixes the numbers the tests use: chunk 0 is the case, chunk 1 a PNG of 3 by 5,
    // chunk 2 the "Fspc" that names picture 2 as the cover. Index 3 is thus the first one outside
    // the table.
    bbt::Blorb b;
    b.chunk(type, data);
    b.chunk("PNG ", bbt::png(3, 5));
    b.chunk("Fspc", bbt::be32(2));
    return b.build();
}

// Bytes with the 80-bit rate of 22050.5 (44101 with the exponent less one).
Bytes half_rate() {
    // An 80-bit float has a sign bit, 15 exponent bits and a 64-bit mantissa, so byte 1 is the low
    // half of the exponent and one less there halves the value. For 44101 it is 0x0E and becomes
    // 0x0D, with no borrow from byte 0. The expected rate is 22050, the fraction dropped.
    Bytes r = bbt::extended(44101);
    r[1] = static_cast<uint8_t>(r[1] - 1);
    return r;
}

// The same value with the sign bit set.
Bytes negative(Bytes rate) {
    // The sign is the top bit of the first byte. The parameter is taken by value, so the caller's
    // bytes stay as they were.
    rate[0] |= 0x80;
    return rate;
}

// n copies of b, one after another.
Bytes many(const Bytes &b, int n) {
    // An n of 0 gives no bytes at all. The segment and chunk walks are pushed to and past their
    // limits with this.
    Bytes out;
    for (int k = 0; k < n; k++) out.insert(out.end(), b.begin(), b.end());
    return out;
}

Bytes ogg_with_tail(const std::vector<Bytes> &tail_pages) {
    // The first page opens stream 0x1234 with one channel at 8000 Hz. A tail page has to carry the
    // same stream number for its granule position to count as the frame total; the case with
    // stream 0x9999 checks that a foreign page is passed over.
    Bytes b = bbt::ogg_page(2, 0, 0x1234, 0, {bbt::vorbis_id(1, 8000)});
    for (const Bytes &p : tail_pages) b = cat({b, p});
    return b;
}

// Some expected values are derived. The wav row has 4000 bytes of sound at 2 channels of 16 bits,
// so 4 bytes a frame and 1000 frames. Z-code lengths are stored divided by 2, 4 or 8 depending on
// the version: 35834 in version 5 is 35834 * 4 = 143336, and 65535 in version 8 is 65535 * 8 =
// 524280.
std::vector<Case> good_cases() {
    using namespace bbt;
    // Two of these put more than 12000 bytes before the frame header, well past the first 4 KiB,
    // so the size can be found only by following segment lengths with further reads.
    const Bytes app1_big = jpeg_segment(0xE1, cat({text("Exif"), Bytes(6000, 0x20)}));
    // An AIFC "COMM" goes on after the rate with a compression type and a counted name. The count
    // byte 14 and the 14 letters make 15 bytes, so one zero byte pads the string to an even
    // length.
    const Bytes aifc_comm = iff_chunk(
        "COMM", cat({Bytes{0, 1}, be32(777), Bytes{0, 16}, extended(11025), text("NONE"),
                     Bytes{14}, text("not compressed"), Bytes{0}}));
    // The rate rows work on the biased exponent, where 0x3FFF means 2^0. 0x401F is 2^32, one more
    // than 32 bits hold, so no rate is expected; 0x403F is 2^64. With 0x403E the mantissa is the
    // integer itself, so a final byte of 3 is rate 3 although the top bit is clear. 0x3FFE is 0.5,
    // which rounds down to a rate of 0 that is still a fact.
    std::vector<Case> cases = {
        {"png", "PNG ", png(640, 480), Expect(BB_CONTENT_PNG, BB_SIGNATURE_MATCH).size(640, 480)},
        {"png largest size", "PNG ", png(0x7FFFFFFF, 1),
         Expect(BB_CONTENT_PNG, BB_SIGNATURE_MATCH).size(0x7FFFFFFF, 1)},
        {"jpeg baseline", "JPEG", jpeg(960, 540), Expect(BB_CONTENT_JPEG, BB_SIGNATURE_MATCH).size(960, 540)},
        {"jpeg progressive", "JPEG", jpeg(17, 3, {}, 0xC2), Expect(BB_CONTENT_JPEG, BB_SIGNATURE_MATCH).size(17, 3)},
        {"jpeg sof15", "JPEG", jpeg(1, 65535, {}, 0xCF), Expect(BB_CONTENT_JPEG, BB_SIGNATURE_MATCH).size(1, 65535)},
        {"jpeg tables before the frame are not frames", "JPEG",
         jpeg(300, 200, cat({jpeg_segment(0xC4, Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
                             jpeg_segment(0xC8, Bytes(8, 9)), jpeg_segment(0xCC, Bytes(8, 1)),
                             jpeg_segment(0xDB, Bytes(65, 1))})),
         Expect(BB_CONTENT_JPEG, BB_SIGNATURE_MATCH).size(300, 200)},
        {"jpeg fill bytes and a marker without a segment", "JPEG",
         jpeg(64, 48, Bytes{0xFF, 0x01, 0xFF, 0xFF, 0xFF}), Expect(BB_CONTENT_JPEG, BB_SIGNATURE_MATCH).size(64, 48)},
        {"jpeg frame past the first 4 KiB", "JPEG", jpeg(4000, 3000, cat({app1_big, app1_big})),
         Expect(BB_CONTENT_JPEG, BB_SIGNATURE_MATCH).size(4000, 3000)},
        {"gif89a", "GIF ", gif(320, 200), Expect(BB_CONTENT_GIF, BB_SIGNATURE_MATCH).size(320, 200)},
        {"gif87a", "GIF ", gif(65535, 2, false), Expect(BB_CONTENT_GIF, BB_SIGNATURE_MATCH).size(65535, 2)},
        {"rect", "Rect", rect(600, 0x80000000u), Expect(BB_CONTENT_RECT, BB_SIGNATURE_NONE).size(600, 0x80000000u)},
        {"rect of zero size", "Rect", rect(0, 0), Expect(BB_CONTENT_RECT, BB_SIGNATURE_NONE).size(0, 0)},
        {"rect of 7 bytes has no size", "Rect", Bytes(7, 1), Expect(BB_CONTENT_RECT, BB_SIGNATURE_NONE)},
        {"aiff", "FORM", cat({text("AIFF"), aiff_inner(2, 132300, 16, 44100)}),
         Expect(BB_CONTENT_AIFF, BB_SIGNATURE_NONE).form("AIFF").sound(2, 44100, 132300, 16)},
        {"aiff rate rounded down", "FORM",
         cat({text("AIFF"), comm(1, 5, 8, half_rate()), iff_chunk("SSND", Bytes(9, 0))}),
         Expect(BB_CONTENT_AIFF, BB_SIGNATURE_NONE).form("AIFF").sound(1, 22050, 5, 8)},
        {"aifc after a version chunk", "FORM",
         cat({text("AIFC"), iff_chunk("FVER", be32(0xA2805140u)), aifc_comm, iff_chunk("SSND", Bytes(8, 0))}),
         Expect(BB_CONTENT_AIFF, BB_SIGNATURE_NONE).form("AIFC").sound(1, 11025, 777, 16)},
        {"aiff comm after 10000 bytes of sound and an odd chunk", "FORM",
         cat({text("AIFF"), iff_chunk("SSND", Bytes(10000, 1)), iff_chunk("NAME", text("odd")),
              comm(6, 1, 24, extended(96000))}),
         Expect(BB_CONTENT_AIFF, BB_SIGNATURE_NONE).form("AIFF").sound(6, 96000, 1, 24)},
        {"aiff rate 0", "FORM", cat({text("AIFF"), comm(1, 5, 8, Bytes(10, 0))}),
         Expect(BB_CONTENT_AIFF, BB_SIGNATURE_NONE).form("AIFF").sound(1, 0, 5, 8).with_rate(0)},
        {"aiff negative rate", "FORM", cat({text("AIFF"), comm(1, 5, 8, negative(extended(8000)))}),
         Expect(BB_CONTENT_AIFF, BB_SIGNATURE_NONE).form("AIFF").sound(1, 0, 5, 8)},
        {"aiff infinite rate", "FORM",
         cat({text("AIFF"), comm(1, 5, 8, cat({Bytes{0x7F, 0xFF, 0x80}, Bytes(7, 0)}))}),
         Expect(BB_CONTENT_AIFF, BB_SIGNATURE_NONE).form("AIFF").sound(1, 0, 5, 8)},
        {"aiff rate of 2^32", "FORM",
         cat({text("AIFF"), comm(1, 5, 8, cat({Bytes{0x40, 0x1F, 0x80}, Bytes(7, 0)}))}),
         Expect(BB_CONTENT_AIFF, BB_SIGNATURE_NONE).form("AIFF").sound(1, 0, 5, 8)},
        {"aiff rate of 2^64, which must not wrap to 0", "FORM",
         cat({text("AIFF"), comm(1, 5, 8, cat({Bytes{0x40, 0x3F, 0x80}, Bytes(7, 0)}))}),
         Expect(BB_CONTENT_AIFF, BB_SIGNATURE_NONE).form("AIFF").sound(1, 0, 5, 8)},
        {"aiff rate of 2^32 - 1", "FORM", cat({text("AIFF"), comm(1, 5, 8, extended(0xFFFFFFFFu))}),
         Expect(BB_CONTENT_AIFF, BB_SIGNATURE_NONE).form("AIFF").sound(1, 0xFFFFFFFFu, 5, 8)},
        {"aiff rate with the integer bit clear", "FORM",
         cat({text("AIFF"), comm(1, 5, 8, cat({Bytes{0x40, 0x3E}, Bytes(7, 0), Bytes{3}}))}),
         Expect(BB_CONTENT_AIFF, BB_SIGNATURE_NONE).form("AIFF").sound(1, 3, 5, 8)},
        {"aiff rate below 1", "FORM",
         cat({text("AIFF"), comm(1, 5, 8, cat({Bytes{0x3F, 0xFE, 0x80}, Bytes(7, 0)}))}),
         Expect(BB_CONTENT_AIFF, BB_SIGNATURE_NONE).form("AIFF").sound(1, 0, 5, 8).with_rate(0)},
        {"aiff COMM after more chunks than are walked", "FORM",
         cat({text("AIFF"), many(iff_chunk("ANNO", text("ab")), 70), comm(1, 5, 8, extended(8000))}),
         Expect(BB_CONTENT_AIFF, BB_SIGNATURE_NONE).form("AIFF")},
        {"jpeg frame at the last segment walked", "JPEG", jpeg(10, 10, many(jpeg_segment(0xFE, text("comment")), 62)),
         Expect(BB_CONTENT_JPEG, BB_SIGNATURE_MATCH).size(10, 10)},
        {"jpeg frame one segment past the walk", "JPEG", jpeg(10, 10, many(jpeg_segment(0xFE, text("comment")), 63)),
         Expect(BB_CONTENT_JPEG, BB_SIGNATURE_MATCH)},
        {"jpeg frame after more segments than are walked", "JPEG",
         jpeg(10, 10, many(jpeg_segment(0xFE, text("comment")), 70)), Expect(BB_CONTENT_JPEG, BB_SIGNATURE_MATCH)},
        {"other form", "FORM", cat({text("IFZS"), iff_chunk("IFhd", Bytes(13, 0))}),
         Expect(BB_CONTENT_FORM, BB_SIGNATURE_NONE).form("IFZS")},
        {"empty form", "FORM", text("TEST"), Expect(BB_CONTENT_FORM, BB_SIGNATURE_NONE).form("TEST")},
        {"ogg vorbis", "OGGV", ogg_vorbis(2, 44100, 123456),
         Expect(BB_CONTENT_OGG_VORBIS, BB_SIGNATURE_MATCH).sound(2, 44100, 123456, 0)},
        {"ogg last page without a finished packet", "OGGV",
         ogg_with_tail({ogg_page(0, 4000, 0x1234, 1, {Bytes(90, 1)}),
                        ogg_page(1, UINT64_MAX, 0x1234, 2, {Bytes(255, 1)})}),
         Expect(BB_CONTENT_OGG_VORBIS, BB_SIGNATURE_MATCH).sound(1, 8000, 4000, 0)},
        {"ogg last page of another stream", "OGGV",
         ogg_with_tail({ogg_page(4, 777, 0x1234, 1, {Bytes(30, 1)}),
                        ogg_page(4, 999999, 0x9999, 0, {Bytes(30, 1)})}),
         Expect(BB_CONTENT_OGG_VORBIS, BB_SIGNATURE_MATCH).sound(1, 8000, 777, 0)},
        {"ogg last page cut short", "OGGV",
         cat({ogg_with_tail({ogg_page(4, 55, 0x1234, 1, {Bytes(30, 1)})}),
              prefix(ogg_page(4, 66, 0x1234, 2, {Bytes(200, 1)}), 100)}),
         Expect(BB_CONTENT_OGG_VORBIS, BB_SIGNATURE_MATCH).sound(1, 8000, 55, 0)},
        {"ogg last page of 6000 bytes", "OGGV",
         ogg_with_tail({ogg_page(4, 31337, 0x1234, 1, {Bytes(6000, 1)})}),
         Expect(BB_CONTENT_OGG_VORBIS, BB_SIGNATURE_MATCH).sound(1, 8000, 31337, 0)},
        {"ogg of another codec", "OGGV",
         ogg_page(2, 0, 1, 0, {cat({text("OpusHead"), Bytes(11, 1)})}), Expect(BB_CONTENT_UNKNOWN, BB_SIGNATURE_MISMATCH)},
        {"mod M.K.", "MOD ", module31("M.K."), Expect(BB_CONTENT_MOD, BB_SIGNATURE_MATCH).sound(4, 0, 0, 0)},
        {"mod M!K!", "MOD ", module31("M!K!"), Expect(BB_CONTENT_MOD, BB_SIGNATURE_MATCH).sound(4, 0, 0, 0)},
        {"mod FLT4", "MOD ", module31("FLT4"), Expect(BB_CONTENT_MOD, BB_SIGNATURE_MATCH).sound(4, 0, 0, 0)},
        {"mod FLT8", "MOD ", module31("FLT8"), Expect(BB_CONTENT_MOD, BB_SIGNATURE_MATCH).sound(8, 0, 0, 0)},
        {"mod 6CHN", "MOD ", module31("6CHN"), Expect(BB_CONTENT_MOD, BB_SIGNATURE_MATCH).sound(6, 0, 0, 0)},
        {"mod 10CH, the fewest of two digits", "MOD ", module31("10CH"), Expect(BB_CONTENT_MOD, BB_SIGNATURE_MATCH).sound(10, 0, 0, 0)},
        {"mod 16CH", "MOD ", module31("16CH"), Expect(BB_CONTENT_MOD, BB_SIGNATURE_MATCH).sound(16, 0, 0, 0)},
        {"mod 32CH", "MOD ", module31("32CH"), Expect(BB_CONTENT_MOD, BB_SIGNATURE_MATCH).sound(32, 0, 0, 0)},
        {"mod 15 samples", "MOD ", module15(), Expect(BB_CONTENT_MOD, BB_SIGNATURE_MATCH).sound(4, 0, 0, 0)},
        {"mod 15 samples with a bad volume", "MOD ", module15(3, 65), Expect(BB_CONTENT_UNKNOWN, BB_SIGNATURE_MISMATCH)},
        {"mod 15 samples with the longest song, 128", "MOD ", module15(128), Expect(BB_CONTENT_MOD, BB_SIGNATURE_MATCH).sound(4, 0, 0, 0)},
        {"mod 15 samples with a song of 129", "MOD ", module15(129), Expect(BB_CONTENT_UNKNOWN, BB_SIGNATURE_MISMATCH)},
        {"mod 15 samples with no song", "MOD ", module15(0), Expect(BB_CONTENT_UNKNOWN, BB_SIGNATURE_MISMATCH)},
        {"mod tag 0CHN is none", "MOD ", module31("0CHN"), Expect(BB_CONTENT_UNKNOWN, BB_SIGNATURE_MISMATCH)},
        {"s3m", "MOD ", s3m(), Expect(BB_CONTENT_S3M, BB_SIGNATURE_MATCH)},
        {"xm", "MOD ", xm(12), Expect(BB_CONTENT_XM, BB_SIGNATURE_MATCH).sound(12, 0, 0, 0)},
        {"it", "MOD ", it_module(), Expect(BB_CONTENT_IT, BB_SIGNATURE_MATCH)},
        {"song with a tag", "SONG", module31("M.K."), Expect(BB_CONTENT_SONG, BB_SIGNATURE_NONE).sound(4, 0, 0, 0)},
        {"song without a tag", "SONG", Bytes(100, 0), Expect(BB_CONTENT_SONG, BB_SIGNATURE_NONE)},
        {"wav", "WAV ", wav(2, 22050, 16, 4000), Expect(BB_CONTENT_WAV, BB_SIGNATURE_MATCH).sound(2, 22050, 1000, 16)},
        {"midi", "MIDI", midi(), Expect(BB_CONTENT_MIDI, BB_SIGNATURE_MATCH)},
        {"mp3 with a tag", "MP3 ", cat({text("ID3"), Bytes{4, 0, 0, 0, 0, 0, 0}, Bytes{0xFF, 0xFB, 0x90, 0}}),
         Expect(BB_CONTENT_MP3, BB_SIGNATURE_MATCH)},
        {"mp3 frame sync", "MP3 ", Bytes{0xFF, 0xFB, 0x90, 0x64, 0, 0}, Expect(BB_CONTENT_MP3, BB_SIGNATURE_MATCH)},
        {"zcode 3", "ZCOD", zcode(3, 88, "840726", 42438, 0xA129),
         Expect(BB_CONTENT_ZCODE, BB_SIGNATURE_MATCH).story(3, 0xA129, 84876).issue(88, "840726")},
        {"zcode 5", "ZCOD", zcode(5, 9, kSerial, 35834, 0x84F8),
         Expect(BB_CONTENT_ZCODE, BB_SIGNATURE_MATCH).story(5, 0x84F8, 143336).issue(9, kSerial)},
        {"zcode 8 of exactly 64 bytes", "ZCOD", zcode(8, 65535, kSerial, 65535, 0xFFFF, 64),
         Expect(BB_CONTENT_ZCODE, BB_SIGNATURE_MATCH).story(8, 0xFFFF, 524280).issue(65535, kSerial)},
        {"zcode 1", "ZCOD", zcode(1, 2, kSerial, 3, 4), Expect(BB_CONTENT_ZCODE, BB_SIGNATURE_MATCH).story(1, 4, 6).issue(2, kSerial)},
        {"zcode 6", "ZCOD", zcode(6, 2, kSerial, 3, 4), Expect(BB_CONTENT_ZCODE, BB_SIGNATURE_MATCH).story(6, 4, 24).issue(2, kSerial)},
        {"glulx with info", "GLUL", glulx(0x00030102, 686592, 0x77334A37, true, 7, kSerial),
         Expect(BB_CONTENT_GLULX, BB_SIGNATURE_MATCH).story(0x00030102, 0x77334A37, 686592).issue(7, kSerial)},
        {"glulx without info", "GLUL", glulx(0x00020000, 0x1000, 0xDEADBEEF, false),
         Expect(BB_CONTENT_GLULX, BB_SIGNATURE_MATCH).story(0x00020000, 0xDEADBEEF, 0x1000)},
        {"glulx with info of exactly 60 bytes", "GLUL", glulx(0x00030102, 60, 5, true, 7, kSerial, 60),
         Expect(BB_CONTENT_GLULX, BB_SIGNATURE_MATCH).story(0x00030102, 5, 60).issue(7, kSerial)},
        {"glulx of 36 bytes", "GLUL", glulx(1, 2, 3, false, 0, "000000", 36),
         Expect(BB_CONTENT_GLULX, BB_SIGNATURE_MATCH).story(1, 3, 2)},
        {"text", "TEXT", text("Magic purple people\n"), Expect(BB_CONTENT_TEXT, BB_SIGNATURE_NONE)},
        {"binary", "BINA", Bytes{0x41, 0x7A, 0xE1}, Expect(BB_CONTENT_BINARY, BB_SIGNATURE_NONE)},
        {"empty binary", "BINA", Bytes{}, Expect(BB_CONTENT_BINARY, BB_SIGNATURE_NONE)},
        {"binary that looks like a frame sync", "BINA", Bytes{0xFF, 0xFB, 0x90, 0x64},
         Expect(BB_CONTENT_BINARY, BB_SIGNATURE_NONE)},
        {"tads 3", "TAD3", text("T3-image\r\n\x1a"), Expect(BB_CONTENT_STORY, BB_SIGNATURE_NONE)},
        {"hugo", "HUGO", Bytes(40, 2), Expect(BB_CONTENT_STORY, BB_SIGNATURE_NONE)},
        {"agt", "AGT ", Bytes(40, 2), Expect(BB_CONTENT_STORY, BB_SIGNATURE_NONE)},
        {"native executable", "EXEC", cat({text("\x7f" "ELF"), Bytes(40, 2)}), Expect(BB_CONTENT_STORY, BB_SIGNATURE_NONE)},
        {"unknown type", "XyZ9", Bytes(40, 3), Expect(BB_CONTENT_UNKNOWN, BB_SIGNATURE_NONE)},
        {"metadata chunk", "IFmd", text("<?xml version=\"1.0\"?><ifindex/>"), Expect(BB_CONTENT_UNKNOWN, BB_SIGNATURE_NONE)},
        // What the bytes are wins over what the type says.
        {"png chunk holding a jpeg", "PNG ", jpeg(5, 6), Expect(BB_CONTENT_JPEG, BB_SIGNATURE_MISMATCH).size(5, 6)},
        {"jpeg chunk holding a png", "JPEG", png(7, 8), Expect(BB_CONTENT_PNG, BB_SIGNATURE_MISMATCH).size(7, 8)},
        {"jpeg chunk holding nothing known", "JPEG", Bytes(64, 0xAB), Expect(BB_CONTENT_UNKNOWN, BB_SIGNATURE_MISMATCH)},
        {"empty png chunk", "PNG ", Bytes{}, Expect(BB_CONTENT_UNKNOWN, BB_SIGNATURE_MISMATCH)},
        {"zcode chunk holding glulx", "ZCOD", glulx(0x00030100, 99, 1, false),
         Expect(BB_CONTENT_GLULX, BB_SIGNATURE_MISMATCH).story(0x00030100, 1, 99)},
        {"zcode version 0", "ZCOD", zcode(0, 1, kSerial, 1, 1), Expect(BB_CONTENT_UNKNOWN, BB_SIGNATURE_MISMATCH)},
        {"zcode version 9", "ZCOD", zcode(9, 1, kSerial, 1, 1), Expect(BB_CONTENT_UNKNOWN, BB_SIGNATURE_MISMATCH)},
        {"glulx chunk holding zcode", "GLUL", zcode(5, 1, kSerial, 1, 1), Expect(BB_CONTENT_UNKNOWN, BB_SIGNATURE_MISMATCH)},
        {"midi chunk holding a wav", "MIDI", wav(1, 8000, 8, 10),
         Expect(BB_CONTENT_WAV, BB_SIGNATURE_MISMATCH).sound(1, 8000, 10, 8)},
        {"ogg chunk holding a module", "OGGV", module31("FLT8"), Expect(BB_CONTENT_MOD, BB_SIGNATURE_MISMATCH).sound(8, 0, 0, 0)},
        {"text holding a png", "TEXT", png(9, 9), Expect(BB_CONTENT_PNG, BB_SIGNATURE_NONE).size(9, 9)},
        {"binary holding ogg", "BINA", ogg_vorbis(1, 48000, 10), Expect(BB_CONTENT_OGG_VORBIS, BB_SIGNATURE_NONE).sound(1, 48000, 10, 0)},
        {"song holding a png is a song", "SONG", png(1, 1), Expect(BB_CONTENT_SONG, BB_SIGNATURE_NONE)},
        {"rect holding a png is a rect", "Rect", prefix(png(1, 1), 8),
         Expect(BB_CONTENT_RECT, BB_SIGNATURE_NONE).size(0x89504E47u, 0x0D0A1A0Au)},
    };
    // Running out of walk is not an error: a JPEG frame behind 62 comment segments gives its size,
    // one behind 63 still gives BB_OK and a matching signature but no size. An AIFF whose "COMM"
    // follows 70 other chunks likewise keeps its form type and has no sound facts.
    return cases;
}

// Each row gets a collection of its own, so rows cannot affect each other through cached records
// and may be added in any order.
TEST(ContentInfo, EachFormatGivesItsFacts) {
    for (const Case &c : good_cases()) {
        Collection col(collection_of(c.type, c.data));
        // This ends the whole test, not just the row, since a collection that does not open leaves
        // nothing to ask.
        ASSERT_NE(col.map(), nullptr) << c.name;
        const bb_content_info *info = marker();
        ASSERT_EQ(bb_get_content_info(col.map(), 0, &info), BB_OK) << c.name;
        expect_info(info, c.expect, c.name);
    }
}

// Content signatures whose header is cut short or broken: the call fails,
// nothing is cached, and the rest of the collection still reads.
struct Broken {
    // Shaped like Case without an expectation, because all rows must end the same way: BB_E_FORMAT
    // and a null record.
    const char *name;
    const char *type;
    Bytes data;
};

std::vector<Broken> broken_cases() {
    using namespace bbt;
    // Offsets into the PNG: 8 bytes of signature, a 4-byte length at 8, the type at 12, then 13
    // bytes of header data that end at 29. The row cut at 28 bytes is therefore one byte short.
    const Bytes p = png(10, 10);
    Bytes ihdr_12 = p;
    // Low byte of the big-endian length, which turns 13 into 12 while the data itself stays
    // complete.
    ihdr_12[11] = 12;
    Bytes not_ihdr = p;
    // Renames the first chunk from IHDR to IDAT. Its length and data are untouched, so the name
    // alone makes it wrong.
    not_ihdr[12] = 'I', not_ihdr[13] = 'D', not_ihdr[14] = 'A', not_ihdr[15] = 'T';
    // Two bytes of start marker and an 18-byte APP0 segment. The cut falls on a segment boundary,
    // so whatever a row appends is read as the next marker.
    const Bytes soi_app0 = prefix(jpeg(1, 1), 20);
    const Bytes ogg = ogg_vorbis(2, 44100, 10);
    Bytes ogg_v1 = ogg;
    // Byte 4, right after "OggS", is the version of the page structure, for which 0 is the only
    // defined value.
    ogg_v1[4] = 1;
    Bytes ogg_no_channels = ogg;
    // The packet starts at 28: a page header of 27 bytes and one lacing byte. Inside it, one type
    // byte, "vorbis" and a 4-byte version put the channel count at 11.
    ogg_no_channels[28 + 11] = 0;
    Bytes ogg_no_rate = ogg;
    // The sample rate is the four bytes after the channel count, so all of them are cleared.
    for (int k = 0; k < 4; k++) ogg_no_rate[28 + 12 + static_cast<size_t>(k)] = 0;
    Bytes ogg_short_packet = ogg;
    // Byte 27 is the lacing value that gives the length of the first packet. A Vorbis
    // identification header takes 30 bytes, so 20 declares it too short although its bytes are all
    // present.
    ogg_short_packet[27] = 20;
    // The table cuts this after 4 + 8 + 10 bytes: the form type, the chunk header and ten bytes of
    // the "COMM" data, which needs 18.
    Bytes aiff_form_short = cat({text("AIFF"), aiff_inner(1, 1, 8, 8000)});
    // The declared lengths matter. In the row one byte past the end, a JPEG length of 7 counts its
    // own 2 bytes and so asks for 5 more where 4 follow. The RIFF lengths are true sizes: 4 + 8 +
    // 14 = 26 for a lone "fmt " chunk, and 8 + 4 more, 38, with the data chunk. Those rows
    // therefore fail on the 14-byte "fmt " and not on a bad outer length.
    return {
        {"png signature alone", "PNG ", prefix(p, 8)},
        {"png header cut at 28 bytes", "PNG ", prefix(p, 28)},
        {"png header of length 12", "PNG ", ihdr_12},
        {"png first chunk not IHDR", "PNG ", not_ihdr},
        {"png width 0", "PNG ", png(0, 5)},
        {"png height 2^31", "PNG ", png(5, 0x80000000u)},
        {"png height 0", "PNG ", png(5, 0)},
        {"png width 2^31", "PNG ", png(0x80000000u, 5)},
        {"png signature in a text chunk", "TEXT", prefix(p, 20)},
        {"jpeg signature alone", "JPEG", Bytes{0xFF, 0xD8, 0xFF}},
        {"jpeg ends before a frame", "JPEG", soi_app0},
        {"jpeg image data before a frame", "JPEG", cat({soi_app0, jpeg_segment(0xDA, Bytes(6, 0))})},
        {"jpeg end before a frame", "JPEG", cat({soi_app0, Bytes{0xFF, 0xD9}})},
        {"jpeg byte out of place", "JPEG", cat({soi_app0, Bytes{0x00, 0xC0, 0, 17}, Bytes(20, 1)})},
        {"jpeg segment past the end", "JPEG", cat({soi_app0, Bytes{0xFF, 0xE1, 0x10, 0x00}, Bytes(20, 1)})},
        {"jpeg segment one byte past the end", "JPEG", cat({soi_app0, Bytes{0xFF, 0xE1, 0x00, 0x07}, Bytes(4, 1)})},
        {"jpeg segment of length 1", "JPEG", cat({soi_app0, Bytes{0xFF, 0xE1, 0x00, 0x01}, Bytes(20, 1)})},
        {"jpeg frame of length 7", "JPEG", cat({soi_app0, Bytes{0xFF, 0xC0, 0x00, 0x07}, Bytes(20, 1)})},
        {"jpeg frame cut short", "JPEG", cat({soi_app0, Bytes{0xFF, 0xC0, 0x00, 0x11, 8, 0}})},
        {"gif of 8 bytes", "GIF ", prefix(gif(1, 1), 8)},
        {"form without a form type", "FORM", Bytes{}},
        {"aiff without COMM", "FORM", cat({text("AIFF"), iff_chunk("SSND", Bytes(20, 0))})},
        {"aiff COMM of 16 bytes", "FORM", cat({text("AIFF"), iff_chunk("COMM", Bytes(16, 1))})},
        {"aiff inner chunk past the form", "FORM", cat({text("AIFF"), text("SSND"), be32(100), Bytes(20, 0)})},
        {"aiff COMM cut short", "FORM", prefix(aiff_form_short, 4 + 8 + 10)},
        {"ogg version 1", "OGGV", ogg_v1},
        {"ogg page header cut short", "OGGV", prefix(ogg, 20)},
        {"ogg packet cut short", "OGGV", prefix(ogg, 28 + 20)},
        {"ogg packet laced short", "OGGV", ogg_short_packet},
        {"ogg no channels", "OGGV", ogg_no_channels},
        {"ogg rate 0", "OGGV", ogg_no_rate},
        {"wav without fmt", "WAV ", cat({text("RIFF"), Bytes{4, 0, 0, 0}, text("WAVE")})},
        {"wav data before fmt", "WAV ", cat({text("RIFF"), Bytes{12, 0, 0, 0}, text("WAVEdata"), Bytes(4, 0)})},
        {"wav fmt of 14 bytes before data: not read past its end", "WAV ",
         cat({text("RIFF"), Bytes{38, 0, 0, 0}, text("WAVEfmt "), Bytes{14, 0, 0, 0}, Bytes(14, 1), text("data"), Bytes{4, 0, 0, 0}, Bytes(4, 0)})},
        {"wav fmt of 14 bytes", "WAV ", cat({text("RIFF"), Bytes{26, 0, 0, 0}, text("WAVEfmt "), Bytes{14, 0, 0, 0}, Bytes(14, 1)})},
        {"midi of 8 bytes", "MIDI", prefix(midi(), 8)},
        {"midi header of length 5", "MIDI", cat({text("MThd"), be32(5), Bytes{0, 1, 0, 2, 1, 0xE0}, text("MTrk"), be32(4), Bytes{0, 0xFF, 0x2F, 0}})},
        {"xm of 60 bytes", "MOD ", prefix(xm(4), 60)},
        {"zcode of 63 bytes", "ZCOD", zcode(5, 1, kSerial, 1, 1, 63)},
        {"glulx of 35 bytes", "GLUL", glulx(1, 2, 3, false, 0, "000000", 35)},
    };
}

TEST(ContentInfo, BrokenHeadersFailOnlyTheirOwnCall) {
    for (const Broken &c : broken_cases()) {
        Collection col(collection_of(c.type, c.data));
        ASSERT_NE(col.map(), nullptr) << c.name;
        // The second attempt shows that the failure left nothing behind: a record kept by mistake
        // would come back here with BB_OK.
        for (int attempt = 0; attempt < 2; attempt++) {
            // Set again for each attempt, since the first one has already made info NULL and would
            // hide a second call that leaves it alone.
            const bb_content_info *info = marker();
            EXPECT_EQ(bb_get_content_info(col.map(), 0, &info), BB_E_FORMAT) << c.name;
            EXPECT_EQ(info, nullptr) << c.name;
        }
        const bb_content_info *other = nullptr;
        // Chunk 1 is the PNG of 3 by 5 that collection_of() adds. Reading it on the same map shows
        // that the error did not stick to the map or the stream.
        ASSERT_EQ(bb_get_content_info(col.map(), 1, &other), BB_OK) << c.name;
        expect_info(other, Expect(BB_CONTENT_PNG, BB_SIGNATURE_MATCH).size(3, 5), c.name);
        int32_t cover = 0;
        EXPECT_EQ(bb_get_cover(col.map(), &cover), BB_OK) << c.name;
        // The 2 is the content of the "Fspc" chunk, found after the broken one.
        EXPECT_EQ(cover, 2) << c.name;
    }
}

// The copying read gives what the keeping one gives, before and after a
// record is kept, and on a broken header the same code with a zeroed copy.
TEST(ContentInfo, ReadCopiesTheSameAnswersAndKeepsNone) {
    // Compared byte for byte below, so it stands for a record in which each byte is zero, not just
    // each field.
    const bb_content_info zero{};
    for (const Case &c : good_cases()) {
        Collection col(collection_of(c.type, c.data));
        ASSERT_NE(col.map(), nullptr) << c.name;
        bb_content_info before;
        // A pattern unlikely to be a right answer, so that a field the library forgets to write
        // shows up in the comparison.
        std::memset(&before, 0xA5, sizeof before);
        ASSERT_EQ(bb_read_content_info(col.map(), 0, &before), BB_OK) << c.name;
        expect_info(&before, c.expect, c.name);
        const bb_content_info *kept = nullptr;
        ASSERT_EQ(bb_get_content_info(col.map(), 0, &kept), BB_OK) << c.name;
        // The comparison covers the whole struct, any padding included. The library must therefore
        // build both records from cleared memory; filling them field by field would not be enough.
        EXPECT_EQ(std::memcmp(&before, kept, sizeof before), 0) << c.name;
        bb_content_info after;
        // By now the map holds a record for chunk 0, so this call can answer from it, where the
        // first had to decode the bytes.
        ASSERT_EQ(bb_read_content_info(col.map(), 0, &after), BB_OK) << c.name;
        EXPECT_EQ(std::memcmp(&after, kept, sizeof after), 0) << c.name;
    }
    for (const Broken &c : broken_cases()) {
        Collection col(collection_of(c.type, c.data));
        bb_content_info info;
        // Filled with the pattern so that the zeros expected after a failure can come only from
        // the call.
        std::memset(&info, 0xA5, sizeof info);
        EXPECT_EQ(bb_read_content_info(col.map(), 0, &info), BB_E_FORMAT) << c.name;
        EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0) << c.name;
    }
    Collection col(collection_of("PNG ", bbt::png(1, 2)));
    // The collection has entries 0 to 2. The values are one step outside at either end and then
    // the extremes, where arithmetic on the index before the range check could overflow.
    for (int32_t i : {-1, 3, INT32_MIN, INT32_MAX}) {
        bb_content_info info;
        EXPECT_EQ(bb_read_content_info(col.map(), i, &info), BB_E_NOTFOUND) << i;
    }
}

TEST(ContentInfo, IndexOutsideTheTableIsNotFound) {
    Collection col(collection_of("PNG ", bbt::png(1, 2)));
    // The same edges as for the copying read, but here the result pointer must also be cleared,
    // which the marker shows.
    for (int32_t i : {-1, 3, 4, INT32_MIN, INT32_MAX}) {
        const bb_content_info *info = marker();
        EXPECT_EQ(bb_get_content_info(col.map(), i, &info), BB_E_NOTFOUND) << i;
        EXPECT_EQ(info, nullptr);
    }
}

TEST(ContentInfo, ChunkRunningPastTheFileIsAReadError) {
    // The container claims more than the file holds: the map still opens
    // (it reads chunk headers only), and the content read comes up short.
    bbt::Blorb b;
    b.chunk("PNG ", bbt::png(4, 4));
    b.chunk("JPEG", bbt::jpeg(4, 4));
    Bytes file = b.build();
    // The 30 bytes come off the JPEG, the last chunk. Its header stays in the file and still
    // states the full length.
    file.resize(file.size() - 30);
    Collection col(file);
    ASSERT_NE(col.map(), nullptr);
    const bb_content_info *info = marker();
    // A read error and not BB_E_FORMAT: the stream ended before the length in the chunk header was
    // satisfied, which says nothing about the picture's own header.
    EXPECT_EQ(bb_get_content_info(col.map(), 1, &info), BB_E_READ);
    EXPECT_EQ(info, nullptr);
    // The PNG lies wholly before the cut, so the same map must still describe it after the
    // failure.
    ASSERT_EQ(bb_get_content_info(col.map(), 0, &info), BB_OK);
    EXPECT_EQ(info->width, 4u);
}

TEST(ContentInfo, NestedFormReadsFromItsHeader) {
    // The entry of a nested form starts at its header, which the record
    // shows as the form type; the facts come from the inner chunks.
    bbt::Blorb b;
    b.chunk("TEXT", bbt::text("abc"));
    int snd = b.form("AIFF", bbt::aiff_inner(2, 10, 16, 8000));
    b.index({{"Snd ", 5, snd}});
    Collection col(b.build());
    // The handle from form() is not a table index; position() turns it into the entry's place in
    // the finished collection.
    const int32_t pos = b.position(snd);
    // Guards the premise of the test: were data_pos set after the header here, the facts could
    // come out right for another reason.
    ASSERT_EQ(col.map()->chunks[pos].data_pos, col.map()->chunks[pos].start_pos);
    const bb_content_info *info = nullptr;
    ASSERT_EQ(bb_get_content_info(col.map(), pos, &info), BB_OK);
    expect_info(info, Expect(BB_CONTENT_AIFF, BB_SIGNATURE_NONE).form("AIFF").sound(2, 8000, 10, 16), "aiff");

    // Read alone in a longer range (a sound file with bytes after its
    // form), the form ends where its own length says: a "COMM" past that
    // end is not its own.
    const Bytes form = bbt::cat({bbt::text("FORM"), bbt::be32(4 + 8 + 4), bbt::text("AIFF"),
                                 bbt::iff_chunk("SSND", Bytes(4, 0)),
                                 bbt::comm(1, 5, 8, bbt::extended(8000))});
    // Used with no fault set, simply as a stream over these bytes.
    bbt::FaultStream alone(form);
    bb_content_info read;
    // The form's stated length is 16, so it ends at byte 24, after the "SSND" chunk. The range
    // passed covers the "COMM" behind it too. Reading on by the range would find 8000 Hz and
    // succeed; stopping at the form's own end finds no "COMM" and fails.
    EXPECT_EQ(bb_identify_content(alone.fp, 0, static_cast<uint32_t>(form.size()), BB_ID_FORM, &read), BB_E_FORMAT);
}

TEST(ContentInfo, SecondCallIsCachedAndFailuresAreNot) {
    bbt::Blorb b;
    b.chunk("JPEG", bbt::jpeg(12, 34));
    b.chunk("OGGV", bbt::ogg_vorbis(1, 22050, 5000));
    Collection col(b.build());
    bbt::FaultStream &s = col.stream();

    // A read that fails on the first try is not kept.
    s.fail_read_at = s.reads + 3;
    const bb_content_info *info = marker();
    EXPECT_EQ(bb_get_content_info(col.map(), 1, &info), BB_E_READ);
    EXPECT_EQ(info, nullptr);
    s.fail_read_at = 0;
    // The next seek fails this time. The call has to seek again, because the failed read before it
    // must not have left a window that passes for filled.
    s.fail_seek_at = s.seeks + 1;
    EXPECT_EQ(bb_get_content_info(col.map(), 1, &info), BB_E_READ);
    s.fail_seek_at = 0;

    // Chunk 1 first: the window its head is read into starts there, so that
    // chunk 0, before it, still needs a read of its own.
    for (int32_t i : {1, 0}) {
        const bb_content_info *first = nullptr;
        // Reading the map has already used the stream, so what counts is the difference from here.
        const long reads = s.reads;
        ASSERT_EQ(bb_get_content_info(col.map(), i, &first), BB_OK);
        EXPECT_GT(s.reads, reads) << "chunk " << i << " was not read";
        const long seeks_after = s.seeks, reads_after = s.reads;
        const bb_content_info *again = nullptr;
        ASSERT_EQ(bb_get_content_info(col.map(), i, &again), BB_OK);
        // The same pointer, not just equal contents: callers may hold on to a record while asking
        // for it again.
        EXPECT_EQ(again, first);
        EXPECT_EQ(s.seeks, seeks_after) << "chunk " << i;
        // Neither a seek nor a read is allowed the second time, so the answer comes from memory
        // alone.
        EXPECT_EQ(s.reads, reads_after) << "chunk " << i;
    }
    const bb_content_info *ogg = nullptr;
    ASSERT_EQ(bb_get_content_info(col.map(), 1, &ogg), BB_OK);
    // This chunk failed twice above. The right total now shows that no part of those attempts was
    // kept.
    EXPECT_EQ(ogg->frames, 5000u);
    // Loading or unloading a chunk leaves its record alone.
    bb_load_result res;
    // Loading brings in the chunk's data and unloading drops it. The record must depend on
    // neither.
    ASSERT_EQ(bb_load_chunk_by_number(col.map(), BB_LOAD_MEMORY, &res, 0), BB_OK);
    ASSERT_EQ(bb_unload_chunk(col.map(), 0), BB_OK);
    const bb_content_info *jpeg = nullptr;
    ASSERT_EQ(bb_get_content_info(col.map(), 0, &jpeg), BB_OK);
    EXPECT_EQ(jpeg->width, 12u);
    EXPECT_EQ(jpeg->height, 34u);
}

TEST(ContentInfo, FormatNames) {
    // The last three rows are numbers that name no format: one above the valid ones, one below,
    // and the lowest int. They must give the fallback text and not index a table.
    const std::vector<std::pair<int32_t, std::string>> names = {
        {BB_CONTENT_UNKNOWN, "unknown"}, {BB_CONTENT_PNG, "PNG"},      {BB_CONTENT_JPEG, "JPEG"},
        {BB_CONTENT_RECT, "Rect"},       {BB_CONTENT_GIF, "GIF"},      {BB_CONTENT_AIFF, "AIFF"},
        {BB_CONTENT_OGG_VORBIS, "Ogg Vorbis"}, {BB_CONTENT_MOD, "MOD"}, {BB_CONTENT_S3M, "S3M"},
        {BB_CONTENT_XM, "XM"},           {BB_CONTENT_IT, "IT"},        {BB_CONTENT_SONG, "SONG"},
        {BB_CONTENT_WAV, "WAV"},         {BB_CONTENT_MIDI, "MIDI"},    {BB_CONTENT_MP3, "MP3"},
        {BB_CONTENT_ZCODE, "Z-code"},    {BB_CONTENT_GLULX, "Glulx"},  {BB_CONTENT_TEXT, "text"},
        {BB_CONTENT_BINARY, "binary"},   {BB_CONTENT_FORM, "form"},    {BB_CONTENT_STORY, "story"},
        {21, "unknown"},                 {-1, "unknown"},              {INT32_MIN, "unknown"}};
    // With a std::string on one side, the comparison is of the text and not of the two pointers.
    for (const auto &n : names) EXPECT_EQ(bb_content_format_name(n.first), n.second) << n.first;
}

// ---------------------------------------------------------------------------
// Faults.

// Several chunks whose decoding takes every kind of read: the head, a walk
// past it (JPEG, AIFF) and the tail (Ogg), each once from a chunk too large
// to share a window (its head read alone, the walk and the tail with reads
// of their own) and once from small chunks that share one.
Bytes fault_collection() {
    using namespace bbt;
    // Longer than the 4 KiB head, so the frame header needs a further read, yet small enough for
    // the chunk to share a window.
    const Bytes app1 = jpeg_segment(0xE1, Bytes(5000, 0x20));
    const Bytes app1_large = jpeg_segment(0xE1, Bytes(40000, 0x20));
    Blorb b;
    b.chunk("JPEG", jpeg(41, 31, app1_large));
    // Sound data first, so that the walk has to step over 40000 bytes to reach "COMM".
    b.form("AIFF", cat({iff_chunk("SSND", Bytes(40000, 1)), comm(1, 9, 8, extended(11025))}));
    // The last page alone holds 40000 bytes, which places its header, and so the frame count, far
    // from the end of the chunk.
    b.chunk("OGGV", ogg_with_tail({ogg_page(4, 5, 0x1234, 1, {Bytes(40000, 1)})}));
    b.chunk("JPEG", jpeg(40, 30, app1));
    b.form("AIFF", cat({iff_chunk("SSND", Bytes(5000, 1)), comm(2, 9, 16, extended(8000))}));
    b.chunk("OGGV", ogg_with_tail({ogg_page(4, 3, 0x1234, 1, {Bytes(9000, 1)})}));
    b.chunk("PNG ", png(1, 2));
    return b.build();
}

// Asks for every chunk's record; the first failure ends the run.
bb_error_code all_records(bb_map_record *map) {
    // Written as a callback for fault_loop(), which needs the first error code unchanged to
    // compare with the fault it injected. The window test below uses it too, to fill all records
    // in table order.
    for (int32_t i = 0; i < map->chunk_count; i++) {
        const bb_content_info *info = marker();
        bb_error_code err = bb_get_content_info(map, i, &info);
        if (err != BB_OK) {
            // Checked here and not in the test, because the pointer is gone once the code is
            // returned.
            EXPECT_EQ(info, nullptr);
            return err;
        }
        EXPECT_NE(info, nullptr);
    }
    return BB_OK;
}

TEST(ContentInfo, EveryFaultGivesItsCodeAndLeaksNothing) {
    // Reads fail byte by byte: every one near the start and the end of the
    // run, and a sample between.
    bbt::FaultLoopOptions options;
    options.max_k = 99999;
    options.read_head = 64;
    options.read_tail = 300;
    options.read_stride = 37;
    // The run is repeated for the keeping call and the copying call, since the two differ in what
    // they leave behind when a read fails midway.
    bbt::fault_loop(fault_collection(), all_records, options);
    bbt::fault_loop(fault_collection(), [](bb_map_record *map) {
        for (int32_t i = 0; i < map->chunk_count; i++) {
            bb_content_info info;
            // Uses the code as a truth value, which works as long as BB_OK is 0.
            if (bb_error_code err = bb_read_content_info(map, i, &info)) return err;
        }
        return BB_OK;
    }, options);
}

// ---------------------------------------------------------------------------
// Reading through the window.

// Small chunks share the reads of their heads: one seek and one read fetch
// every head that lies in the window, a large chunk gets its head alone,
// and the small chunks after it a window of their own.  The facts are those
// of the map-less reading, whatever window the head came from.
TEST(ContentInfo, SmallChunksShareAWindowAndLargeOnesAreReadAlone) {
    using namespace bbt;
    struct Layout {
        const char *name;
        int before, after;       // small chunks around the large one
        uint32_t large;          // its length, 0 for none
        long seeks;              // seeks for every head, at most
    };
    // The seek limits follow from the order of the chunks. Small ones around a large one need
    // three: a window before it, the large chunk's head, a window after it. With the large chunk
    // first, the leading window drops out and two are left.
    const Layout layouts[] = {
        {"200 small chunks", 200, 0, 0, 1},
        {"small, a chunk of 40 KiB, small", 50, 50, 40u << 10, 3},
        {"small, a chunk of 1 MiB, small", 50, 50, 1u << 20, 3},
        {"a chunk of 1 MiB first", 0, 100, 1u << 20, 2},
    };
    for (const Layout &l : layouts) {
        Blorb b;
        // Four formats in turn, with k built into a width or a frame total, so neighbouring chunks
        // have different facts and a head taken from the wrong place in the window is noticed. The
        // widths use k + 1 because a PNG of width 0 is an error.
        auto small = [&b](int k) {
            switch (k % 4) {
            case 0: b.chunk("PNG ", png(static_cast<uint32_t>(k + 1), 7)); break;
            case 1: b.chunk("JPEG", jpeg(static_cast<uint16_t>(k + 1), 9)); break;
            case 2: b.chunk("OGGV", ogg_vorbis(2, 22050, static_cast<uint64_t>(k) * 100)); break;
            default: b.form("AIFF", aiff_inner(1, static_cast<uint32_t>(k), 8, 11025)); break;
            }
        };
        for (int k = 0; k < l.before; k++) small(k);
        // Stays -1 when the layout has no large chunk, which skips the last check of the loop.
        int large = -1;
        if (l.large)
            large = b.chunk("PNG ", cat({png(640, 480), Bytes(l.large - png(640, 480).size(), 0x5A)}));
        // The numbering carries on from the chunks before the large one, so the second group does
        // not repeat the facts of the first.
        for (int k = 0; k < l.after; k++) small(l.before + k);
        const Bytes bytes = b.build();
        Collection col(bytes);
        bbt::FaultStream &s = col.stream();
        // Taken after the map was opened, so that walking the chunk headers is not charged to the
        // content reads.
        const long seeks = s.seeks;
        const uint64_t served = s.served;
        ASSERT_EQ(all_records(col.map()), BB_OK) << l.name;
        EXPECT_LE(s.seeks - seeks, l.seeks) << l.name;
        // Two windows and the large chunk's head, never its body.
        EXPECT_LE(s.served - served, 3u * 64 * 1024) << l.name;
        // The records are already kept by now, so these calls return what was decoded through the
        // shared windows.
        for (int32_t i = 0; i < col.map()->chunk_count; i++) {
            const bb_chunk_entry &c = col.map()->chunks[i];
            const bb_content_info *info = nullptr;
            ASSERT_EQ(bb_get_content_info(col.map(), i, &info), BB_OK) << l.name << " " << i;
            // A fresh stream for each chunk, and no map, so this decoding cannot gain from
            // anything read earlier.
            FaultStream plain(bytes);
            bb_content_info alone;
            ASSERT_EQ(bbi_identify_content(plain.fp, c.data_pos, c.length, c.type, &alone), BB_OK)
                << l.name << " " << i;
            EXPECT_EQ(std::memcmp(info, &alone, sizeof alone), 0) << l.name << " chunk " << i;
        }
        if (large >= 0) {
            const bb_content_info *info = nullptr;
            // The chunk is a real 640 by 480 PNG followed by filler, so its facts lie entirely in
            // the head.
            ASSERT_EQ(bb_get_content_info(col.map(), b.position(large), &info), BB_OK) << l.name;
            EXPECT_EQ(info->width, 640u) << l.name;
        }
    }
}

// ---------------------------------------------------------------------------
// Bounded reading.

// A read-only stream over a virtual file of any size: zeros except for the
// pieces placed in it.  It counts the bytes it hands out.
class VirtualFile {
public:
    explicit VirtualFile(uint64_t size) : size_(size) {}
    ~VirtualFile() {
        // The object owns the stream that open() returned, so the caller must not close it as
        // well.
        if (fp_) fclose(fp_);
    }
    // The bytes are copied in. Pieces may be placed in any order; where two overlap, the one
    // placed later wins, as do_read() copies them in this order.
    void place(uint64_t at, const Bytes &bytes) { pieces_.push_back({at, bytes}); }
    // To be called once for each object. The stream keeps a pointer to this object as its cookie,
    // so the object has to outlive all use of it and must not be moved.
    FILE *open() {
        cookie_io_functions_t io;
        io.read = &VirtualFile::do_read;
        io.write = nullptr;
        io.seek = &VirtualFile::do_seek;
        // No close function is needed: closing the stream frees nothing here, and the pieces go
        // with the object.
        io.close = nullptr;
        fp_ = fopencookie(this, "rb", io);
        // Unbuffered: every byte counted is one the library asked for.
        if (fp_) setvbuf(fp_, nullptr, _IONBF, 0);
        return fp_;
    }
    // Grows with each read served. A test takes the value before and after a call and looks at the
    // difference.
    uint64_t bytes_read = 0;

private:
    // The offset counts from the start of the virtual file, not from a chunk.
    struct Piece {
        uint64_t at;
        Bytes bytes;
    };
    static ssize_t do_read(void *cookie, char *buf, size_t n) {
        VirtualFile *f = static_cast<VirtualFile *>(cookie);
        // Zero tells the C library that the file has ended. It also covers a position beyond the
        // end, which do_seek() allows, and keeps the subtraction below from wrapping.
        if (f->pos_ >= f->size_) return 0;
        if (n > f->size_ - f->pos_) n = static_cast<size_t>(f->size_ - f->pos_);
        // Zeros first and the pieces on top, so the gaps between pieces need no handling of their
        // own.
        std::memset(buf, 0, n);
        for (const Piece &p : f->pieces_) {
            // The overlap of the piece with the range being read. For a piece of 8 bytes at 12 and
            // a read of 10 bytes from 16, lo is 16 and hi is 20: four bytes go to the start of
            // buf, taken from offset 4 of the piece. With no overlap lo is not below hi and
            // nothing is copied.
            const uint64_t lo = std::max(p.at, f->pos_);
            const uint64_t hi = std::min(p.at + p.bytes.size(), f->pos_ + n);
            if (lo < hi) std::memcpy(buf + (lo - f->pos_), p.bytes.data() + (lo - p.at), hi - lo);
        }
        f->pos_ += n;
        f->bytes_read += n;
        return static_cast<ssize_t>(n);
    }
    static int do_seek(void *cookie, off64_t *offset, int whence) {
        VirtualFile *f = static_cast<VirtualFile *>(cookie);
        // Signed arithmetic, so that a negative offset from the current position or the end works
        // before the result is tested.
        const int64_t base = whence == SEEK_SET ? 0
                             : whence == SEEK_CUR ? static_cast<int64_t>(f->pos_)
                                                  : static_cast<int64_t>(f->size_);
        // Tested before the conversion to unsigned, which would turn a negative position into a
        // huge one.
        if (base + *offset < 0) return -1;
        // A position past the end is accepted and simply reads as the end of the file. The new
        // position also has to go back through offset, because the C library takes it from there.
        f->pos_ = static_cast<uint64_t>(base + *offset);
        *offset = static_cast<off64_t>(f->pos_);
        return 0;
    }
    uint64_t size_;
    uint64_t pos_ = 0;
    std::vector<Piece> pieces_;
    FILE *fp_ = nullptr;
};

TEST(ContentInfo, HugeChunksAreReadOnlyAtTheirEnds) {
    using namespace bbt;
    // Four chunks of 768 MiB each, 3 GiB in all, that exist only as the
    // pieces below: a PNG, a JPEG whose frame header follows 40 segments of
    // 64 KiB, a sampled sound whose COMM follows 700 MiB of sound data, and
    // an Ogg stream whose last page is at its very end.
    const uint32_t chunk_len = 768u << 20;
    // The 12 bytes are the outer header and each chunk adds 8 for its own. The sum, 3221225516, is
    // worked out in 64 bits; it fits an unsigned 32-bit length but not a signed one, so offsets
    // held in signed 32-bit values would fail here.
    const uint64_t total = 12 + 4 * (8 + uint64_t{chunk_len});
    VirtualFile vf(total);
    Bytes head = text("FORM");
    // An IFF length leaves out the 8 bytes of the type and the length field itself.
    put32(head, static_cast<uint32_t>(total - 8));
    head = cat({head, text("IFRS")});
    vf.place(0, head);
    // Running position in the file. After header() it stands on the chunk's data, and each block
    // then moves it past that data.
    uint64_t at = 12;
    auto header = [&](const char *type, uint32_t len) {
        vf.place(at, cat({text(type), be32(len)}));
        at += 8;
    };

    header("PNG ", chunk_len);
    vf.place(at, png(123, 456));
    at += chunk_len;

    header("JPEG", chunk_len);
    Bytes segments{0xFF, 0xD8};
    uint64_t jpos = at + 2;
    vf.place(at, segments);
    for (int k = 0; k < 40; k++) {
        // The length field counts itself but not the 2 marker bytes, so the step to the next
        // segment is 2 + 65535 = 65537 bytes. Only these four bytes are placed; the content of a
        // segment reads as zeros and is to be skipped.
        vf.place(jpos, Bytes{0xFF, 0xE2, 0xFF, 0xFF});
        jpos += 2 + 0xFFFF;
    }
    // After 40 steps the frame header lies 2621480 bytes beyond the start marker, so reading
    // straight through to it would break the limit checked below.
    vf.place(jpos, jpeg_frame(0xC1, 7000, 5000));
    at += chunk_len;

    // A nested form: its header is the chunk header.
    const uint32_t ssnd = 700u << 20;
    vf.place(at, cat({text("FORM"), be32(chunk_len), text("AIFF"), text("SSND"), be32(ssnd)}));
    // The offset 20 is the form's 12 bytes and the 8-byte header of "SSND". The sound length is
    // even, so no pad byte comes between. The frame count is the largest the field can hold.
    vf.place(at + 20 + ssnd, comm(2, 0xFFFFFFFFu, 16, extended(48000)));
    // header() was not used for this chunk, so its 8 bytes are added here.
    at += 8 + chunk_len;

    header("OGGV", chunk_len);
    vf.place(at, ogg_page(2, 0, 7, 0, {vorbis_id(2, 32000)}));
    // The granule position needs more than 32 bits, which shows that the frame total is carried in
    // full.
    const Bytes last = ogg_page(4, 0x123456789ull, 7, 99, {Bytes(500, 1)});
    // Placed backwards from the end of the chunk, so the page's last byte is the chunk's last
    // byte, where a search of the tail must find it.
    vf.place(at + chunk_len - last.size(), last);
    at += chunk_len;
    // Catches a slip in the layout above before it appears as a confusing library failure.
    ASSERT_EQ(at, total);

    FILE *fp = vf.open();
    ASSERT_NE(fp, nullptr);
    bb_map_record *map = nullptr;
    ASSERT_EQ(bb_create_map(fp, &map), BB_OK);
    ASSERT_EQ(map->chunk_count, 4);

    const Expect expected[] = {
        Expect(BB_CONTENT_PNG, BB_SIGNATURE_MATCH).size(123, 456),
        Expect(BB_CONTENT_JPEG, BB_SIGNATURE_MATCH).size(7000, 5000),
        Expect(BB_CONTENT_AIFF, BB_SIGNATURE_NONE).form("AIFF").sound(2, 48000, 0xFFFFFFFFu, 16),
        Expect(BB_CONTENT_OGG_VORBIS, BB_SIGNATURE_MATCH).sound(2, 32000, 0x123456789ull, 0),
    };
    for (int32_t i = 0; i < 4; i++) {
        // Measured for each chunk on its own, so a costly one cannot hide behind three cheap ones.
        const uint64_t before = vf.bytes_read;
        const bb_content_info *info = nullptr;
        ASSERT_EQ(bb_get_content_info(map, i, &info), BB_OK) << i;
        expect_info(info, expected[i], bb_id_to_string(map->chunks[i].type));
        const uint64_t used = vf.bytes_read - before;
        // 4 KiB of head, 8 KiB of Ogg tail, a few headers of the walks.
        EXPECT_LE(used, 16u * 1024) << "chunk " << i << " read " << used << " bytes";
        std::printf("chunk %d (%s, %u bytes): %llu bytes read\n", i,
                    bb_id_to_string(map->chunks[i].type), map->chunks[i].length,
                    static_cast<unsigned long long>(used));
    }
    // The map goes first, while the stream is still open; the stream is closed later by the
    // destructor of vf.
    EXPECT_EQ(bb_destroy_map(map), BB_OK);
}

// ---------------------------------------------------------------------------
// The real collections, each value compared with a reading made here.

uint32_t be32_at(const Bytes &b, uint64_t p) {
    // Widened to uint32_t before the shift, because a byte would otherwise become a signed int and
    // a high one shifted by 24 would reach its sign bit. The position is not checked; p + 3 must
    // lie inside b.
    return (uint32_t{b[p]} << 24) | (uint32_t{b[p + 1]} << 16) | (uint32_t{b[p + 2]} << 8) | b[p + 3];
}
uint32_t be16_at(const Bytes &b, uint64_t p) { return (uint32_t{b[p]} << 8) | b[p + 1]; }
// Ogg and Vorbis store their numbers with the low byte first, unlike the IFF chunks around them.
uint32_t le32_at(const Bytes &b, uint64_t p) {
    return b[p] | (uint32_t{b[p + 1]} << 8) | (uint32_t{b[p + 2]} << 16) | (uint32_t{b[p + 3]} << 24);
}

// The frame size by a plain segment walk over the bytes in memory (the
// files here hold no fill bytes and no markers without a segment): every
// segment before the first SOFn is skipped by its length, so that a
// thumbnail inside an APP segment is never taken for the frame.
bool jpeg_size_by_walk(const Bytes &b, uint64_t from, uint64_t to, uint32_t *w, uint32_t *h) {
    // Starts behind the two bytes of the start-of-image marker.
    uint64_t i = from + 2;
    // The furthest byte used is the low half of the width at i + 8, so the bound keeps the reads
    // inside the chunk. A byte other than 0xFF where a marker should be ends the walk without a
    // result.
    while (i + 9 < to && b[i] == 0xFF) {
        const uint8_t m = b[i + 1];
        // Markers 0xC0 to 0xCF are frame headers except for three that share the range: 0xC4 for
        // Huffman tables, 0xC8 reserved, and 0xCC for arithmetic coding conditions. From the
        // marker on, a frame has 2 bytes of marker, 2 of length and 1 of precision, then the
        // height at 5 and the width at 7.
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            *h = be16_at(b, i + 5);
            *w = be16_at(b, i + 7);
            return true;
        }
        // The stored length includes its own two bytes, so only the marker's two are added.
        i += 2 + be16_at(b, i + 2);
    }
    return false;
}

TEST(ContentInfoRealData, FactsAgreeWithTheBytes) {
    const std::string dir = bbt::realdata_dir();
    // The collections are optional, and a machine without them reports a skipped test and not a
    // failure.
    if (dir.empty()) GTEST_SKIP() << "no real collections at " << BLORB_REALDATA_DIR;
    int pictures = 0, stories = 0, oggs = 0, aiffs = 0, covers = 0, files = 0;
    for (const std::string &name : bbt::names_in(dir)) {
        // Matches on the name, so "x.zblorb", "x.gblorb" and "x.blb" are taken and other files in
        // the directory are ignored.
        if (name.find("blorb") == std::string::npos && name.find(".blb") == std::string::npos) continue;
        files++;
        // A second copy of the file in memory. The expected values are read from it with the
        // helpers above, so the decoder under test has no part in them.
        const Bytes bytes = bbt::read_file(dir + "/" + name);
        FILE *fp = fopen((dir + "/" + name).c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        bb_map_record *map = nullptr;
        ASSERT_EQ(bb_create_map(fp, &map), BB_OK) << name;
        bool has_cover = false;
        int32_t cover_number = 0;
        for (int32_t i = 0; i < map->chunk_count; i++) {
            const bb_chunk_entry &c = map->chunks[i];
            const std::string where = name + " chunk " + std::to_string(i);
            const bb_content_info *info = nullptr;
            ASSERT_EQ(bb_get_content_info(map, i, &info), BB_OK) << where;
            const uint64_t d = c.data_pos;
            const uint32_t type = c.type;
            // Only the first "Fspc" counts, and its number is what bb_get_cover() is compared with
            // at the end of the file.
            if (type == BB_ID_Fspc && !has_cover) {
                has_cover = true;
                cover_number = static_cast<int32_t>(be32_at(bytes, d));
            }
            if (type == BB_ID_PNG) {
                pictures++;
                // Makes sure the header is where the fixed offsets below assume it: width at 16
                // and height at 20 from the start of the chunk.
                ASSERT_EQ(be32_at(bytes, d + 12), bbt::id("IHDR"));
                expect_info(info, Expect(BB_CONTENT_PNG, BB_SIGNATURE_MATCH)
                                      .size(be32_at(bytes, d + 16), be32_at(bytes, d + 20)), where);
            } else if (type == BB_ID_JPEG) {
                pictures++;
                uint32_t w = 0, h = 0;
                ASSERT_TRUE(jpeg_size_by_walk(bytes, d, d + c.length, &w, &h)) << where;
                expect_info(info, Expect(BB_CONTENT_JPEG, BB_SIGNATURE_MATCH).size(w, h), where);
            } else if (type == BB_ID_ZCOD) {
                stories++;
                const uint32_t v = bytes[d];
                // The header stores the length divided by this unit, so it has to be multiplied
                // back.
                const uint32_t unit = v <= 3 ? 2 : v <= 5 ? 4 : 8;
                char serial[6];
                // The header fields used here are the release at 2, the serial at 0x12, the length
                // at 0x1A and the checksum at 0x1C.
                std::memcpy(serial, &bytes[d + 0x12], 6);
                expect_info(info, Expect(BB_CONTENT_ZCODE, BB_SIGNATURE_MATCH)
                                      .story(v, be16_at(bytes, d + 0x1C), be16_at(bytes, d + 0x1A) * unit)
                                      .issue(be16_at(bytes, d + 2), serial), where);
                // At most, not equal: a story file may be padded beyond the length its header
                // gives.
                EXPECT_LE(info->story_length, c.length) << where;
            } else if (type == BB_ID_GLUL) {
                stories++;
                char serial[6];
                // The info block begins at 36, straight after the fixed Glulx header. Within it
                // the release is at 52 and the six serial characters at 54.
                std::memcpy(serial, &bytes[d + 54], 6);
                // Every Glulx story here comes from one compiler family.
                ASSERT_EQ(be32_at(bytes, d + 36), bbt::id("Info")) << where;
                expect_info(info, Expect(BB_CONTENT_GLULX, BB_SIGNATURE_MATCH)
                                      .story(be32_at(bytes, d + 4), be32_at(bytes, d + 32), be32_at(bytes, d + 12))
                                      .issue(be16_at(bytes, d + 52), serial), where);
                // Unlike Z-code, the file length in a Glulx header covers the whole file, so the
                // two must be equal.
                EXPECT_EQ(info->story_length, c.length) << where;
            } else if (type == BB_ID_OGGV) {
                oggs++;
                // Walk every page from the first; the last one's granule.
                uint64_t p = d, granule = 0;
                const uint64_t end = d + c.length;
                // A page has 27 fixed bytes, then one lacing byte for each segment, then the body,
                // whose size is the sum of those bytes.
                while (p + 27 <= end && std::memcmp(&bytes[p], "OggS", 4) == 0) {
                    const uint32_t segs = bytes[p + 26];
                    uint64_t body = 0;
                    for (uint32_t k = 0; k < segs; k++) body += bytes[p + 27 + k];
                    // Overwritten on each page, so the value left at the end is the last page's.
                    // It is a 64-bit number, low half first, at offset 6.
                    granule = le32_at(bytes, p + 6) | (uint64_t{le32_at(bytes, p + 10)} << 32);
                    p += 27 + segs + body;
                }
                // Reaching the end exactly proves that the walk stayed on page boundaries, and so
                // that the granule really is the last one.
                ASSERT_EQ(p, end) << where << ": pages do not fill the chunk";
                // The first packet follows the first page's lacing bytes, whose count is at 26.
                // Its channel count is then at 11 and its rate at 12.
                const uint64_t id = d + 27 + bytes[d + 26];
                ASSERT_EQ(std::memcmp(&bytes[id], "\x01vorbis", 7), 0);
                expect_info(info, Expect(BB_CONTENT_OGG_VORBIS, BB_SIGNATURE_MATCH)
                                      .sound(bytes[id + 11], le32_at(bytes, id + 12), granule, 0), where);
            } else if (type == BB_ID_FORM && be32_at(bytes, d + 8) == BB_ID_AIFF) {
                aiffs++;
                // The first "COMM" in the form's bytes; the rate through the
                // floating-point unit.
                uint64_t p = d + 12;
                while (p + 4 < d + c.length && std::memcmp(&bytes[p], "COMM", 4) != 0) p++;
                // The 26 bytes are the 8-byte chunk header and the 18 bytes of fields read below.
                ASSERT_LT(p + 26, d + c.length) << where;
                const uint64_t q = p + 8;
                // Takes off the bias of 16383 and another 63, because the mantissa is used as a
                // 64-bit whole number. For 44100 the stored exponent is 16398, giving -48, and the
                // mantissa is 44100 * 2^48.
                const int exponent = static_cast<int>(be16_at(bytes, q + 8) & 0x7FFF) - 16383 - 63;
                const uint64_t mantissa = (uint64_t{be32_at(bytes, q + 10)} << 32) | be32_at(bytes, q + 14);
                // Rounds down, as the library is expected to do for a fractional rate such as the
                // 22050.5 in the table.
                const auto rate = static_cast<uint32_t>(std::floor(std::ldexp(static_cast<long double>(mantissa), exponent)));
                expect_info(info, Expect(BB_CONTENT_AIFF, BB_SIGNATURE_NONE)
                                      .form("AIFF")
                                      .sound(be16_at(bytes, q), rate, be32_at(bytes, q + 2), be16_at(bytes, q + 6)), where);
            } else if (type == BB_ID_TEXT || type == BB_ID_BINA) {
                // Just the format is checked, since these types have no header whose values could
                // be compared.
                EXPECT_EQ(info->format, type == BB_ID_TEXT ? BB_CONTENT_TEXT : BB_CONTENT_BINARY) << where;
            } else if (type == BB_ID_FORM) {
                // Reached only by forms that the AIFF branch above did not take, so the order of
                // the two matters. The type is at 8 because the entry starts at the form's own
                // header.
                expect_info(info, Expect(BB_CONTENT_FORM, BB_SIGNATURE_NONE).form(bb_id_to_string(be32_at(bytes, d + 8))), where);
            }
        }
        // An unlikely cover number, so that the check after BB_E_NOTFOUND can tell that the call
        // left the variable alone.
        int32_t cover = -12345;
        const bb_error_code err = bb_get_cover(map, &cover);
        if (has_cover) {
            covers++;
            EXPECT_EQ(err, BB_OK) << name;
            EXPECT_EQ(cover, cover_number) << name;
        } else {
            EXPECT_EQ(err, BB_E_NOTFOUND) << name;
            EXPECT_EQ(cover, -12345) << name;
        }
        // The map is destroyed first and the file closed after it, because the map does not close
        // a stream the caller opened.
        EXPECT_EQ(bb_destroy_map(map), BB_OK);
        fclose(fp);
    }
    // What SOURCES.md lists: 11 files, 5 with a cover, one Ogg, 6 AIFF.
    EXPECT_EQ(files, 11);
    EXPECT_EQ(covers, 5);
    EXPECT_EQ(oggs, 1);
    EXPECT_EQ(aiffs, 6);
    EXPECT_EQ(stories, 11);
    // A lower bound in place of an exact count; it makes sure that the picture branches really
    // ran.
    EXPECT_GT(pictures, 30);
}

} // namespace
