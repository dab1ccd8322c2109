// Writes the fuzzer's seed corpus: one small collection per structure the
// map builder and the tool handle, each named after that structure, so that
// mutation starts next to every branch instead of having to find it.
//
//   make_corpus OUTPUT-FOLDER
//
// The files are committed in fuzz/corpus; run this (make corpus) again after
// changing it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "blorbwriter.h"
#include "contentwriter.h"
#include "pngwriter.h"

using namespace bbt;

namespace {

// Set once by main() before the first seed is built; put() joins it to every name. Nothing here
// creates the folder, so if it does not exist fopen() fails and each seed counts as a failure.
std::string out_dir;
// Counts failed opens, short writes and failed closes across the run. One file can add two, so
// main() only tests it against zero.
int failures = 0;

// Opens the seed with "wb", which replaces a file of the same name. Two seeds sharing a name would
// therefore leave only the later one, with no error reported, so names have to be unique over all
// the groups.
void put(const std::string &name, const Bytes &bytes) {
    const std::string path = out_dir + "/" + name + ".blb";
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        failures++;
        return;
    }
    // An empty vector's data() may be null, so fwrite() is skipped for it; the "empty_file" seed
    // relies on fopen() alone to create a file of no bytes.
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) failures++;
    // fwrite() may only have filled the stdio buffer, so a full disk can first show up here, when
    // fclose() flushes it.
    if (std::fclose(f) != 0) failures++;
}

// Six characters with no terminating null, so this can't be used as a C string; code that reads it
// has to count to six, as the loops in story() and glulx_story() do.
const char kSerial[6] = {'2', '6', '0', '1', '0', '1'};

// A story chunk with a plausible version-5 header.
Bytes story(size_t size = 64) {
    // size has to be at least 4, because the bytes at 0 and 3 are written without a check; the
    // smallest caller passes 8.
    Bytes s(size, 0);
    s[0] = 5;
    s[3] = 7;
    // Copies only as much of the serial as fits. The field runs from 0x12 to 0x17, so story(16)
    // gets none of it, while 24 bytes or more hold all six digits.
    for (int i = 0; i < 6 && 0x12 + i < static_cast<int>(size); i++)
        s[static_cast<size_t>(0x12 + i)] = static_cast<uint8_t>(kSerial[i]);
    return s;
}

// The PNG signature and filler, with no real chunks behind it. Inside this namespace the name
// hides bbt::png, so code that wants a picture with true dimensions has to write bbt::png. The
// default size is 8 + 9 = 17 bytes, an odd length, which also brings in a pad byte.
Bytes png(size_t extra = 9) { return cat({Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, Bytes(extra, 7)}); }

// Returns only what goes inside the form, 26 bytes of COMM and 12 of SSND; the caller hands it to
// form(), which takes the AIFF type separately.
Bytes aiff() {
    return cat({text("COMM"), be32(18), Bytes(18, 1), text("SSND"), be32(4), Bytes(4, 0)});
}

// A collection with an index over a story, two pictures and a sound, and
// every hint and text chunk: the shape most real files have.
Blorb full() {
    Blorb b;
    int exec = b.chunk("ZCOD", story());
    int p1 = b.chunk("PNG ", png());
    int p2 = b.chunk("JPEG", cat({Bytes{0xFF, 0xD8, 0xFF}, Bytes(10, 3)}));
    int snd = b.form("AIFF", aiff());
    // An entry is a usage, a number and the value chunk() or form() returned, so no offset is
    // worked out by hand. The numbers have to agree with the hint chunks below: Reso has rows for
    // pictures 1 and 2, and Loop has one for sound 3.
    b.index({{"Exec", 0, exec}, {"Pict", 1, p1}, {"Pict", 2, p2}, {"Snd ", 3, snd}});
    // 7 and kSerial are the same release and serial that story() puts in the header, so the
    // identifier and the story agree on both.
    b.chunk("IFhd", ifhd(7, kSerial, 0xbeef));
    b.chunk("RelN", reln(7));
    b.chunk("Reso", reso(Window{600, 400, 320, 200, 1280, 960},
                         {{1, 1, 1, 1, 2, 2, 1}, {2, 2, 3, 0, 0, 0, 0}}));
    b.chunk("Loop", loop({{3, 0}}));
    b.chunk("Plte", plte({{255, 0, 0}, {0, 0, 255}}));
    b.chunk("(c) ", text("Copyright 2026 nobody"));
    b.chunk("AUTH", text("An author"));
    b.chunk("ANNO", text("An annotation."));
    return b;
}

// One resource of each usage in a plain indexed collection, with the chunk
// under test appended after the index.
Bytes indexed_with(const char *type, const Bytes &data) {
    // Picture and sound both have number 1, so a Reso or Loop row numbered 1 finds its resource
    // and a row with another number finds none. The rest of the collection stays fixed, which
    // leaves the chunk under test as the only difference between these seeds.
    Blorb b;
    int exec = b.chunk("ZCOD", story(16));
    int pic = b.chunk("PNG ", png(2));
    int snd = b.chunk("OGGV", Bytes(6, 5));
    b.index({{"Exec", 0, exec}, {"Pict", 1, pic}, {"Snd ", 1, snd}});
    b.chunk(type, data);
    return b.build();
}

// Joins parts with no Blorb involved, so the lengths written in the headers may disagree with the
// bytes that follow them.
Bytes raw(std::initializer_list<Bytes> parts) { return cat(parts); }

