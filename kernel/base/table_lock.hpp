// A table behind an Env's lock for one scope: the portable modules (handles,
// shares) reach their kernel spin lock, or a test's, through this.
#pragma once

namespace kernel {

template <typename Env, typename Table>
class TableHeld {
public:
    explicit TableHeld(Env& e) : e_(e), t_(e.lock()) {}
    ~TableHeld() { e_.unlock(); }
    TableHeld(const TableHeld&) = delete;
    TableHeld& operator=(const TableHeld&) = delete;
    Table& operator*() const { return t_; }
    Table* operator->() const { return &t_; }

private:
    Env& e_;
    Table& t_;
};

}  // namespace kernel
