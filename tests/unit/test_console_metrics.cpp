// The metrics block a monitoring probe receives over SSH: its fixed lines, the
// synthetic load and per-task figures, memory and uptime.
#include <gtest/gtest.h>

#include <string>

#include "console/console.hpp"

namespace {

// Builds complete metrics blocks in memory and compares them with the expected text. Each test
// passes machine figures and a list of tasks to block, which writes head, rows and end into one
// Text and returns what was collected.
struct Text final : console::Out {
    std::string s;
    void write(const char* p, std::size_t n) override { s.append(p, n); }
};

// The head comes first, then one row per task, then the end mark. Rank and id both count up from
// 0, so a task's place in the list decides its figures.
std::string block(console::MetricsFigures f, std::initializer_list<std::pair<bool, std::string>> tasks) {
    Text t;
    console::metrics_head(t, f);
    kest::u32 r = 0;
    std::size_t id = 0;
    for (const auto& [program, label] : tasks) console::metrics_row(t, r++, id++, program, label);
    console::metrics_end(t);
    return t.s;
}

TEST(ConsoleMetrics, ThreeTasks) {
    // 25600 free frames of 4 KiB are 100 MiB, so 412 of 512 are in use. Three tasks at 0.12 give
    // the load 0.36.
    const std::string b =
        block({3, 512ull << 20, 100ull * 256, 5999}, {{false, ""}, {false, ""}, {false, ""}});
    EXPECT_EQ(b,
              "##LOAD##\n0.36 0.36 0.36 3/3 1000\n##NPROC##\n1\n##MEM##\n512 412\n##DISK##\n1%\n"
              "##UP##\nup 0 minutes\n##PROCS##\nCOMMAND         %CPU %MEM\n"
              "console         3.0 4.0\nservice         2.4 3.5\nservice         1.8 3.0\n##END##\n");
}

// Each row loses 0.6 CPU and 0.5 memory: the fourth shows 1.2 and 2.5, and from the sixth on CPU
// stays at 0.0.
TEST(ConsoleMetrics, RowsLabelsUptimeAndMemoryEdges) {
    const std::string b = block({8, 64ull << 20, 1ull << 62, 6000}, {{false, ""},
                                                                     {true, ""},
                                                                     {true, "twenty-char-label-xx"},
                                                                     {false, "orrin"},
                                                                     {false, ""},
                                                                     {false, ""},
                                                                     {false, ""},
                                                                     {false, ""}});
    EXPECT_NE(b.find("0.96 0.96 0.96 8/8 1000\n"), std::string::npos);
    // 2^62 frames times 4096 would wrap to 0 in 64 bits and show 64 in use.
    EXPECT_NE(b.find("##MEM##\n64 0\n"), std::string::npos) << "free beyond total: nothing used";
    // 6000 is the first value that counts as a minute; 5999 above still gives 0.
    EXPECT_NE(b.find("up 1 minutes\n"), std::string::npos);
    EXPECT_NE(b.find("process         2.4 3.5\n"), std::string::npos);
    // A label wider than the 16-character column is written whole and pushes its figures right.
    EXPECT_NE(b.find("twenty-char-label-xx 1.8 3.0\n"), std::string::npos);
    EXPECT_NE(b.find("orrin           1.2 2.5\n"), std::string::npos);
    EXPECT_NE(b.find("service         0.0 1.5\nservice         0.0 1.0\nservice         0.0 0.5\n##END##\n"),
              std::string::npos);
    // A frame count whose byte count passes 64 bits saturates.
    const std::string s = block({1, 1ull << 30, ~0ull, 0}, {{false, ""}});
    EXPECT_NE(s.find("##MEM##\n1024 0\n"), std::string::npos);
}

}  // namespace
