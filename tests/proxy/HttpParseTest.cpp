// The HTTP request head and body framing, fed in every way of cutting their
// bytes: each cut takes the same bytes and decides the same; nothing past
// the head (or the body) is ever taken.
#include "proxy/http/HttpBody.h"
#include "proxy/intake/HttpHead.h"
#include "proxy/intake/HttpTarget.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using proxy::http::TBodyFramer;
using proxy::http::THeadParser;
using HeadState = THeadParser::State;
using BodyState = TBodyFramer::State;

// Points into the string without copying, so the string must outlive the feed and stay unchanged
// during it.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Feeds bytes in pieces of the cut's sizes (the last one takes the rest),
// as the intake does: what is not taken stays for the next feed.
template <typename Parser>
size_t FeedCut(Parser& p, const std::string& bytes, const std::vector<size_t>& cuts) {
    // `arrived` counts the bytes that have come in, `taken` those the parser accepted. Each feed
    // offers the gap between them: with ten bytes cut at 3, a parser that took 2 of the first 3 is
    // offered 8 next.
    size_t taken = 0, arrived = 0;
    // One round more than there are cuts, for the rest. Feeding goes on after the parser has
    // decided, so a parser that took bytes past its end would show up in the total.
    for (size_t i = 0; i <= cuts.size(); ++i) {
        // The minimum keeps a cut that reaches beyond the input from offering bytes that are not
        // there.
        arrived = i < cuts.size() ? std::min(bytes.size(), arrived + cuts[i]) : bytes.size();
        taken += p.Feed(Bytes(bytes) + taken, arrived - taken);
    }
    return taken;
}

// Every cut into two pieces, and one byte at a time; a long input is cut
// near its ends and its limits only.
void ForEachCut(const std::string& bytes, const std::function<void(const std::vector<size_t>&, const std::string&)>& f) {
    std::vector<size_t> points;
    if (bytes.size() <= 600) {
        for (size_t i = 0; i <= bytes.size(); ++i) points.push_back(i);
    } else {
        for (size_t i = 0; i < 64; ++i) points.push_back(i);
        for (size_t i = bytes.size() - 64; i <= bytes.size(); ++i) points.push_back(i);
        constexpr size_t head = proxy::http::kMaxHead;
        for (size_t at : {size_t{16383}, size_t{16384}, size_t{16385}, size_t{16386}, head - 1, head, head + 1})
            if (at < bytes.size()) points.push_back(at);
    }
    for (size_t i : points) f({i}, "cut at " + std::to_string(i));
    if (bytes.size() <= 600) f(std::vector<size_t>(bytes.size(), 1), "byte by byte");
}

std::string Field(size_t n) { return "X-F" + std::to_string(n) + ": v\r\n"; }

