// The PROXY protocol header, versions 1 and 2: whole, cut anywhere, read
// in pieces, malformed and too long, with TLVs up to the longest length;
// and the trusted addresses.

#include "proxy/intake/ProxyHeader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace {

using State = proxy::TProxyHeader::State;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Writes the signature, the two given bytes and the length of body, high byte first: 300 bytes
// give 0x01 0x2C. The field has 16 bits, so a body above 65535 bytes would get a wrong length.
std::vector<uint8_t> V2(uint8_t verCmd, uint8_t fam, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> b = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, verCmd, fam,
                              static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    for (uint8_t x : body) b.push_back(x);
    return b;
}

// For a header that named a peer: whatever is not AF_INET is read as an IPv6 address. The port is
// kept in network order, so ntohs turns the bytes 0x30 0x39 into 12345.
std::string PeerText(const proxy::TProxyHeader& h) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (h.peer.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&h.peer);
        inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
    }
    auto* a = reinterpret_cast<const sockaddr_in6*>(&h.peer);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    std::string t = "[";
    t += buf;
    t += "]:";
    t += std::to_string(ntohs(a->sin6_port));
    return t;
}

struct Whole {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string peer;  // empty: none named
};

// Every header, fed byte by byte: incomplete up to its last byte, then
// complete with its exact length, whatever follows it.
TEST(ProxyHeader, ValidHeadersByteByByte) {
    const std::vector<uint8_t> v4 = {127, 0, 0, 9, 127, 0, 0, 1, 0x30, 0x39, 0x04, 0x38};
    // Two addresses of 16 bytes and two ports of 2. The last byte of each address makes it ::1,
    // and 0x1F90 is the source port 8080.
    std::vector<uint8_t> v6(36, 0);
    v6[15] = 1;
    v6[31] = 1;
    v6[32] = 0x1F;
    v6[33] = 0x90;
    std::vector<uint8_t> v4tlv = v4;
    // One type byte, two length bytes and two bytes of value: the body grows from 12 to 17, and
    // the header's length must come out as 33.
    for (uint8_t b : {0x04, 0x00, 0x02, 0xAB, 0xCD}) v4tlv.push_back(b);  // a TLV, skipped
    const std::vector<Whole> cases = {
        {"v1 TCP4", Bytes("PROXY TCP4 127.0.0.9 127.0.0.1 12345 1080\r\n"), "127.0.0.9:12345"},
        {"v1 TCP6", Bytes("PROXY TCP6 ::1 ::1 8080 1080\r\n"), "[::1]:8080"},
        {"v1 UNKNOWN", Bytes("PROXY UNKNOWN\r\n"), ""},
        {"v1 UNKNOWN with addresses", Bytes("PROXY UNKNOWN ffff::1 ::1 1 2\r\n"), ""},
        {"v2 TCP4", V2(0x21, 0x11, v4), "127.0.0.9:12345"},
        {"v2 TCP4 with a TLV", V2(0x21, 0x11, v4tlv), "127.0.0.9:12345"},
        {"v2 TCP6", V2(0x21, 0x21, v6), "[::1]:8080"},
        {"v2 LOCAL", V2(0x20, 0x00, {}), ""},
        {"v2 UNSPEC", V2(0x21, 0x00, {}), ""},
    };
    for (const Whole& c : cases) {
        std::vector<uint8_t> b = c.bytes;
        for (size_t n = 1; n < b.size(); ++n)
            ASSERT_EQ(proxy::ParseProxyHeader(b.data(), n).state, State::Incomplete) << c.name << " at " << n;
        // The client's own bytes after it are not part of it.
        b.push_back(4);
        b.push_back(1);
        // Once with the header alone and once with two bytes behind it; length must be the same
        // both times, since it tells where the client's own bytes begin.
        for (size_t n : {c.bytes.size(), b.size()}) {
            auto h = proxy::ParseProxyHeader(b.data(), n);
            ASSERT_EQ(h.state, State::Complete) << c.name;
            EXPECT_EQ(h.length, c.bytes.size()) << c.name;
            EXPECT_EQ(h.hasPeer, !c.peer.empty()) << c.name;
            if (!c.peer.empty()) {
                EXPECT_EQ(PeerText(h), c.peer) << c.name;
            }
        }
    }
}

