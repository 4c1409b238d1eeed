// What the HTTP side writes: the forwarded request and the response on its
// way back (heads read through the parser in every cut first), the body's
// framing as the fields tell it, the proxy's own answers, Basic logins.
#include "proxy/http/HttpMessage.h"

#include <gtest/gtest.h>

namespace {

namespace http = proxy::http;

// The head read in two pieces cut at `cut`.
http::THeadParser Read(const std::string& head, size_t cut) {
    http::THeadParser p;
    const auto* b = reinterpret_cast<const uint8_t*>(head.data());
    size_t taken = p.Feed(b, cut);
    // The second piece starts where the parser stopped, not at the cut, so bytes it left unread in
    // the first piece are offered again. All the heads given here end with their empty line, so
    // the two calls together must take every byte.
    taken += p.Feed(b + taken, head.size() - taken);
    EXPECT_EQ(p.Result(), http::THeadParser::State::Done) << head;
    EXPECT_EQ(taken, head.size());
    return p;
}

// Host comes first and is built from the target, brackets and port included, whatever the client
// sent. Via carries the client's version while the request line says HTTP/1.1. Names listed in
// Connection match in any case and with spaces around the commas: "X-Secret ,x-other" removes
// X-SECRET and X-Other, and X-Kept stays. With these three arguments ForwardHead ends the head
// with Connection: close.
TEST(HttpRewrite, ForwardedRequestsLoseTheHopByHopFieldsInEveryCut) {
    const struct {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain",
         "GET http://127.0.0.1:8080/a?b HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: */*\r\n"
         "Proxy-Connection: Keep-Alive\r\n\r\n",
         "GET /a?b HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: */*\r\nVia: 1.1 vantrelo\r\nConnection: close\r\n\r\n"},
        {"HTTP/1.0 without Host",
         "GET http://localhost/ HTTP/1.0\r\nUser-Agent: x\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: localhost\r\nUser-Agent: x\r\nVia: 1.0 vantrelo\r\nConnection: close\r\n\r\n"},
        {"a Host that differs is replaced",
         "GET http://127.0.0.1:81/ HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1:81\r\nVia: 1.1 vantrelo\r\nConnection: close\r\n\r\n"},
        {"every hop-by-hop field and those Connection names",
         "POST http://[::1]:8080/p HTTP/1.1\r\nConnection: keep-alive, X-Secret ,x-other\r\nKeep-Alive: 5\r\n"
         "TE: trailers\r\nTrailer: X-T\r\nUpgrade: websocket\r\nProxy-Authorization: Basic dTpw\r\n"
         "X-SECRET: 1\r\nX-Other: 2\r\nX-Kept: 3\r\nContent-Length: 2\r\nCONNECTION: Upgrade\r\n\r\n",
         "POST /p HTTP/1.1\r\nHost: [::1]:8080\r\nX-Kept: 3\r\nContent-Length: 2\r\nVia: 1.1 vantrelo\r\n"
         "Connection: close\r\n\r\n"},
        {"a folded field goes on one line",
         "GET http://localhost/ HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: localhost\r\nX-A: one two\r\nVia: 1.1 vantrelo\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& k : cases) {
        // Both ends are included: a cut at 0 or at the full size makes one of the two pieces
        // empty, which the parser has to accept.
        for (size_t cut = 0; cut <= k.in.size(); ++cut) {
            http::THeadParser p = Read(k.in, cut);
            auto line = http::ParseRequestLine(p.StartLine());
            ASSERT_TRUE(line) << k.what;
            auto target = http::ParseAbsolute(line->target);
            ASSERT_TRUE(target) << k.what;
            ASSERT_EQ(http::ForwardHead(*line, *target, p.Headers()), k.out) << k.what << ", cut at " << cut;
        }
    }
}

// Unlike a request, a response keeps its own version in the first line, and Via repeats it.
// Keep-Alive and Proxy-Authenticate are dropped, while the framing fields pass. A 100 gets no
// Connection: close, because the final response still has to follow on the same connection.
TEST(HttpRewrite, ResponsesComeBackWithConnectionClose) {
    const struct {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"keep-alive becomes close",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nVia: 1.1 vantrelo\r\nConnection: close\r\n\r\n"},
        {"HTTP/1.0, chunked kept",
         "HTTP/1.0 404 Not Found\r\nTransfer-Encoding: chunked\r\nProxy-Authenticate: Basic\r\n\r\n",
         "HTTP/1.0 404 Not Found\r\nTransfer-Encoding: chunked\r\nVia: 1.0 vantrelo\r\nConnection: close\r\n\r\n"},
        {"an interim response keeps the connection",
         "HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 100 Continue\r\nVia: 1.1 vantrelo\r\n\r\n"},
    };
    for (const auto& k : cases) {
        for (size_t cut = 0; cut <= k.in.size(); ++cut) {
            http::THeadParser p = Read(k.in, cut);
            ASSERT_EQ(http::ResponseHead(p.StartLine(), p.Headers()), k.out) << k.what << ", cut at " << cut;
        }
    }
}

// Zero means the line is no usable status line. The code must have exactly three digits and not
// start with 0, so 20, 099 and 2000 all fail, but the reason text after it may be missing.
TEST(HttpRewrite, StatusLines) {
    const struct {
        const char* line;
        int status;
    } cases[] = {{"HTTP/1.1 200 OK", 200}, {"HTTP/1.0 100 Continue", 100}, {"HTTP/1.1 204", 204},
                 {"HTTP/1.1 20 OK", 0},    {"HTTP/2 200 OK", 0},          {"HTTP/1.1 099 x", 0},
                 {"HTTP/1.1 2000 x", 0},   {"SSH-2.0-OpenSSH", 0},        {"", 0}};
    for (const auto& k : cases) EXPECT_EQ(http::StatusOf(k.line), k.status) << k.line;
}

// No value means the request is refused, which differs from a request without a body: that one
// gets a framer that is done after taking nothing. Anything two readers could measure differently
// is refused, even two equal lengths, since the origin might then see the body end elsewhere than
// the proxy does.
TEST(HttpRewrite, TheBodysFramingOrARefusal) {
    using State = http::TBodyFramer::State;
    const auto* b = reinterpret_cast<const uint8_t*>("0\r\n\r\n12345");
    const struct {
        const char* what;
        std::vector<http::THeader> fields;
        bool ok;
        size_t takenOf10;  // of "0\r\n\r\n12345"
    } cases[] = {
        {"none", {{"Accept", "*/*"}}, true, 0},
        {"length", {{"content-length", "7"}}, true, 7},
        {"chunked", {{"Transfer-Encoding", "Chunked"}}, true, 5},
        {"length and chunked", {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}}, false, 0},
        {"chunked and length", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}, false, 0},
        {"two lengths", {{"Content-Length", "3"}, {"Content-Length", "3"}}, false, 0},
        {"a list of lengths", {{"Content-Length", "3, 3"}}, false, 0},
        {"signed length", {{"Content-Length", "+3"}}, false, 0},
        {"empty length", {{"Content-Length", ""}}, false, 0},
        {"other coding", {{"Transfer-Encoding", "gzip, chunked"}}, false, 0},
        {"two codings", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, false, 0},
    };
    for (const auto& k : cases) {
        auto f = http::RequestBody(k.fields);
        ASSERT_EQ(f.has_value(), k.ok) << k.what;
        if (!f) continue;
        // The framer must stop at the body's end and leave the rest. A length of 7 takes 7 of the
        // 10 bytes; chunked takes 5, the "0" line with its line end and the empty line, and leaves
        // "12345".
        EXPECT_EQ(f->Feed(b, 10), k.takenOf10) << k.what;
        EXPECT_EQ(f->Result(), State::Done) << k.what;
    }
}

