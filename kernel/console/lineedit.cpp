// The line editor: one byte at a time, writing only through its sink.
#include "console/lineedit.hpp"

#include "kest/shown.hpp"

namespace lineedit {

namespace {

constexpr u8 BS = 0x08, TAB = 0x09, LF = 0x0A, CR = 0x0D, ESC = 0x1B, DEL = 0x7F;
constexpr u8 ERASE_BACK[3] = {BS, ' ', BS};
constexpr u8 CRLF[2] = {'\r', '\n'};
constexpr u8 ERASE_LINE[5] = {CR, ESC, '[', '2', 'K'};

}  // namespace

void Comp::consider(Bytes prefix, Bytes candidate) {
    if (candidate.size() < prefix.size() || !kest::equal(candidate.first(prefix.size()), prefix)) return;
    ++count;
    if (count == 1) {
        len = candidate.size() < COMP_BYTES ? candidate.size() : COMP_BYTES;
        kest::copy(MutBytes(buf, len), candidate);
        return;
    }
    std::size_t n = 0;
    while (n < len && n < candidate.size() && buf[n] == candidate[n]) ++n;
    len = n;
}

void LineEditor::start(Bytes prompt, Sink& sink) {
    prompt_len_ = prompt.size() < PROMPT_BYTES ? prompt.size() : PROMPT_BYTES;
    kest::copy(MutBytes(prompt_, prompt_len_), prompt);
    sink.put(prompt);
}

void LineEditor::set_prompt_from_user(std::string_view user, Bytes label) {
    prompt_len_ = 0;
    auto add = [&](Bytes b) {
        for (u8 c : b)
            if (prompt_len_ < PROMPT_BYTES) prompt_[prompt_len_++] = c;
    };
    add(kest::as_bytes(user.data(), user.size()));
    add(kest::as_bytes("@kest:", 6));
    add(label);
    add(kest::as_bytes("> ", 2));
}

void LineEditor::set_line(Bytes text) {
    len_ = text.size() < LINE_BYTES ? text.size() : LINE_BYTES;
    kest::copy(MutBytes(line_, len_), text);
}

std::optional<std::size_t> LineEditor::feed(u8 b, Sink& sink, Host& host) {
    if (esc_ == 1) {
        esc_ = b == '[' ? 2 : 0;
        return std::nullopt;
    }
    if (esc_ == 2) {
        esc_ = 0;
        if (interactive_ && b == 'A') history_up(sink, host);
        if (interactive_ && b == 'B') history_down(sink, host);
        return std::nullopt;
    }
    if (b == BS || b == DEL) {
        if (len_ > 0) {
            --len_;
            if (echo_) sink.put(Bytes(ERASE_BACK));
        }
    } else if (b == TAB) {
        if (echo_ && interactive_) tab_complete(sink, host);
    } else if (b == LF || b == CR) {
        sink.put(Bytes(CRLF));
        return len_;
    } else if (b == ESC) {
        esc_ = 1;
    } else if (b >= 0x20 && b <= 0x7E) {
        if (len_ < LINE_BYTES) {
            line_[len_++] = b;
            if (echo_) sink.put(Bytes(&line_[len_ - 1], 1));
        }
    }
    return std::nullopt;
}

void LineEditor::redraw(Sink& sink) {
    sink.put(Bytes(ERASE_LINE));
    sink.put(Bytes(prompt_, prompt_len_));
    sink.put(Bytes(line_, len_));
}

void LineEditor::history_up(Sink& sink, Host& host) {
    u8 tmp[LINE_BYTES]{};
    auto n = host.history_recent(hist_ + 1, MutBytes(tmp));
    if (!n) return;
    ++hist_;
    set_line(Bytes(tmp, *n < LINE_BYTES ? *n : LINE_BYTES));
    redraw(sink);
}

void LineEditor::history_down(Sink& sink, Host& host) {
    if (hist_ == 0) return;
    if (hist_ == 1) {
        hist_ = 0;
        len_ = 0;
        redraw(sink);
        return;
    }
    --hist_;
    u8 tmp[LINE_BYTES]{};
    auto n = host.history_recent(hist_, MutBytes(tmp));
    if (!n) return;
    set_line(Bytes(tmp, *n < LINE_BYTES ? *n : LINE_BYTES));
    redraw(sink);
}

void LineEditor::tab_complete(Sink& sink, Host& host) {
    std::size_t start = 0, blanks = 0;
    for (std::size_t i = 0; i < len_; ++i) {
        if (line_[i] != ' ') continue;
        start = i + 1;
        ++blanks;
    }
    const std::size_t plen = len_ - start < COMP_BYTES ? len_ - start : COMP_BYTES;
    const Bytes prefix(line_ + start, plen);

    struct Collect final : Emit {
        Comp comp = Comp::make();
        Bytes prefix;
        // A name holding a control byte could not be typed, and would reach
        // the terminal as it is: it is never offered.
        void emit(Bytes candidate) override {
            if (!kest::has_control(candidate)) comp.consider(prefix, candidate);
        }
    } c;
    c.prefix = prefix;
    host.candidates(blanks, prefix, c);
    if (c.comp.count == 0 || c.comp.len <= plen) return;

    u8 shown[COMP_BYTES];
    std::size_t n = 0;
    for (std::size_t i = plen; i < c.comp.len && len_ < LINE_BYTES; ++i) {
        line_[len_++] = c.comp.buf[i];
        shown[n++] = c.comp.buf[i];
    }
    if (echo_ && n > 0) sink.put(Bytes(shown, n));
}

}  // namespace lineedit
