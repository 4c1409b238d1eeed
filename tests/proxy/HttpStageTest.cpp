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

}  // namespace