// A field that Connection names is removed on the way; when it is the
// framing or Host, the origin would read another request than the proxy did.
TEST(HttpRewrite, ConnectionMayNotNameTheFramingOrHost) {
    const struct {
        const char* what;
        std::vector<http::THeader> fields;
        bool refused;
    } cases[] = {
        {"Content-Length", {{"Connection", "Content-Length"}, {"Content-Length", "5"}}, true},
        {"Transfer-Encoding", {{"Transfer-Encoding", "chunked"}, {"Connection", "Transfer-Encoding"}}, true},
        {"Host", {{"Host", "127.0.0.1"}, {"Connection", "Host"}}, true},
        {"in any case", {{"connection", "content-length"}}, true},
        {"among other options", {{"Connection", "close,  X-A ,transfer-encoding"}}, true},
        {"in a second Connection field", {{"Connection", "keep-alive"}, {"CONNECTION", "HOST"}}, true},
        {"named though absent", {{"Connection", "Content-Length"}}, true},
        {"plain options", {{"Connection", "keep-alive, Upgrade, X-Hop"}, {"Content-Length", "5"}}, false},
        {"a longer name", {{"Connection", "Content-Length-X, Hosts"}}, false},
        {"another field's value", {{"X-Connection", "Content-Length"}, {"Proxy-Connection", "Host"}}, false},
        {"no Connection", {{"Content-Length", "5"}, {"Host", "127.0.0.1"}}, false},
    };
    // Only the names listed in Connection count, compared whole and in any case: Content-Length-X
    // is harmless. The named field need not be present for the refusal.
    for (const auto& k : cases) EXPECT_EQ(http::ConnectionNamesEndToEnd(k.fields), k.refused) << k.what;
}

