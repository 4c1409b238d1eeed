// The SOCKS5 intake: greeting, login, request; bytes in and decisions out,
// fed as the relay feeds them (IntakeHarness), cut at every place.
#include "IntakeHarness.h"

#include "proxy/intake/Socks5Intake.h"

#include <gtest/gtest.h>

namespace {

using namespace intaketest;
using proxy::intake::TSettings;
using proxy::intake::TSocks5Intake;

std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}
std::vector<uint8_t> V(const std::string& s) { return {s.begin(), s.end()}; }

const std::string kNoAuth = B({5, 1, 0});
const std::string kOffersLogin = B({5, 2, 0, 2});
const std::string kLogin = B({1, 1, 'u', 2, 'p', 'w'});
std::string V4(int cmd, std::initializer_list<int> addr, int port = 80) {
    std::string r = B({5, cmd, 0, 1});
    for (int a : addr) r.push_back(static_cast<char>(a));
    return r + B({port >> 8, port & 0xff});
}
std::string Name(int cmd, const std::string& name, int port = 80) {
    return B({5, cmd, 0, 3, static_cast<int>(name.size())}) + name + B({port >> 8, port & 0xff});
}
std::string V6Loopback(int cmd) { return B({5, cmd, 0, 4}) + std::string(15, '\0') + B({1, 0, 80}); }
// A reply with no address: 5 code 0 1, zeros.
std::vector<uint8_t> Code(int code) { return V(B({5, code, 0, 1, 0, 0, 0, 0, 0, 0})); }

TDecision Reply(std::vector<uint8_t> bytes) {
    TDecision d;
    d.action = TAction::Reply;
    d.reply = std::move(bytes);
    return d;
}
TDecision Refused(std::vector<uint8_t> reply, bool counted = true) {
    TDecision d;
    d.action = TAction::Refuse;
    d.reply = std::move(reply);
    d.counted = counted;
    return d;
}
TDecision Go(TAction a, const std::string& host, uint16_t port = 80, bool byName = false) {
    TDecision d;
    d.action = a;
    d.host = host;
    d.port = port;
    d.byName = byName;
    return d;
}
TDecision Check() {
    TDecision d;
    d.action = TAction::CheckLogin;
    d.name = "u";
    d.password = "pw";
    return d;
}

TSettings With(bool bind, bool udp, bool logins, bool chained = false) {
    TSettings s;
    s.socks5 = true;
    s.bind = bind;
    s.udp = udp;
    s.logins = logins;
    if (chained) s.upstream = [] { return true; };
    return s;
}

struct Case {
    const char* name;
    TSettings settings;
    std::string bytes;
    std::vector<TDecision> steps;
    bool loginOk = true;
};

const std::vector<Case>& Cases() {
    static const TDecision kChosen = Reply({5, 0});
    static const std::vector<Case> cases = {
        {"Connect", With(false, false, false), kNoAuth + V4(1, {127, 0, 0, 1}) + "DATA",
         {kChosen, Go(TAction::Connect, "127.0.0.1")}},
        {"ConnectName", {With(false, false, false)}, kNoAuth + Name(1, "host.example", 443) + "DATA",
         {kChosen, Go(TAction::Connect, "host.example", 443, true)}},
        // A name that is an address is connected to as one.
        {"ConnectNumericName", With(false, false, false), kNoAuth + Name(1, "127.0.0.1") + "DATA",
         {kChosen, Go(TAction::Connect, "127.0.0.1")}},
        {"ConnectV6", With(false, false, false), kNoAuth + V6Loopback(1) + "DATA", {kChosen, Go(TAction::Connect, "::1")}},
        {"ConnectV6Chained", With(false, false, false, true), kNoAuth + V6Loopback(1), {kChosen, Refused(Code(8))}},
        {"ConnectUnspecified", With(false, false, false), kNoAuth + V4(1, {0, 0, 0, 0}), {kChosen, Refused(Code(1))}},
        {"ConnectMulticastName", With(false, false, false), kNoAuth + Name(1, "0xe0.1"), {kChosen, Refused(Code(1))}},
        {"ConnectEmptyName", With(false, false, false), kNoAuth + Name(1, ""), {kChosen, Refused(Code(4))}},
        {"UnknownAddressType", With(false, false, false), kNoAuth + B({5, 1, 0, 9, 1, 2}), {kChosen, Refused(Code(8))}},
        {"UnknownCommand", With(true, true, false), kNoAuth + V4(9, {127, 0, 0, 1}), {kChosen, Refused(Code(7))}},
        {"RequestVersionFour", With(false, false, false), kNoAuth + B({4, 1, 0, 1}), {kChosen, Refused({})}},
        {"Bind", With(true, false, false), kNoAuth + V4(2, {127, 0, 0, 1}, 0) + "DATA",
         {kChosen, Go(TAction::Bind, "127.0.0.1", 0)}},
        {"Associate", With(false, true, false), kNoAuth + V4(3, {0, 0, 0, 0}, 0) + "DATA",
         {kChosen, Go(TAction::Associate, "0.0.0.0", 0)}},
        {"AssociateFromAName", With(false, true, false), kNoAuth + Name(3, "h", 7) + "DATA",
         {kChosen, Go(TAction::Associate, "h", 7)}},
        // A command whose switch is off is not supported, and not counted
        // as a refusal unless the request was bad besides.
        {"BindOff", With(false, true, false), kNoAuth + V4(2, {127, 0, 0, 1}), {kChosen, Refused(Code(7), false)}},
        {"AssociateOff", With(true, false, false), kNoAuth + V4(3, {127, 0, 0, 1}), {kChosen, Refused(Code(7), false)}},
        {"BindOffEmptyName", With(false, false, false), kNoAuth + Name(2, ""), {kChosen, Refused(Code(7))}},
        {"NoAcceptableMethod", With(false, false, false), B({5, 1, 2}) + V4(1, {127, 0, 0, 1}), {Refused(V(B({5, 255})))}},
        {"NoMethods", With(false, false, false), B({5, 0}), {Refused(V(B({5, 255})))}},
        {"LoginRequiredNotOffered", With(false, false, true), kNoAuth, {Refused(V(B({5, 255})))}},
        {"Login", With(false, false, true), kOffersLogin + kLogin + V4(1, {127, 0, 0, 1}) + "DATA",
         {Reply({5, 2}), Check(), Reply({1, 0}), Go(TAction::Connect, "127.0.0.1")}},
        {"LoginWrong", With(false, false, true), kOffersLogin + kLogin + V4(1, {127, 0, 0, 1}),
         {Reply({5, 2}), Check(), Refused({1, 1})}, false},
        {"LoginBadVersion", With(false, false, true), kOffersLogin + B({2, 1, 'u', 2, 'p', 'w'}),
         {Reply({5, 2}), Refused({1, 1})}},
        {"LoginEmptyName", With(false, false, true), kOffersLogin + B({1, 0, 0}) + V4(1, {127, 0, 0, 1}) + "DATA",
         [] {
             TDecision c = Check();
             c.name.clear();
             c.password.clear();
             return std::vector<TDecision>{Reply({5, 2}), c, Reply({1, 0}), Go(TAction::Connect, "127.0.0.1")};
         }()},
    };
    return cases;
}

