// Console host tests: the line editor driven by byte scripts and checked against
// the exact bytes it writes, the history ring, the text helpers, the fixed
// texts, path resolution and cd/pwd, and the enabled-services record.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "console/console.hpp"
#include "console/lineedit.hpp"

namespace {

using console::Bytes;
using console::MutBytes;
using console::u8;

// Exercises the console's parts one by one and compares their exact text, lengths and bytes. The
// editor tests go through drive, which plays a script into a new LineEditor, gathers its output in
// a RecSink and lets a FakeHost answer for history and completion. The path tests call the
// console's path functions on a FakeEnv, whose working directory carries over from one call to the
// next, so the rows of the cd tables depend on their order. The record tests edit a raw 512-byte
// block in place and look at its bytes. Bytes views do not own their text, so str copies results
// out before they are compared.
std::string str(Bytes v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }
// The view points into the string's own storage. A temporary argument lives to the end of the full
// expression, long enough for the call it is passed to but not for a view kept after it.
Bytes by(const std::string& t) { return kest::as_bytes(t.data(), t.size()); }
// Literals live for the whole run, so views of them may be kept.
Bytes by(const char* t) { return kest::as_bytes(t, std::strlen(t)); }

// ---- Line editor ----

struct RecSink final : lineedit::Sink {
    // Joins the output of successive put calls, so a test compares the whole stream however the
    // editor splits its writes.
    std::string out;
    void put(Bytes v) override { out += str(v); }
};

// Answers the editor from lists the test fills in, and notes each completion request, so a test
// can also prove that none was made.
struct FakeHost final : lineedit::Host {
    std::vector<std::string> history;  // oldest first
    std::vector<std::string> words0;   // candidates for the first word
    std::vector<std::string> later;    // candidates for later words
    std::vector<std::size_t> asked;    // word indexes asked for
    // The unnamed argument is ignored and nothing is filtered here: the whole list for that
    // position goes to emit, and picking the matching names is left to the receiving side. Index 0
    // selects words0, any other index selects later.
    void candidates(std::size_t word_index, Bytes, lineedit::Emit& emit) override {
        asked.push_back(word_index);
        for (const auto& c : word_index == 0 ? words0 : later) emit.emit(by(c));
    }
    // Counts back from the newest line. With {"ps", "pwd"}, k = 1 gives "pwd", k = 2 gives "ps"
    // and k = 3 gives nothing. Zero must be refused as well, because size - 0 would index one past
    // the end.
    std::optional<std::size_t> history_recent(std::size_t k, MutBytes out) override {
        if (k == 0 || k > history.size()) return std::nullopt;
        const std::string& l = history[history.size() - k];
        // A line longer than the buffer is cut, and the return value is the number of bytes
        // copied, not the line's full length.
        std::size_t n = std::min(l.size(), out.size());
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<u8>(l[i]);
        return n;
    }
};

// The outcome of one script: result is what the last feed returned and stays empty if the script
// ran out before a line end; shown includes the prompt.
struct Typed {
    std::optional<std::size_t> result;
    std::string line;
    std::string shown;
};

// Feeds the script to a fresh editor started with the prompt; stops at the line end.
Typed drive(const std::string& script, FakeHost& host, bool echo = true, bool interactive = true,
            const std::string& prompt = "p> ") {
    // A new editor for each call means that only the host carries anything from one drive to the
    // next.
    lineedit::LineEditor ed(echo, interactive);
    RecSink sink;
    // Must come before the first feed: it puts the prompt into the sink, which is why expected
    // texts begin with it.
    ed.start(by(prompt), sink);
    Typed r;
    for (char c : script) {
        // The cast maps a negative char to 128..255, so the high-byte scripts reach the editor as
        // the bytes they spell.
        r.result = ed.feed(static_cast<u8>(c), sink, host);
        // Bytes after the line end are not fed: for "pwd\r\n" the loop stops at the carriage
        // return and the newline is dropped.
        if (r.result) break;
    }
    // buf still holds the finished line after the ending byte; str copies it before the editor
    // goes out of scope.
    r.line = str(ed.buf());
    r.shown = sink.out;
    return r;
}

// Checks three things for each script: the length returned by feed, the stored line and the echoed
// text. Ignored bytes must be missing from both the line and the echo.
TEST(LineEditor, ByteScripts) {
    const std::string erase = "\r\x1b[2K";
    // Some scripts are split into adjacent literals because a hex escape swallows every hex digit
    // after it: "\x7fd" would be read as one oversized escape, not as DEL followed by 'd'.
    struct Case {
        const char* what;
        std::string script;
        std::string line;
        std::string shown;  // after the prompt
    } cases[] = {
        {"printable", "ls -l\r", "ls -l", "ls -l\r\n"},
        {"LF ends too", "ab\n", "ab", "ab\r\n"},
        {"backspace",
         "abc\x08\x7f"
         "d\r",
         "ad", std::string("abc\b \b\b \bd\r\n")},
        {"backspace on empty puts nothing", "\x7f\x08x\r", "x", "x\r\n"},
        {"ctrl-c and other controls ignored",
         "a\x03\x01\x1c"
         "b\r",
         "ab", "ab\r\n"},
        {"high bytes ignored",
         std::string("a\x80\xff"
                     "b\r"),
         "ab", "ab\r\n"},
        {"escape then other byte dropped", "\x1bxa\r", "a", "a\r\n"},
        {"unknown CSI final dropped", "\x1b[Ca\r", "a", "a\r\n"},
    };
    // In the backspace row, "abc" is echoed, each of the two erase bytes writes "\b \b" and
    // removes a letter, and 'd' then lands after 'a', which gives "ad".
    for (const auto& c : cases) {
        FakeHost host;
        Typed r = drive(c.script, host);
        // Stops the test when no line end was seen, since the next check dereferences the result.
        ASSERT_TRUE(r.result) << c.what;
        EXPECT_EQ(*r.result, c.line.size()) << c.what;
        EXPECT_EQ(r.line, c.line) << c.what;
        EXPECT_EQ(r.shown, "p> " + c.shown) << c.what;
    }
    (void)erase;
}

// A CR LF pair ends two lines. The first drive stops at the CR, so the LF is played to a second
// editor, as the next line read would receive it.
TEST(LineEditor, CrLfGivesASecondEmptyLine) {
    FakeHost host;
    Typed first = drive("pwd\r\n", host);
    EXPECT_EQ(first.line, "pwd");
    Typed second = drive("\n", host);
    ASSERT_TRUE(second.result);
    // An empty line is a finished line of length 0, which differs from a result without a value,
    // meaning the line is still open.
    EXPECT_EQ(*second.result, 0u);
    EXPECT_EQ(second.shown, "p> \r\n");
}

// Of 300 typed letters the first 256 are stored and echoed; the other 44 leave no trace in either
// the line or the output.
TEST(LineEditor, LineLimitIs256) {
    FakeHost host;
    std::string typed;
    for (int i = 0; i < 300; ++i) typed += static_cast<char>('a' + i % 26);
    Typed r = drive(typed + "\r", host);
    EXPECT_EQ(r.line, typed.substr(0, 256));
    EXPECT_EQ(r.shown, "p> " + typed.substr(0, 256) + "\r\n");
    // One backspace after the overflow takes the line to 255 bytes. The dropped letters were never
    // counted, so a single "\b \b" matches what is on screen.
    Typed b = drive(typed + "\x7f\r", host);
    EXPECT_EQ(b.line, typed.substr(0, 255));
    EXPECT_EQ(b.shown, "p> " + typed.substr(0, 256) + "\b \b\r\n");
}

// Each step that changes the line redraws it whole, so the expected text also counts the redraws:
// a step that cannot move must add no output.
TEST(LineEditor, ArrowsWalkTheHistory) {
    FakeHost host;
    host.history = {"ps", "pwd"};
    // Each arrow is a three-byte escape sequence; er returns the cursor to the left edge and
    // clears the row before the prompt and the line are written again.
    const std::string up = "\x1b[A", down = "\x1b[B", er = "\r\x1b[2K";
    // A third up at the oldest line changes nothing, so the down after it goes straight from "ps"
    // to "pwd". Down past the newest line gives an empty line, and text typed before the first up,
    // such as "xy", does not come back. A recalled line can be edited: up and then 'z' gives
    // "pwdz".
    struct Case {
        std::string keys;
        std::string line;
        std::string shown;
    } cases[] = {
        {up, "pwd", er + "p> pwd"},
        {up + up, "ps", er + "p> pwd" + er + "p> ps"},
        {up + up + up, "ps", er + "p> pwd" + er + "p> ps"},
        {up + up + up + down, "pwd", er + "p> pwd" + er + "p> ps" + er + "p> pwd"},
        {up + down, "", er + "p> pwd" + er + "p> "},
        {up + down + down, "", er + "p> pwd" + er + "p> "},
        {down, "", ""},
        {"xy" + up + down, "", "xy" + er + "p> pwd" + er + "p> "},
        {up + "z", "pwdz", er + "p> pwdz"},
    };
    for (const auto& c : cases) {
        // The closing carriage return is added here, so the keys in the table hold only what is
        // under test.
        Typed r = drive(c.keys + "\r", host);
        EXPECT_EQ(r.line, c.line) << c.keys.size();
        EXPECT_EQ(r.shown, "p> " + c.shown + "\r\n") << c.line;
    }
}

// The host is given a history line and a word starting with "wh", so the up arrow or Tab would
// change the line if it were acted on. The sequence's own "[A" must not end up in the line either.
TEST(LineEditor, NotInteractiveIgnoresArrowsAndTab) {
    FakeHost host;
    host.history = {"secret"};
    host.words0 = {"whoami"};
    Typed r = drive("wh\x1b[A\t\r", host, true, false, "login: ");
    EXPECT_EQ(r.line, "wh");
    EXPECT_EQ(r.shown, "login: wh\r\n");
    // No recorded request shows that Tab was dropped before the host was consulted.
    EXPECT_TRUE(host.asked.empty());
}

// Echo only governs what is shown. The backspace still edits, turning "hunter2" into "hunter",
// while the output gains nothing but the final line break.
TEST(LineEditor, EchoOffShowsOnlyTheLineBreak) {
    FakeHost host;
    Typed r = drive("hunter2\x7f\t\r", host, false, false, "password: ");
    EXPECT_EQ(r.line, "hunter");
    EXPECT_EQ(r.shown, "password: \r\n");
}

// Each case types some text, presses Tab once and ends the line. The line grows by what the
// matching names have in common beyond the typed word.
TEST(LineEditor, TabCompletion) {
    // Offered as first words in each case next to the case's own tools, so these names also count
    // as matches: "s" meets both "su" and "spin" and cannot grow.
    const std::vector<std::string> fixed = {"help", "whoami", "su",      "passwd", "logout",
                                            "free", "df",     "history", "run",    "quit"};
    // For "he" the matches are "help", "hello" and "help2", which share "hel". In the last row
    // "hel\x01lo" would hold the result at "hel" if it counted; left out, "help" is the only match
    // and completes.
    struct Case {
        const char* what;
        std::vector<std::string> tools;
        std::vector<std::string> entries;
        std::string typed;
        std::string line;
        // Position of the word under the cursor, counted by blanks: "cat  n" has two of them, so
        // its last word has index 2, not 1.
        std::size_t word;
    } cases[] = {
        {"one match completes whole", {"hello", "ls"}, {}, "wh", "whoami", 0},
        {"common beginning only s", {"spin", "ls"}, {}, "s", "s", 0},
        {"common prefix of several", {"hello", "help2"}, {}, "he", "hel", 0},
        {"second word from listing", {}, {"notes", "nothing.txt", "a"}, "cat no", "cat not", 1},
        {"two blanks count twice", {}, {"notes"}, "cat  n", "cat  notes", 2},
        {"no match does nothing", {}, {"x"}, "cat q", "cat q", 1},
        {"exact word adds nothing", {}, {"ab"}, "cat ab", "cat ab", 1},
        // Names holding a control byte are never offered, nor counted.
        {"control-byte name not offered", {}, {"no\x1b[2Jx", "a"}, "cat no", "cat no", 1},
        {"only the typeable one counts", {}, {"notes", "note\n"}, "cat no", "cat notes", 1},
        {"DEL not offered", {}, {"del\x7f"}, "cat d", "cat d", 1},
        {"control-byte tool not offered", {"hel\x01lo"}, {}, "hel", "help", 0},
    };
    for (const auto& c : cases) {
        FakeHost host;
        host.words0 = fixed;
        host.words0.insert(host.words0.end(), c.tools.begin(), c.tools.end());
        host.later = c.entries;
        // The host is filled before this call, because the single Tab is answered from its lists
        // while the script runs.
        Typed r = drive(c.typed + "\t\r", host);
        EXPECT_EQ(r.line, c.line) << c.what;
        // Completion writes only the added bytes and does not redraw, so the output looks as if
        // the full line had been typed by hand.
        EXPECT_EQ(r.shown, "p> " + c.line + "\r\n") << c.what;
        // One Tab makes one request, also when nothing matches. This has to hold before the first
        // entry is read.
        ASSERT_EQ(host.asked.size(), 1u) << c.what;
        EXPECT_EQ(host.asked[0], c.word) << c.what;
    }
}

// The typed text is 2 + 250 + 2 = 254 bytes, which leaves room for two more. Of the missing
// "rstuv" only "rs" fits, and the echo stops at the same point.
TEST(LineEditor, TabStopsAtTheLineLimit) {
    FakeHost host;
    host.later = {"qrstuv"};
    const std::string typed = "c " + std::string(250, 'x') + " q";  // 254 bytes
    Typed r = drive(typed + "\t\r", host);
    EXPECT_EQ(r.line, typed + "rs");
    EXPECT_EQ(r.shown, "p> " + typed + "rs\r\n");
}

// The editor writes the prompt in full at the start but keeps only its first 64 bytes, so a redraw
// after an arrow key shows the shorter form.
TEST(LineEditor, LongPromptShownWholeThenCut) {
    FakeHost host;
    host.history = {"ls"};
    std::string prompt(70, 'P');
    Typed r = drive("\x1b[A\r", host, true, true, prompt);
    EXPECT_EQ(r.shown, prompt + "\r\x1b[2K" + prompt.substr(0, 64) + "ls\r\n");
}

// Sixty letters and "@kest:files> " exceed the 64 bytes kept, so the prompt ends after "@kes" and
// loses its closing "> ".
TEST(LineEditor, PromptFromUser) {
    lineedit::LineEditor ed(true, true);
    ed.set_prompt_from_user("alder", by("files/docs"));
    EXPECT_EQ(str(ed.prompt()), "alder@kest:files/docs> ");
    ed.set_prompt_from_user(std::string(60, 'u'), by("files"));
    EXPECT_EQ(str(ed.prompt()), std::string(60, 'u') + "@kes");
}

// Narrows a shared beginning candidate by candidate. "a" is shorter than the typed "ab" and "xb"
// does not start with it, so neither is counted; "abcdef" and "abcxy" then leave "abc".
TEST(LineEditor, CompConsider) {
    auto c = lineedit::Comp::make();
    c.consider(by("ab"), by("a"));
    c.consider(by("ab"), by("xb"));
    EXPECT_EQ(c.count, 0u);
    c.consider(by("ab"), by("abcdef"));
    c.consider(by("ab"), by("abcxy"));
    EXPECT_EQ(c.count, 2u);
    EXPECT_EQ(str(Bytes(c.buf, c.len)), "abc");
}

// ---- History ----

TEST(History, KeepsSixteenOldestDropped) {
    // Static storage keeps the ring off the test's stack; the braces start it empty.
    static console::History h{};
    // Each string is a temporary that is gone after the call, so the lines read back below come
    // from the ring's own copies.
    for (int i = 0; i < 20; ++i) h.add(by("cmd" + std::to_string(i)));
    u8 out[256];
    // Position 1 is the newest line, "cmd19", and position 16 the oldest one left, "cmd4"; "cmd0"
    // to "cmd3" have been overwritten.
    for (std::size_t k = 1; k <= 16; ++k) {
        auto n = h.recent(k, MutBytes(out));
        ASSERT_TRUE(n);
        EXPECT_EQ(str(Bytes(out, *n)), "cmd" + std::to_string(20 - k));
    }
    // Position 17 stays out of reach although twenty lines were added, and 0 names no line.
    EXPECT_FALSE(h.recent(17, MutBytes(out)));
    EXPECT_FALSE(h.recent(0, MutBytes(out)));
    u8 small[2];
    // With two bytes of room "cmd19" is cut to "cm", and the returned length is the two bytes
    // written rather than five.
    auto n = h.recent(1, MutBytes(small));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
}

// A line of blanks is kept as typed and takes a place of its own. Asking past the lines added
// gives nothing, even though the ring has room for more.
TEST(History, FewLinesAndBlankLines) {
    static console::History h{};
    h.add(by("   "));
    h.add(by("ps"));
    u8 out[256];
    EXPECT_EQ(str(Bytes(out, *h.recent(1, MutBytes(out)))), "ps");
    EXPECT_EQ(str(Bytes(out, *h.recent(2, MutBytes(out)))), "   ");
    EXPECT_FALSE(h.recent(3, MutBytes(out)));
}

// The password runs from its first byte to the end of the line, so blanks inside it or after it
// disappear into the same three stars. The text before it keeps its spacing, and a line whose
// command only resembles su, or where su is not the first word, stays unchanged.
TEST(History, PasswordsAreHidden) {
    struct Case {
        std::string line, kept;
    } cases[] = {
        {"su alder k8lffy7j6457jr9e", "su alder ***"},
        {"  su  alder   two words  ", "  su  alder   ***"},
        {"su alder", "su alder"},
        {"admin user create carol pw with blanks", "admin user create carol ***"},
        {"admin  user  create carol x", "admin  user  create carol ***"},
        {"admin user create carol", "admin user create carol"},
        {"admin grant carol core cluster", "admin grant carol core cluster"},
        {"sudo alder pw", "sudo alder pw"},
        {"echo su alder pw", "echo su alder pw"},
    };
    for (const auto& c : cases) {
        // Initialised once, so the cases share one ring. Position 1 still reads the right line
        // because it is always the one just added.
        static console::History h{};
        h.add(by(c.line));
        u8 out[256];
        auto n = h.recent(1, MutBytes(out));
        ASSERT_TRUE(n);
        EXPECT_EQ(str(Bytes(out, *n)), c.kept) << c.line;
    }
}

// ---- Text helpers ----

TEST(Text, Trim) {
    // Only blanks and tabs are stripped, and only at the ends; a carriage return counts as text
    // and also shields the blank behind it.
    EXPECT_EQ(str(console::trim(by(" \t a b \t"))), "a b");
    EXPECT_EQ(str(console::trim(by("\r a\r"))), "\r a\r");
    EXPECT_EQ(str(console::trim(by("   "))), "");
}

// The word ends at the first blank, and a tab does not end it. The rest is trimmed at both ends,
// and a leading blank gives an empty word instead of being skipped.
TEST(Text, SplitFirstWord) {
    struct Case {
        std::string in, word, rest;
    } cases[] = {
        {"alder pw", "alder", "pw"},
        {"alder  two words ", "alder", "two words"},
        {"alone", "alone", ""},
        {"", "", ""},
        {"tab\tsep x", "tab\tsep", "x"},
        {" lead", "", "lead"},
        {"a ", "a", ""},
    };
    for (const auto& c : cases) {
        auto r = console::split_first_word(by(c.in));
        EXPECT_EQ(str(r.first), c.word) << c.in;
        EXPECT_EQ(str(r.rest), c.rest) << c.in;
    }
}

// A '>' starts a redirection only at the start of the line or after a blank or tab. In "echo a>b >
// c > d" the first one is inside a word, the second splits the line, and the third stays in the
// target "c > d". In "echo >>>x" two signs mean append and the third belongs to the target.
TEST(Text, SplitRedirect) {
    struct Case {
        std::string in, cmd;
        // Separates "echo >", a redirection with an empty target, from "plain", which has none.
        bool has;
        std::string target;
        bool append;
    } cases[] = {
        {"echo hi > files/a.txt", "echo hi", true, "files/a.txt", false},
        {"echo hi >> files/a.txt", "echo hi", true, "files/a.txt", true},
        {"echo hi>files/a", "echo hi>files/a", false, "", false},
        {"a>b c", "a>b c", false, "", false},
        {">> files/x", "", true, "files/x", true},
        {"> x", "", true, "x", false},
        {"echo\t>x", "echo", true, "x", false},
        {"echo a>b > c > d", "echo a>b", true, "c > d", false},
        {"echo >>>x", "echo", true, ">x", true},
        {"plain", "plain", false, "", false},
        {"echo >", "echo", true, "", false},
    };
    for (const auto& c : cases) {
        auto r = console::split_redirect(by(c.in));
        EXPECT_EQ(str(r.command), c.cmd) << c.in;
        ASSERT_EQ(r.redirect.has_value(), c.has) << c.in;
        // Without a redirection there is nothing to dereference in the two checks below.
        if (!c.has) continue;
        EXPECT_EQ(str(r.redirect->target), c.target) << c.in;
        EXPECT_EQ(r.redirect->append, c.append) << c.in;
    }
}

// The cut is at the first slash only, and without a slash everything is the first part. The lone
// "\xc3" begins a two-byte UTF-8 character that never ends, so s returns its marker text instead.
TEST(Text, SplitSegAndUtf8) {
    auto a = console::split_seg(by("data/alder/x"));
    EXPECT_EQ(str(a.first), "data");
    EXPECT_EQ(str(a.rest), "alder/x");
    auto n = console::split_seg(by("x"));
    EXPECT_EQ(str(n.first), "x");
    EXPECT_EQ(str(n.rest), "");
    EXPECT_EQ(console::s(by("caf\xc3\xa9")), "caf\xc3\xa9");
    EXPECT_EQ(console::s(by("\xc3")), "<non-utf8>");
}

TEST(Text, HexKey) {
    std::array<u8, 32> key{};
    std::string hex;
    for (int i = 0; i < 32; ++i) {
        char b[3];
        // The multiplier is odd, so the 32 bytes all differ and a misplaced one would show. The
        // values start 05, 2a, and position 7 gives 264 & 0xff = 08, so leading zeros are covered
        // too.
        std::snprintf(b, sizeof b, "%02x", (i * 37 + 5) & 0xff);
        hex += b;
    }
    ASSERT_TRUE(console::parse_hex32(by(hex), key));
    for (int i = 0; i < 32; ++i) EXPECT_EQ(key[i], (i * 37 + 5) & 0xff);
    std::string upper = hex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    std::array<u8, 32> k2{};
    ASSERT_TRUE(console::parse_hex32(by(upper), k2));
    EXPECT_EQ(key, k2);
    // The length must be exactly 64 digits: 63 and 65 are both refused.
    EXPECT_FALSE(console::parse_hex32(by(hex.substr(1)), key));
    EXPECT_FALSE(console::parse_hex32(by(hex + "0"), key));
    std::string bad = hex;
    // The first letter after the hex range; the length stays 64, so only the digit can cause the
    // refusal.
    bad[10] = 'g';
    EXPECT_FALSE(console::parse_hex32(by(bad), key));
    EXPECT_EQ(console::hexval('F'), 15);
    EXPECT_EQ(console::hexval('9'), 9);
    EXPECT_FALSE(console::hexval('G'));
    EXPECT_FALSE(console::hexval(' '));
}

// A true result means that a problem was found. Length 32 is the last one allowed, and blanks,
// tabs, slashes, control bytes, DEL and bytes above ASCII are each rejected.
TEST(Text, NameProblems) {
    EXPECT_FALSE(console::name_problem(by("carol")));
    EXPECT_FALSE(console::name_problem(by(std::string(32, 'n'))));
    EXPECT_TRUE(console::name_problem(by(std::string(33, 'n'))));
    EXPECT_TRUE(console::name_problem(by("")));
    EXPECT_TRUE(console::name_problem(by("a/b")));
    EXPECT_TRUE(console::name_problem(by("a\tb")));
    EXPECT_TRUE(console::name_problem(by("a b")));
    EXPECT_TRUE(console::name_problem(by("a\x01")));
    EXPECT_TRUE(console::name_problem(by("a\x7f")));
    EXPECT_TRUE(console::name_problem(by("\xff")));
}

// ---- Fixed texts ----

TEST(Texts, HelpAndUsage) {
    // Sizes are in bytes: each arrow in the help text takes three bytes in UTF-8.
    EXPECT_EQ(console::HELP_TEXT.size(), 532u);
    EXPECT_EQ(console::ADMIN_USAGE.size(), 258u);
    EXPECT_EQ(console::HELP_TEXT.substr(0, 10), "commands:\n");
    EXPECT_NE(console::HELP_TEXT.find("(also \xe2\x86\x91/\xe2\x86\x93 at the prompt)\n"), std::string::npos);
    EXPECT_EQ(console::HELP_TEXT.back(), '\n');
    int lines = 0;
    // The comparison adds 1 for each newline. Because the text ends in one, the sum is the number
    // of lines.
    for (char c : console::HELP_TEXT) lines += c == '\n';
    EXPECT_EQ(lines, 8);
    lines = 0;
    for (char c : console::ADMIN_USAGE) lines += c == '\n';
    EXPECT_EQ(lines, 6);
    EXPECT_EQ(console::ADMIN_USAGE.substr(0, 7), "usage:\n");
}

// ---- Paths ----

struct OutStr final : console::Out {
    std::string text;
    void write(const char* p, std::size_t n) override { text.append(p, n); }
};

// Users root, alder, birch at 0, 1, 2; directories as "slot:dir:path" after
// the same normalisation the store applies (".", "..", empty components).
struct FakeEnv final : console::PathEnv {
    // The position in this list is the slot number used in dirs and in owner.
    std::vector<std::string> users{"root", "alder", "birch"};
    // Holds the non-empty paths that exist, for example "1:files:docs/notes". A directory's own
    // root is not listed, since canonical accepts the empty path without a lookup.
    std::set<std::string> dirs;
    vfs::Dir dir = vfs::Dir::Files;
    std::string path;
    // Empty while the working directory is in the user's own store; holds a slot while root is in
    // someone else's.
    std::optional<u8> owner;
    OutStr o;

