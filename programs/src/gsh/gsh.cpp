// The page interpreter (see gsh.hpp). Pages are short-lived: everything is
// taken from one bump arena and nothing is freed. The code is executed
// straight from the token list; a block that must not run is walked in skip
// mode, which checks its syntax without effects, and the whole page is walked
// that way once before anything runs, so a syntax error prints no half page.
#include "gsh.hpp"

#include <new>
#include <string_view>

#include "kest/fmt.hpp"

namespace gsh {
namespace {

using i64 = std::int64_t;
using u32 = std::uint32_t;

Bytes text(std::string_view s) { return kest::as_bytes(s.data(), s.size()); }
bool same(Bytes a, std::string_view b) { return kest::equal(a, text(b)); }

enum class Tok : u8 { End, Lit, Ident, Int, Str, Punct };

struct Token {
    Tok kind;
    u32 pos, len;  // in the page; a Str's bytes are its escaped source
    u32 line;
};

enum class Kind : u8 { Nil, Int, Str, List, Map };
struct Value {
    Kind kind = Kind::Nil;
    i64 i = 0;
    const void* p = nullptr;  // Str: bytes; List: Value[]; Map: Value[2 * n]
    u32 n = 0;
    [[nodiscard]] Bytes str() const { return {static_cast<const u8*>(p), n}; }
    [[nodiscard]] const Value* items() const { return static_cast<const Value*>(p); }
};
Value int_value(i64 v) { return Value{Kind::Int, v, nullptr, 0}; }

struct Var {
    Bytes name;
    Value value;
};
constexpr std::size_t VARS = 128;
constexpr std::size_t MAX_ARGS = 8;
constexpr unsigned MAX_DEPTH = 24;  // nested blocks and bracketed expressions, bounding the stack

// Bytes as a formatter argument.
struct Text {
    Bytes b;
    template <typename O>
    void display(O& o) const {
        o.write(reinterpret_cast<const char*>(b.data()), b.size());
    }
};

// A bump allocator over the caller's arena.
struct Arena {
    u8* base;
    std::size_t cap, used = 0;
    void* take(std::size_t n) {
        std::size_t a = (used + 15) & ~std::size_t{15};
        if (a > cap || n > cap - a) return nullptr;
        used = a + n;
        return base + a;
    }
};

// Why execution stopped early.
enum class Stop : u8 { None, Error, Exit };

class Interp {
public:
    Interp(Io& io, Arena& arena, bool helpers) : io_(io), arena_(arena), helpers_(helpers) {}

    std::int32_t main(Bytes args);

private:
    Io& io_;
    Arena& arena_;
    bool helpers_;
    Bytes page_path_, args_, context_, page_;
    Token* toks_ = nullptr;
    std::size_t ntoks_ = 0, pos_ = 0;
    Var vars_[VARS];
    std::size_t nvars_ = 0;
    u64 steps_ = 0;
    unsigned depth_ = 0;
    Bytes query_error_;
    Stop stop_ = Stop::None;
    std::int32_t exit_code_ = 0;
    u8 outbuf_[OUT_CHUNK];
    std::size_t outlen_ = 0;

    // ---- output ----
    void out(Bytes b) {
        for (u8 c : b) {
            if (outlen_ == sizeof outbuf_) flush();
            outbuf_[outlen_++] = c;
        }
    }
    void out(std::string_view s) { out(text(s)); }
    void flush() {
        if (outlen_) io_.out(Bytes(outbuf_, outlen_));
        outlen_ = 0;
    }
    struct OutSink {
        Interp* self;
        void write(const char* p, std::size_t n) { self->out(kest::as_bytes(p, n)); }
    };

    // ---- failure ----
    bool fail(std::string_view what, std::string_view detail = {}) {
        if (stop_ != Stop::None) return false;
        stop_ = Stop::Error;
        flush();
        u32 line = pos_ < ntoks_ ? toks_[pos_].line : (ntoks_ ? toks_[ntoks_ - 1].line : 1);
        OutSink sink{this};
        kest::fmt::format_to(sink, "\ngsh: {}:{}: {}{}\n", Text{page_path_}, line, what, detail);
        flush();
        return false;
    }
    // Counts one level of nesting for as long as it lives.
    struct Nest {
        Interp& in;
        bool ok;
        explicit Nest(Interp& i) : in(i), ok(++i.depth_ <= MAX_DEPTH || i.fail("nested too deeply")) {}
        ~Nest() { --in.depth_; }
    };
    bool step() {
        if (++steps_ > STEP_LIMIT) return fail("step limit reached (runaway loop?)");
        return true;
    }