// Never a header: from the first byte that proves it, and past the longest.
TEST(ProxyHeader, MalformedAndOversizedAreInvalid) {
    // Longer than the address block of either IP family, so the headers built with it below are
    // refused for their version or family byte and not for a short body.
    std::vector<uint8_t> big(300, 0);
    // Three limits are missed by one: port 65536, 11 bytes of addresses where TCP4 needs 12, 35
    // where TCP6 needs 36. The long UNKNOWN line has 14 + 100 + 2 = 116 bytes. The broken
    // signature differs in its last byte alone and is refused though only 12 bytes have come.
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
        {"a SOCKS4 request", {4, 1, 0, 80, 127, 0, 0, 1, 0}},
        {"lower case", Bytes("proxy TCP4 127.0.0.9 127.0.0.1 1 2\r\n")},
        {"no carriage return", Bytes("PROXY TCP4 127.0.0.9 127.0.0.1 1 2\n")},
        {"a short address", Bytes("PROXY TCP4 127.1 127.0.0.1 1 2\r\n")},
        {"a port too big", Bytes("PROXY TCP4 127.0.0.9 127.0.0.1 65536 2\r\n")},
        {"a leading zero", Bytes("PROXY TCP4 127.0.0.9 127.0.0.1 01 2\r\n")},
        {"a field missing", Bytes("PROXY TCP4 127.0.0.9 127.0.0.1 1\r\n")},
        {"two blanks", Bytes("PROXY TCP4  127.0.0.9 127.0.0.1 1 2\r\n")},
        {"IPv6 as TCP4", Bytes("PROXY TCP4 ::1 ::1 1 2\r\n")},
        {"an unknown protocol", Bytes("PROXY UDP4 127.0.0.9 127.0.0.1 1 2\r\n")},
        {"v1 beyond 107 bytes", Bytes("PROXY UNKNOWN " + std::string(100, 'x') + "\r\n")},
        {"a broken signature", {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0B}},
        {"v2 version 1", V2(0x11, 0x11, std::vector<uint8_t>(12, 0))},
        {"v2 command 2", V2(0x22, 0x11, std::vector<uint8_t>(12, 0))},
        {"v2 TCP4 too short", V2(0x21, 0x11, std::vector<uint8_t>(11, 0))},
        {"v2 TCP6 too short", V2(0x21, 0x21, std::vector<uint8_t>(35, 0))},
        {"v2 UDP", V2(0x21, 0x12, std::vector<uint8_t>(12, 0))},
    };
    for (const auto& [name, b] : cases) {
        auto h = proxy::ParseProxyHeader(b.data(), b.size());
        EXPECT_EQ(h.state, State::Invalid) << name;
    }
    // A v2 header that cannot be ours is refused from its first 16 bytes,
    // before its body.
    for (const auto& b : {V2(0x21, 0x12, big), V2(0x21, 0x31, big), V2(0x21, 0x11, std::vector<uint8_t>(11, 0)),
                          V2(0x11, 0x11, big)})
        EXPECT_EQ(proxy::ParseProxyHeader(b.data(), 16).state, State::Invalid) << int(b[12]) << "/" << int(b[13]);
}

// Balancers add TLVs (TLS details, cloud endpoint ids): any length up to
// the 16-bit field's 65535 is a header, its unknown TLVs skipped.
TEST(ProxyHeader, LongTlvsAreSkippedUpToTheLongestLength) {
    const std::vector<uint8_t> v4 = {127, 0, 0, 9, 127, 0, 0, 1, 0x30, 0x39, 0x04, 0x38};
    // The last size brings the body, 12 bytes of addresses included, to exactly 65535.
    for (size_t tlvs : {size_t(300), size_t(4096), size_t(65535 - 12)}) {
        std::vector<uint8_t> body = v4;
        // TLVs of types nobody here knows, the last one filling the rest.
        for (uint8_t type : {0xE0, 0x20, 0xEE}) {
            // What is left of tlvs after the TLVs written so far; 3 bytes of it go to the next
            // one's type and length. For 300, two TLVs of 103 bytes leave 94, so the last one has
            // 91 bytes of value and the sum is exact.
            const size_t left = tlvs - (body.size() - v4.size());
            const size_t len = type == 0xEE ? left - 3 : std::min<size_t>(left - 3, 100);
            body.push_back(type);
            body.push_back(static_cast<uint8_t>(len >> 8));
            body.push_back(static_cast<uint8_t>(len));
            body.insert(body.end(), len, static_cast<uint8_t>(type ^ 0x5A));
        }
        ASSERT_EQ(body.size(), v4.size() + tlvs);
        std::vector<uint8_t> b = V2(0x21, 0x11, body);
        auto h = proxy::ParseProxyHeader(b.data(), b.size());
        ASSERT_EQ(h.state, State::Complete) << tlvs;
        // At the longest this is 16 + 65535 = 65551, which no longer fits 16 bits: length has to
        // be wider than the field it comes from.
        EXPECT_EQ(h.length, 16 + v4.size() + tlvs);
        EXPECT_EQ(PeerText(h), "127.0.0.9:12345");
        EXPECT_EQ(proxy::ParseProxyHeader(b.data(), b.size() - 1).state, State::Incomplete) << tlvs;
    }
}

