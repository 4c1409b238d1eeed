// The upstream handshakes as bytes in and bytes out: what each sends, what
// it takes of a reply however the reply is split, and what it makes of
// refusals and garbage.

#include "net/SockError.h"
#include "socks/Handshake.h"
#include "socks/HttpConnect.h"
#include "socks/Socks5Handshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using socks::MakeHandshake;
using socks::TFeed;
using socks::THop;
using socks::THopKind;
using socks::TStatus;
using socks::TTarget;
using Bytes = std::vector<uint8_t>;

// Converts text without a trailing zero. A literal passed here ends at its first zero byte, so the
// tables add zeros separately, as in B("bob") + Bytes{0}.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Takes the left side by value and appends to that copy, so a chain such as kGreeting + kV4Request
// leaves the shared constants unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds a hop in which the tests vary only the kind and the login. The host and port are fixed,
// and no expected request contains port 1080. An empty user and password mean no login: the SOCKS5
// cases then expect a greeting that offers method 0 alone.
THop Hop(THopKind kind, std::string user = "", std::string password = "") {
    THop h;
    h.kind = kind;
    h.host = "127.0.0.1";
    h.port = "1080";
    h.user = std::move(user);
    h.password = std::move(password);
    return h;
}

// One run: the reply arrives in pieces cut at the given offsets; whatever
// the handshake leaves untaken stays in front of the next piece.
struct TRun {
    // Exchange overwrites this with Begin's status. In the expected runs that tests fill by hand,
    // the defaults matter: an empty failure and error 0 are what a successful handshake must
    // report.
    TStatus status = TStatus::More;
    Bytes sent;      // Begin's bytes and every later send, in order
    Bytes leftover;  // what it left of the reply
    std::string failure;
    int error = 0;
};

// Drives one handshake with no socket: Begin first, then one Feed per piece while the status is
// More. The cuts must be ascending and within the reply, since each piece runs from the previous
// cut to the next. A 12-byte reply with cuts {3} arrives as bytes 0 to 2, then 3 to 11.
TRun Exchange(const THop& hop, const TTarget& target, const Bytes& reply, const std::vector<size_t>& cuts) {
    auto h = MakeHandshake(hop, target);
    TRun r;
    TFeed f = h->Begin();
    r.sent = f.send;
    r.status = f.status;
    Bytes held;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    // The end of the reply closes the last piece, so an empty list of cuts delivers everything at
    // once. With an empty reply this still makes one Feed of zero bytes if Begin asked for more,
    // and the handshake has to answer More to that.
    ends.push_back(reply.size());
    for (size_t end : ends) {
        // A handshake that is Done or Failed is never fed again. This also covers one that fails
        // in Begin, which sees no reply at all.
        if (r.status != TStatus::More) break;
        held.insert(held.end(), reply.begin() + static_cast<long>(from), reply.begin() + static_cast<long>(end));
        from = end;
        f = h->Feed(held.data(), held.size());
        // The count taken must lie within the bytes offered, because the erase below removes that
        // many from the front.
        EXPECT_LE(f.used, held.size());
        held.erase(held.begin(), held.begin() + static_cast<long>(f.used));
        r.sent = r.sent + f.send;
        r.status = f.status;
    }
    // Adds the pieces that were never delivered because the handshake ended early. Without them
    // leftover would depend on where the cuts fell; with them it is every reply byte not taken.
    // After a full run from equals the reply size and nothing is added.
    held.insert(held.end(), reply.begin() + static_cast<long>(from), reply.end());
    r.leftover = held;
    r.failure = h->FailureText();
    r.error = h->Error();
    return r;
}

// The same reply whole, cut once at every offset, and byte by byte: the
// outcome never depends on how the bytes came.
void ExpectSameAtEverySplit(const THop& hop, const TTarget& target, const Bytes& reply, const TRun& want) {
    // The inner braces make one empty list of cuts, which is the run with the reply whole.
    std::vector<std::vector<size_t>> splits{{}};
    // Cuts at 0 and at the full size are left out, as they would only add an empty piece to the
    // whole reply.
    for (size_t k = 1; k < reply.size(); ++k) splits.push_back({k});
    std::vector<size_t> each;
    for (size_t k = 1; k < reply.size(); ++k) each.push_back(k);
    splits.push_back(each);
    for (const auto& cuts : splits) {
        // Names the failing split by its first cut. The byte-by-byte run shows as "cut at 1 and
        // on", which tells it from the single cut at 1.
        SCOPED_TRACE("cut at " + (cuts.empty() ? std::string("none") : std::to_string(cuts.front())) +
                     (cuts.size() > 1 ? " and on" : ""));
        TRun r = Exchange(hop, target, reply, cuts);
        EXPECT_EQ(r.status, want.status);
        EXPECT_EQ(r.sent, want.sent);
        EXPECT_EQ(r.leftover, want.leftover);
        EXPECT_EQ(r.failure, want.failure);
        EXPECT_EQ(r.error, want.error);
    }
}