    // ---- lexing ----
    bool lex();
    bool push_tok(Tok k, std::size_t pos, std::size_t len, u32 line);

    // ---- tokens ----
    const Token& cur() const { return toks_[pos_]; }
    Bytes tok_bytes(const Token& t) const { return page_.subspan(t.pos, t.len); }
    bool at_punct(std::string_view p) const { return cur().kind == Tok::Punct && same(tok_bytes(cur()), p); }
    bool at_word(std::string_view w) const { return cur().kind == Tok::Ident && same(tok_bytes(cur()), w); }
    bool expect(std::string_view p) {
        if (!at_punct(p)) return fail("parse error: expected ", p);
        ++pos_;
        return true;
    }

    // ---- statements ----
    bool block(bool run);
    bool statement(bool run);
    bool for_stmt(bool run);
    bool if_stmt(bool run);

    // ---- expressions ----
    bool expr(bool run, Value& v);
    bool comparison(bool run, Value& v);
    bool additive(bool run, Value& v);
    bool term(bool run, Value& v);
    bool unary(bool run, Value& v);
    bool postfix(bool run, Value& v);
    bool primary(bool run, Value& v);
    bool call(bool run, Bytes name, Value& v);
    bool builtin(Bytes name, const Value* args, std::size_t n, Value& v);

