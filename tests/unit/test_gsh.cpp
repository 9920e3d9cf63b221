// The page interpreter: its language, its context, its limits and its test
// helpers, over pages and contexts held in memory.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gsh.hpp"

namespace {

using kest::Bytes;
using kest::MutBytes;

// Stands in for the interpreter's outside world. Files are keyed by the location code and the path
// together, so one path under two codes is two different files. Output is collected in memory, and
// a fault only sets a flag, so the test can go on and look at it.
struct MemIo final : gsh::Io {
    std::map<std::pair<kest::u64, std::string>, std::string> files;
    std::string out_text;
    bool faulted = false;
    // A missing file gives nullopt, while an empty one gives 0. A file longer than the buffer is
    // cut to the buffer's size with no sign of it beyond the count returned.
    std::optional<std::size_t> read(kest::u64 code, Bytes path, MutBytes buf) override {
        auto it = files.find({code, std::string(reinterpret_cast<const char*>(path.data()), path.size())});
        if (it == files.end()) return std::nullopt;
        std::size_t n = std::min(buf.size(), it->second.size());
        std::copy(it->second.begin(), it->second.begin() + static_cast<long>(n), buf.begin());
        return n;
    }
    void out(Bytes t) override { out_text.append(reinterpret_cast<const char*>(t.data()), t.size()); }
    void fault() override { faulted = true; }
};

struct Rendered {
    int code;
    std::string out;
    bool faulted;
};

// Renders one page against one context with fresh files and a fresh arena, so no run can affect
// the next. The page and context keep fixed names; a test that wants a lookup to fail passes other
// words in args.
Rendered run(const std::string& page, const std::string& ctx = "", bool helpers = false,
             std::string args = "p.gsh tmp/c.ctx") {
    MemIo io;
    io.files[{gsh::FILES, "p.gsh"}] = page;
    io.files[{gsh::TMP, "c.ctx"}] = ctx;
    std::vector<kest::u8> arena(gsh::ARENA_BYTES);
    int code =
        gsh::run(io, Bytes(reinterpret_cast<const kest::u8*>(args.data()), args.size()), arena, helpers);
    return {code, io.out_text, io.faulted};
}

TEST(Gsh, Language) {
    struct Case {
        std::string page, out;
    };
    // The arithmetic cases pin precedence and left-to-right order: 2 + 3 * 4 - -1 is 15, and (2 +
    // 3) * 4 / 3 % 4 goes 20, 6, 2. Others fix the results at the edges: a missing map key prints
    // nothing, the largest integer plus one wraps to the smallest, and statements may follow each
    // other with or without a semicolon.
    const Case cases[] = {
        {"plain <b>text</b>\n", "plain <b>text</b>\n"},
        {"<p><? print(6 * 7) ?></p>", "<p>42</p>"},
        {"<? x = 2 + 3 * 4 - -1 ?><? print(x) ?>,<? print((2 + 3) * 4 / 3 % 4) ?>", "15,2"},
        {"<? print(\"a\" + \"b\\\"c\") ?>", "ab\"c"},
        {"<? name = \"<K & f>\" ?><? print(escape(name)) ?>", "&lt;K &amp; f&gt;"},
        {"<? print(escape(\"'\\\"\")) ?><? print(escape(12)) ?>", "&#39;&quot;12"},
        {"<ul><? for i in [\"a\", \"b\"] { ?><li><? print(i) ?></li><? } ?></ul>",
         "<ul><li>a</li><li>b</li></ul>"},
        {"<? for i in [] { ?>never<? } ?>done", "done"},
        {"<? if 1 < 2 { ?>yes<? } else { ?>no<? } ?>", "yes"},
        {"<? if len(\"\") > 0 { ?>yes<? } else { ?>no<? } ?>", "no"},
        {"<? if 0 { print(1) } else if 2 == 2 { print(2) } else { print(3) } ?>", "2"},
        {"<? l = [1, [2, 3], \"x\"] ?><? print(len(l)) ?><? print(l[1][0]) ?><? print(l) ?>",
         "32[1, [2, 3], x]"},
        {"<? m = {\"name\": \"ann\", \"n\": 2} ?><? print(m[\"name\"]) ?><? print(m[\"none\"]) ?>", "ann"},
        {"<? print(\"abc\"[1]) ?><? print(\"b\" == \"b\") ?><? print(\"a\" < \"b\") ?><? print(1 != 1) ?>",
         "b110"},
        {"<? rows = query(\"demo\", \"SELECT 1\") ?><? print(len(rows)) ?> <? print(query_error()) ?>",
         "0 no SQL server"},
        {"<? print(9223372036854775807 + 1) ?>", "-9223372036854775808"},
        {"<? a = 1; b = 2 print(a + b) ?>", "3"},
    };
    for (const Case& c : cases) {
        Rendered r = run(c.page);
        EXPECT_EQ(r.code, 0) << c.page << "\n" << r.out;
        EXPECT_EQ(r.out, c.out) << c.page;
    }
}

TEST(Gsh, Errors) {
    // Syntax errors and run-time errors stand side by side because both must end with code 1 and a
    // message. The exit call is among them because these runs leave the helpers off.
    const std::string bad[] = {
        "<? print(1 ?>",
        "<? for x in [1] { ?>",
        "<? } ?>",
        "<? x = ?>",
        "<? print(1)",
        "<? print(\"open) ?>",
        "<? print(y) ?>",
        "<? print(1 / 0) ?>",
        "<? print(\"a\" - 1) ?>",
        "<? print([1][5]) ?>",
        "<? nosuch() ?>",
        "<? exit(0) ?>",
        "<? print(1 @ 2) ?>",
        "<? else { } ?>",
        "<? print(len(1)) ?>",
        "<? print(99999999999999999999) ?>",
    };
    for (const auto& p : bad) {
        Rendered r = run("before " + p);
        EXPECT_EQ(r.code, 1) << p;
        EXPECT_NE(r.out.find("gsh: p.gsh:1: "), std::string::npos) << p << " -> " << r.out;
    }
    // A syntax error anywhere stops the page before any of it is sent.
    Rendered late = run("<p>first</p>\n<? print(1) ?>\n<? if 1 { ?>");
    EXPECT_EQ(late.code, 1);
    EXPECT_EQ(late.out.find("<p>first"), std::string::npos);
    // A runaway loop meets the step cap.
    Rendered loop =
        run("<? l = [0,1,2,3,4,5,6,7,8,9] ?><? for a in l { for b in l { for c in l { for d in l {"
            " for e in l { for f in l { x = 1 } } } } } } ?>");
    // Six nested loops over ten items would make 1,000,000 assignments, so the cap has to end the
    // run as an ordinary page error.
    EXPECT_EQ(loop.code, 1);
    EXPECT_NE(loop.out.find("step limit"), std::string::npos);
    // Nesting is bounded, so the stack is.
    Rendered deep = run("<? print(" + std::string(200, '(') + "1" + std::string(200, ')') + ") ?>");
    EXPECT_EQ(deep.code, 1);
    EXPECT_NE(deep.out.find("nested too deeply"), std::string::npos);
    // Without the page or the context nothing renders.
    EXPECT_EQ(run("x", "", false, "missing.gsh tmp/c.ctx").code, 1);
    EXPECT_EQ(run("x", "", false, "p.gsh tmp/none.ctx").code, 1);
    // The context is stored only under gsh::TMP, so a files/ prefix does not find it, although a
    // c.ctx exists.
    EXPECT_EQ(run("x", "", false, "p.gsh files/c.ctx").code, 1);
}

TEST(Gsh, ContextAndArguments) {
    const std::string page = "[<? print(method()) ?>|<? print(query_string()) ?>|<? print(body()) ?>]";
    // BODY takes everything to the end of the context, inner newlines included, but the final
    // newline is dropped: "two\nlines\n" comes back as "two\nlines".
    Rendered r = run(page, "METHOD POST\nQUERY a=1&b=2\nBODY two\nlines\n");
    EXPECT_EQ(r.out, "[POST|a=1&b=2|two\nlines]");
    // One argument: the page with an empty context.
    MemIo io;
    io.files[{gsh::CWD, "p.gsh"}] = page;  // named on the console: from the working directory
    std::vector<kest::u8> arena(gsh::ARENA_BYTES);
    EXPECT_EQ(gsh::run(io, kest::as_bytes("p.gsh", 5), arena, false), 0);
    EXPECT_EQ(io.out_text, "[||]");
    // The words split at the last space.
    MemIo sp;
    sp.files[{gsh::FILES, "my page.gsh"}] = "ok";
    sp.files[{gsh::TMP, "c.ctx"}] = "";
    const std::string a = "my page.gsh tmp/c.ctx";
    // The arena is handed over again as the run above left it, so a run must not count on zeroed
    // memory.
    EXPECT_EQ(gsh::run(sp, kest::as_bytes(a.data(), a.size()), arena, false), 0);
    EXPECT_EQ(sp.out_text, "ok");
}

TEST(Gsh, Helpers) {
    EXPECT_EQ(run("<? dump() ?>", "", false).code, 1);  // absent from the plain build
    Rendered d = run("<? dump() ?>", "METHOD POST\nQUERY \nBODY <hi>\n", true);
    EXPECT_EQ(d.code, 0);
    // The dump repeats the argument words and then the context as it was given. It is escaped, so
    // markup in a request body shows as text.
    EXPECT_EQ(d.out, "<pre>p.gsh tmp/c.ctx\nMETHOD POST\nQUERY \nBODY &lt;hi&gt;\n</pre>");
    Rendered e = run("out<? exit(3) ?>never", "", true);
    // Text before exit is kept, text after it is dropped, and the argument becomes the run's code.
    EXPECT_EQ(e.code, 3);
    EXPECT_EQ(e.out, "out");
    // A code cut to eight bits would come back as 0 here and look like success.
    EXPECT_EQ(run("<? exit(256) ?>", "", true).code, 256);
    Rendered em = run("<? emit(40000) ?>", "", true);
    EXPECT_EQ(em.out.size(), 40'000u);
    EXPECT_EQ(em.out.substr(0, 3), "abc");
    EXPECT_TRUE(run("<? fault() ?>", "", true).faulted);
}

}  // namespace
