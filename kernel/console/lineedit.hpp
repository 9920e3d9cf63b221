// The line editor shared by the console and SSH shells: echo, backspace,
// history recall with the arrow keys and Tab completion, editing at the end only.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/hooks.hpp"
#include "kest/bytes.hpp"

namespace lineedit {

using kest::Bytes;
using kest::MutBytes;
using kest::u32;
using kest::u8;

inline constexpr std::size_t LINE_BYTES = 256;   // bytes of one edited line
inline constexpr std::size_t PROMPT_BYTES = 64;  // prompt bytes kept for a redraw
inline constexpr std::size_t COMP_BYTES = 64;    // bytes of a completion prefix and its common text
inline constexpr std::size_t LABEL_BYTES = 160;  // working-directory label of a session prompt

// Where the editor shows what it writes; the interface lives with the start-up
// hooks so that an SSH channel, below the console, can be a sink too.
using Sink = hooks::Sink;

// Receives completion candidates one at a time.
class Emit {
public:
    virtual void emit(Bytes candidate) = 0;

protected:
    ~Emit() = default;
};

// What the editor asks of its host.
class Host {
public:
    // Calls emit once per candidate for the word at word_index (blanks before it).
    virtual void candidates(std::size_t word_index, Bytes prefix, Emit& emit) = 0;
    // The k-th most recent history line (k = 1 the latest) copied into out.
    [[nodiscard]] virtual std::optional<std::size_t> history_recent(std::size_t k, MutBytes out) = 0;

protected:
    ~Host() = default;
};

// Tab-completion accumulator: the longest common beginning of every match.
struct Comp {
    u8 buf[COMP_BYTES]{};
    std::size_t len = 0;
    u32 count = 0;

    static Comp make() { return Comp{}; }
    void consider(Bytes prefix, Bytes candidate);
};

// One line being edited.
class LineEditor {
public:
    LineEditor(bool echo, bool interactive) : echo_(echo), interactive_(interactive) {}

    // Keeps the first PROMPT_BYTES bytes for redraws and shows the whole prompt.
    void start(Bytes prompt, Sink& sink);
    // Sets the kept prompt to `<user>@kest:<label>> ` without showing it.
    void set_prompt_from_user(std::string_view user, Bytes label);
    // One input byte; the line length when it ended the line.
    [[nodiscard]] std::optional<std::size_t> feed(u8 b, Sink& sink, Host& host);
    [[nodiscard]] Bytes buf() const { return Bytes(line_, len_); }
    [[nodiscard]] Bytes prompt() const { return Bytes(prompt_, prompt_len_); }

    void redraw(Sink& sink);
    void history_up(Sink& sink, Host& host);
    void history_down(Sink& sink, Host& host);
    void tab_complete(Sink& sink, Host& host);

private:
    void set_line(Bytes text);

    u8 line_[LINE_BYTES]{};
    u8 prompt_[PROMPT_BYTES]{};
    std::size_t len_ = 0;
    std::size_t hist_ = 0;
    std::size_t prompt_len_ = 0;
    u8 esc_ = 0;
    bool echo_;
    bool interactive_;
};

}  // namespace lineedit