TEST(HttpRewrite, TheProxysOwnAnswersAreShortTextThatCloses) {
    for (int status : {400, 403, 407, 431, 502, 504}) {
        std::string a = http::Answer(status);
        // The 4 keeps the empty line in the head, without which the parser would not reach Done;
        // the body is cut off because Read expects every byte to be taken.
        http::THeadParser p = Read(a.substr(0, a.find("\r\n\r\n") + 4), 0);
        EXPECT_EQ(http::StatusOf(p.StartLine()), status);
        EXPECT_EQ(http::Find(p.Headers(), "Content-Type")->value, "text/plain");
        EXPECT_EQ(http::Find(p.Headers(), "Connection")->value, "close");
        const std::string body = a.substr(a.find("\r\n\r\n") + 4);
        EXPECT_EQ(http::Find(p.Headers(), "Content-Length")->value, std::to_string(body.size()));
        const http::THeader* challenge = http::Find(p.Headers(), "Proxy-Authenticate");
        // Only a 407 asks for a login, so the other answers must not carry a challenge.
        if (status == 407) {
            ASSERT_TRUE(challenge);
            EXPECT_EQ(challenge->value, "Basic realm=\"Vantrelo\"");
        } else {
            EXPECT_FALSE(challenge) << status;
        }
    }
}

// A connect's failure as the client hears it: only a time-out is 504.
TEST(HttpRewrite, FailedConnectsAreBadGatewaysUnlessTheyTimedOut) {
    const struct {
        int sockError;
        int status;
    } cases[] = {{10060, 504}, {10061, 502}, {10051, 502}, {10065, 502}, {11001, 502}, {0, 502}};
    // Zero, no error code at all, falls under 502 too.
    for (const auto& k : cases) EXPECT_EQ(http::StatusFor(k.sockError), k.status) << k.sockError;
}

// The scheme's name matches in any case and several spaces may follow it. The decoded text is
// split at its first colon, so user:pa:ss gives the name "user" and the password "pa:ss", and an
// empty name is accepted. A text without a colon, a character outside the base64 alphabet or
// padding ahead of more data gives no value.
TEST(HttpRewrite, BasicCredentials) {
    const struct {
        const char* value;
        bool ok;
        const char* name;
        const char* password;
    } cases[] = {
        {"Basic dXNlcjpwYXNz", true, "user", "pass"},            // user:pass
        {"basic   dXNlcjpwYTpzcw==", true, "user", "pa:ss"},    // user:pa:ss
        {"Basic OnB3", true, "", "pw"},                          // :pw
        {"Basic dXNlcg==", false, "", ""},                       // no colon
        {"Basic dXNl*jpwYXNz", false, "", ""},
        {"Basic dXNlcjpw=YXNz", false, "", ""},
        {"Bearer dXNlcjpwYXNz", false, "", ""},
        {"Basic", false, "", ""},
        {"Basic ", false, "", ""},
    };
    for (const auto& k : cases) {
        auto c = http::BasicCredentials(k.value);
        ASSERT_EQ(c.has_value(), k.ok) << k.value;
        // Refused cases end here, so the empty name and password in their rows are never compared.
        if (!c) continue;
        EXPECT_EQ(c->name, k.name);
        EXPECT_EQ(c->password, k.password);
    }
}

}  // namespace
