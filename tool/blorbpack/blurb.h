// The blurb reader: the packaging language read into a list of commands,
// with every problem of the text reported as "FILE:LINE: message".
//
// Reading is two steps, neither of which opens a file: read_blurb turns the
// text into commands (lexical form, the command forms, the numbers, names,
// ratios, sizes and colours), and number_resources gives every picture,
// sound and data resource its number.  What the named files hold is looked
// at later, when the collection is planned (pack.cpp).
#ifndef BLORBPACK_BLURB_H
#define BLORBPACK_BLURB_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace blorbpack {

// One problem (or the one note) found in an input file.
struct Diagnostic {
    std::string file;
    unsigned line = 0;  // from 1; 0 for a problem of the whole file
    std::string message;
    bool note = false;  // a note, not an error: nothing is refused for it
};

// "FILE:LINE: message", or "FILE:LINE: note: message".
std::string format_diagnostic(const Diagnostic &d);

enum class Kind {
    Author,          // author "text"
    Copyright,       // copyright "text"
    Release,         // release N
    IFiction,        // ifiction "file" include (metadata "file" include, the older spelling)
    StoryInclude,    // storyfile "file" include [type "TYPE"]
    StoryOutside,    // storyfile "file": an "IFhd" from its header
    Picture,         // picture ID "file" ["description"] [scale ...] [type "TYPE" [raw]]
    Sound,           // sound ID "file" [repeat N|forever] [music|song] [type "TYPE" [raw]]
    Cover,           // cover "file"
    PaletteDepth,    // palette 16 bit / palette 32 bit
    PaletteColours,  // palette { RRGGBB ... }
    Resolution,      // resolution WxH [min WxH] [max WxH]
    // This tool's extensions.
    Data,            // data ID "file" [text|binary] [type "TYPE" [raw]]
    Rect,            // rect ID WxH
    Scale,           // scale ID <scale forms>: a picture's entry on its own line
    Repeat,          // repeat ID N|forever: a sound's entry on its own line
    Description,     // description picture|sound|data ID "text", description storyfile "text"
    StoryName,       // storyname "text"
    Annotation,      // annotation "text"
    AdaptivePalette, // adaptive palette [N ...]
    Remove,          // remove picture|sound|data ID, remove storyfile, remove chunk "TYPE"
    Chunk,           // chunk "TYPE"|0xHHHHHHHH "file" [raw]
    Record,          // record FIELD "text": one field of the metadata record
};

// Which resources a command names (Picture, Sound, Data, Rect, Scale,
// Repeat, Description, Remove).
enum class Usage { None, Picture, Sound, Data, Story, Chunk };

// A resource's id as written: nothing, a number or a name.
struct Id {
    enum Form { Nothing, Number, Name } form = Nothing;
    uint32_t number = 0;  // the number written, or the one assigned
    std::string name;
};

struct Ratio {
    uint32_t num = 0, den = 0;
    bool operator==(const Ratio &o) const { return num == o.num && den == o.den; }
};

struct Colour {
    unsigned char red = 0, green = 0, blue = 0;
};

struct Command {
    Kind kind = Kind::Author;
    unsigned line = 0;
    Usage usage = Usage::None;
    Id id;
    std::string file;      // the file name, read against the blurb's folder
    std::string written;   // the file name as the blurb writes it (for messages)
    std::string text;      // author, copyright, description, story name, annotation, record value
    std::string field;     // Record: the field's name ("title", "url", ...)
    // Picture: the description given on its own line ("alternative text").
    bool has_description = false;
    std::string description;
    uint32_t number = 0;   // release; repeat count (0: forever); palette depth
    uint32_t type = 0;     // a chunk type given with type "TYPE" or by chunk/remove chunk; 0: none
    // The bytes go in as stored (picture, sound, data and storyfile include
    // with their type, and chunk lines): no content or layout rule of the
    // type is applied to them.
    bool raw = false;
    // Picture and Scale: has_scale with the three ratios.
    bool has_scale = false;
    Ratio scale_std, scale_min, scale_max;
    // Sound and Repeat.
    bool has_repeat = false;
    bool music = false, song = false;
    // Data: text or binary named; neither lets the content decide.
    bool text_data = false, binary_data = false;
    // Resolution (all six) and Rect (width, height).
    uint32_t width = 0, height = 0, min_width = 0, min_height = 0, max_width = 0, max_height = 0;
    std::vector<Colour> colours;   // PaletteColours
    std::vector<uint32_t> numbers; // AdaptivePalette
    // Set by number_resources when the resource it names could not be
    // numbered or found (already reported): the command is then passed
    // over, so that no second error follows from the first.
    bool unresolved = false;
};

struct Blurb {
    std::string name;    // the blurb's name in messages
    std::vector<Command> commands;
    // Release-only lines passed over: how many, and the first one's line.
    unsigned release_only = 0;
    unsigned first_release_only = 0;
};

// The picture, sound and data numbers a collection being edited already
// uses, kept out of the numbering of names.
struct TakenNumbers {
    std::vector<uint32_t> pictures, sounds, data;
};

// Reads len bytes of blurb text.  name is the blurb's name in messages;
// folder is what relative file names are read against ("" leaves them as
// written).  Every command that reads cleanly lands in out->commands in
// file order; every problem is appended to diags (errors only; the note on
// passed-over lines is added by release_only_note).  Returns whether no
// error was found.  Never reads past len, never fails on any bytes.
bool read_blurb(const char *text, size_t len, const std::string &name, const std::string &folder,
                Blurb *out, std::vector<Diagnostic> *diags);

// Gives each picture, sound and data resource without a number the next
// free one in declaration order (pictures and data from 1, sounds from 3),
// skipping the numbers written anywhere in the blurb and those in taken;
// resolves every name used by scale, repeat, description and remove lines;
// and reports an id given twice, a name that names nothing, numbers running
// past 32767, and a picture described both on its own line and by a
// description line.  A command whose resource is not known is marked
// unresolved.  Returns whether no error was found.
bool number_resources(Blurb *blurb, const TakenNumbers &taken, std::vector<Diagnostic> *diags);

// The "Constant PICTURE_flag = 1;" lines for the names of the blurb, in
// declaration order, each with its newline.
std::string constant_lines(const Blurb &blurb);

// The one note on the release-only lines, when there were any.
void release_only_note(const Blurb &blurb, std::vector<Diagnostic> *diags);

// The command as one line of blurb text (no line end) that reads back as
// the same command: the canonical form, with the file name as written, the
// id as its name or its number, and every optional part spelt out.
std::string blurb_line(const Command &command);

// A type code from a four-character text ("TEXT", "PNG "); false when the
// text is not four printable ASCII characters.
bool type_from_text(const std::string &text, uint32_t *type);

// A type code from its number, "0x" and eight hexadecimal digits
// ("0x00414243"); false for another word or for 0, which names no type.
bool type_from_hex(const std::string &word, uint32_t *type);

// A type code as the blurb writes it: its four characters (quoted when
// quote is set) when they are printable ASCII without a quote, else its
// number, 0x and eight upper-case hexadecimal digits, never quoted.  Always
// printable ASCII.
std::string type_text(uint32_t type, bool quote);

} // namespace blorbpack

#endif
