// DNS resolver: the query, the answer walk and the one UDP exchange.
#include "net/dns.hpp"

namespace net {

using kest::load_be16;
using kest::store_be16;

// Resolves a host name to an IPv4 address with one query and one awaited datagram. resolve draws
// an id from this shared counter, derives the source port from it, has build_query lay out header,
// name and question, and passes the datagram that comes back to answer_of. There skip_name steps
// over the names, so records are found by their lengths and names are not compared. Each failure
// along the way becomes an empty result.
constinit std::atomic<u16> DNS_ID{DNS_FIRST_ID};

namespace {

constexpr u16 TYPE_A = 1, CLASS_IN = 1;
constexpr u16 FLAG_RD = 0x0100;
constexpr u16 FLAG_QR = 0x8000;
constexpr std::size_t LABEL_MAX = 63;

}  // namespace

std::optional<std::size_t> encode_qname(Bytes name, MutBytes out) {
    std::size_t pos = 0, start = 0;
    // The loop runs one step past the end so that the last label is closed like those before a
    // dot. "ab.c" becomes 2 a b 1 c 0, six bytes; a trailing dot leaves an empty label and is
    // refused.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '.') continue;
        std::size_t len = i - start;
        if (len == 0 || len > LABEL_MAX) return std::nullopt;
        if (len + 1 > out.size() - pos) return std::nullopt;
        out[pos++] = static_cast<u8>(len);
        kest::copy(out.subspan(pos, len), name.subspan(start, len));
        pos += len;
        start = i + 1;
    }
    if (pos >= out.size()) return std::nullopt;
    out[pos++] = 0;
    return pos;
}

std::optional<std::size_t> skip_name(Bytes msg, std::size_t pos) {
    while (true) {
        if (pos >= msg.size()) return std::nullopt;
        u8 b = msg[pos];
        // A pointer takes two bytes and ends the name, so the walk stops here without visiting its
        // target.
        if (b >= 0xC0) {
            if (msg.size() - pos < 2) return std::nullopt;
            return pos + 2;
        }
        if (b == 0) return pos + 1;
        if (msg.size() - pos - 1 < b) return std::nullopt;
        pos += 1 + b;
    }
}

std::optional<std::size_t> build_query(u16 id, Bytes name, MutBytes out) {
    if (out.size() < DNS_HEADER + 4) return std::nullopt;
    kest::fill(out.first(DNS_HEADER), 0);
    store_be16(&out[0], id);
    store_be16(&out[2], FLAG_RD);
    store_be16(&out[4], 1);
    // Four bytes are held back from the name so that type and class fit behind it without another
    // check.
    auto n = encode_qname(name, out.subspan(DNS_HEADER, out.size() - DNS_HEADER - 4));
    if (!n) return std::nullopt;
    std::size_t p = DNS_HEADER + *n;
    store_be16(&out[p], TYPE_A);
    store_be16(&out[p + 2], CLASS_IN);
    return p + 4;
}

std::optional<Ip4> answer_of(Bytes msg, u16 id) {
    if (msg.size() < DNS_HEADER) return std::nullopt;
    if (load_be16(&msg[0]) != id || (load_be16(&msg[2]) & FLAG_QR) == 0) return std::nullopt;
    unsigned questions = load_be16(&msg[4]), answers = load_be16(&msg[6]);
    std::size_t pos = DNS_HEADER;
    for (unsigned q = 0; q < questions; ++q) {
        auto p = skip_name(msg, pos);
        if (!p || msg.size() - *p < 4) return std::nullopt;
        pos = *p + 4;
    }
    for (unsigned a = 0; a < answers; ++a) {
        auto p = skip_name(msg, pos);
        // Ten fixed bytes follow the name: type at 0, class at 2, time to live at 4, data length
        // at 8. skip_name returns at most msg.size(), so the subtraction cannot wrap.
        if (!p || msg.size() - *p < 10) return std::nullopt;
        u16 type = load_be16(&msg[*p]);
        std::size_t len = load_be16(&msg[*p + 8]);
        pos = *p + 10;
        if (msg.size() - pos < len) return std::nullopt;
        if (type == TYPE_A && len == 4) return Ip4{msg[pos], msg[pos + 1], msg[pos + 2], msg[pos + 3]};
        // Records of other types, such as an alias ahead of the address, are stepped over by their
        // data length.
        pos += len;
    }
    return std::nullopt;
}

std::optional<Ip4> resolve(Bytes name) {
    u16 id = DNS_ID.fetch_add(1, std::memory_order_relaxed);
    std::array<u8, DNS_MSG> query;
    auto n = build_query(id, name, query);
    if (!n) return std::nullopt;
    const u16 port = static_cast<u16>(DNS_SRC_PORT_BASE | (id & 0x0FFF));
    const Ip4 server = dns_server();
    if (!send_udp(server, port, DNS_PORT, Bytes(query.data(), *n))) return std::nullopt;
    // Only the server's answer counts; anything else sent to the port is skipped.
    std::array<u8, DNS_MSG> answer;
    auto got = recv_udp_from(port, answer, UdpWait{server, DNS_PORT});
    if (!got) return std::nullopt;
    return answer_of(Bytes(answer.data(), got->len), id);
}

}  // namespace net
