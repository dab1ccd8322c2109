// blorbinfo's text reports on a terminal: control characters of the file's
// texts and names (and of the file's name) are shown as \xHH; to a pipe or
// a file the same run prints the bytes exactly as stored.
#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>

#include "terminal.h"
#include "testutil.h"

namespace {

using bbt::Bytes;

// Runs blorbinfo on a pseudo-terminal in raw mode (no newline translation)
// in folder cwd; returns what it printed and its exit status.
bbt::ToolRun run_on_terminal(const std::vector<std::string> &args, const std::string &cwd) {
    bbt::ToolRun run;
    struct termios raw {};
    cfmakeraw(&raw);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
    if (pid < 0) return run;
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        alarm(20);
        std::vector<char *> argv{const_cast<char *>("blorbinfo")};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(BLORBINFO_PATH, argv.data());
        _exit(127);
    }
    char buf[4096];
    ssize_t n;
    // The read fails (EIO) once the tool has ended and the terminal is gone.
    while ((n = read(master, buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(n));
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

} // namespace

TEST(ToolTerminal, ControlCharactersAreEscapedOnATerminalOnly) {
    // An author text with a colour sequence, a bell, a carriage return and
    // a tab; an annotation with DEL, a C1 control as UTF-8, a lone 0x9B
    // (CSI to an 8-bit terminal) and well-formed UTF-8 that stays; a usage
    // that clears the screen; a file name that sets the window title.
    const std::string author = "red \x1b[31mX\x1b[0m bell\x07 cr\r tab\t.";
    const std::string annotation = "del\x7f c1\xc2\x9b lone\x9b e\xc3\xa9 \xe2\x82\xac.";
    bbt::Blorb b;
    const int pic = b.chunk("PNG ", Bytes(4, 1));
    b.index({{bbt::id("\x1b[2J"), 1, pic}});
    b.chunk("AUTH", bbt::text(author));
    b.chunk("ANNO", bbt::text(annotation));
    const std::string name = "t\x1b]0;x\x07.blb";
    bbt::TempDir dir;
    bbt::write_file(dir.file(name), b.build());

    const std::string stored = "Reading \"" + name + "\"...\n\n"
                               "List of resources:\n"
                               "Usage '\x1b[2J' number 1: chunk 1\n\n"
                               "No copyright chunk.\n"
                               "Author chunk: " + author + "\n"
                               "Annotation chunk: " + annotation + "\n\n";
    bbt::expect_run(bbt::run_tool({"-rx", name}, dir.path()), 0, stored);

    const bbt::ToolRun tty = run_on_terminal({"-rx", name}, dir.path());
    EXPECT_EQ(tty.status, 0);
    EXPECT_EQ(tty.out, "Reading \"t\\x1b]0;x\\x07.blb\"...\n\n"
                       "List of resources:\n"
                       "Usage '\\x1b[2J' number 1: chunk 1\n\n"
                       "No copyright chunk.\n"
                       "Author chunk: red \\x1b[31mX\\x1b[0m bell\\x07 cr\\x0d tab\t.\n"
                       "Annotation chunk: del\\x7f c1\\xc2\\x9b lone\\x9b e\xc3\xa9 \xe2\x82\xac.\n\n");

    // The JSON document is never escaped this way: its strings are JSON's.
    const bbt::ToolRun json = run_on_terminal({"--json", name}, dir.path());
    EXPECT_NE(json.out.find("\"author\":\"red \\u001b[31mX"), std::string::npos) << json.out;
}

// The escaping itself, byte by byte at each edge of what counts as a
// control: the C0 range but tab and newline, DEL, a stray 0x80 to 0x9F, the
// UTF-8 form of U+0080 to U+009F, and the well-formed sequences on either
// side of them, which pass as they are.
TEST(ToolTerminal, EscapingAtEachEdge) {
    struct Row {
        const char *name;
        std::string in, shown;
    };
    const Row rows[] = {
        {"NUL", std::string(1, '\0'), "\\x00"},
        {"0x1F", "\x1f", "\\x1f"},
        {"space", " ", " "},
        {"tab and newline", "a\tb\nc", "a\tb\nc"},
        {"carriage return", "\r", "\\x0d"},
        {"escape", "\x1b[31m", "\\x1b[31m"},
        {"0x7E", "~", "~"},
        {"DEL", "\x7f", "\\x7f"},
        {"stray 0x80", "\x80", "\\x80"},
        {"stray 0x9F", "\x9f", "\\x9f"},
        {"stray 0xA0", "\xa0", "\xa0"},
        {"stray 0xFF", "\xff", "\xff"},
        {"U+0080", "\xc2\x80", "\\xc2\\x80"},
        {"U+009F", "\xc2\x9f", "\\xc2\\x9f"},
        {"U+00A0", "\xc2\xa0", "\xc2\xa0"},
        {"U+00E9", "\xc3\xa9", "\xc3\xa9"},
        {"U+202E", "\xe2\x80\xae", "\xe2\x80\xae"},
        {"U+1F600", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"lead byte at the end", "a\xc2", "a\xc2"},
        {"C1 lead cut short before a control", "\xc2\x1b", "\xc2\\x1b"},
        {"overlong NUL", "\xc0\x80", "\xc0\\x80"},
        {"surrogate's bytes", "\xed\xa0\x80", "\xed\xa0\\x80"},
        {"controls run on", "\x01\x02x\x03", "\\x01\\x02x\\x03"},
    };
    for (const Row &r : rows) {
        std::string out;
        blorbinfo::terminal_detail::escape(reinterpret_cast<const unsigned char *>(r.in.data()), r.in.size(),
                                           [&](const char *piece, size_t k) { out.append(piece, k); });
        EXPECT_EQ(out, r.shown) << r.name;
    }
    // A type code's four bytes, all controls, fit the caller's buffer.
    char buf[20];
    blorbinfo::set_escaping(true);
    EXPECT_STREQ(blorbinfo::shown_id(0x01021B7FU, buf), "\\x01\\x02\\x1b\\x7f");
    blorbinfo::set_escaping(false);
    EXPECT_STREQ(blorbinfo::shown_id(0x01021B7FU, buf), "\x01\x02\x1b\x7f");
}
