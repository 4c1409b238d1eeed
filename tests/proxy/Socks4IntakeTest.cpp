// The SOCKS4 intake: CONNECT with its user id, 4a's name, BIND; bytes in
// and decisions out, with the relay's way of feeding them (IntakeHarness).
#include "IntakeHarness.h"

#include "proxy/intake/Socks4Intake.h"

#include <gtest/gtest.h>

namespace {

using namespace intaketest;
using proxy::intake::TSettings;
using proxy::intake::TSocks4Intake;

std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}
std::vector<uint8_t> V(const std::string& s) { return {s.begin(), s.end()}; }

// VN CD PORT(1080) ADDR, then what follows.
std::string Head(int cd, std::initializer_list<int> addr) {
    std::string h = B({4, cd, 0x04, 0x38});
    for (int a : addr) h.push_back(static_cast<char>(a));
    return h;
}
const std::string kNul(1, '\0');
// 0 91 with the request's port and address.
std::vector<uint8_t> Rejected(std::initializer_list<int> addr) { return V(B({0, 91}) + Head(1, addr).substr(2)); }

TDecision Connect(const std::string& host, bool byName = false) {
    TDecision d;
    d.action = TAction::Connect;
    d.host = host;
    d.byName = byName;
    d.port = 1080;
    return d;
}
TDecision Refused(std::vector<uint8_t> reply) {
    TDecision d;
    d.action = TAction::Refuse;
    d.reply = std::move(reply);
    d.counted = true;
    return d;
}

struct Case {
    const char* name;
    TSettings settings;
    std::string bytes;  // the request, then "DATA": the client's, never taken
    TDecision decision;
};

TSettings With(bool socks4a, bool bind, bool logins) {
    TSettings s;
    s.socks4a = socks4a;
    s.bind = bind;
    s.logins = logins;
    return s;
}

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"Connect", With(false, false, false), Head(1, {127, 0, 0, 1}) + kNul + "DATA", Connect("127.0.0.1")},
        {"ConnectUserId", With(false, false, false), Head(1, {127, 0, 0, 1}) + "fred" + kNul + "DATA", Connect("127.0.0.1")},
        // Without -SOCKS4A the address is taken as it is; the destination's
        // rules refuse it later.
        {"NameAddressWithout4a", With(false, false, false), Head(1, {0, 0, 0, 1}) + kNul + "DATA", Connect("0.0.0.1")},
        {"Name", With(true, false, false), Head(1, {0, 0, 0, 1}) + "id" + kNul + "host.example" + kNul + "DATA",
         Connect("host.example", true)},
        {"NameLongest", With(true, false, false), Head(1, {0, 0, 0, 9}) + kNul + std::string(255, 'n') + kNul + "DATA",
         Connect(std::string(255, 'n'), true)},
        {"NameEmpty", With(true, false, false), Head(1, {0, 0, 0, 1}) + kNul + kNul + "DATA", Refused(Rejected({0, 0, 0, 1}))},
        {"NameTooLong", With(true, false, false), Head(1, {0, 0, 0, 1}) + kNul + std::string(256, 'n') + kNul,
         Refused(Rejected({0, 0, 0, 1}))},
        // Version 4 carries no password: with logins, every request is refused.
        {"ConnectWithLogins", With(true, true, true), Head(1, {127, 0, 0, 1}) + kNul + "DATA",
         Refused(Rejected({127, 0, 0, 1}))},
        {"NameWithLogins", With(true, false, true), Head(1, {0, 0, 0, 1}) + kNul + "h" + kNul,
         Refused(Rejected({0, 0, 0, 1}))},
        {"BindWithLogins", With(false, true, true), Head(2, {127, 0, 0, 1}) + kNul, Refused(Rejected({127, 0, 0, 1}))},
        {"BindForAName", With(true, true, false), Head(2, {0, 0, 0, 1}) + kNul, Refused(Rejected({0, 0, 0, 1}))},
        // Closed without a word: whatever is not a version 4 CONNECT.
        {"BindWithoutItsSwitch", With(false, false, false), Head(2, {127, 0, 0, 1}) + kNul + "DATA", Refused({})},
        {"VersionFive", With(false, false, false), B({5, 1, 0, 5, 1, 0, 1, 127, 0}), Refused({})},
        {"UnknownCommand", With(true, true, false), Head(3, {127, 0, 0, 1}) + kNul, Refused({})},
    };
    return cases;
}

// The request's bytes: all but what a case puts after it.
size_t RequestSize(const Case& c) {
    const size_t data = c.bytes.size() >= 4 && c.bytes.compare(c.bytes.size() - 4, 4, "DATA") == 0 ? 4 : 0;
    return c.bytes.size() - data;
}