TEST(HttpHead, EveryWayOfCuttingTheBytesGivesTheSameResult) {
    std::string hundred, hundredOne;
    for (size_t i = 0; i < 100; ++i) hundred += Field(i);
    hundredOne = hundred + Field(100);
    const std::string longValue(16384 - 8, 'v');  // "X-Long: " and the value: 16 KiB
    const std::string get = "GET http://127.0.0.1:8080/a HTTP/1.1\r\n";
    // Heads of 32 KiB in all, their empty line included, and one byte more.
    std::string full = get;
    for (size_t i = 0; full.size() + 8000 + 2 <= proxy::http::kMaxHead; ++i)
        full += "X-" + std::to_string(i) + ": " + std::string(8000 - 7, 'v') + "\r\n";
    const std::string fill = "X-Fill: " + std::string(proxy::http::kMaxHead - full.size() - 10 - 2, 'f') + "\r\n";
    const std::string full32 = full + fill + "\r\n", over32 = full + "X" + fill + "\r\n";
    // Each field within its bound, the whole far beyond: 1.6 MB.
    std::string wide;
    for (size_t i = 0; i < 100; ++i) wide += "X-W: " + std::string(16000 - 7, 'w') + "\r\n";
    const struct {
        const char* what;
        std::string bytes;
        HeadState state;
        size_t untaken;         // with Done: bytes after the head, never taken
        size_t fields;          // with Done
        std::string lastValue;  // of the last field, with Done
    } cases[] = {
        {"plain", get + "Host: 127.0.0.1\r\nAccept: */*\r\n\r\nBODY", HeadState::Done, 4, 2, "*/*"},
        {"no fields", get + "\r\n", HeadState::Done, 0, 0, ""},
        {"bare LF ends", "GET http://127.0.0.1/ HTTP/1.1\nA: b\n\nrest", HeadState::Done, 4, 1, "b"},
        {"value trimmed", get + "A:   b c \t\r\n\r\n", HeadState::Done, 0, 1, "b c"},
        {"folded value", get + "A: one\r\n  two\r\n\tthree\r\n\r\nx", HeadState::Done, 1, 1, "one two three"},
        {"one empty line first", "\r\n" + get + "\r\n", HeadState::Done, 0, 0, ""},
        {"two empty lines first", "\r\n\r\n" + get, HeadState::Bad, 0, 0, ""},
        {"fold without a field", get + " A: b\r\n\r\n", HeadState::Bad, 0, 0, ""},
        {"start line indented", " " + get, HeadState::Bad, 0, 0, ""},
        {"space before colon", get + "A : b\r\n\r\n", HeadState::Bad, 0, 0, ""},
        {"no colon", get + "Ab\r\n\r\n", HeadState::Bad, 0, 0, ""},
        {"empty name", get + ": b\r\n\r\n", HeadState::Bad, 0, 0, ""},
        {"NUL in a value", get + std::string("A: b\0c\r\n\r\n", 10), HeadState::Bad, 0, 0, ""},
        {"bare CR in a value", get + "A: b\rc\r\n\r\n", HeadState::Bad, 0, 0, ""},
        {"100 fields", get + hundred + "\r\n", HeadState::Done, 0, 100, "v"},
        {"101 fields", get + hundredOne + "\r\n", HeadState::TooLarge, 0, 0, ""},
        {"field of 16 KiB", get + "X-Long: " + longValue + "\r\n\r\n", HeadState::Done, 0, 1, longValue},
        {"field over 16 KiB", get + "X-Long: " + longValue + "v\r\n\r\n", HeadState::TooLarge, 0, 0, ""},
        {"folded over 16 KiB", get + "X-Long: " + longValue + "\r\n v\r\n\r\n", HeadState::TooLarge, 0, 0, ""},
        {"line over 16 KiB", "GET http://127.0.0.1/" + std::string(16384, 'p') + " HTTP/1.1\r\n\r\n",
         HeadState::TooLarge, 0, 0, ""},
        {"head of 32 KiB", full32 + "BODY", HeadState::Done, 4, 5, fill.substr(8, fill.size() - 10)},
        {"head over 32 KiB", over32, HeadState::TooLarge, 0, 0, ""},
        {"100 fields of 16000 bytes", get + wide + "\r\n", HeadState::TooLarge, 0, 0, ""},
        {"over 32 KiB and not ended", get + wide, HeadState::TooLarge, 0, 0, ""},
        {"head not ended", get + "A: b\r\n", HeadState::More, 0, 0, ""},
    };
    for (const auto& k : cases) {
        ForEachCut(k.bytes, [&](const std::vector<size_t>& cuts, const std::string& how) {
            THeadParser p;
            size_t taken = FeedCut(p, k.bytes, cuts);
            ASSERT_EQ(p.Result(), k.state) << k.what << ", " << how;
            // What a head may keep stays within its bound.
            EXPECT_LE(taken, proxy::http::kMaxHead) << k.what << ", " << how;
            if (k.state == HeadState::Bad || k.state == HeadState::TooLarge) return;
            EXPECT_EQ(taken, k.bytes.size() - k.untaken) << k.what << ", " << how;
            if (k.state != HeadState::Done) return;
            ASSERT_EQ(p.Headers().size(), k.fields) << k.what;
            EXPECT_EQ(p.StartLine().substr(0, 3), "GET") << k.what;
            if (k.fields > 0) {
                EXPECT_EQ(p.Headers().back().value, k.lastValue) << k.what << ", " << how;
            }
        });
    }
}

TEST(HttpHead, TakesNothingOnceDecided) {
    THeadParser p;
    const std::string head = "GET http://127.0.0.1/ HTTP/1.1\r\n\r\n";
    EXPECT_EQ(p.Feed(Bytes(head), head.size()), head.size());
    // The same bytes would make a valid head, yet a decided parser takes none of them: a following
    // request stays with the caller until Reset.
    EXPECT_EQ(p.Feed(Bytes(head), head.size()), 0u);
    // Reset clears the verdict and what was read, so one parser can serve the next head.
    p.Reset();
    EXPECT_EQ(p.Result(), HeadState::More);
    EXPECT_EQ(p.Feed(Bytes(head), head.size()), head.size());
}