TEST(Socks5Intake, DecidesEveryHandshakeInEverySplit) {
    for (const auto& c : Cases()) {
        TSocks5Intake whole(c.settings);
        const TRun w = Whole(whole, c.bytes, c.loginOk);
        EXPECT_EQ(w.steps, c.steps) << c.name;
        EXPECT_FALSE(w.overTaken) << c.name;
        // A request taken leaves what follows it alone.
        if (w.steps.back().action != TAction::Refuse) {
            EXPECT_EQ(w.left, "DATA") << c.name;
            EXPECT_TRUE(whole.Decided()) << c.name;
        }
        for (const auto& cuts : Splits(c.bytes.size())) {
            TSocks5Intake in(c.settings);
            const TRun r = Drive(in, c.bytes, cuts, c.loginOk);
            EXPECT_EQ(r.steps, w.steps) << c.name << " cut at " << cuts[0];
            EXPECT_EQ(r.taken, w.taken) << c.name << " cut at " << cuts[0];
            EXPECT_EQ(r.left, w.left) << c.name << " cut at " << cuts[0];
        }
    }
}

// While the login is checked nothing is taken, whatever comes.
TEST(Socks5Intake, TakesNothingWhileTheLoginIsChecked) {
    TSocks5Intake in(With(false, false, true));
    const std::string bytes = kOffersLogin + kLogin + V4(1, {127, 0, 0, 1});
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    EXPECT_EQ(in.Take(p, bytes.size()).taken, kOffersLogin.size());
    const TDecision check = in.Take(p + kOffersLogin.size(), bytes.size() - kOffersLogin.size());
    EXPECT_EQ(check.action, TAction::CheckLogin);
    EXPECT_EQ(check.taken, kLogin.size());
    EXPECT_TRUE(in.Checking());
    const size_t rest = kOffersLogin.size() + kLogin.size();
    EXPECT_EQ(in.Take(p + rest, bytes.size() - rest), TDecision{});
    EXPECT_EQ(in.LoginChecked(true), Reply({1, 0}));
    EXPECT_FALSE(in.Checking());
    // An answer nobody asked for changes nothing.
    EXPECT_EQ(in.LoginChecked(false), TDecision{});
    EXPECT_EQ(in.Take(p + rest, bytes.size() - rest).action, TAction::Connect);
}

TEST(Socks5Intake, AnswersWhatTheDecisionLedTo) {
    TSocks5Intake in(With(true, false, false));
    const net::TIpAddress v4 = *net::ParseIpLiteral("127.0.0.9");
    EXPECT_EQ(in.Granted(v4, 0x1234), V(B({5, 0, 0, 1, 127, 0, 0, 9, 0x12, 0x34})));
    EXPECT_EQ(in.Granted(*net::ParseIpLiteral("::1"), 1), V(B({5, 0, 0, 4}) + std::string(15, '\0') + B({1, 0, 1})));
    EXPECT_EQ(in.NotTried(10061), Code(5));  // refused
    EXPECT_EQ(in.Failed(10060), Code(6));    // timed out
    EXPECT_EQ(in.BindReply(v4, 7), V(B({5, 0, 0, 1, 127, 0, 0, 9, 0, 7})));
    EXPECT_EQ(in.BindRefusal(2), Code(2));
}

}  // namespace