    std::optional<u8> index(std::string_view name) override {
        for (std::size_t i = 0; i < users.size(); ++i)
            if (users[i] == name) return static_cast<u8>(i);
        return std::nullopt;
    }
    // The inverse of index. The view points into users, and a slot past its end has no name.
    std::optional<std::string_view> name_at(std::size_t slot) override {
        if (slot < users.size()) return users[slot];
        return std::nullopt;
    }
    std::pair<vfs::Dir, std::size_t> cwd(MutBytes out) override {
        std::size_t n = std::min(path.size(), out.size());
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<u8>(path[i]);
        return {dir, n};
    }
    std::optional<u8> cwd_owner() override { return owner; }
    // Clearing the owner is what brings a session back from another user's store to its own.
    void set_cwd(vfs::Dir d, Bytes p) override {
        dir = d;
        path = str(p);
        owner.reset();
    }
    void set_cwd_as(u8 slot, vfs::Dir d, Bytes p) override {
        dir = d;
        path = str(p);
        owner = slot;
    }
    // Splits the path at slashes, resolves it on a stack of components and then looks the result
    // up. "docs/./notes/.." becomes "docs", which must be listed for that slot and directory.
    std::optional<std::size_t> canonical(u8 slot, vfs::Dir d, Bytes p, MutBytes out) override {
        std::vector<std::string> parts;
        std::string cur;
        // The added slash closes the last component like the others. With "docs/" it only yields
        // an empty component, which is skipped.
        std::string in = str(p) + "/";
        for (char c : in) {
            if (c != '/') {
                cur += c;
                continue;
            }
            if (cur == "..") {
                // Going up from the top is a failure, not a stay at the top.
                if (parts.empty()) return std::nullopt;
                parts.pop_back();
            } else if (!cur.empty() && cur != ".") {
                parts.push_back(cur);
            }
            cur.clear();
        }
        std::string norm;
        for (const auto& s : parts) norm += (norm.empty() ? "" : "/") + s;
        // Mnt has nothing below its root, so a non-empty path fails there at once; elsewhere a
        // non-empty path must be listed.
        if (d == vfs::Dir::Mnt ? !norm.empty()
                               : !norm.empty() && !dirs.count(std::to_string(slot) + ":" +
                                                              std::string(console::dir_name(d)) + ":" + norm))
            return std::nullopt;
        for (std::size_t i = 0; i < norm.size() && i < out.size(); ++i) out[i] = static_cast<u8>(norm[i]);
        return std::min(norm.size(), out.size());
    }
    console::Out& out() override { return o; }