TEST(HttpTarget, RequestLines) {
    const struct {
        const char* line;
        // The three parts are separated by exactly one space, with nothing after the version,
        // which must be 1.0 or 1.1. "(" is not allowed in a method, nor a control byte such as
        // 0x7f in the target. The form of the target is not judged here; that is left to
        // ParseAuthority and ParseAbsolute.
        bool ok;
        const char* method;
        const char* target;
        int minor;
    } cases[] = {
        {"GET http://127.0.0.1/ HTTP/1.1", true, "GET", "http://127.0.0.1/", 1},
        {"CONNECT 127.0.0.1:443 HTTP/1.0", true, "CONNECT", "127.0.0.1:443", 0},
        {"GET http://127.0.0.1/ HTTP/2.0", false, "", "", 0},
        {"GET http://127.0.0.1/ HTTP/1.1 ", false, "", "", 0},
        {"GET  http://127.0.0.1/ HTTP/1.1", false, "", "", 0},
        {"GET http://127.0.0.1/", false, "", "", 0},
        {"G(T http://127.0.0.1/ HTTP/1.1", false, "", "", 0},
        {"GET http://127.0.0.1/\x7f HTTP/1.1", false, "", "", 0},
        {"PRI * HTTP/2.0", false, "", "", 0},
    };
    for (const auto& k : cases) {
        auto r = proxy::http::ParseRequestLine(k.line);
        ASSERT_EQ(r.has_value(), k.ok) << k.line;
        if (!r) continue;
        EXPECT_EQ(r->method, k.method);
        EXPECT_EQ(r->target, k.target);
        EXPECT_EQ(r->minorVersion, k.minor);
    }
}

TEST(HttpTarget, AuthorityAndAbsoluteForms) {
    const struct {
        // Chooses the parser: true for the host:port of a CONNECT, false for the full http URL of
        // other requests.
        bool connect;
        std::string text;
        // Ports run from 1 to 65535 and must be digits to the end. A user name before the host, a
        // fragment, an empty host and a host of 256 characters are all refused, and brackets must
        // enclose an IPv6 address.
        bool ok;
        const char* host;
        // True when the host is an IP address in text form and needs no name lookup. An IPv6 host
        // is stored without its brackets.
        bool literal;
        uint16_t port;
        const char* path;
        // What HostPort prints: the brackets are put back around IPv6 and the port is written even
        // when the URL left it out, as in "localhost:80".
        const char* logged;
    } cases[] = {
        {true, "127.0.0.1:443", true, "127.0.0.1", true, 443, "", "127.0.0.1:443"},
        {true, "[::1]:8080", true, "::1", true, 8080, "", "[::1]:8080"},
        {true, "localhost:22", true, "localhost", false, 22, "", "localhost:22"},
        {true, "localhost", false, "", false, 0, "", ""},        // the port is required
        {true, "localhost:0", false, "", false, 0, "", ""},
        {true, "localhost:65536", false, "", false, 0, "", ""},
        {true, "localhost:80x", false, "", false, 0, "", ""},
        {true, "[::1]", false, "", false, 0, "", ""},
        {true, "[127.0.0.1]:80", false, "", false, 0, "", ""},  // brackets are for IPv6
        {true, "[::1:80", false, "", false, 0, "", ""},
        {true, "user@localhost:80", false, "", false, 0, "", ""},
        {true, ":80", false, "", false, 0, "", ""},
        {false, "http://127.0.0.1:8080/a/b?c=d", true, "127.0.0.1", true, 8080, "/a/b?c=d", "127.0.0.1:8080"},
        {false, "HTTP://localhost", true, "localhost", false, 80, "/", "localhost:80"},
        {false, "http://localhost?q", true, "localhost", false, 80, "/?q", "localhost:80"},
        {false, "http://[::1]:81/x", true, "::1", true, 81, "/x", "[::1]:81"},
        {false, "/index.html", false, "", false, 0, "", ""},  // origin form: not for a proxy
        {false, "*", false, "", false, 0, "", ""},
        {false, "https://localhost/", false, "", false, 0, "", ""},
        {false, "http://u:p@localhost/", false, "", false, 0, "", ""},
        {false, "http://localhost/#frag", false, "", false, 0, "", ""},
        {false, "http:///x", false, "", false, 0, "", ""},
        {false, "http://" + std::string(256, 'n') + "/", false, "", false, 0, "", ""},
    };
    for (const auto& k : cases) {
        auto t = k.connect ? proxy::http::ParseAuthority(k.text) : proxy::http::ParseAbsolute(k.text);
        ASSERT_EQ(t.has_value(), k.ok) << k.text;
        if (!t) continue;
        EXPECT_EQ(t->host, k.host) << k.text;
        EXPECT_EQ(t->literal, k.literal) << k.text;
        EXPECT_EQ(t->port, k.port) << k.text;
        EXPECT_EQ(t->path, k.path) << k.text;
        EXPECT_EQ(proxy::http::HostPort(*t), k.logged) << k.text;
    }
}