void container() {
    put("empty_file", Bytes{});
    // Ends after 8 bytes, before the form type that the length of 4 announces.
    put("short_header", raw({text("FORM"), be32(4)}));
    put("not_form", raw({text("RIFF"), be32(4), text("IFRS")}));
    put("wrong_form_type", raw({text("FORM"), be32(4), text("AIFF")}));
    put("empty_container", Blorb().build());
    // A length of zero doesn't even cover the four bytes of the form type that follow it.
    put("container_length_zero", raw({text("FORM"), be32(0), text("IFRS")}));
    // 13 is 4 for the form type, 8 for the chunk header and 1 for its data. The "b" sits where the
    // pad byte belongs, just outside the container.
    put("container_length_odd", raw({text("FORM"), be32(13), text("IFRS"), text("AUTH"), be32(1), text("ab")}));
    put("container_length_max", raw({text("FORM"), be32(0xFFFFFFFFu), text("IFRS"), text("AUTH"), be32(2), text("ab")}));
    // A length of 6 ends the container at offset 14, two bytes into the chunk header that starts
    // at 12.
    put("container_header_straddles_end", raw({text("FORM"), be32(6), text("IFRS"), text("AUTH"), be32(0)}));

    Blorb past;
    past.chunk("AUTH", text("abcd"));
    // The declared length reaches 40 bytes past the real end, while the chunk inside remains
    // complete.
    past.set_length(past.natural_length() + 40);
    put("container_longer_than_file", past.build());

    Blorb trailing;
    trailing.chunk("AUTH", text("abcd"));
    trailing.trailing = text("junk after the container");
    put("bytes_after_container", trailing.build());

    Blorb odd;
    odd.chunk("ANNO", text("odd"));
    odd.pad_value = 0xFF;
    put("odd_chunk_padded", odd.build());
    Blorb odd_short;
    odd_short.chunk("ANNO", text("odd"));
    // Takes one byte off the container length, so the pad after the three-byte text is in the file
    // but not counted by the container.
    odd_short.set_length(odd_short.natural_length() - 1);
    put("odd_chunk_missing_pad_in_length", odd_short.build());

    // The chunk's data starts at 20 and would end at 20 + 0xFFFFFFE0 = 0xFFFFFFF4, inside a
    // container that ends at 0xFFFFFFF8. The sums still fit 32 bits, though only one byte of data
    // exists.
    put("chunk_length_near_4g", raw({text("FORM"), be32(0xFFFFFFF0u), text("IFRS"), text("ANNO"), be32(0xFFFFFFE0u), text("x")}));
    // Lengths that fit the container exactly, in a file far shorter than
    // they claim: a live map whose chunk cannot be read.
    put("huge_chunk_in_short_file", raw({text("FORM"), be32(0xFFFFFF0Cu), text("IFRS"), text("ANNO"), be32(0xFFFFFF00u), text("tiny")}));
    // A record, story name and descriptions past the read limit whose bytes
    // the file lacks: refused by their length (the fuzz target pads such a
    // file with zeros to reach the length-only refusal).
    for (const char *type : {"IFmd", "SNam", "RDes"}) {
        const uint32_t length = 0x01000001u; // one byte past 16 MiB
        // The container length is the form type (4), the chunk header (8), the data and one pad
        // byte, since the data length is odd: 0x01000001 + 13 = 0x0100000E. With that sum right,
        // the lengths agree with each other and only the file is short.
        put(std::string("read_limit_") + type,
            raw({text("FORM"), be32(4 + 8 + length + 1), text("IFRS"), text(type), be32(length), text("<ifindex")}));
    }
    // The same exact fit as the huge chunk above, now for a nested form: 4 + 8 + 0xFFFFFF00 =
    // 0xFFFFFF0C. Forms get their own seed because their data begins with an inner type.
    put("huge_form_in_short_file", raw({text("FORM"), be32(0xFFFFFF0Cu), text("IFRS"), text("FORM"), be32(0xFFFFFF00u), text("AIFF")}));
    // The scan's next position passes 2^32 - 1 while still inside the container.
    put("chunk_start_past_4g", raw({text("FORM"), be32(0xFFFFFFFFu), text("IFRS"), text("ZCOD"), be32(0xFFFFFFECu), Bytes(8, 0)}));
    // The inner form's data starts at 20, and 20 + 0xFFFFFFFC is 2^32 + 16. Kept in 32 bits that
    // would wrap to 16 and seem to lie inside the container, so the end has to be compared in a
    // wider type or by subtraction.
    put("form_length_near_4g", raw({text("FORM"), be32(0xFFFFFFF0u), text("IFRS"), text("FORM"), be32(0xFFFFFFFCu), text("AIFF")}));

    Blorb trunc;
    trunc.chunk("ZCOD", story(200));
    Bytes t = trunc.build();
    // Drops the last 150 bytes after the lengths were written. The chunk still claims 200 bytes of
    // story, of which 50 remain.
    t.resize(t.size() - 150);
    put("truncated_chunk_data", t);

    Blorb nested;
    int f = nested.form("AIFF", aiff());
    int g = nested.form("FORM", cat({text("XXXX"), be32(0)})); // a form inside a form, odd inner type
    nested.index({{"Snd ", 1, f}, {"Snd ", 2, g}});
    put("nested_forms", nested.build());

    Blorb many;
    // Sizes run from 0 to 16, so the first chunk is empty and padded and unpadded chunks
    // alternate. There is no index, which leaves the chunk scan as the only way to find them.
    for (int i = 0; i < 17; i++) many.chunk(i % 2 ? "PNG " : "JPEG", Bytes(static_cast<size_t>(i), static_cast<uint8_t>(i)));
    put("many_chunks", many.build());

    Blorb zero;
    zero.chunk("ZCOD", Bytes{});
    zero.chunk("(c) ", Bytes{});
    put("zero_length_chunks", zero.build());

    Bytes whole = full().build();
    put("full_collection", whole);
    // Cuts at half the size without regard to chunk borders, while the headers keep the lengths of
    // the whole collection.
    Bytes half(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
    put("full_collection_truncated", half);
}

void index_chunks() {
    {
        Blorb b;
        int exec = b.chunk("ZCOD", story(16));
        int pic = b.chunk("PNG ", png(4));
        b.index({{"Exec", 0, exec}, {"Pict", 1, pic}});
        put("index_basic", b.build());
    }
    {
        Blorb b;
        // Written with chunk() rather than index() so that the count and the bytes after it can be
        // chosen freely; the malformed indexes below do the same.
        b.chunk("RIdx", be32(0));
        b.chunk("PNG ", png());
        put("index_count_zero", b.build());
        Blorb c;
        c.chunk("RIdx", cat({be32(0), Bytes(16, 0xAA)}));
        put("index_count_zero_extra_bytes", c.build());
        Blorb d;
        // Three bytes can't even hold the 32-bit entry count.
        d.chunk("RIdx", Bytes{0, 0, 0});
        put("index_too_short", d.build());
        Blorb e;
        e.chunk("RIdx", cat({be32(1), text("Pict"), be32(1)})); // 12 bytes for one entry
        put("index_length_short_for_count", e.build());
        Blorb f;
        // An index needs 4 + 12 * count bytes. For 0x15555555 entries that is 4 + 0xFFFFFFFC =
        // 2^32, which wraps to 0 in 32 bits and would pass a check against the 16 bytes really
        // there.
        f.chunk("RIdx", cat({be32(0x15555555u), text("Pict"), be32(1), be32(12)}));
        put("index_count_overflows", f.build());
    }
    {
        Blorb b;
        int a = b.chunk("PNG ", png());
        int c = b.chunk("JPEG", Bytes(4, 1));
        // The JPEG comes second in the file but first in the index, so the starts go down from one
        // entry to the next; code that walks both lists in step can't assume they rise together.
        b.index({{"Pict", 1, c}, {"Pict", 2, a}});
        put("index_starts_out_of_order", b.build());
    }
    {
        Blorb b;
        int a = b.chunk("PNG ", png());
        // Res::at() takes a literal offset instead of a chunk. Adding 8 skips the type and length,
        // so the entry points at the PNG's data, where no chunk begins.
        b.index({Res::at("Pict", 1, b.start_of(a) + 8)});
        put("index_start_inside_chunk", b.build());
        Blorb c;
        c.chunk("PNG ", png());
        // Offset 0 is the container's own FORM header, which is not one of the chunks inside it.
        c.index({Res::at("Pict", 1, 0)});
        put("index_start_zero", c.build());
        Blorb d;
        d.chunk("PNG ", png());
        d.index({Res::at("Pict", 1, 0x7FFFFFF0u)});
        put("index_start_beyond_last_chunk", d.build());
    }
    {
        Blorb c;
        int pic = c.chunk("PNG ", png());
        // The second entry repeats the first exactly. The third has the same number and chunk but
        // another usage, so it is a separate resource, not a duplicate.
        c.index({{"Pict", 1, pic}, {"Pict", 1, pic}, {"Snd ", 1, pic}});
        put("index_duplicate_entries", c.build());
        Blorb d;
        int p = d.chunk("PNG ", png());
        int q = d.chunk("RelN", reln(1));
        // Covers both ends of the signed number range along with -1 and 0. The last three usages
        // are given as plain integers with no printable four-letter form, so a report that prints
        // usages as text has to deal with them.
        d.index({{"Pict", INT32_MIN, p}, {"Pict", -1, p}, {"Pict", 0, p}, {"Pict", INT32_MAX, q},
                 {0xFFFFFFFFu, 5, q}, {0x80000000u, -5, q}, {0u, 0, q}});
        put("index_extreme_numbers_and_usages", d.build());
        Blorb e;
        e.chunk("PNG ", png());
        // The index names itself: it is the first chunk, at offset 12.
        e.index({Res::at("Pict", 1, 12)});
        put("index_names_itself", e.build());
    }
    {
        Blorb b;
        int pic = b.chunk("PNG ", png());
        b.index({{"Pict", 1, pic}});
        b.chunk("RIdx", be32(0));
        put("index_twice", b.build());
        Blorb c;
        c.chunk("RIdx", be32(0));
        int p = c.chunk("PNG ", png());
        // The -1 keeps this index behind the chunks already added, so the empty one stays first
        // and a reader that uses the first index finds no resources.
        c.index({{"Pict", 1, p}}, -1);
        put("index_twice_first_empty", c.build());
    }
    {
        Blorb b;
        int pic = b.chunk("PNG ", png());
        int snd = b.chunk("OGGV", Bytes(6, 5));
        b.chunk("Reso", reso(Window{1, 2, 3, 4, 5, 6}, {{1, 1, 1, 0, 0, 0, 0}}));
        b.chunk("Loop", loop({{1, 2}}));
        // With -1 the index lands after Reso and Loop. A reader going front to back meets their
        // numbers before it knows which chunks are picture 1 and sound 1.
        b.index({{"Pict", 1, pic}, {"Snd ", 1, snd}}, -1);
        put("index_after_hints", b.build());
    }
}

void hint_chunks() {
    // These two seeds stand on either side of a length limit: 13 bytes hold the whole identifier,
    // 12 stop one byte short.
    put("ifhd_13_bytes", indexed_with("IFhd", ifhd(2, kSerial, 0x1234, 13)));
    put("ifhd_12_bytes", indexed_with("IFhd", ifhd(2, kSerial, 0x1234, 12)));
    {
        Blorb b;
        b.chunk("IFhd", ifhd(1, kSerial, 1));
        // Differs from the first in release, serial, checksum and size, so keeping the first and
        // letting the second replace it give different results.
        b.chunk("IFhd", ifhd(2, "ABCDEF", 2, 20));
        put("ifhd_twice", b.build());
    }
    put("reln_ok", indexed_with("RelN", reln(0xFFFF)));
    put("reln_3_bytes", indexed_with("RelN", Bytes{0, 1, 2}));
    put("reln_empty", indexed_with("RelN", Bytes{}));

    // The window is six 32-bit numbers, 24 bytes, with no entries after it; the next seed has 23
    // and so falls one byte short. The two large values would turn negative in a signed type.
    put("reso_window_only", indexed_with("Reso", reso(Window{640, 480, 0, 0, 0xFFFFFFFFu, 0x80000000u})));
    put("reso_23_bytes", indexed_with("Reso", Bytes(23, 1)));
    // An entry is a picture number and three ratios, here 0/0, 3/0 and 4294967295/1, so code that
    // divides or compares them meets zero denominators as well as the largest numerator.
    put("reso_one_entry", indexed_with("Reso", reso(Window{1, 1, 1, 1, 1, 1}, {{1, 0, 0, 3, 0, 0xFFFFFFFFu, 1}})));
    // An entry takes seven 32-bit numbers, 28 bytes. The 27 after the window are one short, so the
    // number of whole entries rounds down to zero.
    put("reso_entry_partial", indexed_with("Reso", cat({reso(Window{1, 1, 1, 1, 1, 1}), Bytes(27, 0)})));
    // indexed_with() has only picture 1, so the row for picture 5 refers to no resource.
    put("reso_missing_picture", indexed_with("Reso", reso(Window{1, 1, 1, 1, 1, 1}, {{5, 1, 1, 1, 1, 1, 1}})));
    put("reso_same_picture_twice", indexed_with("Reso", reso(Window{1, 1, 1, 1, 1, 1}, {{1, 1, 1, 1, 1, 1, 1}, {1, 2, 2, 2, 2, 2, 2}})));
    {
        Blorb b;
        int p1 = b.chunk("PNG ", png());
        int p2 = b.chunk("PNG ", png(3));
        b.index({{"Pict", 1, p1}, {"Pict", 2, p2}});
        b.chunk("Reso", reso(Window{1, 1, 1, 1, 1, 1}, {{1, 1, 2, 0, 0, 0, 0}, {2, 3, 4, 0, 0, 0, 0}}));
        // Has a row for picture 7 alone, which the index lacks. If this chunk replaces the first
        // one as a whole, pictures 1 and 2 lose their ratios; if the two were merged, they would
        // keep them.
        b.chunk("Reso", reso(Window{2, 2, 2, 2, 2, 2}, {{7, 1, 1, 1, 1, 1, 1}}));
        put("reso_replaced_by_second", b.build());
        Blorb c;
        int q = c.chunk("PNG ", png());
        c.index({{"Pict", 1, q}, {"Pict", 2, q}});
        // Both picture numbers lead to the same chunk but only number 2 has a ratio, so a lookup
        // by chunk and a lookup by picture number are not the same thing.
        c.chunk("Reso", reso(Window{1, 1, 1, 1, 1, 1}, {{2, 5, 1, 0, 0, 0, 0}}));
        put("reso_two_pictures_one_chunk", c.build());
    }

    put("loop_one_entry", indexed_with("Loop", loop({{1, 257}})));
    // An entry is two 32-bit numbers, 8 bytes, and this is one byte less.
    put("loop_short", indexed_with("Loop", Bytes(7, 9)));
    // 256 has a low byte of zero, so a count cut to 8 bits would turn into 0. The second row is
    // for sound 9, which the index does not have.
    put("loop_repeat_256", indexed_with("Loop", loop({{1, 256}, {9, 3}})));
    put("loop_same_sound_twice", indexed_with("Loop", loop({{1, 1}, {1, 2}})));
    {
        Blorb b;
        int c = b.chunk("PNG ", png());
        // One chunk is both picture 1 and sound 1, so the Reso and Loop rows below attach to the
        // same chunk and neither may overwrite what the other stored.
        b.index({{"Pict", 1, c}, {"Snd ", 1, c}});
        b.chunk("Reso", reso(Window{1, 1, 1, 1, 1, 1}, {{1, 1, 1, 1, 1, 1, 1}}));
        b.chunk("Loop", loop({{1, 0}}));
        put("reso_and_loop_same_chunk", b.build());
        Blorb d;
        int e = d.chunk("PNG ", png());
        d.index({{"Pict", 1, e}, {"Snd ", 1, e}});
        d.chunk("Loop", loop({{1, 0}, {2, 0}, {3, 0}}));
        put("sound_hint_on_picture_chunk", d.build());
        Blorb f;
        int s1 = f.chunk("OGGV", Bytes(3, 1));
        int s2 = f.chunk("OGGV", Bytes(3, 2));
        int s3 = f.chunk("MOD ", Bytes(4, 3));
        f.index({{"Snd ", 1, s1}, {"Snd ", 2, s2}, {"Snd ", 3, s3}});
        f.chunk("Loop", loop({{1, 0}, {2, 5}}));
        f.chunk("Loop", loop({{3, 1}}));
        // An empty chunk after two filled ones. The first covers sounds 1 and 2 and the second
        // only sound 3, so what is left at the end shows whether a later chunk replaces, adds to
        // or clears the earlier rows.
        f.chunk("Loop", Bytes{});
        put("loop_replaced_then_empty", f.build());
    }

    // One byte is a colour depth, whereas longer data is a list of three-byte colours. The seeds
    // here go through several depths, then lengths of 0 and 2, which are neither.
    put("plte_depth_16", indexed_with("Plte", Bytes{16}));
    put("plte_depth_32", indexed_with("Plte", Bytes{32}));
    put("plte_depth_8", indexed_with("Plte", Bytes{8}));
    put("plte_empty", indexed_with("Plte", Bytes{}));
    put("plte_two_bytes", indexed_with("Plte", Bytes{1, 2}));
    put("plte_one_color", indexed_with("Plte", plte({{10, 20, 30}})));
    {
        std::vector<Rgb> colors;
        for (int i = 0; i < 256; i++)
            colors.push_back(Rgb{static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 7});
        // 256 colours take 768 bytes, and the two spare bytes make 770, which is not a multiple of
        // three. It has to be built before the push_back() below, which turns the same list into
        // 257 colours.
        put("plte_256_colors_and_spare_bytes", indexed_with("Plte", cat({plte(colors), Bytes{1, 2}})));
        colors.push_back(Rgb{1, 1, 1});
        put("plte_257_colors", indexed_with("Plte", plte(colors)));
    }
    {
        Blorb b;
        b.chunk("Plte", Bytes{8});
        // The first Plte gives a depth and the second a colour list, so a reader that lets the
        // later one win has to drop the depth as well as store the colours.
        b.chunk("Plte", plte({{1, 2, 3}, {4, 5, 6}}));
        put("plte_twice", b.build());
    }
}

void text_chunks() {
    Blorb b;
    b.chunk("(c) ", text("(c) 2026"));
    b.chunk("AUTH", text("first author"));
    b.chunk("AUTH", text("second author"));
    // A null inside the text, a byte that can't occur in UTF-8 and a newline. Treated as a C
    // string this would end after "a", so the length has to come from the chunk.
    b.chunk("ANNO", Bytes{'a', 0, 'b', 0xFF, '\n'});
    b.chunk("(c)", text("no trailing space: another type"));
    put("texts_every_kind", b.build());

    Blorb s;
    int exec = s.chunk("ZCOD", story(8));
    int odd = s.chunk("????", Bytes{});
    // "/../" as a usage carries path separators into anything that builds file names from usages.
    // The number is INT32_MIN, spelt as a subtraction because 2147483648 doesn't fit an int.
    s.index({{"Exec", 0, exec}, {"Pict", -2147483647 - 1, exec}, {"/../", -7, odd}});
    put("split_names_unusual_usages", s.build());
}


// ---------------------------------------------------------------------------
// Metadata records and IFIDs (library 1.1): records the parser accepts and
// refuses, and stories whose IFID comes from each source.

std::string ifindex(const std::string &inside, const std::string &attrs =
                        " version=\"1.0\" xmlns=\"http://babel.ifarchive.org/protocol/iFiction/\"") {
    // attrs is joined straight onto "<ifindex", so a caller's own attributes have to begin with a
    // space, as the default does.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ifindex" + attrs + ">\n" + inside + "</ifindex>\n";
}

// One story element without a root; ifindex() adds that. Its values exercise the text handling:
// entities, runs of spaces and a tab in the author, and both single and double <br/> in the
// description.
const char kStory[] =
    "<story>\n <identification>\n  <ifid>0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9</ifid>\n"
    "  <ifid>ZCODE-1-260101-0000</ifid>\n  <format>zcode</format>\n </identification>\n"
    " <bibliographic>\n  <title>Seed &amp; Corpus</title>\n  <author>A  B\tand C</author>\n"
    "  <headline>An Interactive Seed</headline>\n  <firstpublished>2026</firstpublished>\n"
    "  <genre>Fiction</genre>\n  <group>Tests</group>\n  <series>S</series>\n"
    "  <seriesnumber>1</seriesnumber>\n  <language>en</language>\n  <forgiveness>Polite</forgiveness>\n"
    "  <description>One.<br/>Two &lt;b&gt;.<br/><br/>Three.</description>\n </bibliographic>\n"
    " <cover>\n  <format>png</format>\n  <height>960</height>\n  <width>960</width>\n"
    "  <description>Cover</description>\n </cover>\n"
    " <zcode><coverpicture>1</coverpicture></zcode>\n</story>\n";

// A Z-code story that carries a marker (its serial lets the scan run).
Bytes marked_zcode(const std::string &marker) {
    Bytes s = story(512);
    // kSerial starts with the same digit, but setting it here keeps the scan condition true if
    // kSerial changes. The old-serial seed overwrites this byte afterwards to get the opposite
    // case.
    s[0x12] = '2';
    // Not bounds-checked: the marker starts at 256 in a 512-byte story, so it may be at most 256
    // characters long.
    for (size_t i = 0; i < marker.size(); i++) s[0x100 + i] = static_cast<uint8_t>(marker[i]);
    return s;
}

// A Glulx story of size bytes: header, an "Info" block when info is set,
// and a marker at marker_at when one is given.
Bytes glulx_story(bool info, size_t size, const std::string &marker = "", size_t marker_at = 0) {
    // size has to be at least 36 for the header, or 60 with the info block, whose serial ends at
    // offset 59. Only the marker loop below checks against size.
    Bytes s(size, 0);
    const std::string magic = "Glul";
    for (size_t i = 0; i < 4; i++) s[i] = static_cast<uint8_t>(magic[i]);
    s[6] = 1;
    s[14] = 0x10;
    s[32] = 0xDE;
    s[35] = 0xAD;
    if (info) {
        const std::string block = "Info";
        for (size_t i = 0; i < 4; i++) s[36 + i] = static_cast<uint8_t>(block[i]);
        // Low byte of the 16-bit release at 52, so the block says release 3, followed directly by
        // the serial.
        s[53] = 3;
        for (int i = 0; i < 6; i++) s[54 + static_cast<size_t>(i)] = static_cast<uint8_t>(kSerial[i]);
    }
    // A marker that runs past the end is cut off rather than written out of range, unlike in
    // marked_zcode().
    for (size_t i = 0; i < marker.size() && marker_at + i < size; i++)
        s[marker_at + i] = static_cast<uint8_t>(marker[i]);
    return s;
}

Bytes with_record(const std::string &xml, const Bytes &exec_story, const char *exec_type = "ZCOD") {
    Blorb b;
    int exec = b.chunk(exec_type, exec_story);
    b.index({{"Exec", 0, exec}});
    b.chunk("IFmd", text(xml));
    return b.build();
}

void metadata_and_ifid() {
    const Bytes plain = story(64);
    put("metadata_full_record", with_record(ifindex(kStory), plain));
    // Puts the UTF-8 byte order mark in front of the XML declaration, which otherwise has to be
    // the very first thing in a document.
    put("metadata_byte_order_mark", with_record("\xEF\xBB\xBF" + ifindex(kStory), plain));
    put("metadata_no_namespace", with_record(ifindex(kStory, " version=\"1.0\""), plain));
    put("metadata_two_stories", with_record(ifindex(std::string(kStory) + kStory), plain));
    // The title inside x:a belongs to a foreign element and must not be taken for the story's. The
    // real title has a nested element, and the description has a br with content instead of an
    // empty one.
    put("metadata_foreign_and_nested",
        with_record(ifindex("<story xmlns:x=\"urn:x\"><x:a><title>no</title></x:a><bibliographic>"
                            "<title>A<i>b</i></title><description>p<br>q<b/></br></description>"
                            "</bibliographic></story>"),
                    plain));
    // U+263A takes three bytes in UTF-8, and the "<x>" in the CDATA section is text, not a tag.
    put("metadata_entities_cdata",
        with_record(ifindex("<story><bibliographic><title>&#x263A; &quot;&apos;<![CDATA[<x>]]></title>"
                            "</bibliographic></story>"),
                    plain));
    put("metadata_malformed", with_record(ifindex("<story><title>open</story>"), plain));
    // The character reference &#38; becomes "&" when the entity is declared, so the value of e is
    // "&e;" and expanding it would never end.
    put("metadata_doctype",
        with_record("<!DOCTYPE ifindex [<!ENTITY e \"&#38;e;\">]><ifindex><story>&e;</story></ifindex>", plain));
    put("metadata_no_story", with_record(ifindex("<other/>"), plain));
    // The story's marker gives another IFID than the two in the record, so the outcome depends on
    // which source is preferred for a record of this version.
    put("metadata_early_version",
        with_record(ifindex(kStory, " version=\"0.90\""), marked_zcode("UUID://ABCDEFGH-0090//")));
    // Built with a count because a literal of nulls would convert to an empty string. The four
    // nulls end up inside the IFmd data, after the closing tag.
    put("metadata_trailing_zeros", with_record(ifindex(kStory) + std::string(4, '\0'), plain));
    // The parser also meets inputs that are a record and nothing else.
    const std::string bare = ifindex(kStory);
    put("record_bare_xml", Bytes(bare.begin(), bare.end()));

    Blorb z;
    int ze = z.chunk("ZCOD", marked_zcode("UUID://6f4957ec-fb20-47c3-83b9-fe3e8751bb00//"));
    z.index({{"Exec", 0, ze}});
    put("ifid_zcode_marker", z.build());
    Blorb zo;
    Bytes old = marked_zcode("UUID://NOT-SCANNED-1//");
    // Changes the serial from 260101 to 860101. The marker is still in the story, so this seed
    // differs from the one before it in whether the scan runs, not only in the text to find.
    old[0x12] = '8';
    int zoe = zo.chunk("ZCOD", old);
    zo.index({{"Exec", 0, zoe}});
    put("ifid_zcode_old_serial", zo.build());
    // A marker across the scan's first block boundary (16 KiB).
    Blorb g;
    int ge = g.chunk("GLUL", glulx_story(true, 16384 + 200, "UUID://STRADDLING-THE-BLOCK//", 16384 - 10));
    g.index({{"Exec", 0, ge}});
    put("ifid_glulx_marker_across_block", g.build());
    Blorb gi;
    int gie = gi.chunk("GLUL", glulx_story(true, 128));
    gi.index({{"Exec", 0, gie}});
    put("ifid_glulx_info", gi.build());
    Blorb gn;
    int gne = gn.chunk("GLUL", glulx_story(false, 40));
    gn.index({{"Exec", 3, gne}});
    put("ifid_glulx_no_info_exec_3", gn.build());
    Blorb hz;
    // An empty index and no story chunk leave IFhd as the only source for an IFID. The next seed
    // does the same with the first 128 bytes of a Glulx story in place of the Z-code identifier.
    hz.index({});
    hz.chunk("IFhd", ifhd(8, "040205", 0x6630));
    put("ifid_ifhd_zcode", hz.build());
    Blorb hg;
    hg.index({});
    hg.chunk("IFhd", glulx_story(true, 128));
    put("ifid_ifhd_glulx", hg.build());
    // The other formats: a digest, Alan's marker, the Hugo and ADRIFT headers.
    const struct {
        const char *name, *type;
        std::string story;
    } others[] = {{"ifid_tads2_digest", "TAD2", "TADS2 story"},
                  {"ifid_alan_marker", "ALAN", "Alan UUID://6F4957EC-FB20-47C3-83B9-FE3E8751BB00// story"},
                  {"ifid_hugo_header", "HUGO", std::string("\x1f" "XY" "03-11-05 story")},
                  {"ifid_adrift_version", "ADRI", std::string("abcdefgh\x93\x45\x3e\x61 story")}};
    for (const auto &o : others) {
        Blorb b;
        int e = b.chunk(o.type, Bytes(o.story.begin(), o.story.end()));
        b.index({{"Exec", 0, e}});
        put(o.name, b.build());
    }
}

// One collection per group of content formats, indexed as resources, and
// the story-information chunks, well-formed and broken.
void content_chunks() {
    const char serial[6] = {'2', '5', '1', '2', '2', '4'};
    {
        Blorb b;
        int p1 = b.chunk("PNG ", bbt::png(640, 480));
        // The bytes ahead of the frame make a walker use three rules: skip a table segment by its
        // length, step over marker 0x01, which has no length, and accept an extra 0xFF as fill
        // before the next marker.
        int p2 = b.chunk("JPEG", jpeg(320, 200, cat({jpeg_segment(0xC4, Bytes(6, 0)), Bytes{0xFF, 0x01, 0xFF}})));
        int p3 = b.chunk("GIF ", gif(16, 9));
        int p4 = b.chunk("Rect", rect(100, 50));
        b.index({{"Pict", 1, p1}, {"Pict", 2, p2}, {"Pict", 3, p3}, {"Pict", 4, p4}});
        b.chunk("Fspc", be32(1));
        b.chunk("RDes", rdes({{"Pict", 1, "A brick building"}, {"Pict", 2, "caf\xC3\xA9"}}));
        b.chunk("RDes", rdes({{"Pict", 3, ""}}));
        put("contents_pictures", b.build());
    }
    {
        Blorb b;
        std::vector<Res> refs;
        int32_t n = 3;
        // Numbers the sounds in the order they are added. n starts at 3 and is captured by
        // reference, so the twelve calls below give sounds 3 to 14, and a call put in the middle
        // renumbers those after it.
        auto add = [&](int c) { refs.push_back({"Snd ", n++, c}); };
        add(b.form("AIFF", aiff_inner(2, 1000, 16, 44100)));
        add(b.form("AIFC", cat({iff_chunk("FVER", be32(1)), comm(1, 5, 8, extended(8000)), iff_chunk("SSND", Bytes(9, 0))})));
        add(b.chunk("OGGV", ogg_vorbis(2, 22050, 4410)));
        add(b.chunk("MOD ", module31("M.K.")));
        add(b.chunk("MOD ", module15()));
        add(b.chunk("MOD ", s3m()));
        add(b.chunk("MOD ", xm(8)));
        add(b.chunk("MOD ", it_module()));
        add(b.chunk("SONG", module31("6CHN")));
        add(b.chunk("WAV ", wav(1, 11025, 8, 64)));
        add(b.chunk("MIDI", midi()));
        add(b.chunk("MP3 ", Bytes{0xFF, 0xFB, 0x90, 0x64, 0, 0, 0, 0}));
        b.index(refs);
        put("contents_sounds", b.build());
    }
    {
        Blorb b;
        int z = b.chunk("ZCOD", zcode(5, 9, serial, 600, 0x84F8, 128));
        int g = b.chunk("GLUL", glulx(0x00030102, 0x100, 0xDEADBEEF, true, 3, serial, 96));
        int t = b.chunk("TEXT", text("Magic purple people\n"));
        int d = b.chunk("BINA", Bytes{0x41, 0x7A});
        int f = b.form("IFZS", iff_chunk("IFhd", Bytes(13, 0)));
        int h = b.chunk("HUGO", Bytes(16, 1));
        b.index({{"Exec", 0, z}, {"Exec", 1, g}, {"Data", 1, t}, {"Data", 2, d}, {"Data", 3, f}, {"Exec", 2, h}});
        // After the byte order mark and "T", the pair D83C DF19 makes the single character
        // U+1F319. D800 is then followed by "x" and DC00 stands last, so each is half a pair that
        // a decoder can't combine.
        b.chunk("SNam", utf16({0xFEFF, 'T', 0xD83C, 0xDF19, 0xD800, 'x', 0xDC00}));
        put("contents_stories", b.build());
    }
    {
        // What the bytes are against what the types say.
        Blorb b;
        b.chunk("PNG ", jpeg(5, 6));
        b.chunk("JPEG", bbt::png(7, 8));
        b.chunk("ZCOD", glulx(0x00030100, 99, 1, false));
        b.chunk("OGGV", module31("FLT8"));
        b.chunk("TEXT", bbt::png(9, 9));
        b.chunk("MOD ", Bytes(700, 0));
        put("contents_mismatched", b.build());
    }
    {
        // Headers cut short or broken after their signature.
        Blorb b;
        const Bytes p = bbt::png(1, 1);
        b.chunk("PNG ", Bytes(p.begin(), p.begin() + 8));
        // The scan segment comes straight after the start marker with no frame before it, so a
        // walker reaches the image data without having learnt any dimensions.
        b.chunk("JPEG", cat({Bytes{0xFF, 0xD8}, jpeg_segment(0xDA, Bytes(6, 0))}));
        b.form("AIFF", iff_chunk("SSND", Bytes(20, 0)));
        const Bytes ogg = ogg_vorbis(1, 8000, 10);
        b.chunk("OGGV", Bytes(ogg.begin(), ogg.begin() + 40));
        // The RIFF length of 4 covers only "WAVE", so there is no format chunk to read.
        b.chunk("WAV ", cat({text("RIFF"), Bytes{4, 0, 0, 0}, text("WAVE")}));
        // 35 bytes is one short of the 36-byte Glulx header, so the file stops inside the checksum
        // field at 32 to 35.
        b.chunk("GLUL", glulx(1, 2, 3, false, 0, "000000", 35));
        b.chunk("Fspc", Bytes{0, 1});
        b.chunk("RDes", cat({rdes({{"Pict", 1, "abc"}}), Bytes{0}}));
        put("contents_broken", b.build());
    }
    {
        // Walks past the first 4 KiB: a JPEG frame after a large segment, a
        // COMM after sound data, an Ogg last page far from the first.
        Blorb b;
        b.chunk("JPEG", jpeg(800, 600, jpeg_segment(0xE1, Bytes(5000, 0x20))));
        b.form("AIFF", cat({iff_chunk("SSND", Bytes(5000, 1)), comm(2, 9, 16, extended(48000))}));
        // The 6000-byte middle page pushes the last one out of the first 4 KiB. The stream's
        // length comes from the last page's position, 200, so stopping at the middle page would
        // give 100.
        b.chunk("OGGV", cat({ogg_page(2, 0, 5, 0, {vorbis_id(1, 8000)}), ogg_page(0, 100, 5, 1, {Bytes(6000, 2)}),
                             ogg_page(4, 200, 5, 2, {Bytes(50, 3)})}));
        put("contents_past_the_head", b.build());
    }
}
// Shapes the check walks that the map refuses or never looks into.
// Covers whose pixels the check decodes: interlaced RGBA with a clear
// pixel in a late pass, a 2-bit palette whose transparent entry one pixel
// uses, and 16-bit RGB whose tRNS colour no pixel has.  Small, so that
// mutations of their rows are cheap.
void cover_pixels() {
    using Samples = std::vector<uint16_t>;
    bbt::PngPicture rgba;
    rgba.width = rgba.height = 12;
    rgba.interlaced = true;
    // The clear pixel is on row 5, and Adam7 leaves odd rows to its seventh and last pass, so a
    // decoder that stops early sees no transparency. The other pixels return an empty list and so
    // give no samples of their own.
    rgba.pixel = [](uint32_t x, uint32_t y) { return x == 3 && y == 5 ? Samples{1, 2, 3, 0} : Samples{}; };
    bbt::PngPicture palette;
    palette.width = palette.height = 10;
    palette.color = 3;
    palette.depth = 2;
    // Nine bytes are three palette entries. The two bytes of trns below make entry 0 opaque and
    // entry 1 clear; entry 2 has no alpha byte and counts as opaque. Since the other pixels use 2,
    // only the one at (6, 2) makes the cover transparent.
    palette.plte = Bytes(9, 0x40);
    palette.trns = {255, 0};
    palette.pixel = [](uint32_t x, uint32_t y) { return Samples{static_cast<uint16_t>(x == 6 && y == 2 ? 1 : 2)}; };
    bbt::PngPicture keyed;
    keyed.width = keyed.height = 8;
    keyed.color = 2;
    keyed.depth = 16;
    // Three 16-bit big-endian samples, so the key colour is 1, 2, 3. Comparing only the high bytes
    // would give 0, 0, 0 and could match pixels that are not meant.
    keyed.trns = {0, 1, 0, 2, 0, 3};
    const std::pair<const char *, bbt::PngPicture> covers[] = {
        {"check_cover_interlaced_rgba", rgba}, {"check_cover_palette", palette}, {"check_cover_keyed_rgb16", keyed}};
    for (const auto &c : covers) {
        Blorb b;
        int exec = b.chunk("ZCOD", story(64));
        int pic = b.chunk("PNG ", bbt::encode_png(c.second));
        b.index({{"Exec", 0, exec}, {"Pict", 1, pic}});
        b.chunk("Fspc", be32(1));
        put(c.first, b.build());
    }
}

void check_seeds() {
    {
        // An ADRIFT story whose FORM length covers the index alone.
        Blorb b;
        int exec = b.chunk("ADRI", Bytes(20, 1));
        int pic = b.chunk("GIF ", cat({text("GIF89a"), Bytes(10, 0)}));
        b.index({{"Exec", 0, exec}, {"Pict", 1, pic}});
        // The container ends at 8 plus its length, so this value ends it exactly where the story
        // chunk begins. It has to follow index(), because the index stands in front of the story
        // and moves its start.
        b.set_length(b.start_of(exec) - 8);
        put("check_adrift_short_form", b.build());
    }
    {
        // A song whose samples name an AIFF, an Ogg and a missing sound.
        Blorb b;
        // Laid out as a 20-byte title and 31 sample headers of 30 bytes each, 950 bytes in all; a
        // sample's name comes first in its header.
        Bytes song(20 + 31 * 30, 0);
        for (int i = 0; i < 3; i++) {
            // Gives SND3, SND6 and SND9. The index below has sounds 3 and 6 but not 9, and the
            // song itself is sound 1, so it doesn't name itself.
            const std::string name = "SND" + std::to_string(3 + i * 3);
            for (size_t k = 0; k < name.size(); k++) song[20 + 30 * static_cast<size_t>(i) + k] = static_cast<uint8_t>(name[k]);
        }
        int aiff = b.form("AIFF", cat({text("COMM"), be32(18), Bytes(18, 1)}));
        int ogg = b.chunk("OGGV", cat({text("OggS"), Bytes(40, 0)}));
        int s = b.chunk("SONG", song);
        b.index({{"Snd ", 3, aiff}, {"Snd ", 6, ogg}, {"Snd ", 1, s}});
        put("check_song_samples", b.build());
    }
    {
        // Many problems at once: a second index, an entry inside a chunk, a
        // duplicate, a second frontispiece, a story header that differs, a
        // non-zero pad byte and bytes after the container.
        Blorb b;
        int exec = b.chunk("ZCOD", story(64));
        int pic = b.chunk("PNG ", Bytes(9, 2));
        // Offset 13 is one byte into the first chunk, which starts at 12. The third entry repeats
        // picture 1 but points at the story.
        b.index({{"Exec", 0, exec}, {"Pict", 1, pic}, {"Pict", 1, exec}, Res::at("Snd ", 2, 13)});
        b.chunk("IFhd", ifhd(9, "000000", 0x1234));
        b.chunk("Fspc", be32(1));
        b.chunk("Fspc", be32(2));
        b.index({}, -1);
        // The pad value matters only because the nine-byte picture and the identifier have odd
        // lengths and so are padded.
        b.pad_value = 0x33;
        b.trailing = Bytes(3, 0);
        put("check_many_problems", b.build());
    }
    {
        // The layout rules at once: a palette depth of 24, a short
        // frontispiece, descriptions (one twice, one of no resource, one not
        // UTF-8), a scaling chunk with a bad window and bad ratios, an
        // adaptive palette and repeats with partial entries, text outside
        // ASCII, an odd story name, a text resource with a CR, picture 0 and
        // sound 1 beside Z-code.
        Blorb b;
        int exec = b.chunk("ZCOD", story(64));
        int pic = b.chunk("PNG ", Bytes(9, 2));
        int zero = b.chunk("Rect", cat({be32(4), be32(4)}));
        int snd = b.chunk("FORM", cat({text("AIFF"), Bytes(4, 0)}));
        int txt = b.chunk("TEXT", text("a\r\nb"));
        b.index({{"Exec", 0, exec}, {"Pict", 1, pic}, {"Pict", 0, zero}, {"Snd ", 1, snd}, {"Data", 1, txt}});
        b.chunk("Plte", Bytes{24});
        b.chunk("Fspc", Bytes{0, 0, 0});
        // Written by hand because it has to be wrong in places. Picture 1 is described twice,
        // first as "a" and then with a UTF-8 lead byte followed by "(", which can't continue it.
        // Sound 9 is not in the index and has an empty text.
        b.chunk("RDes", cat({be32(3), text("Pict"), be32(1), be32(1), text("a"), text("Pict"), be32(1), be32(2),
                             text("\xC3("), text("Snd "), be32(9), be32(0)}));
        // The minimum width of 700 is above the standard 600 and the maximum height of 300 below
        // the standard 400. The first row has the ratio 1/0; the second has a minimum of 3/1 above
        // its maximum of 1/2. Five loose bytes follow the two entries.
        b.chunk("Reso", cat({reso(Window{600, 400, 700, 0, 0, 300},
                                  {{1, 1, 0, 0, 5, 3, 1}, {1, 1, 1, 3, 1, 1, 2}}),
                             Bytes(5, 0)}));
        // Entries are 4 bytes: picture 0 exists, picture 7 does not, and the last three bytes are
        // an incomplete entry.
        b.chunk("APal", cat({be32(0), be32(7), Bytes(3, 0)}));
        b.chunk("Loop", cat({loop({{1, 9}}), Bytes(4, 0)}));
        b.chunk("AUTH", text("caf\xE9"));
        // Three bytes are one UTF-16 unit, "Z", and half of another.
        b.chunk("SNam", Bytes{0, 'Z', 0});
        put("check_layouts", b.build());
    }
    {
        // The rules added with the edge tables: sound repeats beside Glulx
        // (R23), a Glulx story that does not start "Glul" while the record
        // says glulx (M2b), a <br/> in a title (M8), a repeated history
        // release (M15), a cover with an alpha channel (M12), and beside an
        // adaptive palette a JPEG and a palette PNG whose tRNS clears entry 1
        // (C26).
        Blorb b;
        Bytes story = glulx(0x00030102, 256, 0, false);
        // Changes the magic to "glul" while chunk type and record still say Glulx. The local
        // variable hides the story() function for the rest of this block.
        story[0] = 'g';
        int exec = b.chunk("GLUL", story);
        // The width and height have to stay equal to the 200 and 150 in the record's cover
        // element; otherwise a size mismatch would join the problems this seed is meant to show.
        int cover = b.chunk("PNG ", bbt::png(200, 150, 8, 6));
        int jpg = b.chunk("JPEG", bbt::jpeg(64, 48));
        int pal = b.chunk("PNG ", png_with(16, 16, 3, 17, Bytes{255, 0}));
        b.index({{"Exec", 0, exec}, {"Pict", 1, cover}, {"Pict", 2, jpg}, {"Pict", 3, pal}});
        b.chunk("Loop", loop({{3, 1}}));
        b.chunk("APal", be32(3));
        b.chunk("Fspc", be32(1));
        const std::string release = "<release><releasedate>2026</releasedate><version>1</version></release>";
        b.chunk("IFmd", text("<ifindex version=\"1.0\"><story><identification><ifid>ABCDEFGH</ifid>"
                             "<format>glulx</format></identification><bibliographic><title>A<br/>B</title>"
                             "<author>A</author></bibliographic><cover><format>png</format><height>150</height>"
                             "<width>200</width></cover><releases><history>" + release + release +
                             "</history></releases></story></ifindex>"));
        put("check_edge_rules", b.build());
    }
}

} // namespace

