// The HTTP intake: a request's head in, a tunnel, a forwarded request or
// the proxy's own answer out, fed as the relay feeds it (IntakeHarness),
// cut at every place. The rewriting itself is HttpMessageTest's.
#include "IntakeHarness.h"

#include "proxy/http/HttpMessage.h"
#include "proxy/intake/HttpIntake.h"

#include <gtest/gtest.h>

namespace {

using namespace intaketest;
using proxy::intake::THttpIntake;
using proxy::intake::TSettings;
namespace http = proxy::http;

std::vector<uint8_t> V(const std::string& s) { return {s.begin(), s.end()}; }

TDecision Answer(int status, bool counted = true, std::string_view text = {}) {
    TDecision d;
    d.action = TAction::Refuse;
    d.reply = V(http::Answer(status, text));
    d.counted = counted;
    return d;
}
TDecision Tunnel(const std::string& host, uint16_t port, bool byName) {
    TDecision d;
    d.action = TAction::Connect;
    d.http = TDecision::THttp::Tunnel;
    d.host = host;
    d.port = port;
    d.byName = byName;
    return d;
}
TDecision Forward(const std::string& host, uint16_t port, bool byName, const std::string& head,
                  http::TBodyFramer body = {}, http::TKeep keep = http::TKeep::Persist, bool headRequest = false) {
    TDecision d = Tunnel(host, port, byName);
    d.http = TDecision::THttp::Forward;
    d.forwardHead = head;
    d.body = body;
    d.keep = keep;
    d.headRequest = headRequest;
    return d;
}
TDecision Check(const std::string& name, const std::string& password) {
    TDecision d;
    d.action = TAction::CheckLogin;
    d.name = name;
    d.password = password;
    return d;
}

TSettings With(bool logins, bool chained = false) {
    TSettings s;
    s.http = true;
    s.logins = logins;
    if (chained) s.upstream = [] { return true; };
    return s;
}

const std::string kGetHead = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nVia: 1.1 vantrelo\r\n\r\n";
// "u:pw"
const std::string kAuth = "Proxy-Authorization: Basic dTpwdw==\r\n";

struct Case {
    const char* name;
    TSettings settings;
    std::string bytes;  // a request's head, and what follows it if anything
    std::string left;   // what must stay for the relay, unless refused
    std::vector<TDecision> steps;
    bool loginOk = true;
};

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"Connect", With(false), "CONNECT host.example:443 HTTP/1.1\r\nHost: host.example:443\r\n\r\nDATA", "DATA",
         {Tunnel("host.example", 443, true)}},
        {"ConnectV6", With(false), "CONNECT [::1]:443 HTTP/1.1\r\n\r\nDATA", "DATA", {Tunnel("::1", 443, false)}},
        // One empty line may come ahead of a request.
        {"ConnectAfterAnEmptyLine", With(false), "\r\nCONNECT 127.0.0.1:22 HTTP/1.1\r\n\r\n", "",
         {Tunnel("127.0.0.1", 22, false)}},
        {"Get", With(false), "GET http://127.0.0.1:8080/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\nNEXT", "NEXT",
         {Forward("127.0.0.1", 8080, false, kGetHead)}},
        // The body stays for the relay to follow; only the head is taken.
        {"PostWithBody", With(false),
         "POST http://h/p HTTP/1.1\r\nContent-Length: 4\r\n\r\nbodyNEXT", "bodyNEXT",
         {Forward("h", 80, true,
                  "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nVia: 1.1 vantrelo\r\n\r\n",
                  http::TBodyFramer::Length(4))}},
        {"Chunked", With(false), "PUT http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "0\r\n\r\n",
         {Forward("h", 80, true,
                  "PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nVia: 1.1 vantrelo\r\n\r\n",
                  http::TBodyFramer::Chunked())}},
        // Whether the connection stays after the response, and what the
        // origin is told: close from the client, HTTP/1.0 with and without
        // keep-alive, a HEAD, and a connection that needs a login.
        {"ClientSaysClose", With(false), "GET http://h/ HTTP/1.1\r\nConnection: close\r\n\r\n", "",
         {Forward("h", 80, true, "GET / HTTP/1.1\r\nHost: h\r\nVia: 1.1 vantrelo\r\nConnection: close\r\n\r\n", {},
                  http::TKeep::Close)}},
        {"Http10", With(false), "GET http://h/ HTTP/1.0\r\n\r\n", "",
         {Forward("h", 80, true, "GET / HTTP/1.1\r\nHost: h\r\nVia: 1.0 vantrelo\r\nConnection: close\r\n\r\n", {},
                  http::TKeep::Close)}},
        {"Http10KeepAlive", With(false), "HEAD http://h/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "",
         {Forward("h", 80, true, "HEAD / HTTP/1.1\r\nHost: h\r\nVia: 1.0 vantrelo\r\n\r\n", {}, http::TKeep::KeepAlive,
                  true)}},
        {"LoginForward", With(true), "GET http://h/ HTTP/1.1\r\n" + kAuth + "\r\n", "",
         {Check("u", "pw"),
          Forward("h", 80, true, "GET / HTTP/1.1\r\nHost: h\r\nVia: 1.1 vantrelo\r\nConnection: close\r\n\r\n", {},
                  http::TKeep::Close)}},
        {"OriginForm", With(false), "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "", {Answer(400)}},
        {"ConnectWithoutPort", With(false), "CONNECT h HTTP/1.1\r\n\r\n", "", {Answer(400)}},
        {"OtherScheme", With(false), "GET https://h/ HTTP/1.1\r\n\r\n", "", {Answer(400)}},
        {"NotHttp", With(false), "hello there\r\n\r\n", "", {Answer(400)}},
        {"BadField", With(false), "GET http://h/ HTTP/1.1\r\nno colon\r\n\r\n", "", {Answer(400)}},
        {"ConnectionNamesHost", With(false), "GET http://h/ HTTP/1.1\r\nConnection: Host\r\n\r\n", "", {Answer(400)}},
        {"TwoFramings", With(false), "POST http://h/ HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "", {Answer(400)}},
        {"HeadTooLarge", With(false), "GET http://h/ HTTP/1.1\r\nX: " + std::string(http::kMaxHead, 'x') + "\r\n\r\n", "",
         {Answer(431)}},
        {"Unspecified", With(false), "CONNECT 0.0.0.0:80 HTTP/1.1\r\n\r\n", "", {Answer(403)}},
        {"MulticastForwarded", With(false), "GET http://224.0.0.1/ HTTP/1.1\r\n\r\n", "", {Answer(403)}},
        // Not counted as refused: the request was good, the way is not.
        {"V6Chained", With(false, true), "CONNECT [::1]:80 HTTP/1.1\r\n\r\n", "",
         {Answer(502, false, http::kNoIpv6Upstream)}},
        {"V4Chained", With(false, true), "CONNECT 127.0.0.1:80 HTTP/1.1\r\n\r\n", "", {Tunnel("127.0.0.1", 80, false)}},
        {"LoginMissing", With(true), "CONNECT h:1 HTTP/1.1\r\n\r\n", "", {Answer(407)}},
        {"LoginNotBasic", With(true), "CONNECT h:1 HTTP/1.1\r\nProxy-Authorization: Digest x\r\n\r\n", "", {Answer(407)}},
        {"Login", With(true), "CONNECT h:1 HTTP/1.1\r\n" + kAuth + "\r\nDATA", "DATA",
         {Check("u", "pw"), Tunnel("h", 1, true)}},
        {"LoginWrong", With(true), "CONNECT h:1 HTTP/1.1\r\n" + kAuth + "\r\nDATA", "DATA", {Check("u", "pw"), Answer(407)},
         false},
        // A bad request is refused before its login is looked at.
        {"LoginOfABadRequest", With(true), "GET / HTTP/1.1\r\n" + kAuth + "\r\n", "", {Answer(400)}},
    };
    return cases;
}

