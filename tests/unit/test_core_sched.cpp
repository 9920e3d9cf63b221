// Scheduler slot rules: choice, round robin, end and release, stacks, capture.
#include <gtest/gtest.h>

#include <vector>

#include "task/sched.hpp"

namespace {

using sched::State;
using sched::Table;

Table with_alive(std::initializer_list<std::size_t> alive, std::size_t running) {
    Table t;
    for (auto& task : t.tasks) task.parent = sched::NO_PARENT;
    for (std::size_t i : alive) t.tasks[i].state = State::Ready;
    t.tasks[running].state = State::Running;
    t.current = running;
    return t;
}

std::vector<std::size_t> run_yields(Table& t, int n) {
    std::vector<std::size_t> order;
    for (int i = 0; i < n; ++i) {
        auto next = t.next_after(t.current);
        if (next) t.switch_to(*next);
        order.push_back(t.current);
    }
    return order;
}

TEST(Sched, RoundRobinSkipsFreeSlots) {
    Table t = with_alive({0, 2, 5}, 2);
    EXPECT_EQ(run_yields(t, 6), (std::vector<std::size_t>{5, 0, 2, 5, 0, 2}));
    int running = 0;
    for (auto& task : t.tasks) running += task.state == State::Running;
    EXPECT_EQ(running, 1);
    EXPECT_EQ(t.tasks[5].state, State::Ready);
}

TEST(Sched, AloneKeepsProcessor) {
    Table t = with_alive({0}, 0);
    EXPECT_FALSE(t.next_after(0));
    EXPECT_EQ(run_yields(t, 2), (std::vector<std::size_t>{0, 0}));
    EXPECT_EQ(t.tasks[0].state, State::Running);
}

TEST(Sched, LowestFreeAndFullTable) {
    Table t = with_alive({0, 1, 3}, 0);
    EXPECT_EQ(t.lowest_free(), 2u);
    for (std::size_t i = 0; i < sched::TASKS; ++i) t.tasks[i].state = State::Ready;
    EXPECT_FALSE(t.lowest_free());
    EXPECT_EQ(t.count(), 8u);
    t.tasks[0].state = State::Free;  // slot 0 is never handed out
    EXPECT_FALSE(t.lowest_free());
}

TEST(Sched, EndedCapturedChildWaitsForItsCaller) {
    Table t = with_alive({0, 1, 2}, 1);
    t.tasks[2].capture = true;
    t.tasks[2].parent = 1;
    t.tasks[2].exit_code = 3;
    t.tasks[2].label = "alder";
    t.tasks[2].as_root = 0x1234000;
    EXPECT_EQ(t.end(2), 0x1234000u);
    EXPECT_EQ(t.tasks[2].state, State::Free);
    EXPECT_TRUE(t.tasks[2].label.empty());
    EXPECT_EQ(t.tasks[2].as_root, 0u);
    EXPECT_FALSE(t.tasks[2].capture);
    EXPECT_EQ(t.tasks[2].exit_code, 3);
    EXPECT_EQ(t.lowest_free(), 3u);  // slot 2 keeps its results
    t.release(2, 0);                 // not its caller: ignored
    EXPECT_EQ(t.lowest_free(), 3u);
    t.release(2, 1);
    EXPECT_EQ(t.lowest_free(), 2u);
}

TEST(Sched, CallerEndingFirstReleasesChildren) {
    Table t = with_alive({0, 1, 2, 3}, 1);
    t.tasks[2].capture = true, t.tasks[2].parent = 1;  // still running
    t.tasks[3].capture = true, t.tasks[3].parent = 1;
    t.end(3);  // ended, results held
    EXPECT_TRUE(t.tasks[3].held);
    t.end(1);  // the caller ends first
    EXPECT_FALSE(t.tasks[3].held);
    EXPECT_EQ(t.tasks[2].parent, sched::NO_PARENT);
    t.end(2);  // orphan: nothing to hold
    EXPECT_FALSE(t.tasks[2].held);
    EXPECT_EQ(t.lowest_free(), 1u);
}

TEST(Sched, InterruptReachesEveryDescendantAndNothingElse) {
    // 0 ran a tool that started 4, which started 6, which started 2 (a chain
    // against slot order, so one pass would not reach them all); 3 is a
    // service and 5 the service's child.
    Table t = with_alive({0, 2, 3, 4, 5, 6}, 0);
    const std::pair<std::size_t, std::int8_t> links[] = {{4, 0}, {6, 4}, {2, 6}, {5, 3}};
    for (auto [child, parent] : links) t.tasks[child].capture = true, t.tasks[child].parent = parent;
    t.interrupt(0);
    for (std::size_t i : {0u, 2u, 4u, 6u}) EXPECT_TRUE(t.tasks[i].interrupt) << i;
    for (std::size_t i : {1u, 3u, 5u, 7u}) EXPECT_FALSE(t.tasks[i].interrupt) << i;
    t.interrupt(1);  // a free slot: nothing
    EXPECT_FALSE(t.tasks[1].interrupt);
    t.end(6);
    EXPECT_FALSE(t.tasks[6].interrupt);  // a fresh occupant starts clear
}

TEST(Sched, InterruptedCallerLetsItsChildrenGo) {
    // The caller keeps running (a kernel task whose inline tool ended): its
    // ended child's results free the slot, a live child will not be held.
    Table t = with_alive({0, 2, 3}, 0);
    t.tasks[2].capture = true, t.tasks[2].parent = 0;
    t.tasks[3].capture = true, t.tasks[3].parent = 0;
    t.end(3);
    EXPECT_TRUE(t.tasks[3].held);
    t.detach_children(0);
    EXPECT_FALSE(t.tasks[3].held);
    EXPECT_EQ(t.tasks[2].parent, sched::NO_PARENT);
    t.end(2);
    EXPECT_FALSE(t.tasks[2].held);
    EXPECT_EQ(t.lowest_free(), 1u);
    EXPECT_EQ(t.tasks[0].state, State::Running);
}

TEST(Sched, ServiceSlotSkipsExecChildrenAndTakesFirst) {
    Table t = with_alive({0, 2, 3, 4}, 0);
    t.tasks[2].label = "ferrow", t.tasks[2].capture = true;  // gsh child run as the service
    t.tasks[3].label = "ferrow";
    t.tasks[4].label = "ferrow";
    EXPECT_EQ(t.service_slot("ferrow"), 3u);
    EXPECT_FALSE(t.service_slot("ferro"));
    t.tasks[3].state = State::Free;
    EXPECT_EQ(t.service_slot("ferrow"), 4u);
    t.tasks[4].state = State::Free;
    EXPECT_FALSE(t.service_slot("ferrow"));
    t.tasks[0].label = "ferrow";  // slot 0 never counts
    EXPECT_FALSE(t.service_slot("ferrow"));
}

TEST(Sched, NewStackLayout) {
    alignas(16) std::uint64_t stack[64];
    for (auto& w : stack) w = 0xDEADBEEF;
    auto top = reinterpret_cast<std::uint64_t>(&stack[64]) - 8;  // not 16-aligned
    std::uint64_t sp = sched::new_stack(top, 0xFFFFFFFF80001234ull);
    std::uint64_t t = ((top & ~15ull) - 16);
    EXPECT_EQ(sp, t - 48);
    auto* w = reinterpret_cast<std::uint64_t*>(sp);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(w[i], 0u);
    EXPECT_EQ(w[6], 0xFFFFFFFF80001234ull);
    EXPECT_EQ(sp % 16, 0u);
    EXPECT_EQ(w[7], 0xDEADBEEFu);  // nothing written above the entry
}

TEST(Sched, CaptureKeepsFirst32768Bytes) {
    std::vector<std::uint8_t> buf(sched::CAPTURE_SIZE);
    std::uint64_t len = 0;
    std::vector<std::uint8_t> chunk(10'000);
    for (int k = 0; k < 4; ++k) {
        for (std::size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<std::uint8_t>((k * 10'000 + i) % 251);
        sched::capture_append(buf, len, chunk);
    }
    EXPECT_EQ(len, 32768u);
    for (std::size_t i = 0; i < len; ++i) ASSERT_EQ(buf[i], i % 251);
    std::vector<std::uint8_t> dst(40'000, 0);
    EXPECT_EQ(sched::capture_take(buf, len, dst), 32768u);
    EXPECT_EQ(dst[32767], 32767 % 251);
    EXPECT_EQ(dst[32768], 0);
    std::vector<std::uint8_t> small(100);
    EXPECT_EQ(sched::capture_take(buf, len, small), 100u);
    EXPECT_EQ(len, 32768u);  // taking does not consume
}

}  // namespace
