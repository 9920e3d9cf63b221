// The panic handler and the kernel's internal checks.
#pragma once

#include <optional>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif
#include <string_view>

namespace kernel {

// Where a check failed, filled in at the caller by default arguments. g++
// offers std::source_location; the clang of the fuzzers has only the builtins.
struct Location {
    const char* file;
    unsigned line;
    unsigned column;
#if defined(__cpp_lib_source_location)
    static constexpr Location current(std::source_location s = std::source_location::current()) {
        return {s.file_name(), s.line(), s.column()};
    }
#else
    static constexpr Location current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                      unsigned column = __builtin_COLUMN()) {
        return {file, line, column};
    }
#endif
};

// Prints "\n[KERNEL PANIC] <file>:<line>:<column>: <message>\n" on the console
// and halts with interrupts disabled. Never returns.
[[noreturn]] void panic(std::string_view message, const Location& where = Location::current());

// A failed internal check ends in the panic handler with the caller's location.
inline void check(bool ok, std::string_view message, const Location& where = Location::current()) {
    if (!ok) panic(message, where);
}

// The value of an optional that must be present.
template <typename T>
T checked(const std::optional<T>& v, std::string_view message, const Location& where = Location::current()) {
    if (!v) panic(message, where);
    return *v;
}

// True once the kernel is on its way to halting (panic, or a fault in kernel
// mode): output then takes its locks with a bounded try and prints anyway.
bool emergency();
void enter_emergency();

}  // namespace kernel