TEST(HttpIntake, DecidesEveryHeadInEverySplit) {
    for (const auto& c : Cases()) {
        THttpIntake whole(c.settings);
        const TRun w = Whole(whole, c.bytes, c.loginOk);
        EXPECT_EQ(w.steps, c.steps) << c.name;
        EXPECT_FALSE(w.overTaken) << c.name;
        // A refusal closes: what it left unread goes with the client.
        if (c.steps.back().action != TAction::Refuse) {
            EXPECT_EQ(w.left, c.left) << c.name;
        }
        // The head is taken as it comes; a cut may fall anywhere in it.
        // How far a head over the bounds was read before it was refused
        // depends on the pieces; the client is closed either way.
        const bool overBounds = c.steps.back() == Answer(431);
        const size_t n = c.bytes.size();
        for (const auto& cuts : Splits(n > 300 ? 300 : n)) {
            THttpIntake in(c.settings);
            const TRun r = Drive(in, c.bytes, cuts, c.loginOk);
            EXPECT_EQ(r.steps, w.steps) << c.name << " cut at " << cuts[0];
            if (overBounds) continue;
            EXPECT_EQ(r.taken, w.taken) << c.name << " cut at " << cuts[0];
            EXPECT_EQ(r.left, w.left) << c.name << " cut at " << cuts[0];
        }
    }
}

// A head longer than any read buffer is taken piece by piece as it comes,
// so the buffer never fills while it waits for the head's end.
TEST(HttpIntake, TakesTheHeadAsItComes) {
    THttpIntake in(With(false));
    const std::string line = "GET http://h/ HTTP/1.1\r\n";
    TDecision d = in.Take(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    EXPECT_EQ(d.action, TAction::More);
    EXPECT_EQ(d.taken, line.size());
    const std::string field = "X-Long: " + std::string(3000, 'v') + "\r\n";
    d = in.Take(reinterpret_cast<const uint8_t*>(field.data()), 2048);
    EXPECT_EQ(d.taken, 2048u);
    d = in.Take(reinterpret_cast<const uint8_t*>(field.data()) + 2048, field.size() - 2048);
    EXPECT_EQ(d.taken, field.size() - 2048);
    d = in.Take(reinterpret_cast<const uint8_t*>("\r\nBODY"), 6);
    EXPECT_EQ(d.action, TAction::Connect);
    EXPECT_EQ(d.taken, 2u);
}

TEST(HttpIntake, AnswersWhatTheDecisionLedTo) {
    THttpIntake tunnel(With(false));
    Whole(tunnel, "CONNECT h:1 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(tunnel.Granted({}, 0), V(http::kEstablished));
    EXPECT_EQ(tunnel.NotTried(10060), V(http::Answer(504)));
    EXPECT_EQ(tunnel.Failed(10061), V(http::Answer(502)));
    EXPECT_EQ(tunnel.NotTried(10013), V(http::Answer(403)));
    // A forwarded request's answer is the destination's.
    THttpIntake forward(With(false));
    Whole(forward, "GET http://h/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(forward.Granted({}, 0), std::vector<uint8_t>{});
}

}  // namespace