    // Reads the prompt's form of the working directory, which names the owner, unlike the text of
    // pwd.
    std::string label() {
        u8 b[160];
        return str(Bytes(b, console::cwd_path_label(*this, MutBytes(b))));
    }
    // Empties the shared output first, so anything cd printed has to be compared before this is
    // called.
    std::string pwd_text() {
        o.text.clear();
        console::pwd(*this);
        return o.text;
    }
};

// A path is absolute when it starts, after at most one slash, with a known directory name or with
// data and a known user. After the user a missing or unknown directory name means files, so
// "/data/alder/mnt" is the path "mnt" in files.
TEST(Paths, Absolute) {
    FakeEnv env;
    struct Case {
        std::string in;
        bool abs;
        int owner;  // -1 none
        vfs::Dir dir;
        std::string path;
    } cases[] = {
        {"files/x", true, -1, vfs::Dir::Files, "x"},
        {"/files/x", true, -1, vfs::Dir::Files, "x"},
        {"logs", true, -1, vfs::Dir::Logs, ""},
        {"/tmp/a/b", true, -1, vfs::Dir::Tmp, "a/b"},
        {"mnt/readme", true, -1, vfs::Dir::Mnt, "readme"},
        {"Files/x", false, 0, vfs::Dir::Files, ""},
        {"//files/x", false, 0, vfs::Dir::Files, ""},
        {"/", false, 0, vfs::Dir::Files, ""},
        {"data", false, 0, vfs::Dir::Files, ""},
        {"/data/nobody/files", false, 0, vfs::Dir::Files, ""},
        {"/data/alder", true, 1, vfs::Dir::Files, ""},
        {"/data/alder/", true, 1, vfs::Dir::Files, ""},
        {"/data/alder//x", true, 1, vfs::Dir::Files, ""},
        {"/data/alder/logs/2024", true, 1, vfs::Dir::Logs, "2024"},
        {"data/birch/tmp", true, 2, vfs::Dir::Tmp, ""},
        {"/data/alder/notes/a", true, 1, vfs::Dir::Files, "notes/a"},
        {"/data/alder/mnt", true, 1, vfs::Dir::Files, "mnt"},
        {"notes/a", false, 0, vfs::Dir::Files, ""},
    };
    for (const auto& c : cases) {
        auto r = console::absolute(env, by(c.in));
        ASSERT_EQ(r.has_value(), c.abs) << c.in;
        // For a path that is not absolute the remaining columns are only filler.
        if (!c.abs) continue;
        EXPECT_EQ(r->owner.has_value() ? int(*r->owner) : -1, c.owner) << c.in;
        EXPECT_EQ(r->dir, c.dir) << c.in;
        EXPECT_EQ(str(r->path), c.path) << c.in;
    }
}

// The argument is appended to the working directory with one slash between them, and the directory
// and owner come from the environment unless the path is absolute.
TEST(Paths, ResolveRelativeToTheWorkingDirectory) {
    FakeEnv env;
    u8 out[192];
    env.path = "docs";
    auto r = console::resolve_path(env, by("notes/a"), MutBytes(out));
    EXPECT_EQ(str(Bytes(out, r.len)), "docs/notes/a");
    EXPECT_EQ(r.dir, vfs::Dir::Files);
    EXPECT_FALSE(r.owner);
    // With no working path the result is "x", without a leading slash.
    env.path = "";
    env.dir = vfs::Dir::Logs;
    r = console::resolve_path(env, by("x"), MutBytes(out));
    EXPECT_EQ(str(Bytes(out, r.len)), "x");
    EXPECT_EQ(r.dir, vfs::Dir::Logs);
    // An empty argument gives the working path itself, without a trailing slash.
    env.path = "d";
    r = console::resolve_path(env, by(""), MutBytes(out));
    EXPECT_EQ(str(Bytes(out, r.len)), "d");
    env.owner = 1;
    r = console::resolve_path(env, by("a"), MutBytes(out));
    EXPECT_EQ(r.owner, std::optional<u8>(1));
    // Cut to the buffer without notice.
    env.path = std::string(100, 'p');
    u8 small[120];
    // 100 bytes of path, one slash and 19 of the 50 letters fill the 120-byte buffer exactly.
    r = console::resolve_path(env, by(std::string(50, 'q')), MutBytes(small));
    EXPECT_EQ(r.len, 120u);
    EXPECT_EQ(str(Bytes(small, r.len)), std::string(100, 'p') + "/" + std::string(19, 'q'));
}

// One environment serves the whole table, so each row starts where the row before it ended:
// "logs", "logs/2024" and ".." lead back to "logs". A refused cd must leave both the label and pwd
// unchanged.
TEST(Paths, CdAndPwdAsAUser) {
    FakeEnv env;
    // Slot 1 is alder, who does the typing; slot 2 holds a directory of birch's.
    env.dirs = {"1:files:docs", "1:files:docs/notes", "1:logs:2024", "2:files:secret"};
    struct Step {
        std::string arg;
        std::string printed;
        std::string label;
        std::string pwd;
    } steps[] = {
        {"logs", "", "logs", "logs\n"},
        {"logs/2024", "", "logs/2024", "logs/2024\n"},
        {"..", "", "logs", "logs\n"},
        {"/files/docs", "", "files/docs", "files/docs\n"},
        {"notes", "", "files/docs/notes", "files/docs/notes\n"},
        {"..", "", "files/docs", "files/docs\n"},
        {"missing", "cd: not a directory: missing\n", "files/docs", "files/docs\n"},
        {"mnt", "", "mnt", "mnt\n"},
        {"mnt/x", "cd: not a directory: mnt/x\n", "mnt", "mnt\n"},
        {"~", "", "files", "files\n"},
        {"files/docs", "", "files/docs", "files/docs\n"},
        {"", "", "files", "files\n"},
        {"/data/birch", "[DENIED] cd: only root may browse /data/<user>\n", "files", "files\n"},
        {"data/birch/secret", "cd: not a directory: data/birch/secret\n", "files", "files\n"},
        {"/", "", "files", "files\n"},
        // A directory whose name holds control bytes: the prompt's label and
        // pwd show them as \xNN, the working directory keeps the name.
        {"esc\x1b[2J\x7f", "", "files/esc\\x1b[2J\\x7f", "files/esc\\x1b[2J\\x7f\n"},
        {"/", "", "files", "files\n"},
    };
    // The listed name has the raw bytes, because cd looks up the name as typed; only the displayed
    // forms are escaped, one byte becoming four characters.
    env.dirs.insert("1:files:esc\x1b[2J\x7f");
    for (const auto& st : steps) {
        // cd appends to the output, so the previous row's text has to go first.
        env.o.text.clear();
        console::cd(env, "alder", by(st.arg));
        // Compared before pwd_text, which empties the same output.
        EXPECT_EQ(env.o.text, st.printed) << st.arg;
        EXPECT_EQ(env.label(), st.label) << st.arg;
        EXPECT_EQ(env.pwd_text(), st.pwd) << st.arg;
        // An ordinary user never ends up in another slot's store, whether the cd succeeded or not.
        EXPECT_FALSE(env.owner) << st.arg;
    }
}

// Once root enters a user's store, relative paths and bare directory names stay there until an
// argument such as "" or "/data" leads back.
TEST(Paths, RootBrowsesData) {
    FakeEnv env;
    // "mine" exists only in root's slot 0, so the same argument fails while root is in alder's
    // store and works after the return.
    env.dirs = {"1:files:docs", "1:files:notes", "1:logs:2024", "0:files:mine"};
    struct Step {
        std::string arg;
        std::string printed;
        std::string label;
        std::string pwd;
        int owner;
    } steps[] = {
        {"/data/alder", "", "/data/alder/files", "files\n", 1},
        {"docs", "", "/data/alder/files/docs", "files/docs\n", 1},
        {"logs/2024", "", "/data/alder/logs/2024", "logs/2024\n", 1},
        {"/data/alder/notes", "", "/data/alder/files/notes", "files/notes\n", 1},
        {"/data/alder/logs/2024", "", "/data/alder/logs/2024", "logs/2024\n", 1},
        {"/data/nobody", "cd: no such user: nobody\n", "/data/alder/logs/2024", "logs/2024\n", 1},
        {"/data/alder/nothere", "cd: not a directory\n", "/data/alder/logs/2024", "logs/2024\n", 1},
        {"mine", "cd: not a directory: mine\n", "/data/alder/logs/2024", "logs/2024\n", 1},
        {"", "", "files", "files\n", -1},
        {"mine", "", "files/mine", "files/mine\n", -1},
        {"data/alder/docs", "", "/data/alder/files/docs", "files/docs\n", 1},
        {"/data", "", "files", "files\n", -1},
    };
    for (const auto& st : steps) {
        env.o.text.clear();
        console::cd(env, "root", by(st.arg));
        EXPECT_EQ(env.o.text, st.printed) << st.arg;
        EXPECT_EQ(env.label(), st.label) << st.arg;
        EXPECT_EQ(env.pwd_text(), st.pwd) << st.arg;
        EXPECT_EQ(env.owner ? int(*env.owner) : -1, st.owner) << st.arg;
    }
}

// "logs" would open for a known user, but a name without a slot has no store to look in, so it is
// reported as not found.
TEST(Paths, UserWithoutIndexFindsNothing) {
    FakeEnv env;
    console::cd(env, "ghost", by("logs"));
    EXPECT_EQ(env.o.text, "cd: not a directory: logs\n");
}

TEST(Paths, Prompt) {
    FakeEnv env;
    u8 out[80];
    EXPECT_EQ(str(Bytes(out, console::build_prompt(env, MutBytes(out), "alder"))), "alder:files> ");
    env.owner = 1;
    env.dir = vfs::Dir::Logs;
    env.path = "2024";
    EXPECT_EQ(str(Bytes(out, console::build_prompt(env, MutBytes(out), "root"))),
              "root:/data/alder/logs/2024> ");
    // No user has slot 9, so the label shows a question mark in place of the name.
    env.owner = 9;
    EXPECT_EQ(env.label(), "/data/?/logs/2024");
    env.owner.reset();
    env.path = std::string(100, 'd');
    // "alder:logs/" takes 11 of the 80 bytes and 69 letters fill the rest, so the closing "> " is
    // cut off.
    std::size_t n = console::build_prompt(env, MutBytes(out), "alder");
    EXPECT_EQ(n, 80u);
    EXPECT_EQ(str(Bytes(out, n)), "alder:logs/" + std::string(69, 'd'));
}

// ---- Enabled-services record ----

std::vector<std::string> names(const u8* rec) {
    std::vector<std::string> v;
    // Byte 4 holds the count; the second limit stops the loop at sixteen names when that byte is
    // larger.
    for (std::size_t i = 0; i < rec[4] && i < 16; ++i) v.push_back(str(console::enabled_name(rec, i)));
    return v;
}

TEST(Enabled, FreshRecordFirstName) {
    u8 rec[512];
    // Filling with a non-zero pattern makes each byte that is not reset show up in the final
    // comparison.
    std::memset(rec, 0xAB, sizeof rec);
    EXPECT_EQ(console::enabled_normalise(rec), 0u);
    console::enabled_apply(rec, by("spin"), true);
    // Expected layout: the four tag letters, the count at byte 4, the first name at byte 8, and
    // zeros elsewhere.
    u8 want[512]{};
    std::memcpy(want, "ENAB", 4);
    want[4] = 1;
    std::memcpy(want + 8, "spin", 4);
    EXPECT_EQ(0, std::memcmp(rec, want, 512));
}

// Removal fills the gap with the last name, so order is not kept: aa, bb, cc without aa becomes
// cc, bb.
TEST(Enabled, DisableMovesTheLastEntry) {
    u8 rec[512]{};
    (void)console::enabled_normalise(rec);
    for (auto n : {"aa", "bb", "cc"}) console::enabled_apply(rec, by(n), true);
    console::enabled_apply(rec, by("aa"), false);
    EXPECT_EQ(names(rec), (std::vector<std::string>{"cc", "bb"}));
    // The place the last name moved out of is zeroed and leaves no stale copy behind.
    for (std::size_t i = console::ename_at(2); i < console::ename_at(3); ++i) EXPECT_EQ(rec[i], 0);
    console::enabled_apply(rec, by("bb"), false);
    EXPECT_EQ(names(rec), (std::vector<std::string>{"cc"}));
    // Removing an absent name and adding a present one both leave the list as it is.
    console::enabled_apply(rec, by("zz"), false);
    EXPECT_EQ(names(rec), (std::vector<std::string>{"cc"}));
    console::enabled_apply(rec, by("cc"), true);
    EXPECT_EQ(names(rec), (std::vector<std::string>{"cc"}));
}

TEST(Enabled, LimitsAndLongNames) {
    u8 rec[512]{};
    (void)console::enabled_normalise(rec);
    // A name of 17 bytes is ignored rather than cut; 16 bytes is the longest that fits.
    console::enabled_apply(rec, by(std::string(17, 'x')), true);
    EXPECT_EQ(rec[4], 0);
    console::enabled_apply(rec, by(std::string(16, 'y')), true);
    EXPECT_EQ(names(rec), (std::vector<std::string>{std::string(16, 'y')}));
    // Fifteen more names next to the long one fill all sixteen places.
    for (int i = 1; i < 16; ++i) console::enabled_apply(rec, by("s" + std::to_string(i)), true);
    EXPECT_EQ(rec[4], 16);
    u8 before[512];
    std::memcpy(before, rec, 512);
    // Adding to a full record must change nothing, so the whole block is compared and not just the
    // count.
    console::enabled_apply(rec, by("extra"), true);
    EXPECT_EQ(0, std::memcmp(before, rec, 512));
    // A count above 16 reads as 16; reserved bytes stay as read.
    rec[4] = 200;
    rec[5] = 7;
    rec[300] = 9;
    EXPECT_EQ(console::enabled_normalise(rec), 16u);
    // The count drops from the capped 16 to 15, not from 200 to 199.
    console::enabled_apply(rec, by("s3"), false);
    EXPECT_EQ(rec[4], 15);
    EXPECT_EQ(rec[5], 7);
    EXPECT_EQ(rec[300], 9);
}

}  // namespace