// Read as the server reads it, in pieces of any size with the client's
// own bytes behind it: the reader takes exactly the header, and is done
// with its last byte.
TEST(ProxyHeader, TheReaderTakesTheHeaderAndNotAByteMore) {
    std::vector<uint8_t> v6(36, 0);
    v6[15] = 1;
    v6[31] = 1;
    v6[32] = 0x1F;
    v6[33] = 0x90;
    // The TLV at the end declares 0x0100 bytes, which the resize below adds: 15 + 256 = 271 bytes
    // of body. The LOCAL row carries the same addresses and must still name no peer.
    std::vector<uint8_t> tlvs = {127, 0, 0, 9, 127, 0, 0, 1, 0x30, 0x39, 0x04, 0x38, 0xEE, 0x01, 0x00};
    tlvs.resize(tlvs.size() + 0x100, 0x0A);  // line feeds: nothing to version 2
    const std::vector<Whole> cases = {
        {"v1 TCP4", Bytes("PROXY TCP4 127.0.0.9 127.0.0.1 12345 1080\r\n"), "127.0.0.9:12345"},
        {"v1 UNKNOWN", Bytes("PROXY UNKNOWN\r\n"), ""},
        {"v2 TCP6", V2(0x21, 0x21, v6), "[::1]:8080"},
        {"v2 TCP4 with a TLV", V2(0x21, 0x11, tlvs), "127.0.0.9:12345"},
        {"v2 LOCAL with a body", V2(0x20, 0x11, tlvs), ""},
    };
    // Holds line ends and the word PROXY, so a reader that looked past its header for either would
    // take too much.
    const std::vector<uint8_t> client = Bytes("\x04\x01\n\r\nPROXY more");
    for (const Whole& c : cases) {
        std::vector<uint8_t> all = c.bytes;
        all.insert(all.end(), client.begin(), client.end());
        // 16 is the fixed part of a version 2 header and 17 one byte more; 2048 brings the header
        // and the client's bytes in one piece.
        for (size_t piece : {1, 2, 3, 7, 16, 17, 100, 2048}) {
            proxy::TProxyHeaderReader r;
            size_t at = 0;
            while (at < all.size() && r.State() == net::THeaderReader::TState::More) {
                const size_t n = std::min(piece, all.size() - at);
                const size_t took = r.Take(all.data() + at, n);
                ASSERT_LE(took, n);
                at += took;
                // A reader that wants more must have used up the piece; bytes may be left over
                // only in the piece that ends the header.
                if (r.State() == net::THeaderReader::TState::More) {
                    ASSERT_EQ(took, n) << c.name;
                }
            }
            ASSERT_EQ(r.State(), net::THeaderReader::TState::Done) << c.name << " in pieces of " << piece;
            EXPECT_EQ(at, c.bytes.size()) << c.name << " in pieces of " << piece;
            EXPECT_EQ(r.Take(all.data() + at, all.size() - at), 0u) << c.name;
            sockaddr_storage peer{};
            socklen_t len = 0;
            ASSERT_EQ(r.Peer(peer, len), !c.peer.empty()) << c.name;
            if (!c.peer.empty()) {
                EXPECT_EQ(PeerText(r.Header()), c.peer) << c.name;
            }
        }
    }
}

TEST(ProxyHeader, TrustedAddressesAndBlocks) {
    proxy::TTrustedNets nets;
    ASSERT_TRUE(nets.Parse("127.0.0.2,10.1.0.0/16,::1,fd00::/8"));
    auto v4 = [](const char* a) {
        sockaddr_in s{};
        s.sin_family = AF_INET;
        inet_pton(AF_INET, a, &s.sin_addr);
        return s;
    };
    auto v6 = [](const char* a) {
        sockaddr_in6 s{};
        s.sin6_family = AF_INET6;
        inet_pton(AF_INET6, a, &s.sin6_addr);
        return s;
    };
    const std::vector<std::pair<const char*, bool>> four = {
        {"127.0.0.2", true}, {"127.0.0.1", false}, {"10.1.255.3", true}, {"10.2.0.1", false}};
    for (auto [a, in] : four) {
        sockaddr_in s = v4(a);
        EXPECT_EQ(nets.Contains(reinterpret_cast<sockaddr*>(&s), sizeof s), in) << a;
    }
    const std::vector<std::pair<const char*, bool>> six = {
        {"::1", true}, {"::2", false}, {"fd12::5", true}, {"fe80::1", false}, {"::ffff:127.0.0.2", true}};
    for (auto [a, in] : six) {
        sockaddr_in6 s = v6(a);
        EXPECT_EQ(nets.Contains(reinterpret_cast<sockaddr*>(&s), sizeof s), in) << a;
    }
    // One bad entry fails the whole list: here an empty one, a host name, a prefix one above 32 or
    // 128, a prefix left out after its slash, or a shortened address.
    for (const char* bad : {"", "127.0.0.1,", "localhost", "10.0.0.0/33", "::1/129", "10.0.0.0/", "127.1"})
        EXPECT_FALSE(proxy::TTrustedNets().Parse(bad)) << bad;
}

}  // namespace