// Version 5, a count of one method, then method 0, no authentication.
const Bytes kGreeting = {5, 1, 0};
// With a login to offer, two methods are listed: 0 for none and 2 for user name and password.
const Bytes kLoginGreeting = {5, 2, 0, 2};
// The login message has its own version byte, 1, and each field follows its length: 5 for "alice",
// 6 for "secret".
const Bytes kLogin = Bytes{1, 5} + B("alice") + Bytes{6} + B("secret");
// Version, connect command, a reserved zero, address type 1 for IPv4, four address bytes and the
// port with its high byte first, so 80 is 0, 80.
const Bytes kV4Request = {5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
// Code 0 grants the request. The bound address and port (0x1f90, 8080) differ from the target's
// port and must be consumed without reaching the relay.
const Bytes kV4Reply = {5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90};

// Checks the whole conversation for each address type in both directions. Replies are the server's
// messages run together: {5, 2} picks the login, {1, 0} accepts it, and the connect reply follows.
// The bound address decides how long that last reply is, so a wrong length would show up as
// missing or extra relayed bytes.
TEST(Socks5Handshake, GoodRepliesAtEverySplitLeaveTheRelaysBytes) {
    // The 16 bytes of ::1. The port after it in the table, {1, 187}, is 1 * 256 + 187 = 443.
    const Bytes v6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    struct Case {
        const char* name;
        THop hop;
        const char* host;
        uint16_t port;
        // Holds the handshake's share only; the loop below appends the relayed bytes.
        Bytes reply;
        Bytes sent;
    } cases[] = {
        {"no login, IPv4", Hop(THopKind::Socks5), "127.0.0.1", 80, Bytes{5, 0} + kV4Reply, kGreeting + kV4Request},
        {"login", Hop(THopKind::Socks5, "alice", "secret"), "127.0.0.1", 80, Bytes{5, 2, 1, 0} + kV4Reply,
         kLoginGreeting + kLogin + kV4Request},
        // A login offered, none asked for.
        {"login not asked", Hop(THopKind::Socks5, "alice", "secret"), "127.0.0.1", 80, Bytes{5, 0} + kV4Reply,
         kLoginGreeting + kV4Request},
        {"IPv6 target, IPv6 bound", Hop(THopKind::Socks5), "::1", 443,
         Bytes{5, 0, 5, 0, 0, 4} + v6 + Bytes{1, 187}, kGreeting + Bytes{5, 1, 0, 4} + v6 + Bytes{1, 187}},
        {"name target, name bound", Hop(THopKind::Socks5h), "example.test", 80,
         Bytes{5, 0, 5, 0, 0, 3, 4} + B("host") + Bytes{0, 1},
         kGreeting + Bytes{5, 1, 0, 3, 12} + B("example.test") + Bytes{0, 80}},
    };
    const Bytes relayed = B("relayed bytes");
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TRun want;
        want.status = TStatus::Done;
        want.sent = k.sent;
        want.leftover = relayed;
        ExpectSameAtEverySplit(k.hop, {k.host, k.port}, k.reply + relayed, want);
    }
}