TEST(HttpBody, EveryWayOfCuttingTheBytesEndsTheBodyInTheSamePlace) {
    const struct {
        const char* what;
        // A maker rather than a framer, because a framer counts down as it is fed and each cut
        // needs a fresh one.
        std::function<TBodyFramer()> make;
        std::string bytes;
        // Chunk sizes are strict hex and their lines must end in CRLF. The size of sixteen digits
        // is 2^60, which would fit in 64 bits but is refused all the same. Data must be followed
        // at once by CRLF, so "hello" under a size of 3 is Bad.
        BodyState state;
        // The framing counts as body: the two chunks take 3 + 7 + 4 + 28 bytes and the last chunk
        // 5, which makes 47. With More it is everything that came, such as the 11 bytes of "0",
        // its line ending and one trailer line.
        size_t taken;  // with Done: the body's length; the rest is another request
    } cases[] = {
        {"length", [] { return TBodyFramer::Length(5); }, "hello GET", BodyState::Done, 5},
        {"length not there yet", [] { return TBodyFramer::Length(50); }, "hello", BodyState::More, 5},
        {"no body", [] { return TBodyFramer{}; }, "GET", BodyState::Done, 0},
        {"chunks", TBodyFramer::Chunked, "5\r\nhello\r\n1A\r\n" + std::string(26, 'x') + "\r\n0\r\n\r\nGET",
         BodyState::Done, 47},
        {"extension and trailer", TBodyFramer::Chunked, "5;a=b\r\nhello\r\n0 ; last\r\nX-T: 1\r\n\r\nGET",
         BodyState::Done, 34},
        {"last chunk only", TBodyFramer::Chunked, "0\r\n\r\n", BodyState::Done, 5},
        {"no size", TBodyFramer::Chunked, "\r\nhello\r\n0\r\n\r\n", BodyState::Bad, 0},
        {"not hex", TBodyFramer::Chunked, "5g\r\nhello\r\n0\r\n\r\n", BodyState::Bad, 0},
        {"size too big", TBodyFramer::Chunked, "1000000000000000\r\n", BodyState::Bad, 0},
        {"negative", TBodyFramer::Chunked, "-5\r\nhello\r\n", BodyState::Bad, 0},
        {"bare LF after size", TBodyFramer::Chunked, "5\nhello\r\n0\r\n\r\n", BodyState::Bad, 0},
        {"data longer than its size", TBodyFramer::Chunked, "3\r\nhello\r\n0\r\n\r\n", BodyState::Bad, 0},
        {"bare LF after data", TBodyFramer::Chunked, "5\r\nhello\n0\r\n\r\n", BodyState::Bad, 0},
        {"control in extension", TBodyFramer::Chunked, "5;\x01\r\nhello\r\n", BodyState::Bad, 0},
        {"trailer not ended", TBodyFramer::Chunked, "0\r\nX-T: 1\r\n", BodyState::More, 11},
    };
    for (const auto& k : cases) {
        ForEachCut(k.bytes, [&](const std::vector<size_t>& cuts, const std::string& how) {
            TBodyFramer f = k.make();
            size_t taken = FeedCut(f, k.bytes, cuts);
            ASSERT_EQ(f.Result(), k.state) << k.what << ", " << how;
            // A broken body has no agreed end, so the bytes taken before the refusal may differ
            // from cut to cut.
            if (k.state != BodyState::Bad) {
                EXPECT_EQ(taken, k.taken) << k.what << ", " << how;
            }
        });
    }
}

TEST(HttpBody, AHugeLengthIsCountedInSixtyFourBits) {
    // Above 2^32: a 32-bit count would wrap to 705,032,704 and end the body within the 673rd chunk
    // of the loop below.
    TBodyFramer f = TBodyFramer::Length(5'000'000'000ull);
    // One 1 MiB buffer is fed again and again, so the test never holds the whole body.
    std::string chunk(1 << 20, 'x');
    // 4768 full chunks make 4,999,610,368 bytes, the last whole chunk that fits below the length.
    for (int i = 0; i < 4768; ++i) ASSERT_EQ(f.Feed(Bytes(chunk), chunk.size()), chunk.size());
    EXPECT_EQ(f.Result(), BodyState::More);
    // Only the 389,632 bytes still missing are taken from a full chunk; the rest of it is not part
    // of this body.
    EXPECT_EQ(f.Feed(Bytes(chunk), chunk.size()), 5'000'000'000ull - 4768ull * (1 << 20));
    EXPECT_EQ(f.Result(), BodyState::Done);
}

}  // namespace