    // ---- values ----
    bool make_str(Bytes b, Value& v) {
        u8* p = static_cast<u8*>(arena_.take(b.size()));
        if (!p && !b.empty()) return fail("out of memory");
        for (std::size_t i = 0; i < b.size(); ++i) p[i] = b[i];
        v = Value{Kind::Str, 0, p, static_cast<u32>(b.size())};
        return true;
    }
    bool unescape(const Token& t, Value& v);
    bool to_text(const Value& v, Value& s);
    void show(const Value& v);
    Value* lookup(Bytes name) {
        for (std::size_t i = 0; i < nvars_; ++i)
            if (kest::equal(vars_[i].name, name)) return &vars_[i].value;
        return nullptr;
    }
    bool assign(Bytes name, const Value& v) {
        if (Value* slot = lookup(name)) {
            *slot = v;
            return true;
        }
        if (nvars_ == VARS) return fail("too many variables");
        vars_[nvars_++] = {name, v};
        return true;
    }
    static bool truthy(const Value& v) {
        switch (v.kind) {
            case Kind::Int:
                return v.i != 0;
            case Kind::Str:
            case Kind::List:
            case Kind::Map:
                return v.n != 0;
            default:
                return false;
        }
    }
    Bytes ctx_field(std::string_view key, bool to_end) const;
    bool escape(const Value& v, Value& out);
};

bool is_ident_start(u8 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(u8 c) { return c >= '0' && c <= '9'; }

bool Interp::push_tok(Tok k, std::size_t pos, std::size_t len, u32 line) {
    Token* t = static_cast<Token*>(arena_.take(sizeof(Token)));
    if (!t) return fail("out of memory");
    if (ntoks_ == 0) toks_ = t;
    *t = Token{k, static_cast<u32>(pos), static_cast<u32>(len), line};
    ++ntoks_;
    return true;
}

// Tokens are taken one after another from the arena, so they form one array.
bool Interp::lex() {
    std::size_t i = 0;
    u32 line = 1;
    const std::size_t n = page_.size();
    while (i < n) {
        // Literal text up to the next "<?".
        std::size_t start = i;
        u32 start_line = line;
        while (i < n && !(page_[i] == '<' && n - i >= 2 && page_[i + 1] == '?')) {
            if (page_[i] == '\n') ++line;
            ++i;
        }
        if (i > start && !push_tok(Tok::Lit, start, i - start, start_line)) return false;
        if (i == n) break;
        i += 2;
        // Code up to "?>".
        for (;;) {
            if (i == n) {
                pos_ = ntoks_;
                return fail("parse error: <? without ?>");
            }
            u8 c = page_[i];
            if (c == '\n') {
                ++line;
                ++i;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++i;
            } else if (c == '?' && n - i >= 2 && page_[i + 1] == '>') {
                i += 2;
                break;
            } else if (is_ident_start(c)) {
                std::size_t s = i;
                while (i < n && (is_ident_start(page_[i]) || is_digit(page_[i]))) ++i;
                if (!push_tok(Tok::Ident, s, i - s, line)) return false;
            } else if (is_digit(c)) {
                std::size_t s = i;
                while (i < n && is_digit(page_[i])) ++i;
                if (!push_tok(Tok::Int, s, i - s, line)) return false;
            } else if (c == '"') {
                std::size_t s = ++i;
                while (i < n && page_[i] != '"' && page_[i] != '\n')
                    i += (page_[i] == '\\' && n - i >= 2) ? 2 : 1;
                if (i >= n || page_[i] != '"') {
                    pos_ = ntoks_;
                    return fail("parse error: unterminated string");
                }
                if (!push_tok(Tok::Str, s, i - s, line)) return false;
                ++i;
            } else {
                static constexpr std::string_view TWO[] = {"==", "!=", "<=", ">="};
                std::size_t len = 1;
                for (auto t : TWO)
                    if (n - i >= 2 && page_[i] == t[0] && page_[i + 1] == t[1]) len = 2;
                constexpr std::string_view ONE = "()[]{},:;=<>+-*/%";
                bool ok = len == 2;
                for (char o : ONE) ok = ok || c == static_cast<u8>(o);
                if (!ok) {
                    pos_ = ntoks_;
                    return fail("parse error: unexpected character");
                }
                if (!push_tok(Tok::Punct, i, len, line)) return false;
                i += len;
            }
        }
    }
    return push_tok(Tok::End, n, 0, line);
}

bool Interp::block(bool run) {
    Nest nest(*this);
    if (!nest.ok) return false;
    while (cur().kind != Tok::End && !at_punct("}"))
        if (!statement(run)) return false;
    return true;
}

bool Interp::statement(bool run) {
    if (!step()) return false;
    const Token& t = cur();
    if (t.kind == Tok::Lit) {
        if (run) out(tok_bytes(t));
        ++pos_;
        return true;
    }
    if (at_punct(";")) {
        ++pos_;
        return true;
    }
    if (at_word("for")) return for_stmt(run);
    if (at_word("if")) return if_stmt(run);
    if (at_word("else")) return fail("parse error: else without if");
    if (t.kind == Tok::Ident && pos_ + 1 < ntoks_ && toks_[pos_ + 1].kind == Tok::Punct &&
        same(tok_bytes(toks_[pos_ + 1]), "=")) {
        Bytes name = tok_bytes(t);
        pos_ += 2;
        Value v;
        if (!expr(run, v)) return false;
        return !run || assign(name, v);
    }
    Value v;
    return expr(run, v);
}

bool Interp::for_stmt(bool run) {
    ++pos_;
    if (cur().kind != Tok::Ident) return fail("parse error: expected a name after for");
    Bytes name = tok_bytes(cur());
    ++pos_;
    if (!at_word("in")) return fail("parse error: expected in");
    ++pos_;
    Value seq;
    if (!expr(run, seq) || !expect("{")) return false;
    if (run && seq.kind != Kind::List) return fail("for needs a list");
    const std::size_t body = pos_;
    if (!run || seq.n == 0) {
        if (!block(false)) return false;
    } else {
        for (u32 k = 0; k < seq.n; ++k) {
            pos_ = body;
            if (!assign(name, seq.items()[k]) || !block(true)) return false;
        }
    }
    return expect("}");
}

bool Interp::if_stmt(bool run) {
    ++pos_;
    Value c;
    if (!expr(run, c) || !expect("{")) return false;
    const bool taken = run && truthy(c);
    if (!block(taken) || !expect("}")) return false;
    if (!at_word("else")) return true;
    ++pos_;
    if (at_word("if")) return if_stmt(run && !taken);
    if (!expect("{") || !block(run && !taken)) return false;
    return expect("}");
}

bool Interp::expr(bool run, Value& v) {
    Nest nest(*this);
    return nest.ok && comparison(run, v);
}

bool Interp::comparison(bool run, Value& v) {
    if (!additive(run, v)) return false;
    static constexpr std::string_view OPS[] = {"==", "!=", "<", "<=", ">", ">="};
    for (;;) {
        int op = -1;
        for (int k = 0; k < 6; ++k)
            if (at_punct(OPS[k])) op = k;
        if (op < 0) return true;
        ++pos_;
        Value r;
        if (!additive(run, r)) return false;
        if (!run) continue;
        int cmp;  // -1, 0, 1; 2 when the two are not ordered
        if (v.kind == Kind::Int && r.kind == Kind::Int) {
            cmp = v.i < r.i ? -1 : v.i > r.i ? 1 : 0;
        } else if (v.kind == Kind::Str && r.kind == Kind::Str) {
            Bytes a = v.str(), b = r.str();
            cmp = 0;
            for (std::size_t k = 0; cmp == 0 && k < a.size() && k < b.size(); ++k)
                cmp = a[k] < b[k] ? -1 : a[k] > b[k] ? 1 : 0;
            if (cmp == 0) cmp = a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
        } else if (v.kind == Kind::Nil && r.kind == Kind::Nil) {
            cmp = 0;
        } else {
            cmp = 2;
        }
        if (cmp == 2 && op >= 2) return fail("cannot order these values");
        bool res = op == 0   ? cmp == 0
                   : op == 1 ? cmp != 0
                   : op == 2 ? cmp < 0
                   : op == 3 ? cmp <= 0
                   : op == 4 ? cmp > 0
                             : cmp >= 0;
        v = int_value(res ? 1 : 0);
    }
}

bool Interp::additive(bool run, Value& v) {
    if (!term(run, v)) return false;
    while (at_punct("+") || at_punct("-")) {
        const bool plus = at_punct("+");
        ++pos_;
        Value r;
        if (!term(run, r)) return false;
        if (!run) continue;
        if (v.kind == Kind::Int && r.kind == Kind::Int) {
            u64 a = static_cast<u64>(v.i), b = static_cast<u64>(r.i);  // integers wrap
            v = int_value(static_cast<i64>(plus ? a + b : a - b));
        } else if (plus && v.kind == Kind::Str && r.kind == Kind::Str) {
            u8* p = static_cast<u8*>(arena_.take(u64{v.n} + r.n));
            if (!p && v.n + r.n) return fail("out of memory");
            for (u32 k = 0; k < v.n; ++k) p[k] = v.str()[k];
            for (u32 k = 0; k < r.n; ++k) p[v.n + k] = r.str()[k];
            v = Value{Kind::Str, 0, p, v.n + r.n};
        } else {
            return fail(plus ? "+ needs two integers or two strings" : "- needs two integers");
        }
    }
    return true;
}

bool Interp::term(bool run, Value& v) {
    if (!unary(run, v)) return false;
    while (at_punct("*") || at_punct("/") || at_punct("%")) {
        const u8 op = tok_bytes(cur())[0];
        ++pos_;
        Value r;
        if (!unary(run, r)) return false;
        if (!run) continue;
        if (v.kind != Kind::Int || r.kind != Kind::Int) return fail("arithmetic needs integers");
        u64 a = static_cast<u64>(v.i), b = static_cast<u64>(r.i);
        if (op == '*') {
            v = int_value(static_cast<i64>(a * b));
        } else {
            if (r.i == 0) return fail("division by zero");
            if (r.i == -1)  // the one quotient that overflows wraps as well
                v = int_value(op == '/' ? static_cast<i64>(0 - a) : 0);
            else
                v = int_value(op == '/' ? v.i / r.i : v.i % r.i);
        }
    }
    return true;
}

bool Interp::unary(bool run, Value& v) {
    if (at_punct("-")) {
        ++pos_;
        if (!unary(run, v)) return false;
        if (!run) return true;
        if (v.kind != Kind::Int) return fail("- needs an integer");
        v = int_value(static_cast<i64>(0 - static_cast<u64>(v.i)));
        return true;
    }
    return postfix(run, v);
}

bool Interp::postfix(bool run, Value& v) {
    if (!primary(run, v)) return false;
    while (at_punct("[")) {
        ++pos_;
        Value k;
        if (!expr(run, k) || !expect("]")) return false;
        if (!run) continue;
        if (v.kind == Kind::Map) {
            Value found;
            for (u32 e = 0; e < v.n; ++e) {
                const Value& key = v.items()[2 * e];
                if (k.kind == Kind::Str && key.kind == Kind::Str && kest::equal(key.str(), k.str()))
                    found = v.items()[2 * e + 1];
            }
            v = found;
        } else if (v.kind == Kind::List || v.kind == Kind::Str) {
            if (k.kind != Kind::Int || k.i < 0 || static_cast<u64>(k.i) >= v.n)
                return fail("index out of range");
            if (v.kind == Kind::List) {
                v = v.items()[k.i];
            } else {
                u8 c = v.str()[static_cast<std::size_t>(k.i)];
                if (!make_str(Bytes(&c, 1), v)) return false;
            }
        } else {
            return fail("only lists, strings and maps can be indexed");
        }
    }
    return true;
}

bool Interp::primary(bool run, Value& v) {
    if (!step()) return false;
    const Token t = cur();
    v = Value{};
    switch (t.kind) {
        case Tok::Int: {
            ++pos_;
            u64 n = 0;
            for (u8 c : tok_bytes(t)) {
                if (n > (~u64{0} >> 1) / 10) return fail("integer too large");
                n = n * 10 + (c - '0');
            }
            if (n > (~u64{0} >> 1)) return fail("integer too large");
            v = int_value(static_cast<i64>(n));
            return true;
        }
        case Tok::Str:
            ++pos_;
            return !run || unescape(t, v);
        case Tok::Ident: {
            Bytes name = tok_bytes(t);
            ++pos_;
            if (at_punct("(")) return call(run, name, v);
            if (!run) return true;
            if (Value* found = lookup(name)) {
                v = *found;
                return true;
            }
            return fail("unknown name");
        }
        case Tok::Punct:
            if (at_punct("(")) {
                ++pos_;
                return expr(run, v) && expect(")");
            }
            if (at_punct("[") || at_punct("{")) {
                const bool map = at_punct("{");
                const std::string_view close = map ? "}" : "]";
                ++pos_;
                // A first walk in skip mode counts the items, so the array can
                // be taken before they are evaluated into it.
                const std::size_t first = pos_;
                u32 n = 0;
                Value* arr = nullptr;
                for (int pass = run ? 0 : 1; pass < 2; ++pass) {
                    const bool eval = pass == 1 && run;
                    pos_ = first;
                    u32 k = 0;
                    Value skip;
                    while (!at_punct(close)) {
                        if (!expr(eval, eval ? arr[k] : skip)) return false;
                        ++k;
                        if (map && (!expect(":") || !expr(eval, eval ? arr[k] : skip))) return false;
                        if (map) ++k;
                        if (!at_punct(",")) break;
                        ++pos_;
                    }
                    if (!expect(close)) return false;
                    if (pass == 0) {
                        n = k;
                        arr = static_cast<Value*>(arena_.take(sizeof(Value) * n));
                        if (!arr && n) return fail("out of memory");
                    }
                }
                if (!run) return true;
                v = Value{map ? Kind::Map : Kind::List, 0, arr, map ? n / 2 : n};
                return true;
            }
            return fail("parse error: unexpected ",
                        std::string_view(reinterpret_cast<const char*>(page_.data() + t.pos), t.len));
        default:
            return fail("parse error: unexpected end of code");
    }
}

bool Interp::call(bool run, Bytes name, Value& v) {
    ++pos_;  // "("
    Value args[MAX_ARGS];
    std::size_t n = 0;
    while (!at_punct(")")) {
        if (n == MAX_ARGS) return fail("too many arguments");
        if (!expr(run, args[n++])) return false;
        if (!at_punct(",")) break;
        ++pos_;
    }
    if (!expect(")")) return false;
    if (!run) return true;
    return builtin(name, args, n, v);
}

bool Interp::unescape(const Token& t, Value& v) {
    Bytes src = tok_bytes(t);
    u8* p = static_cast<u8*>(arena_.take(src.size()));
    if (!p && !src.empty()) return fail("out of memory");
    u32 n = 0;
    for (std::size_t k = 0; k < src.size(); ++k) {
        u8 c = src[k];
        if (c == '\\' && k + 1 < src.size()) {
            u8 e = src[++k];
            c = e == 'n' ? '\n' : e == 't' ? '\t' : e;
        }
        p[n++] = c;
    }
    v = Value{Kind::Str, 0, p, n};
    return true;
}

// Text of an integer or string (for escape and print).
bool Interp::to_text(const Value& v, Value& s) {
    if (v.kind == Kind::Str) {
        s = v;
        return true;
    }
    if (v.kind == Kind::Int) {
        kest::fmt::Buffer<24> b;
        kest::fmt::format_to(b, "{}", v.i);
        return make_str(kest::as_bytes(b.data, b.len), s);
    }
    if (v.kind == Kind::Nil) {
        s = Value{Kind::Str, 0, nullptr, 0};
        return true;
    }
    return fail("expected a string or an integer");
}

void Interp::show(const Value& v) {
    switch (v.kind) {
        case Kind::Int: {
            kest::fmt::Buffer<24> b;
            kest::fmt::format_to(b, "{}", v.i);
            out(kest::as_bytes(b.data, b.len));
            break;
        }
        case Kind::Str:
            out(v.str());
            break;
        case Kind::List:
            out("[");
            for (u32 k = 0; k < v.n; ++k) {
                if (k) out(", ");
                show(v.items()[k]);
            }
            out("]");
            break;
        case Kind::Map:
            out("{");
            for (u32 k = 0; k < v.n; ++k) {
                if (k) out(", ");
                show(v.items()[2 * k]);
                out(": ");
                show(v.items()[2 * k + 1]);
            }
            out("}");
            break;
        default:
            break;
    }
}

bool Interp::escape(const Value& v, Value& res) {
    Value s;
    if (!to_text(v, s)) return false;
    std::size_t need = 0;
    for (u8 c : s.str()) need += c == '&' ? 5 : c == '<' || c == '>' ? 4 : c == '"' || c == '\'' ? 6 : 1;
    u8* p = static_cast<u8*>(arena_.take(need));
    if (!p && need) return fail("out of memory");
    std::size_t n = 0;
    auto put = [&](std::string_view r) {
        for (char c : r) p[n++] = static_cast<u8>(c);
    };
    for (u8 c : s.str()) {
        if (c == '&')
            put("&amp;");
        else if (c == '<')
            put("&lt;");
        else if (c == '>')
            put("&gt;");
        else if (c == '"')
            put("&quot;");
        else if (c == '\'')
            put("&#39;");
        else
            p[n++] = c;
    }
    res = Value{Kind::Str, 0, p, static_cast<u32>(n)};
    return true;
}

// A context line's value ("KEY value"); with to_end, everything after the
// key to the end of the file, less one final line feed.
Bytes Interp::ctx_field(std::string_view key, bool to_end) const {
    std::size_t pos = 0;
    const Bytes k = text(key);
    while (pos < context_.size()) {
        Bytes rest = context_.subspan(pos);
        std::size_t lf = 0;
        while (lf < rest.size() && rest[lf] != '\n') ++lf;
        if (rest.size() >= k.size() && kest::equal(rest.first(k.size()), k)) {
            Bytes v = to_end ? rest.subspan(k.size()) : rest.subspan(k.size(), lf - k.size());
            if (to_end && !v.empty() && v.back() == '\n') v = v.first(v.size() - 1);
            return v;
        }
        pos += lf + 1;
    }
    return {};
}

bool Interp::builtin(Bytes name, const Value* a, std::size_t n, Value& v) {
    auto arity = [&](std::size_t want) {
        if (n == want) return true;
        return fail("wrong number of arguments");
    };
    v = Value{};
    if (same(name, "print")) {
        if (!arity(1)) return false;
        show(a[0]);
        return true;
    }
    if (same(name, "escape")) return arity(1) && escape(a[0], v);
    if (same(name, "len")) {
        if (!arity(1)) return false;
        if (a[0].kind == Kind::Int || a[0].kind == Kind::Nil) return fail("len needs a string, list or map");
        v = int_value(a[0].n);
        return true;
    }
    if (same(name, "query")) {
        if (!arity(2)) return false;
        // No SQL server is reachable from a page: every query gives no rows.
        query_error_ = text("no SQL server");
        v = Value{Kind::List, 0, nullptr, 0};
        return true;
    }
    if (same(name, "query_error")) return arity(0) && make_str(query_error_, v);
    if (same(name, "method")) return arity(0) && make_str(ctx_field("METHOD ", false), v);
    if (same(name, "query_string")) return arity(0) && make_str(ctx_field("QUERY ", false), v);
    if (same(name, "body")) return arity(0) && make_str(ctx_field("BODY ", true), v);
    if (helpers_) {
        if (same(name, "exit")) {
            if (!arity(1)) return false;
            if (a[0].kind != Kind::Int) return fail("exit needs an integer");
            exit_code_ = static_cast<std::int32_t>(a[0].i);
            stop_ = Stop::Exit;
            return false;
        }
        if (same(name, "fault")) {
            if (!arity(0)) return false;
            flush();
            io_.fault();
            return fail("fault() returned");
        }
        if (same(name, "emit")) {
            if (!arity(1)) return false;
            if (a[0].kind != Kind::Int || a[0].i < 0) return fail("emit needs a count");
            for (i64 k = 0; k < a[0].i; ++k) {
                const u8 c = static_cast<u8>('a' + k % 26);
                out(Bytes(&c, 1));
            }
            return true;
        }
        if (same(name, "dump")) {
            if (!arity(0)) return false;
            Value s;
            out("<pre>");
            if (!escape(Value{Kind::Str, 0, args_.data(), static_cast<u32>(args_.size())}, s)) return false;
            out(s.str());
            out("\n");
            if (!escape(Value{Kind::Str, 0, context_.data(), static_cast<u32>(context_.size())}, s))
                return false;
            out(s.str());
            out("</pre>");
            return true;
        }
    }
    return fail("unknown function");
}

std::int32_t Interp::main(Bytes args) {
    args_ = args;
    // Two words at the last space: a page path never holds one (ferrow refuses
    // such pages), while the context path is fixed.
    while (!args.empty() && (args.back() == ' ' || args.back() == '\t')) args = args.first(args.size() - 1);
    while (!args.empty() && (args[0] == ' ' || args[0] == '\t')) args = args.subspan(1);
    std::size_t sp = args.size();
    for (std::size_t k = 0; k < args.size(); ++k)
        if (args[k] == ' ') sp = k;
    page_path_ = args.first(sp);
    Bytes ctx_path = sp < args.size() ? args.subspan(sp + 1) : Bytes{};
    if (page_path_.empty()) {
        out("usage: gsh PAGE [tmp/CONTEXT]\n");
        flush();
        return 2;
    }
    if (!ctx_path.empty()) {
        if (ctx_path.size() <= 4 || !same(ctx_path.first(4), "tmp/")) {
            out("gsh: the context must be a file in tmp/\n");
            flush();
            return 1;
        }
        u8* buf = static_cast<u8*>(arena_.take(CONTEXT_MAX));
        auto n = buf ? io_.read(TMP, ctx_path.subspan(4), MutBytes(buf, CONTEXT_MAX)) : std::nullopt;
        if (!n) {
            out("gsh: cannot read the context\n");
            flush();
            return 1;
        }
        context_ = Bytes(buf, *n);
    }
    u8* pbuf = static_cast<u8*>(arena_.take(PAGE_MAX));
    const u64 page_code = ctx_path.empty() ? CWD : FILES;
    auto pn = pbuf ? io_.read(page_code, page_path_, MutBytes(pbuf, PAGE_MAX)) : std::nullopt;
    if (!pn) {
        out("gsh: cannot read the page\n");
        flush();
        return 1;
    }
    page_ = Bytes(pbuf, *pn);
    if (!lex()) return 1;
    pos_ = 0;
    if (!block(false) || (cur().kind != Tok::End && !fail("parse error: } without a block"))) return 1;
    pos_ = 0;
    steps_ = 0;
    bool ok = block(true);
    flush();
    if (stop_ == Stop::Exit) return exit_code_;
    return ok ? 0 : 1;
}

}  // namespace

std::int32_t run(Io& io, Bytes args, MutBytes arena, bool helpers) {
    Arena a{arena.data(), arena.size()};
    Interp* in = static_cast<Interp*>(a.take(sizeof(Interp)));
    if (!in) return 1;
    new (in) Interp(io, a, helpers);
    return in->main(args);
}

}  // namespace gsh
