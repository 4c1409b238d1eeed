// The HTTP forwarding stage: the bytes waiting in a direction in, what the
// relay does with them out. The rewritten heads are HttpMessageTest's; here
// is what passes, what is dropped, and when the stage ends.
#include "proxy/http/HttpMessage.h"
#include "proxy/http/HttpStage.h"

#include <gtest/gtest.h>

namespace {

using proxy::THttpStage;
using TStep = THttpStage::TStep;
using TAction = TStep::TAction;
namespace http = proxy::http;

// Runs the stage over bytes the way the relay does, room bytes at most
// each time; what passed and what was written, in order, and the last step.
struct TOut {
    std::string passed, written;
    TAction last = TAction::Pass;
    bool done = false;
};
TOut Feed(THttpStage& s, std::string bytes, size_t room) {
    TOut o;
    for (int guard = 0; guard < 10000 && !bytes.empty() && !o.done; ++guard) {
        const TStep step = s.Step(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), std::min(room, bytes.size()));
        o.last = step.action;
        if (step.action == TAction::Pass) {
            if (step.pass == 0) break;
            o.passed += bytes.substr(0, step.pass);
            bytes.erase(0, step.pass);
            continue;
        }
        if (step.action == TAction::Reset || step.action == TAction::BadGateway) {
            o.written += step.text;
            break;
        }
        bytes.erase(0, step.drop);
        o.written += step.text;
        o.done = step.done;
    }
    if (o.done) o.passed += bytes;  // the rest as it is
    return o;
}

TEST(HttpStage, ARequestBodyPassesToItsEndAndNoFurther) {
    const struct {
        const char* what;
        http::TBodyFramer body;
        std::string bytes, passed;
        TAction last;
    } cases[] = {
        {"length", http::TBodyFramer::Length(4), "bodyNEXT", "body", TAction::Drop},
        {"none", {}, "NEXT", "", TAction::Drop},
        {"chunked", http::TBodyFramer::Chunked(), "3\r\nabc\r\n0\r\n\r\nNEXT", "3\r\nabc\r\n0\r\n\r\n", TAction::Drop},
        {"bad chunk", http::TBodyFramer::Chunked(), "zz\r\n", "", TAction::Reset},
    };
    for (const auto& c : cases) {
        for (size_t room : {size_t{1}, size_t{3}, size_t{2048}}) {
            auto s = THttpStage::Forward("GET / HTTP/1.1\r\n\r\n", c.body);
            // Until the destination is up, nothing of the request goes on.
            const TStep early = s->Step(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), room);
            EXPECT_EQ(early.action, TAction::Drop) << c.what;
            EXPECT_EQ(early.drop, c.bytes.size()) << c.what;
            EXPECT_EQ(s->TakeForwardHead(), "GET / HTTP/1.1\r\n\r\n");
            EXPECT_EQ(s->TakeForwardHead(), "");
            const TOut o = Feed(*s, c.bytes, room);
            EXPECT_EQ(o.passed, c.passed) << c.what << " room " << room;
            EXPECT_EQ(o.last, c.last) << c.what << " room " << room;
        }
    }
}

TEST(HttpStage, ATunnelPassesNothingBeforeItIsUp) {
    auto s = THttpStage::Tunnel();
    EXPECT_TRUE(s->IsTunnel());
    const std::string bytes = "early";
    const TStep step = s->Step(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 5);
    EXPECT_EQ(step.action, TAction::Drop);
    EXPECT_EQ(step.drop, 5u);
}

TEST(HttpStage, AResponseHeadComesBackRewrittenThenTheBodyPasses) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nKeep-Alive: 5\r\n\r\n";
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    const struct {
        const char* what;
        std::string bytes, written, passed;
        TAction last;
    } cases[] = {
        {"ok", ok + "hi", http::ResponseHead("HTTP/1.1 200 OK", {{"Content-Length", "2"}, {"Keep-Alive", "5"}}), "hi",
         TAction::Head},
        {"interim first",
         interim + ok + "hi",
         http::ResponseHead("HTTP/1.1 100 Continue", {}) +
             http::ResponseHead("HTTP/1.1 200 OK", {{"Content-Length", "2"}, {"Keep-Alive", "5"}}),
         "hi", TAction::Head},
        {"not a status line", "SSH-2.0\r\n\r\nrest", http::Answer(502, http::kBadResponse), "", TAction::BadGateway},
        {"switching protocols", "HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\n", http::Answer(502, http::kUnaskedUpgrade),
         "", TAction::BadGateway},
        {"too large", "HTTP/1.1 200 OK\r\nX: " + std::string(http::kMaxHead, 'x'),
         http::Answer(502, http::kResponseTooLarge), "", TAction::BadGateway},
    };
    for (const auto& c : cases) {
        for (size_t room : {size_t{1}, size_t{7}, size_t{1u << 20}}) {
            auto s = THttpStage::Response();
            const TOut o = Feed(*s, c.bytes, room);
            EXPECT_EQ(o.written, c.written) << c.what << " room " << room;
            EXPECT_EQ(o.passed, c.passed) << c.what << " room " << room;
            EXPECT_EQ(o.last, c.last) << c.what << " room " << room;
            EXPECT_EQ(o.done, c.last == TAction::Head) << c.what;
        }
    }
}