// Each reply stops the handshake at a different step, and both the text and the error code must
// tell which. Several replies are cut short on purpose: {5, 0, 5, 2} ends at the refusal code, so
// the handshake must fail there without waiting for an address. A code with no known text is shown
// in decimal, so 0x42 becomes "code 66".
TEST(Socks5Handshake, RefusalsAndGarbageAreNamed) {
    struct Case {
        const char* name;
        THop hop;
        Bytes reply;
        const char* failure;
        // Login and ruleset refusals map to kErrAccess, an expired TTL to kErrTimedOut, and the
        // other cases to kErrRefused.
        int error;
    } cases[] = {
        {"login refused", Hop(THopKind::Socks5, "alice", "wrong"), {5, 2, 1, 1}, "login refused", net::kErrAccess},
        {"login step answered with 5", Hop(THopKind::Socks5, "alice", "wrong"), {5, 2, 5, 1}, "login refused",
         net::kErrAccess},
        {"no method acceptable", Hop(THopKind::Socks5, "alice", "secret"), {5, 0xff},
         "no acceptable authentication method", net::kErrAccess},
        {"login asked, none given", Hop(THopKind::Socks5), {5, 2}, "asks for a login", net::kErrAccess},
        {"method not offered", Hop(THopKind::Socks5), {5, 1}, "chose an authentication method not offered",
         net::kErrRefused},
        {"connection refused", Hop(THopKind::Socks5), {5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, "refused: connection refused",
         net::kErrRefused},
        {"not allowed", Hop(THopKind::Socks5), {5, 0, 5, 2}, "refused: connection not allowed by ruleset",
         net::kErrAccess},
        {"TTL expired", Hop(THopKind::Socks5), {5, 0, 5, 6}, "refused: TTL expired", net::kErrTimedOut},
        {"unknown code", Hop(THopKind::Socks5), {5, 0, 5, 0x42}, "refused: code 66", net::kErrRefused},
        {"a SOCKS4 reply", Hop(THopKind::Socks5), {0, 90, 0, 0, 0, 0, 0, 0}, "not a SOCKS5 reply", net::kErrRefused},
        {"an HTTP reply", Hop(THopKind::Socks5), B("HTTP/1.1 400 Bad Request\r\n\r\n"), "not a SOCKS5 reply",
         net::kErrRefused},
        {"bad reply version", Hop(THopKind::Socks5), {5, 0, 4, 0}, "not a SOCKS5 reply", net::kErrRefused},
        {"bad address type", Hop(THopKind::Socks5), {5, 0, 5, 0, 0, 9, 0, 0}, "not a SOCKS5 reply", net::kErrRefused},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TRun r = Exchange(k.hop, {"127.0.0.1", 80}, k.reply, {});
        EXPECT_EQ(r.status, TStatus::Failed);
        EXPECT_EQ(r.failure, k.failure);
        EXPECT_EQ(r.error, k.error);
    }
}

TEST(Socks5Handshake, TruncatedRepliesWaitForTheRest) {
    // Every proper prefix of a good exchange asks for more.
    const Bytes reply = Bytes{5, 2, 1, 0, 5, 0, 0, 3, 4} + B("host") + Bytes{0, 1};
    // Stops one byte short of the full 15, which would complete the exchange. Length 0 is
    // included, so a handshake that has received nothing must also keep waiting.
    for (size_t n = 0; n < reply.size(); ++n) {
        Bytes prefix(reply.begin(), reply.begin() + static_cast<long>(n));
        TRun r = Exchange(Hop(THopKind::Socks5, "alice", "secret"), {"127.0.0.1", 80}, prefix, {});
        EXPECT_EQ(r.status, TStatus::More) << n;
    }
}

// SOCKS5 gives a length one byte, so 255 is the longest field and 256 the first that cannot be
// encoded.
TEST(Socks5Handshake, OversizedFieldsFailBeforeAnythingIsSent) {
    TRun longUser = Exchange(Hop(THopKind::Socks5, std::string(256, 'u'), "p"), {"127.0.0.1", 80}, {}, {});
    EXPECT_EQ(longUser.status, TStatus::Failed);
    EXPECT_TRUE(longUser.sent.empty());
    // The name is only needed after the server has picked a method, so the greeting has already
    // gone out when this fails. No part of the connect request may follow it.
    TRun longName = Exchange(Hop(THopKind::Socks5h), {std::string(256, 'a'), 80}, {5, 0}, {});
    EXPECT_EQ(longName.status, TStatus::Failed);
    EXPECT_EQ(longName.sent, kGreeting);
    EXPECT_EQ(longName.failure, "name too long for SOCKS5");
}

TEST(Socks4Handshake, RequestsAndReplies) {
    // The port and address in the grant do not match the targets below, so these cases also show
    // that the handshake does not compare them.
    const Bytes grant = {0, 90, 0, 80, 127, 0, 0, 1};
    struct Case {
        const char* name;
        THop hop;
        const char* host;
        uint16_t port;
        Bytes reply;
        TStatus status;
        Bytes sent;
        const char* failure;
    } cases[] = {
        {"IPv4", Hop(THopKind::Socks4), "127.1.2.3", 80, grant, TStatus::Done, {4, 1, 0, 80, 127, 1, 2, 3, 0}, ""},
        {"user id", Hop(THopKind::Socks4, "bob"), "127.1.2.3", 80, grant, TStatus::Done,
         Bytes{4, 1, 0, 80, 127, 1, 2, 3} + B("bob") + Bytes{0}, ""},
        {"name as 4a", Hop(THopKind::Socks4a), "example.test", 443, grant, TStatus::Done,
         Bytes{4, 1, 1, 187, 0, 0, 0, 1, 0} + B("example.test") + Bytes{0}, ""},
        {"rejected", Hop(THopKind::Socks4), "127.1.2.3", 80, {0, 91, 0, 0, 0, 0, 0, 0}, TStatus::Failed,
         {4, 1, 0, 80, 127, 1, 2, 3, 0}, "refused: request rejected or failed"},
        {"identd", Hop(THopKind::Socks4), "127.1.2.3", 80, {0, 92, 0, 0, 0, 0, 0, 0}, TStatus::Failed,
         {4, 1, 0, 80, 127, 1, 2, 3, 0}, "refused: cannot reach the client's identd"},
        {"a SOCKS5 reply", Hop(THopKind::Socks4), "127.1.2.3", 80, {5, 0}, TStatus::Failed,
         {4, 1, 0, 80, 127, 1, 2, 3, 0}, "not a SOCKS4 reply"},
        {"unknown code", Hop(THopKind::Socks4), "127.1.2.3", 80, {0, 7, 0, 0, 0, 0, 0, 0}, TStatus::Failed,
         {4, 1, 0, 80, 127, 1, 2, 3, 0}, "not a SOCKS4 reply"},
        {"IPv6 target", Hop(THopKind::Socks4a), "::1", 80, {}, TStatus::Failed, {}, "SOCKS4 carries no IPv6 address"},
        {"name not resolved", Hop(THopKind::Socks4), "example.test", 80, {}, TStatus::Failed, {},
         "SOCKS4 carries no host name"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TRun want;
        want.status = k.status;
        want.sent = k.sent;
        want.failure = k.failure;
        // Only a granted request has relay bytes behind it, so the tail is appended, and leftover
        // and the splits are checked, for those cases alone.
        bool done = k.status == TStatus::Done;
        if (done) want.leftover = B("tail");
        TRun r = Exchange(k.hop, {k.host, k.port}, done ? k.reply + B("tail") : k.reply, {});
        EXPECT_EQ(r.status, want.status);
        EXPECT_EQ(r.sent, want.sent);
        EXPECT_EQ(r.failure, want.failure);
        if (done) ExpectSameAtEverySplit(k.hop, {k.host, k.port}, k.reply + B("tail"), want);
    }
}

// The empty reply leaves each run at More, so sent holds exactly the request. An IPv6 host goes in
// brackets, since its own colons would otherwise run into the one before the port.
TEST(HttpConnect, RequestCarriesHostAndBasicLogin) {
    struct Case {
        THop hop;
        const char* host;
        uint16_t port;
        std::string request;
    } cases[] = {
        {Hop(THopKind::Http), "127.0.0.1", 8080, "CONNECT 127.0.0.1:8080 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"},
        {Hop(THopKind::Http, "alice", "secret"), "example.test", 443,
         "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n"
         "Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n\r\n"},
        {Hop(THopKind::Http), "::1", 80, "CONNECT [::1]:80 HTTP/1.1\r\nHost: [::1]:80\r\n\r\n"},
    };
    for (const auto& k : cases) {
        TRun r = Exchange(k.hop, {k.host, k.port}, {}, {});
        EXPECT_EQ(r.status, TStatus::More);
        EXPECT_EQ(std::string(r.sent.begin(), r.sent.end()), k.request);
    }
    // Lengths 0 to 3 cover each padding: one byte left over gives two equals signs, two give one,
    // a full group of three gives none.
    EXPECT_EQ(socks::Base64(""), "");
    EXPECT_EQ(socks::Base64("a"), "YQ==");
    EXPECT_EQ(socks::Base64("ab"), "YWI=");
    EXPECT_EQ(socks::Base64("abc"), "YWJj");
    // Bytes above 0x7f go wrong if a signed char is widened with its sign. The first three split
    // into the six-bit values 63, 63, 59 and 61, giving "//79"; the fourth gives 63 and 0 with
    // padding.
    EXPECT_EQ(socks::Base64("\xff\xfe\xfd\xfc"), "//79/A==");
    // A line break in a field would smuggle a header in.
    EXPECT_EQ(Exchange(Hop(THopKind::Http, "a\r\nX: y", "p"), {"127.0.0.1", 80}, {}, {}).status, TStatus::Failed);
}

// The heads vary in version, in having a reason or extra fields, and in line endings. The single
// cuts also fall between a carriage return and its line feed and inside the closing blank line.
TEST(HttpConnect, GoodHeadsAtEverySplitLeaveTheRelaysBytes) {
    const char* heads[] = {
        "HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n",
        "HTTP/1.1 200 Connection established\r\n\r\n",
        "HTTP/1.1 204\r\n\r\n",
        "HTTP/1.1 200 OK\nVia: 1.1 proxy\n\n",  // bare line feeds
    };
    for (const char* head : heads) {
        SCOPED_TRACE(head);
        THop hop = Hop(THopKind::Http);
        TRun want;
        want.status = TStatus::Done;
        want.sent = B("CONNECT 127.0.0.1:80 HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n");
        // The relayed bytes contain a blank line of their own, so a handshake that searched for
        // the last one, or took the whole buffer, would lose them.
        want.leftover = B("SSH-2.0-banner\r\n\r\n");
        ExpectSameAtEverySplit(hop, {"127.0.0.1", 80}, B(head) + want.leftover, want);
    }
}

TEST(HttpConnect, RefusalsGarbageAndOversizedHeads) {
    // One filler line is 10 + 1000 + 2 = 1012 bytes, so heads grow in steps of that size.
    const std::string filler = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    // Grows to at least kMaxHead and never gets a blank line, so only the size limit can end it.
    std::string huge = "HTTP/1.1 200 OK\r\n";
    while (huge.size() < socks::THttpConnect::kMaxHead) huge += filler;
    // The 2 in the loop's condition keeps room for the closing blank line, so the finished head is
    // at most kMaxHead bytes long.
    std::string fits = "HTTP/1.1 200 OK\r\n";
    while (fits.size() + filler.size() + 2 <= socks::THttpConnect::kMaxHead) fits += filler;
    fits += "\r\n";
    // Most refusals here have a status line and no blank line after it: the handshake must fail on
    // that line without waiting for the rest of the head. Codes 401, 403 and 407 map to
    // kErrAccess, 504 to kErrTimedOut, and other failures to kErrRefused. A control byte in the
    // reason is replaced before it reaches the failure text, so the escape byte in "a\x1b[2Jb"
    // becomes a question mark.
    struct Case {
        const char* name;
        std::string reply;
        TStatus status;
        const char* failure;
        int error;
    } cases[] = {
        {"407", "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", TStatus::Failed,
         "answered 407 Proxy Authentication Required", net::kErrAccess},
        {"401", "HTTP/1.0 401 Unauthorized\r\n", TStatus::Failed, "answered 401 Unauthorized", net::kErrAccess},
        {"403", "HTTP/1.1 403 Forbidden\r\n", TStatus::Failed, "answered 403 Forbidden", net::kErrAccess},
        {"503", "HTTP/1.1 503 Service Unavailable\r\n", TStatus::Failed, "answered 503 Service Unavailable",
         net::kErrRefused},
        {"504", "HTTP/1.1 504 Gateway Timeout\r\n", TStatus::Failed, "answered 504 Gateway Timeout", net::kErrTimedOut},
        {"no reason", "HTTP/1.1 502\r\n", TStatus::Failed, "answered 502", net::kErrRefused},
        {"control bytes in the reason", "HTTP/1.1 400 a\x1b[2Jb\r\n", TStatus::Failed, "answered 400 a?[2Jb",
         net::kErrRefused},
        {"a SOCKS5 reply", std::string("\x05\x00", 2), TStatus::Failed, "not an HTTP reply", net::kErrRefused},
        {"HTTP/2", "HTTP/2 200\r\n", TStatus::Failed, "not an HTTP reply", net::kErrRefused},
        {"no status", "HTTP/1.1 OK\r\n", TStatus::Failed, "not an HTTP reply", net::kErrRefused},
        {"status run on", "HTTP/1.1 2000 OK\r\n", TStatus::Failed, "not an HTTP reply", net::kErrRefused},
        {"a head too long", huge, TStatus::Failed, "answer head too long", net::kErrRefused},
        {"a line too long", "HTTP/1.1 200 OK\r\nX: " + std::string(socks::THttpConnect::kMaxHead, 'x'), TStatus::Failed,
         "answer head too long", net::kErrRefused},
        {"a head that just fits", fits, TStatus::Done, "", 0},
        {"a head not ended", "HTTP/1.1 200 OK\r\nVia: x\r\n", TStatus::More, "", 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The reply goes in as one piece, so the oversized heads reach the handshake in a single
        // Feed and the limit must hold there too.
        TRun r = Exchange(Hop(THopKind::Http), {"127.0.0.1", 80}, B(k.reply), {});
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.failure, k.failure);
        EXPECT_EQ(r.error, k.error);
    }
    // Garbage is known from its first byte, without waiting for a line.
    EXPECT_EQ(Exchange(Hop(THopKind::Http), {"127.0.0.1", 80}, {0x05}, {}).status, TStatus::Failed);
}

}  // namespace
