// A small writer of Blorb bytes for tests and the demo sample.
//
//   bbt::Blorb b;
//   int exec = b.chunk("ZCOD", bbt::Bytes(100, 0));
//   int pic = b.chunk("PNG ", bbt::Bytes(7, 1));
//   b.index({{"Exec", 0, exec}, {"Pict", 1, pic}});   // "RIdx", placed first
//   bbt::Bytes file = b.build();
//   b.position(pic) == 2   // its index in the library's chunk table
//
// Chunks stand in the order they were added, except that index() may put its
// "RIdx" chunk at any position.  Index entries name chunks by handle, or give
// a raw start offset.
#ifndef BLORBMAP_TESTS_BLORBWRITER_H
#define BLORBMAP_TESTS_BLORBWRITER_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace bbt {

using Bytes = std::vector<uint8_t>;

inline uint32_t id(const char *s) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[3]));
}

inline void put32(Bytes &b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 24));
    b.push_back(static_cast<uint8_t>(v >> 16));
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

inline void put16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

inline Bytes be32(uint32_t v) {
    Bytes b;
    put32(b, v);
    return b;
}

inline Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One entry of an index chunk.  chunk >= 0 is a handle from Blorb::chunk
// (or form/index); chunk < 0 uses raw_start as the start offset.
struct Res {
    uint32_t usage;
    int32_t number;
    int chunk;
    uint32_t raw_start;
    Res(const char *u, int32_t n, int c) : usage(id(u)), number(n), chunk(c), raw_start(0) {}
    Res(uint32_t u, int32_t n, int c) : usage(u), number(n), chunk(c), raw_start(0) {}
    static Res at(const char *u, int32_t n, uint32_t start) {
        Res r(u, n, -1);
        r.raw_start = start;
        return r;
    }
};

class Blorb {
public:
    // Adds a chunk at the end; returns its handle.  Handles stay valid when
    // index() inserts a chunk before it; position() gives the chunk-table
    // index that the library will report.
    int chunk(uint32_t type, const Bytes &data) {
        items_.push_back(Item{next_handle_, type, data, false, {}});
        return next_handle_++;
    }
    int chunk(const char *type, const Bytes &data) { return chunk(id(type), data); }

    // Adds a nested form: a "FORM" chunk whose data is subtype + inner.
    int form(const char *subtype, const Bytes &inner) {
        return chunk("FORM", cat({be32(id(subtype)), inner}));
    }

    // Adds a "RIdx" chunk naming the given resources, at table position
    // `at` (0: first chunk, the usual place; -1: at the end).
    int index(const std::vector<Res> &refs, int at = 0) {
        Item item{next_handle_, id("RIdx"), Bytes(4 + 12 * refs.size(), 0), true, refs};
        if (at < 0 || at >= static_cast<int>(items_.size()))
            items_.push_back(item);
        else
            items_.insert(items_.begin() + at, item);
        return next_handle_++;
    }

    // Position of a chunk in the chunk table.
    int position(int handle) const {
        for (size_t k = 0; k < items_.size(); k++)
            if (items_[k].handle == handle) return static_cast<int>(k);
        return -1;
    }

    // The offset at which the chunk with this handle starts in the file.
    uint32_t start_of(int handle) const { return start_at(position(handle)); }

    size_t count() const { return items_.size(); }

    // The container length L that build() writes unless set_length is used.
    uint32_t natural_length() const { return start_at(static_cast<int>(items_.size())) - 8; }

    // Builds the file.  Odd chunks get a pad byte of value pad_value.
    Bytes build() const {
        Bytes out;
        put32(out, id("FORM"));
        put32(out, has_length_ ? length_ : natural_length());
        put32(out, id("IFRS"));
        for (const Item &item : items_) {
            Bytes data = item.data;
            if (item.is_index) {
                data.clear();
                put32(data, static_cast<uint32_t>(item.refs.size()));
                for (const Res &r : item.refs) {
                    put32(data, r.usage);
                    put32(data, static_cast<uint32_t>(r.number));
                    put32(data, r.chunk >= 0 ? start_of(r.chunk) : r.raw_start);
                }
            }
            put32(out, item.type);
            // A nested form's stored length excludes its own 8-byte header,
            // which is exactly what this data vector holds.
            put32(out, static_cast<uint32_t>(data.size()));
            out.insert(out.end(), data.begin(), data.end());
            if (data.size() & 1) out.push_back(pad_value);
        }
        out.insert(out.end(), trailing.begin(), trailing.end());
        out.resize(out.size() - std::min(cut, out.size()));
        return out;
    }

    // Writes l as the container length instead of the natural one.
    void set_length(uint32_t l) {
        has_length_ = true;
        length_ = l;
    }

    Bytes trailing;        // bytes appended after the container
    uint8_t pad_value = 0; // value of pad bytes
    size_t cut = 0;        // bytes taken off the end of the file, as a cut copy loses them

private:
    struct Item {
        int handle;
        uint32_t type;
        Bytes data;
        bool is_index;
        std::vector<Res> refs;
    };

    uint32_t start_at(int position) const {
        uint64_t pos = 12;
        for (int k = 0; k < position; k++) {
            pos += 8 + items_[static_cast<size_t>(k)].data.size();
            if (pos & 1) pos++;
        }
        return static_cast<uint32_t>(pos);
    }

    std::vector<Item> items_;
    int next_handle_ = 0;
    bool has_length_ = false;
    uint32_t length_ = 0;
};

// --- Hint chunk payloads ------------------------------------------------

// "IFhd": release, six serial bytes, checksum, padded with zeros to size.
inline Bytes ifhd(uint16_t release, const char serial[6], uint16_t checksum, size_t size = 13) {
    Bytes b;
    put16(b, release);
    for (int i = 0; i < 6; i++) b.push_back(static_cast<uint8_t>(serial[i]));
    put16(b, checksum);
    b.resize(size, 0);
    return b;
}

inline Bytes reln(uint16_t release) {
    Bytes b;
    put16(b, release);
    return b;
}

struct Window {
    uint32_t std_w, std_h, min_w, min_h, max_w, max_h;
};

struct Scale {
    int32_t picture;
    uint32_t std_num, std_den, min_num, min_den, max_num, max_den;
};

inline Bytes reso(const Window &w, const std::vector<Scale> &entries = {}) {
    Bytes b;
    for (uint32_t v : {w.std_w, w.std_h, w.min_w, w.min_h, w.max_w, w.max_h}) put32(b, v);
    for (const Scale &s : entries) {
        put32(b, static_cast<uint32_t>(s.picture));
        for (uint32_t v : {s.std_num, s.std_den, s.min_num, s.min_den, s.max_num, s.max_den})
            put32(b, v);
    }
    return b;
}

struct Repeat {
    int32_t sound;
    uint32_t count;
};

inline Bytes loop(const std::vector<Repeat> &entries) {
    Bytes b;
    for (const Repeat &r : entries) {
        put32(b, static_cast<uint32_t>(r.sound));
        put32(b, r.count);
    }
    return b;
}

struct Rgb {
    uint8_t r, g, b;
};

inline Bytes plte(const std::vector<Rgb> &colors) {
    Bytes b;
    for (const Rgb &c : colors) {
        b.push_back(c.r);
        b.push_back(c.g);
        b.push_back(c.b);
    }
    return b;
}

} // namespace bbt

#endif