// Once it became the proxy's 502, nothing of the response goes on, not
// even what a close drains.
TEST(HttpStage, AResponseTurnedAwayDropsTheRest) {
    auto s = THttpStage::Response();
    const std::string bad = "nonsense\r\n\r\n";
    EXPECT_EQ(s->Step(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), bad.size()).action, TAction::BadGateway);
    const std::string more = "HTTP/1.1 200 OK\r\n\r\n";
    const TStep after = s->Step(reinterpret_cast<const uint8_t*>(more.data()), more.size(), more.size());
    EXPECT_EQ(after.action, TAction::Drop);
    EXPECT_EQ(after.drop, more.size());
}

// A connection that stays: runs the stage as the relay does, room bytes
// at most each time, and names each step that is not a plain drop; what
// passed and what was written, in order. It stops where the relay would
// turn to the other direction (Hold, Complete) or end the connection.
struct TKept {
    std::string passed, written, steps, left;
};
TKept RunKept(THttpStage& s, std::string bytes, size_t room) {
    TKept o;
    for (int guard = 0; guard < 10000 && !bytes.empty(); ++guard) {
        const TStep step =
            s.Step(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), std::min(room, bytes.size()));
        const size_t taken = step.action == TAction::Pass || step.action == TAction::Complete ? step.pass : step.drop;
        if (step.action == TAction::Pass || step.action == TAction::Complete) o.passed += bytes.substr(0, taken);
        o.written += step.text;
        bytes.erase(0, std::min(taken, bytes.size()));
        switch (step.action) {
        case TAction::Pass: continue;
        case TAction::Drop: continue;
        case TAction::Head:
            o.steps += step.whole ? "head(whole) " : step.done ? "head(done) " : "head ";
            if (step.done || step.whole) break;
            continue;
        case TAction::Request: o.steps += "request "; continue;
        case TAction::Hold: o.steps += "hold "; break;
        case TAction::Complete: o.steps += "complete "; break;
        case TAction::Elsewhere: o.steps += "elsewhere "; break;
        case TAction::Answer: o.steps += "answer "; break;
        case TAction::Reset: o.steps += "reset "; break;
        case TAction::BadGateway: o.steps += "502 "; break;
        }
        break;
    }
    o.left = bytes;
    return o;
}

THttpStage::TPersist Persist(http::TKeep keep = http::TKeep::Persist, bool head = false) {
    return {keep, head, THttpStage::OriginOf("h", 80)};
}