TEST(Socks4Intake, DecidesEveryRequestInEverySplit) {
    for (const auto& c : Cases()) {
        TSocks4Intake whole(c.settings);
        const TRun w = Whole(whole, c.bytes);
        ASSERT_EQ(w.steps.size(), 1u) << c.name;
        EXPECT_EQ(w.steps[0], c.decision) << c.name;
        EXPECT_FALSE(w.overTaken) << c.name;
        // A refusal closes: only its own 8 bytes are known to be the request.
        if (c.decision.action == TAction::Connect) {
            EXPECT_EQ(w.taken, RequestSize(c)) << c.name;
            EXPECT_EQ(w.left, c.bytes.substr(RequestSize(c))) << c.name;
        }
        // Once decided it takes nothing more.
        EXPECT_EQ(whole.Take(reinterpret_cast<const uint8_t*>("x"), 1), TDecision{}) << c.name;
        // A user id that comes in pieces is the one rule of the split.
        if (c.decision.action == TAction::Connect && !c.decision.byName && c.bytes[8] != '\0') continue;
        for (const auto& cuts : Splits(c.bytes.size())) {
            TSocks4Intake in(c.settings);
            const TRun r = Drive(in, c.bytes, cuts);
            EXPECT_EQ(r.steps, w.steps) << c.name << " cut at " << cuts[0];
            EXPECT_EQ(r.taken, w.taken) << c.name << " cut at " << cuts[0];
            EXPECT_FALSE(r.overTaken) << c.name;
        }
    }
}

TEST(Socks4Intake, WaitsForTheByteAfterTheHead) {
    const std::string req = Head(1, {127, 0, 0, 1}) + kNul;
    for (size_t n = 0; n < req.size(); ++n) {
        TSocks4Intake in({});
        EXPECT_EQ(in.Take(reinterpret_cast<const uint8_t*>(req.data()), n), TDecision{}) << n;
    }
}

// The user id as far as it came with the request, up to its zero: a rest
// that comes later is the client's data, and nothing waits for a zero.
TEST(Socks4Intake, TakesTheUserIdAsFarAsItCame) {
    const std::string req = Head(1, {127, 0, 0, 1}) + "abcdef" + kNul + "DATA";
    const size_t zero = req.find('\0', 8);
    for (size_t cut = 1; cut < req.size(); ++cut) {
        TSocks4Intake in({});
        const TRun r = Drive(in, req, {cut});
        ASSERT_EQ(r.steps, std::vector<TDecision>{Connect("127.0.0.1")}) << cut;
        const size_t expected = cut > 8 && cut <= zero ? cut : zero + 1;
        EXPECT_EQ(r.taken, expected) << cut;
        EXPECT_EQ(r.left, req.substr(expected)) << cut;
    }
}

// A BIND takes its 8 bytes; the user id stays for the relay, which strips
// it up to its zero once the pair is made, however late it comes.
TEST(Socks4Intake, BindTakesItsHeadAndLeavesTheUserId) {
    const std::string req = Head(2, {127, 0, 0, 1}) + "id" + kNul + "DATA";
    for (const auto& cuts : Splits(req.size())) {
        TSocks4Intake in(With(false, true, false));
        const TRun r = Drive(in, req, cuts);
        TDecision bind;
        bind.action = TAction::Bind;
        bind.host = "127.0.0.1";
        bind.port = 1080;
        ASSERT_EQ(r.steps, std::vector<TDecision>{bind}) << cuts[0];
        EXPECT_EQ(r.taken, 8u);
        EXPECT_EQ(r.left, "id" + kNul + "DATA");
    }
}

TEST(Socks4Intake, AnswersWhatTheDecisionLedTo) {
    TSocks4Intake in({});
    const std::string req = Head(1, {127, 0, 0, 2}) + kNul;
    Whole(in, req);
    const net::TIpAddress bound = *net::ParseIpLiteral("127.0.0.9");
    EXPECT_EQ(in.Granted(bound, 99), V(B({0, 90, 0, 0, 0, 0, 0, 0})));
    // Not even tried: the request's own port and address come back.
    EXPECT_EQ(in.NotTried(10061), Rejected({127, 0, 0, 2}));
    EXPECT_EQ(in.Failed(10061), V(B({0, 91, 0, 0, 0, 0, 0, 0})));
    EXPECT_EQ(in.BindReply(bound, 0x1234), V(B({0, 90, 0x12, 0x34, 127, 0, 0, 9})));
    EXPECT_EQ(in.BindRefusal(2), Rejected({127, 0, 0, 2}));
}

}  // namespace
