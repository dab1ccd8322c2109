// blorbmap: what the format fixes, in one table: the usages, the chunk
// types each usage takes, the optional chunks, those that come at most
// once, and the story formats a metadata record may name.  The map's
// content reader, the check and the writer all ask here, so that they
// cannot disagree.  This file calls nothing else of the library.

#include "blorbmap.h"
#include "internal.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// What a usage is, as a bit of a type's uses.
enum : uint8_t {
    kPict = 1u << 0,
    kSnd = 1u << 1,
    kData = 1u << 2,
    kExec = 1u << 3,
};

// What else a type is.
enum : uint8_t {
    kOptional = 1u << 0,  // no index entry may name it
    kOnce = 1u << 1,      // at most one in a collection
    kAdrift = 1u << 2,    // a resource type of the ADRIFT profile only
};

struct TypeFact {
    uint32_t type;
    uint8_t uses;   // the usages whose resources it may hold
    uint8_t flags;
};

// The optional chunks come first, in the order of bbi_optional_slot.
constexpr TypeFact kTypes[] = {
    {BB_ID_IFhd, 0, kOptional | kOnce},
    {BB_ID_RelN, 0, kOptional | kOnce},
    {BB_ID_Plte, 0, kOptional | kOnce},
    {BB_ID_Fspc, 0, kOptional | kOnce},
    {BB_ID_RDes, 0, kOptional},
    {BB_ID_IFmd, 0, kOptional | kOnce},
    {BB_ID_Reso, 0, kOptional | kOnce},
    {BB_ID_APal, 0, kOptional | kOnce},
    {BB_ID_Loop, 0, kOptional | kOnce},
    {BB_ID_SNam, 0, kOptional},
    {BB_ID_AUTH, 0, kOptional | kOnce},
    {BB_ID_Copyright, 0, kOptional | kOnce},
    {BB_ID_ANNO, 0, kOptional},

    {BB_ID_PNG, kPict, 0},
    {BB_ID_JPEG, kPict, 0},
    {BB_ID_Rect, kPict, 0},
    {BB_ID('G', 'I', 'F', ' '), kPict, kAdrift},

    {BB_ID_FORM, kSnd | kData, 0},
    {BB_ID_OGGV, kSnd, 0},
    {BB_ID_MOD, kSnd, 0},
    {BB_ID_SONG, kSnd, 0},
    {BB_ID('W', 'A', 'V', ' '), kSnd, kAdrift},
    {BB_ID('M', 'I', 'D', 'I'), kSnd, kAdrift},
    {BB_ID('M', 'P', '3', ' '), kSnd, kAdrift},

    {BB_ID_TEXT, kData, 0},
    {BB_ID_BINA, kData, 0},

    {BB_ID_ZCOD, kExec, 0},
    {BB_ID_GLUL, kExec, 0},
    {BB_ID('T', 'A', 'D', '2'), kExec, 0},
    {BB_ID('T', 'A', 'D', '3'), kExec, 0},
    {BB_ID('H', 'U', 'G', 'O'), kExec, 0},
    {BB_ID('A', 'L', 'A', 'N'), kExec, 0},
    {BB_ID('A', 'D', 'R', 'I'), kExec, 0},
    {BB_ID('L', 'E', 'V', 'E'), kExec, 0},
    {BB_ID('A', 'G', 'T', ' '), kExec, 0},
    {BB_ID('M', 'A', 'G', 'S'), kExec, 0},
    {BB_ID('A', 'D', 'V', 'S'), kExec, 0},
    {BB_ID('E', 'X', 'E', 'C'), kExec, 0},
};

constexpr size_t count_optional() {
    size_t n = 0;
    // cppcheck-suppress useStlAlgorithm ; std::count_if is not constexpr before C++20
    for (const TypeFact &f : kTypes) n += (f.flags & kOptional) ? 1 : 0;
    return n;
}
static_assert(count_optional() == BBI_OPTIONAL_TYPES, "internal.h counts the optional types");

const TypeFact *fact_of(uint32_t type) {
    const TypeFact *f =
        std::find_if(std::begin(kTypes), std::end(kTypes), [&](const TypeFact &k) { return k.type == type; });
    return f == std::end(kTypes) ? nullptr : f;
}

uint8_t use_of(uint32_t usage) {
    switch (usage) {
    case BB_ID_Pict: return kPict;
    case BB_ID_Snd: return kSnd;
    case BB_ID_Data: return kData;
    case BB_ID_Exec: return kExec;
    default: return 0;
    }
}

bool flagged(uint32_t type, uint8_t flag) {
    const TypeFact *f = fact_of(type);
    return f && (f->flags & flag) != 0;
}

} // namespace

bool bbi_known_usage(uint32_t usage) { return use_of(usage) != 0; }

bool bbi_fits_usage(uint32_t usage, uint32_t type) {
    if (type == BB_ID_RIdx) return false;
    const TypeFact *f = fact_of(type);
    const uint8_t use = use_of(usage);
    // A usage the format does not name may hold any chunk but the index and
    // the optional chunks: nothing says what its resources are.
    if (use == 0) return !f || (f->flags & kOptional) == 0;
    return f && (f->uses & use) != 0;
}

bool bbi_resource_type(uint32_t type) {
    const TypeFact *f = fact_of(type);
    return f && f->uses != 0;
}

bool bbi_optional_type(uint32_t type) { return flagged(type, kOptional); }

bool bbi_once_type(uint32_t type) { return flagged(type, kOnce); }

bool bbi_adrift_type(uint32_t type) { return flagged(type, kAdrift); }

int32_t bbi_optional_slot(uint32_t type) {
    int32_t slot = 0;
    for (const TypeFact &f : kTypes) {
        if ((f.flags & kOptional) == 0) continue;
        if (f.type == type) return slot;
        slot++;
    }
    return -1;
}

size_t bbi_known_type_count() { return sizeof kTypes / sizeof kTypes[0]; }

// cppcheck-suppress unusedFunction ; the tests walk the table through it
uint32_t bbi_known_type(size_t i) { return i < bbi_known_type_count() ? kTypes[i].type : 0; }

// The story formats a record may name, and the executable type each means,
// in the order of bb_story_format.
namespace {
struct Format {
    const char *name;
    uint32_t exec;
};
const Format kFormats[] = {
    {"zcode", BB_ID_ZCOD},
    {"glulx", BB_ID_GLUL},
    {"tads2", BB_ID('T', 'A', 'D', '2')},
    {"tads3", BB_ID('T', 'A', 'D', '3')},
    {"hugo", BB_ID('H', 'U', 'G', 'O')},
    {"alan", BB_ID('A', 'L', 'A', 'N')},
    {"adrift", BB_ID('A', 'D', 'R', 'I')},
    {"level9", BB_ID('L', 'E', 'V', 'E')},
    {"agt", BB_ID('A', 'G', 'T', ' ')},
    {"magscrolls", BB_ID('M', 'A', 'G', 'S')},
    {"advsys", BB_ID('A', 'D', 'V', 'S')},
    {"html", 0},
    {"executable", BB_ID('E', 'X', 'E', 'C')},
};
} // namespace

bool bbi_story_format_exec(const char *name, uint32_t *exec) {
    for (const Format &f : kFormats) {
        if (std::strcmp(name, f.name) == 0) {
            *exec = f.exec;
            return true;
        }
    }
    return false;
}

const char *bbi_story_format_at(int32_t index, uint32_t *exec) {
    if (index < 0 || static_cast<size_t>(index) >= sizeof kFormats / sizeof kFormats[0]) return nullptr;
    if (exec) *exec = kFormats[index].exec;
    return kFormats[index].name;
}