// The response's end: its body's framing, or none at all. The client is
// told its connection ends where the client said close (the rest passes
// as it is, as the origin closes after it), where the origin did (it is
// still followed to its end, where the pair ends), and where only the
// close ends the response, which then passes as it is.
TEST(HttpStage, AKeptResponseEndsWhereItsFramingSays) {
    const std::string via = "Via: 1.1 vantrelo\r\n";
    const struct {
        const char* what;
        http::TKeep keep;
        bool head;
        std::string bytes, written, passed, steps;
    } cases[] = {
        {"length", http::TKeep::Persist, false, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcJUNK",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n" + via + "\r\n", "abc", "head complete "},
        {"chunked", http::TKeep::Persist, false,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nT: 1\r\n\r\nJUNK",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + via + "\r\n", "2\r\nab\r\n0\r\nT: 1\r\n\r\n",
         "head complete "},
        {"interim first", http::TKeep::Persist, false,
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz",
         "HTTP/1.1 100 Continue\r\n" + via + "\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n" + via + "\r\n", "z",
         "head head complete "},
        {"no content", http::TKeep::Persist, false, "HTTP/1.1 204 No Content\r\n\r\nJUNK",
         "HTTP/1.1 204 No Content\r\n" + via + "\r\n", "", "head(whole) "},
        {"a HEAD's answer", http::TKeep::Persist, true, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n" + via + "\r\n", "", "head(whole) "},
        {"HTTP/1.0 client", http::TKeep::KeepAlive, false, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n" + via + "Connection: keep-alive\r\n\r\n", "z", "head complete "},
        {"ends with the close", http::TKeep::Persist, false, "HTTP/1.1 200 OK\r\n\r\nall",
         "HTTP/1.1 200 OK\r\n" + via + "Connection: close\r\n\r\n", "", "head(done) "},
        {"origin says close", http::TKeep::Persist, false, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nz",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n" + via + "Connection: close\r\n\r\n", "z", "head complete "},
        {"HTTP/1.0 origin", http::TKeep::Persist, false, "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nz",
         "HTTP/1.0 200 OK\r\nContent-Length: 1\r\nVia: 1.0 vantrelo\r\nConnection: close\r\n\r\n", "z", "head complete "},
        {"client says close", http::TKeep::Close, false, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n" + via + "Connection: close\r\n\r\n", "", "head(done) "},
        {"bad chunk", http::TKeep::Persist, false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + via + "\r\n", "", "head reset "},
    };
    for (const auto& c : cases) {
        for (size_t room : {size_t{1}, size_t{5}, size_t{1u << 20}}) {
            auto s = THttpStage::Response(c.keep, c.head);
            const TKept o = RunKept(*s, c.bytes, room);
            EXPECT_EQ(o.written, c.written) << c.what << " room " << room;
            EXPECT_EQ(o.steps, c.steps) << c.what << " room " << room;
            // Bytes split by a small room pass in pieces; all of them, in order.
            EXPECT_EQ(o.passed, c.passed) << c.what << " room " << room;
        }
    }
}

// The client's side of a connection that stays: the next request waits
// for the response, in order; then its head goes to the same origin and
// its body follows; another origin, a CONNECT or a bad head ends it.
TEST(HttpStage, TheNextRequestWaitsItsTurnAndGoesToTheSameOrigin) {
    const std::string next = "POST http://H:80/n HTTP/1.1\r\nContent-Length: 2\r\n\r\nhiGET http://h/last HTTP/1.1\r\n\r\n";
    for (size_t room : {size_t{1}, size_t{3}, size_t{1u << 20}}) {
        auto s = THttpStage::Forward("GET / HTTP/1.1\r\n\r\n", http::TBodyFramer::Length(4), Persist());
        EXPECT_EQ(s->TakeForwardHead(), "GET / HTTP/1.1\r\n\r\n");
        TKept o = RunKept(*s, "body" + next, room);
        EXPECT_EQ(o.passed, "body") << room;
        EXPECT_EQ(o.steps, "hold ") << room;
        EXPECT_EQ(o.left, next) << "pipelined bytes wait, untouched; room " << room;
        EXPECT_TRUE(s->WaitsForResponse());
        s->NextRequest();
        EXPECT_TRUE(s->WaitsForNext());
        o = RunKept(*s, o.left, room);
        EXPECT_EQ(o.written, "POST /n HTTP/1.1\r\nHost: H:80\r\nContent-Length: 2\r\nVia: 1.1 vantrelo\r\n\r\n") << room;
        EXPECT_EQ(o.passed, "hi") << room;
        EXPECT_EQ(o.steps, "request hold ") << room;
        EXPECT_EQ(s->Served(), 2u);
        s->NextRequest();
        o = RunKept(*s, o.left, room);
        EXPECT_EQ(o.steps, "request ") << room;
        EXPECT_TRUE(s->WaitsForResponse());
    }
    const struct {
        const char* what;
        std::string bytes, steps, written;
    } ends[] = {
        {"another port", "GET http://h:81/ HTTP/1.1\r\n\r\n", "elsewhere ", ""},
        {"another host", "GET http://g/ HTTP/1.1\r\n\r\n", "elsewhere ", ""},
        {"a tunnel", "CONNECT h:80 HTTP/1.1\r\n\r\n", "elsewhere ", ""},
        {"origin form", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "answer ", http::Answer(400)},
        {"two framings", "POST http://h/ HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", "answer ",
         http::Answer(400)},
    };
    for (const auto& e : ends) {
        auto s = THttpStage::Forward("", {}, Persist());
        s->NextRequest();
        const TKept o = RunKept(*s, e.bytes, 1u << 20);
        EXPECT_EQ(o.steps, e.steps) << e.what;
        EXPECT_EQ(o.written, e.written) << e.what;
    }
}

// The last request a connection carries goes as one that ends it, and so
// does one whose client says close.
TEST(HttpStage, TheLastRequestAndACloseEndTheConnection) {
    auto s = THttpStage::Forward("", {}, Persist());
    const std::string get = "GET http://h/ HTTP/1.1\r\n\r\n";
    for (unsigned i = 2; i < THttpStage::kMaxRequests; ++i) {
        s->NextRequest();
        ASSERT_EQ(RunKept(*s, get, 1u << 20).steps, "request ");
        ASSERT_EQ(s->Keep(), http::TKeep::Persist);
    }
    s->NextRequest();
    TKept o = RunKept(*s, get, 1u << 20);
    EXPECT_EQ(s->Keep(), http::TKeep::Close);
    EXPECT_NE(o.written.find("Connection: close\r\n"), std::string::npos);
    EXPECT_FALSE(s->WaitsForResponse());

    auto c = THttpStage::Forward("", {}, Persist());
    c->NextRequest();
    o = RunKept(*c, "GET http://h/ HTTP/1.1\r\nConnection: close\r\n\r\nMORE", 1u << 20);
    EXPECT_EQ(c->Keep(), http::TKeep::Close);
    EXPECT_NE(o.written.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(o.left, "") << "after a closing request nothing waits";
}

}  // namespace