// Bare story files of every format, and collections holding the formats
// whose rules read past a header (the story target reads each seed as a
// bare file and as every executable type).
void story_seeds() {
    // Both helpers store the low byte first and check no bounds, so the buffer has to be large
    // enough beforehand. For example, 5050 is 0x13BA and is stored as BA 13.
    auto le16 = [](Bytes &b, size_t at, unsigned v) {
        b[at] = static_cast<unsigned char>(v);
        b[at + 1] = static_cast<unsigned char>(v >> 8);
    };
    auto le32 = [](Bytes &b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    {
        Bytes z = story(1024);
        z[0x1A] = 0x01; // 256 words of 4 bytes
        z[0x1B] = 0;
        // High memory starts at 0x80, execution at 0x90 and static memory at 0x40, all within the
        // 1024 bytes that the length field above gives as 256 * 4.
        z[0x05] = 0x80;
        z[0x07] = 0x90;
        z[0x0F] = 0x40;
        const std::string m = "UUID://6F4957EC-FB20-47C3-83B9-FE3E8751BB00//";
        std::memcpy(z.data() + 600, m.data(), m.size());
        put("story_zcode_marker", z);
    }
    {
        Bytes g(512, 0);
        // Copied with a count of 8 because the version, 3.1.3, begins with a zero byte that would
        // end a C string.
        std::memcpy(g.data(), "Glul\0\x03\x01\x03", 8);
        g[14] = 0x02; // EXTSTART 512
        std::memcpy(g.data() + 36, "Info", 4);
        std::memcpy(g.data() + 54, "220526", 6);
        put("story_glulx", g);
    }
    {
        // TADS 3: header, an MRES block with GameInfo.txt, EOF.
        const std::string info = "IFID: ABCDEFGH-1234, X-12345678\nName: A & B\nByline: by Someone <a@b>\nDesc: x\\ny\n";
        // 69 bytes are the 11-byte signature, a 2-byte version, 32 reserved bytes and a 24-byte
        // timestamp. The copy below fills in the first 13 and the rest stay zero.
        Bytes t(69, 0);
        std::memcpy(t.data(), "T3-image\r\n\x1A\x01\x00", 13);
        const std::string name = "GameInfo.txt";
        // 2 bytes of count, then one entry of 4 for the offset, 4 for the size and 1 for the name
        // length, then the name: 2 + 9 + 12 = 23.
        Bytes table(2 + 9 + name.size(), 0);
        le16(table, 0, 1);
        // The offset counts from the start of the table, not of the file, so the first resource
        // begins right after it, at 23.
        le32(table, 2, static_cast<uint32_t>(table.size()));
        le32(table, 6, static_cast<uint32_t>(info.size()));
        table[10] = static_cast<unsigned char>(name.size());
        // Resource names are stored with their bits inverted, so "G", 0x47, becomes 0xB8; a search
        // for the plain name in the file finds nothing.
        for (size_t i = 0; i < name.size(); i++) table[11 + i] = static_cast<unsigned char>(name[i] ^ 0xFF);
        Bytes mres(10, 0);
        std::memcpy(mres.data(), "MRES", 4);
        // The block size covers the table and the resource but not the block's own 10-byte header;
        // counting that too would make a reader overshoot the EOF block.
        le32(mres, 4, static_cast<uint32_t>(table.size() + info.size()));
        Bytes eof(10, 0);
        std::memcpy(eof.data(), "EOF ", 4);
        const Bytes t3 = cat({t, mres, table, text(info), eof});
        put("story_tads3_gameinfo", t3);
        Blorb b;
        int e = b.chunk("TAD3", t3);
        b.index({{"Exec", 0, e}});
        put("story_tads3_in_collection", b.build());
    }
    {
        // TADS 2: header, a section, HTMLRES with a directory of two
        // resources (GameInfo.txt the second), $EOF.
        const std::string info = "IFID: ABCDEFGH-1234, X-12345678\nName: A & B\nVersion: 2\n";
        // The explicit counts keep the nulls after the version and the timestamp, which a plain
        // literal would lose. The header comes to 12 + 7 + 26 = 45 bytes.
        const std::string head = std::string("TADS2 bin\n\r\x1A", 12) + std::string("v2.5.0\0", 7) +
                                 std::string("Sat Jan 01 00:00:00 2000\n\0", 26);
        Bytes t = text(head);
        // Appends a section that holds the absolute offset of the next one, worked out from the
        // size of t before appending. For XSI that is 45 + 8 + 5 = 58. Sections therefore have to
        // be added in file order, and t must not change in front of them later.
        auto section = [&](const std::string &name, const Bytes &data) {
            Bytes h(1 + name.size() + 4, 0);
            h[0] = static_cast<unsigned char>(name.size());
            std::memcpy(h.data() + 1, name.data(), name.size());
            le32(h, 1 + name.size(), static_cast<uint32_t>(t.size() + h.size() + data.size()));
            t = cat({t, h, data});
        };
        section("XSI", Bytes(5, 0x41));
        const std::string png = "PNG", name = "GameInfo.txt";
        // A count and 4 further bytes, then two entries of 10 bytes plus name. The first entry
        // starts at 8 and the second at 8 + 10 + 5 = 23, so renaming "a.png" to another length
        // moves all the fixed offsets below.
        Bytes dir(8 + 10 + 5 + 10 + name.size(), 0);
        le32(dir, 0, 2);
        le32(dir, 8, 0);
        le32(dir, 12, static_cast<uint32_t>(png.size()));
        dir[16] = 5;
        std::memcpy(dir.data() + 18, "a.png", 5);
        // Offsets count from the end of the directory, so GameInfo.txt starts at 3, right behind
        // the three bytes of the first resource.
        le32(dir, 23, static_cast<uint32_t>(png.size()));
        le32(dir, 27, static_cast<uint32_t>(info.size()));
        dir[31] = static_cast<unsigned char>(name.size());
        std::memcpy(dir.data() + 33, name.data(), name.size());
        section("HTMLRES", cat({dir, text(png), text(info)}));
        section("$EOF", Bytes());
        put("story_tads2_gameinfo", t);
        Blorb b;
        int e = b.chunk("TAD2", t);
        b.index({{"Exec", 0, e}});
        put("story_tads2_in_collection", b.build());
    }
    {
        // The long run of letters starts at offset 51, after three leading bytes, an
        // eight-character date and 40 bytes of filler.
        Bytes h = cat({Bytes{0x1F, 0x35, 0x29}, text("11-04-21"), Bytes(40, 0x0D),
                       text("MMMMDDDDAUUUUAVVVVAWWWWAXXXXYYYYZZZZ"), Bytes(8, 0)});
        put("story_hugo_hidden", h);
        Blorb b;
        int e = b.chunk("HUGO", h);
        b.index({{"Exec", 0, e}});
        put("story_hugo_in_collection", b.build());
    }
    {
        static const unsigned char key[12] = {0x6A, 0x27, 0x4D, 0xBA, 0x03, 0xE8, 0xAC, 0xEF, 0xA7, 0x6B, 0x0E, 0x51};
        const std::string plain = "Version 5.00";
        Bytes a(12);
        // XOR with the same key undoes itself, so a reader applying it again gets plain back. Key
        // and text both have to be 12 bytes long, since one index runs over the two.
        for (int i = 0; i < 12; i++) a[i] = static_cast<unsigned char>(plain[i]) ^ key[i];
        const std::string rec = "<ifindex version=\"1.0\" xmlns=\"http://babel.ifarchive.org/protocol/iFiction/\">"
                                "<story><identification><ifid>ADRIFT-500-AB</ifid></identification></story></ifindex>";
        char len[8];
        // Writes the record's size as four upper-case hex digits. The record is 161 bytes, so the
        // field reads "00A1"; a change to its text is followed automatically, and the buffer has
        // room for the digits and the null.
        std::snprintf(len, sizeof len, "%04zX", rec.size());
        const Bytes a5 = cat({a, text(len), text(rec), text("data")});
        put("story_adrift5", a5);
        Blorb b;
        int e = b.chunk("ADRI", a5);
        b.index({{"Exec", 0, e}});
        put("story_adrift5_in_collection", b.build());
    }
    {
        Bytes agt(64, 0);
        std::memcpy(agt.data(), "\x58\xC7\xC1\x51", 4);
        // The 32-bit value at 32 is the offset 40, where the next line puts the 16-bit number. The
        // two have to move together.
        le32(agt, 32, 40);
        le16(agt, 40, 5050);
        put("story_agt", agt);
        Bytes mag(40, 0);
        std::memcpy(mag.data(), "MaSc", 4);
        mag[11] = 0x2A;
        mag[17] = 0xD5;
        put("story_magscrolls", mag);
        // Holds an IFID in two places, a meta element and a story-data element, with different
        // values, so the seed reaches both lookups and the choice between them.
        put("story_html", text("<!DOCTYPE html><html><head><meta property=\"ifiction:ifid\" content=\"ABCDEFGH-1\">"
                               "</head><tw-storydata name=\"x\" ifid=\"12345678-ABCD\"></tw-storydata></html>"));
        put("story_executable", cat({text("MZ"), Bytes(30, 0x90)}));
        // The attached release has a date but no version, and the second story has neither IFID
        // nor author and a title that starts with a space.
        put("record_attached", text("<?xml version=\"1.0\"?><ifindex version=\"1.0\" "
                                    "xmlns=\"http://babel.ifarchive.org/protocol/iFiction/\"><story><identification>"
                                    "<ifid>ABCDEFGH-1</ifid><format>zcode</format></identification><bibliographic>"
                                    "<title>T</title><author>A</author></bibliographic><releases><attached><release>"
                                    "<releasedate>2020</releasedate></release></attached></releases></story>"
                                    "<story><bibliographic><title> x</title></bibliographic></story></ifindex>"));
    }
}

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s output-folder\n", argv[0]);
        return 2;
    }
    out_dir = argv[1];
    // The groups share nothing but out_dir and failures, so their order doesn't matter.
    container();
    index_chunks();
    hint_chunks();
    text_chunks();
    metadata_and_ifid();
    content_chunks();
    check_seeds();
    cover_pixels();
    story_seeds();
    // A failed file doesn't stop the run, so the remaining seeds are still written. The count is
    // reduced to 1 because exit statuses are commonly cut to 8 bits, where 256 failures would look
    // like success.
    return failures ? 1 : 0;
}
