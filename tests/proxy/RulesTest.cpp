// The rules file: what parses, what names its line, and which rule a
// request takes.
#include "proxy/route/Rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <random>
#include <thread>

namespace {

using route::TRateShare;
using route::TRules;

const char kTable[] = R"(# upstreams first, then the routes
upstream office socks5://alice:secret@127.0.0.1:1080 down=5
upstream web    http://127.0.0.1:3128
upstream old    socks4://127.0.0.1:1081
upstream v6     socks5h://[::1]:1082
route 127.0.0.9                     block
route =exact.test                   via office
route example.test port 443         via web
route example.test                  direct from 127.0.0.2
route 127.0.10.0/24 port 8000-8099  via office>web
route client 127.0.0.5              via old,office
route user carol                    direct from same
route ::1/128                       via v6
route 127.0.0.0/8 port 22           block
route any                           direct
)";

struct TCase {
    const char* what;
    const char* address;  // or nullptr
    const char* host;     // or nullptr
    uint16_t port;
    const char* client;
    const char* user;
    size_t line;  // of the rule taken; 0: none
};

TEST(RulesTest, TableOfRequestsTakesTheFirstRuleThatFullyMatches) {
    const TRules rules = TRules::Parse(kTable, "table.rules");
    const TCase cases[] = {
        {"an address blocked", "127.0.0.9", nullptr, 80, "127.0.0.1", "", 6},
        {"the same address as a name written numerically", nullptr, "127.0.0.9", 80, "127.0.0.1", "", 6},
        {"=domain: the name itself", nullptr, "exact.test", 80, "127.0.0.1", "", 7},
        {"=domain: never a subdomain", nullptr, "www.exact.test", 80, "127.0.0.1", "", 15},
        {"domain and port both hold", nullptr, "example.test", 443, "127.0.0.1", "", 8},
        {"a subdomain, any case", nullptr, "WWW.Example.Test", 443, "127.0.0.1", "", 8},
        {"a subdomain, another port: the next rule", nullptr, "a.b.example.test", 80, "127.0.0.1", "", 9},
        {"a name that only ends alike", nullptr, "badexample.test", 443, "127.0.0.1", "", 15},
        {"a trailing dot is the same name", nullptr, "example.test.", 80, "127.0.0.1", "", 9},
        {"CIDR and port range", "127.0.10.77", nullptr, 8050, "127.0.0.1", "", 10},
        {"CIDR outside the port range", "127.0.10.77", nullptr, 8100, "127.0.0.1", "", 15},
        {"by client", "127.0.0.50", nullptr, 80, "127.0.0.5", "", 11},
        {"by user", "127.0.0.50", nullptr, 80, "127.0.0.1", "carol", 12},
        {"a user not named", "127.0.0.50", nullptr, 80, "127.0.0.1", "dave", 15},
        {"IPv6", "::1", nullptr, 80, "127.0.0.1", "", 13},
        {"a mapped address is its IPv4 one", "::ffff:127.0.0.9", nullptr, 80, "127.0.0.1", "", 6},
        {"an earlier rule beats a later narrower one", "127.0.0.9", nullptr, 22, "127.0.0.1", "", 6},
        {"a wide block with a port", "127.0.0.44", nullptr, 22, "127.0.0.1", "", 14},
        {"an address matches no domain rule", "127.0.0.44", nullptr, 443, "127.0.0.1", "", 15},
    };
    for (const auto& c : cases) {
        std::optional<net::TIpAddress> a, cl = net::ParseIpLiteral(c.client);
        route::TRequest q;
        if (c.address) {
            a = net::ParseIpLiteral(c.address);
            ASSERT_TRUE(a) << c.what;
            q.address = &*a;
        } else {
            q.host = c.host;
        }
        q.port = c.port;
        q.client = &*cl;
        q.user = c.user;
        const uint32_t i = rules.Decide(q);
        ASSERT_NE(i, TRules::kNone) << c.what;
        EXPECT_EQ(rules.Rule(i).line, c.line) << c.what;
    }
}

TEST(RulesTest, WithoutACatchAllARequestMayMatchNothing) {
    const TRules rules = TRules::Parse("route example.test block\n", "x");
    route::TRequest q;
    q.host = "other.test";
    q.port = 80;
    EXPECT_EQ(rules.Decide(q), TRules::kNone);
}

TEST(RulesTest, UpstreamAddressesOfEveryKind) {
    const TRules rules = TRules::Parse(kTable, "table.rules");
    ASSERT_EQ(rules.UpstreamCount(), 4u);
    const auto& office = rules.Upstream(0);
    EXPECT_EQ(office.hop.kind, socks::THopKind::Socks5);
    EXPECT_EQ(office.hop.user, "alice");
    EXPECT_EQ(office.hop.password, "secret");
    EXPECT_EQ(office.hop.host, "127.0.0.1");
    EXPECT_EQ(office.hop.port, "1080");
    EXPECT_EQ(office.hop.name, "office");
    EXPECT_EQ(office.down, std::chrono::seconds(5));
    EXPECT_EQ(rules.Upstream(1).hop.kind, socks::THopKind::Http);
    EXPECT_EQ(rules.Upstream(1).down, std::chrono::seconds(30));
    EXPECT_EQ(rules.Upstream(2).hop.kind, socks::THopKind::Socks4);
    EXPECT_EQ(rules.Upstream(3).hop.kind, socks::THopKind::Socks5h);
    EXPECT_EQ(rules.Upstream(3).hop.host, "::1");
    // A chain and a list of alternatives.
    const auto& chain = rules.Rule(4).action;
    ASSERT_EQ(chain.via.size(), 1u);
    EXPECT_EQ(chain.via[0], (std::vector<uint32_t>{0, 1}));
    const auto& list = rules.Rule(5).action;
    ASSERT_EQ(list.via.size(), 2u);
    EXPECT_EQ(list.via[0], std::vector<uint32_t>{2});
    EXPECT_EQ(list.via[1], std::vector<uint32_t>{0});
}

TEST(RulesTest, DescribeShowsWhatWasTakenWithoutPasswords) {
    const TRules rules = TRules::Parse(kTable, "table.rules");
    const std::string d = rules.Describe();
    EXPECT_NE(d.find("upstream office socks5://alice:***@127.0.0.1:1080 down=5\n"), std::string::npos) << d;
    EXPECT_EQ(d.find("secret"), std::string::npos);
    EXPECT_NE(d.find("route 127.0.10.0/24 port 8000-8099 via office>web\n"), std::string::npos) << d;
    EXPECT_NE(d.find("route =exact.test via office\n"), std::string::npos) << d;
    EXPECT_NE(d.find("route client 127.0.0.5/32 via old,office\n"), std::string::npos) << d;
    EXPECT_NE(d.find("route any direct\n"), std::string::npos) << d;
    // What it prints parses again to the same.
    EXPECT_EQ(TRules::Parse(d, "t").Describe(), d);
}

TEST(RulesTest, ErrorsNameTheFileAndLine) {
    const struct {
        const char* text;
        const char* message;
    } bad[] = {
        {"route any direct\nroute nowhere!\n", "f.rules, line 2: unknown match \"nowhere!\""},
        {"upstream a ftp://127.0.0.1:21\n", "f.rules, line 1: unknown kind of upstream \"ftp\""},
        {"upstream a socks5://127.0.0.1\n", "f.rules, line 1: an upstream needs host:port"},
        {"upstream a socks5://127.0.0.1:0\n", "f.rules, line 1: bad port \"0\""},
        {"upstream a socks5://::1:1080\n", "f.rules, line 1: bad upstream host \"::1\""},
        {"upstream a socks5://u@[a]b]:1080\n", "f.rules, line 1: an upstream needs host:port"},
        {"upstream a socks5://u@a/b:1080\n", "f.rules, line 1: bad upstream host \"a/b\""},
        {"upstream a socks4://u:p@127.0.0.1:1080\n", "f.rules, line 1: SOCKS4 has no password"},
        {"upstream a socks5://127.0.0.1:1 down=x\n", "f.rules, line 1: down= takes seconds"},
        {"upstream a socks5://127.0.0.1:1\nupstream a http://127.0.0.1:2\n", "f.rules, line 2: upstream \"a\" is already named"},
        {"\n\nroute any via nobody\n", "f.rules, line 3: no upstream named \"nobody\""},
        {"route any\n", "f.rules, line 1: a route needs an action"},
        {"route direct\n", "f.rules, line 1: a route needs a match"},
        {"route port 9-1 block\n", "f.rules, line 1: bad port \"9-1\""},
        {"route 127.0.0.1/40 block\n", "f.rules, line 1: unknown match \"127.0.0.1/40\""},
        {"route 127.0.0.1 example.test block\n", "f.rules, line 1: two destinations"},
        {"route Any user m direct\n", "f.rules, line 1: \"Any\" is a word of the rules; the domain itself is =any"},
        {"route any direct from nowhere\n", "f.rules, line 1: bad source address \"nowhere\""},
        {"route any block now\n", "f.rules, line 1: \"now\" after the action"},
        {"routes any block\n", "f.rules, line 1: unknown line \"routes\""},
        {"upstream a socks5://127.0.0.1:1\nroute any via a,\n", "f.rules, line 2: an empty upstream name"},
        {"limit user ann\n", "f.rules, line 1: limit user NAME|client CIDR down=RATE up=RATE"},
        {"limit group ann down=1K\n", "f.rules, line 1: limit user NAME|client CIDR"},
        {"\nlimit client nowhere down=1K\n", "f.rules, line 2: \"nowhere\" is no address or block"},
        {"limit user ann down=4Mb\n", "f.rules, line 1: a rate is bytes per second, with K, M or G: not \"4Mb\""},
        {"limit user ann down=0\n", "f.rules, line 1: a rate is bytes per second"},
        {"limit user ann speed=1K\n", "f.rules, line 1: unknown limit option \"speed=1K\""},
        {"quota user ann\n", "f.rules, line 1: quota user NAME|client CIDR AMOUNT/day|week|month|total"},
        {"quota user ann 1G/day more\n", "f.rules, line 1: quota user NAME|client CIDR"},
        {"quota client nowhere 1G/day\n", "f.rules, line 1: \"nowhere\" is no address or block"},
        {"quota user ann 1G\n", "f.rules, line 1: a quota is bytes with K, M or G, then /day, /week, /month or /total: not \"1G\""},
        {"quota user ann 1G/year\n", "f.rules, line 1: a quota is bytes"},
        {"quota user ann 0/day\n", "f.rules, line 1: a quota is bytes"},
        {"quota user ann 1Gb/day\n", "f.rules, line 1: a quota is bytes"},
        {"sessions user ann\n", "f.rules, line 1: sessions user NAME|client CIDR N"},
        {"sessions client nowhere 2\n", "f.rules, line 1: \"nowhere\" is no address or block"},
        {"sessions user ann 0\n", "f.rules, line 1: sessions takes a number of pairs, not \"0\""},
        {"sessions user ann two\n", "f.rules, line 1: sessions takes a number of pairs, not \"two\""},
    };
    for (const auto& b : bad) {
        try {
            (void)TRules::Parse(b.text, "f.rules");
            ADD_FAILURE() << "parsed: " << b.text;
        } catch (const route::ERules& e) {
            EXPECT_EQ(std::string(e.what()).rfind(b.message, 0), 0u) << e.what();
        }
    }
}

// Limit lines: rates in bytes per second with powers of 1024, either way
// left out, the first line that matches a client or a login taken.
TEST(RulesTest, LimitLinesShareOneRatePerLine) {
    const TRules rules = TRules::Parse("limit user ann down=4M up=512K\n"
                                       "limit client 127.0.0.0/24 up=100\n"
                                       "limit client 127.0.0.0/8 down=1G\n"
                                       "route any direct\n",
                                       "l");
    ASSERT_EQ(rules.RateCount(), 3u);
    const auto near = *net::ParseIpLiteral("127.0.0.9");
    const auto far = *net::ParseIpLiteral("127.9.0.1");
    const auto six = *net::ParseIpLiteral("::1");
    EXPECT_EQ(rules.ClientRate(near), rules.Rate(1).share);
    EXPECT_EQ(rules.ClientRate(far), rules.Rate(2).share);
    EXPECT_EQ(rules.ClientRate(six), nullptr);
    EXPECT_EQ(rules.UserRate("ann"), rules.Rate(0).share);
    EXPECT_EQ(rules.UserRate("bob"), nullptr);
    EXPECT_EQ(rules.UserRate(""), nullptr);
    EXPECT_EQ(rules.Rate(0).share->down, 4u << 20);
    EXPECT_EQ(rules.Rate(0).share->up, 512u << 10);
    EXPECT_EQ(rules.Rate(1).share->down, 0u) << "left out: that way is free";
    EXPECT_EQ(rules.Rate(2).share->down, 1u << 30);
    EXPECT_EQ(rules.Describe(), "limit user ann down=4194304 up=524288\n"
                                "limit client 127.0.0.0/24 up=100\n"
                                "limit client 127.0.0.0/8 down=1073741824\n"
                                "route any direct\n");
    // A tick's budget from the rate; the overshoot is paid in the next.
    TRateShare& s = *rules.Rate(0).share;
    s.SetTick(100);
    EXPECT_FALSE(s.Spent(false));
    s.Count(false, (4 << 20) / 10 + 50);
    EXPECT_TRUE(s.Spent(false));
    EXPECT_FALSE(s.Spent(true)) << "the other way counts on its own";
    EXPECT_TRUE(s.Drain().recv);
    EXPECT_EQ(s.count[0], 50);
    EXPECT_FALSE(s.Spent(false));
    // Many pairs on a way left out are never held on it.
    TRateShare& upOnly = *rules.Rate(1).share;
    upOnly.SetTick(100);
    route::TShareSeat seats[3];
    for (auto& seat : seats) upOnly.Count(false, 1000, seat);
    upOnly.Drain();
    for (auto& seat : seats) EXPECT_FALSE(upOnly.Spent(false, seat));
}

// Quota lines: amounts in powers of 1024, the first line for a login and
// the first for a client, counts that both ways add to.
TEST(RulesTest, QuotaLinesCountBothWaysAgainstOneAmount) {
    const TRules rules = TRules::Parse("quota user ann 10G/day\n"
                                       "quota client 127.0.0.0/24 1M/total\n"
                                       "quota client 127.0.0.0/8 2K/week\n"
                                       "quota user ann 1K/month\n"
                                       "route any direct\n",
                                       "q");
    ASSERT_EQ(rules.QuotaCount(), 4u);
    EXPECT_EQ(rules.UserQuota("ann"), 0);
    EXPECT_EQ(rules.UserQuota("bob"), -1);
    EXPECT_EQ(rules.UserQuota(""), -1);
    EXPECT_EQ(rules.ClientQuota(*net::ParseIpLiteral("127.0.0.9")), 1);
    EXPECT_EQ(rules.ClientQuota(*net::ParseIpLiteral("127.9.0.1")), 2);
    EXPECT_EQ(rules.ClientQuota(*net::ParseIpLiteral("::1")), -1);
    EXPECT_EQ(rules.Quota(0).count->limit, 10ull << 30);
    EXPECT_EQ(rules.Describe(), "quota user ann 10737418240/day\n"
                                "quota client 127.0.0.0/24 1048576/total\n"
                                "quota client 127.0.0.0/8 2048/week\n"
                                "quota user ann 1024/month\n"
                                "route any direct\n");
    route::TQuotaCount& q = *rules.Quota(1).count;
    q.Count(1024 * 1024 - 1);
    EXPECT_FALSE(q.Spent());
    q.Count(1);
    EXPECT_TRUE(q.Spent());
}

// A sessions line's slots: the one over the cap is refused and leaves the
// count as it was; a slot goes back as its holder goes, moved or not.
TEST(RulesTest, SessionsLinesHoldAtMostTheirCount) {
    const TRules rules = TRules::Parse("sessions user ann 2\nsessions client 127.0.0.0/8 1\nroute any direct\n", "s");
    ASSERT_EQ(rules.CapCount(), 2u);
    EXPECT_EQ(rules.UserCap("ann"), 0);
    EXPECT_EQ(rules.ClientCap(*net::ParseIpLiteral("127.1.2.3")), 1);
    EXPECT_EQ(rules.Describe(), "sessions user ann 2\nsessions client 127.0.0.0/8 1\nroute any direct\n");
    const auto& cap = rules.Cap(0).cap;
    {
        route::TCapSlot a, b;
        ASSERT_TRUE(cap->Take());
        a = route::TCapSlot(cap);
        ASSERT_TRUE(cap->Take());
        b = route::TCapSlot(cap);
        EXPECT_FALSE(cap->Take());
        EXPECT_EQ(cap->held, 2);
        route::TCapSlot moved(std::move(a));
        a.Release();  // moved from: holds nothing
        EXPECT_EQ(cap->held, 2);
    }
    EXPECT_EQ(cap->held, 0);
}

// Periods roll over at UTC midnight, on Mondays and on the first of a
// month; a total never does. Whoever first sees the new period clears it.
TEST(RulesTest, QuotaPeriodsRollOverInUtc) {
    using route::TQuotaCount;
    using route::TQuotaPeriod;
    const struct {
        TQuotaPeriod period;
        std::time_t before, after;  // the last second of one period, the first of the next
        bool rolls;
    } cases[] = {
        {TQuotaPeriod::Day, 1767225599, 1767225600, true},     // 2025-12-31 23:59:59, 2026-01-01 00:00:00
        {TQuotaPeriod::Day, 1767225600, 1767311999, false},    // both on 2026-01-01
        {TQuotaPeriod::Week, 1767571199, 1767571200, true},    // Sunday 2026-01-04, Monday 2026-01-05
        {TQuotaPeriod::Week, 1767225600, 1767571199, false},   // Thursday to Sunday
        {TQuotaPeriod::Month, 1769903999, 1769904000, true},   // 2026-01-31 23:59:59, 2026-02-01
        {TQuotaPeriod::Month, 1767225600, 1769903999, false},  // within January
        {TQuotaPeriod::Total, 0, 1769904000, false},
    };
    for (const auto& c : cases) {
        TQuotaCount q(100, c.period);
        q.Roll(c.before);
        q.Count(100);
        ASSERT_TRUE(q.Spent());
        q.Roll(c.after);
        EXPECT_EQ(q.Spent(), !c.rolls) << route::PeriodName(c.period) << " " << c.before << " to " << c.after;
    }
}

// Four pairs at full speed under one share, on loops that resume one after
// another: each loop reads in 2 KiB steps until it is held. Over 50 ticks
// the four move the budget of 50 ticks together (give or take a step
// each), and each gets 0.7 to 1.3 of an even part, however the loops take
// turns: the first to resume never takes the whole budget.
TEST(RulesTest, PairsOfOneShareGetEvenPartsOfItsTicks) {
    for (int first = 0; first < 4; ++first) {
        TRateShare share(4 << 20, 0);
        share.SetTick(100);
        const int64_t budget = share.budget[0];
        route::TShareSeat seat[4];
        int64_t moved[4]{};
        constexpr int kTicks = 50;
        constexpr int64_t kStep = 2048;
        for (int t = 0; t < kTicks; ++t) {
            for (int k = 0; k < 4; ++k) {
                const int i = (first + k) % 4;
                for (int steps = 0; !share.Spent(false, seat[i]) && steps < 10000; ++steps) {
                    share.Count(false, kStep, seat[i]);
                    moved[i] += kStep;
                }
            }
            share.Drain();
        }
        const int64_t total = moved[0] + moved[1] + moved[2] + moved[3];
        EXPECT_LE(total, budget * kTicks + 4 * kStep) << "first " << first;
        EXPECT_GE(total, budget * (kTicks - 1)) << "first " << first;
        for (int i = 0; i < 4; ++i) {
            EXPECT_GE(moved[i] * 4, total * 7 / 10) << "pair " << i << ", first " << first;
            EXPECT_LE(moved[i] * 4, total * 13 / 10) << "pair " << i << ", first " << first;
        }
    }
}

TEST(RulesTest, PasswordFileRelativeToTheRulesFile) {
    const std::string dir = ::testing::TempDir();
    {
        std::ofstream(dir + "/office.secret") << "from-file\n";
        std::ofstream(dir + "/pw.rules") << "upstream office socks5://alice@127.0.0.1:1080 password-file=office.secret\n";
    }
    const TRules rules = TRules::Load(dir + "/pw.rules");
    EXPECT_EQ(rules.Upstream(0).hop.password, "from-file");
    EXPECT_EQ(rules.Describe().find("from-file"), std::string::npos);
    std::remove((dir + "/office.secret").c_str());
    try {
        (void)TRules::Load(dir + "/pw.rules");
        ADD_FAILURE() << "a missing password file parsed";
    } catch (const route::ERules& e) {
        EXPECT_NE(std::string(e.what()).find("pw.rules, line 1: password file"), std::string::npos) << e.what();
    }
    std::remove((dir + "/pw.rules").c_str());
}

TEST(RulesTest, HealthTakesTheFirstUpAndAllDownTheFirstAgain) {
    const TRules rules = TRules::Parse(
        "upstream a socks5://127.0.0.1:1 down=30\nupstream b socks5://127.0.0.1:2 down=2\n"
        "upstream c socks5://127.0.0.1:3\nroute any via a,b>c\n",
        "h");
    const auto& act = rules.Rule(0).action;
    const auto t0 = TRules::TClock::now();
    EXPECT_EQ(rules.Choose(act, 0, t0), 0);
    rules.MarkDown(0, t0);
    EXPECT_EQ(rules.Choose(act, 0, t0), 1);
    // A chain is up only when every hop is.
    rules.MarkDown(2, t0);
    EXPECT_EQ(rules.Choose(act, 0, t0), 0) << "all down: the first again";
    EXPECT_EQ(rules.Choose(act, 1, t0), -1) << "within one connection nothing is tried twice";
    // b and c come back after their 2 s and 30 s, a after 30 s.
    EXPECT_EQ(rules.Choose(act, 0, t0 + std::chrono::seconds(31)), 0);
    rules.MarkDown(0, t0);
    EXPECT_EQ(rules.Choose(act, 0, t0 + std::chrono::seconds(29)), 0);
    EXPECT_FALSE(rules.Up(0, t0 + std::chrono::seconds(29)));
    EXPECT_TRUE(rules.Up(1, t0 + std::chrono::seconds(3)));
    rules.Count(0, true);
    rules.Count(0, false);
    rules.Count(0, false);
    EXPECT_EQ(rules.Requests(0, true), 1u);
    EXPECT_EQ(rules.Requests(0, false), 2u);
}

// Workers share one rules object: marking down and counting race with
// choosing on other threads (run under the thread sanitizer).
TEST(RulesTest, ThreadsShareTheHealthOfOneRulesObject) {
    const TRules rules =
        TRules::Parse("upstream a socks5://127.0.0.1:1\nupstream b socks5://127.0.0.1:2\nroute any via a,b\n", "h");
    const auto& act = rules.Rule(0).action;
    std::thread other([&] {
        for (int i = 0; i < 1000; ++i) {
            rules.MarkDown(0, TRules::TClock::now());
            rules.Count(0, false);
        }
    });
    int seen = 0;
    for (int i = 0; i < 1000; ++i) seen += rules.Choose(act, 0, TRules::TClock::now()) >= 0;
    other.join();
    EXPECT_EQ(seen, 1000);
    EXPECT_EQ(rules.Requests(0, false), 1000u);
}

// The sample shipped and shown in the README and the manual page, loaded
// as a user would (its password file beside it), and its decisions.
TEST(RulesTest, TheShippedExampleDecidesAsItsCommentsSay) {
    const std::string dir = ::testing::TempDir() + "/example-rules";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(VANTRELO_SOURCE_DIR "/dist/examples/rules", dir + "/rules",
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(dir + "/office.secret") << "office-password\n";
    const TRules rules = TRules::Load(dir + "/rules");
    std::filesystem::remove_all(dir);
    EXPECT_EQ(rules.Upstream(0).hop.password, "office-password");
    EXPECT_EQ(rules.Upstream(0).down, std::chrono::seconds(60));
    ASSERT_EQ(rules.RateCount(), 2u);
    EXPECT_EQ(rules.UserRate("dave")->down, 4u << 20);
    EXPECT_EQ(rules.UserRate("dave")->up, 512u << 10);
    EXPECT_EQ(rules.ClientRate(*net::ParseIpLiteral("127.0.6.30"))->down, 1u << 20);
    EXPECT_EQ(rules.ClientRate(*net::ParseIpLiteral("127.0.6.30"))->up, 0u);
    const auto web = net::ParseIpLiteral("127.0.0.1");
    const auto office = net::ParseIpLiteral("127.0.5.9");
    const auto ssh = net::ParseIpLiteral("127.0.0.7");
    const auto six = net::ParseIpLiteral("::1");
    struct {
        const char* what;
        const net::TIpAddress* address;
        const char* host;
        uint16_t port;
        const net::TIpAddress* client;
        const char* user;
        const char* action;
    } cases[] = {
        {"ssh on this machine", &*ssh, nullptr, 22, &*web, "", "block"},
        {"the intranet's own name", nullptr, "intranet.example", 80, &*web, "", "direct from 127.0.0.2"},
        {"a subdomain of it", nullptr, "www.intranet.example", 80, &*web, "", "via office"},
        {"example.org's web ports", nullptr, "cdn.example.org", 443, &*web, "", "via web,spare"},
        {"example.org's other ports", nullptr, "example.org", 8080, &*web, "", "direct"},
        {"those clients", nullptr, "example.net", 80, &*office, "", "via office>web"},
        {"carol", nullptr, "example.net", 80, &*web, "carol", "direct from same"},
        {"IPv6 loopback", &*six, nullptr, 80, &*web, "", "direct"},
        {"the old servers", nullptr, "legacy.example", 80, &*web, "", "via legacy,legacy4a"},
        {"remote on 443", nullptr, "remote.example", 443, &*web, "", "via remote"},
        {"remote on another port", nullptr, "remote.example", 80, &*web, "", "direct"},
        {"an address is no name", &*web, nullptr, 443, &*web, "", "direct"},
    };
    for (const auto& c : cases) {
        route::TRequest q;
        q.address = c.address;
        if (c.host) q.host = c.host;
        q.port = c.port;
        q.client = c.client;
        q.user = c.user;
        const uint32_t i = rules.Decide(q);
        ASSERT_NE(i, TRules::kNone) << c.what;
        EXPECT_EQ(rules.DescribeAction(rules.Rule(i).action), c.action) << c.what;
    }
}

}  // namespace

namespace {

// Many overlapping rules of every kind, and requests near them: the
// indexed decision is the first rule that matches, as a scan finds it.
TEST(RulesTest, TheIndexAgreesWithAScanOverManyOverlappingRules) {
    std::mt19937 rng(20270103);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* labels[] = {"a", "b", "example", "test", "www", "x"};
    auto name = [&] {
        std::string n = labels[pick(6)];
        for (int k = pick(3); k >= 0; --k) n = std::string(labels[pick(6)]) + "." + n;
        return n;
    };
    std::string text = "upstream u socks5://127.0.0.1:1\n";
    for (int i = 0; i < 3000; ++i) {
        std::string line = "route";
        switch (pick(4)) {
        case 0: line += " 127." + std::to_string(pick(3)) + "." + std::to_string(pick(3)) + ".0/" + std::to_string(8 + pick(25)); break;
        case 1: line += " ::" + std::to_string(pick(4)) + "/" + std::to_string(100 + pick(29)); break;
        case 2: line += std::string(" ") + (pick(2) ? "=" : "") + name(); break;
        default: break;
        }
        if (pick(3) == 0) {
            const int low = pick(5);
            line += " port " + std::to_string(low) + "-" + std::to_string(low + pick(3));
        }
        if (pick(5) == 0) line += " client 127.0.0." + std::to_string(pick(4)) + "/31";
        if (pick(7) == 0) line += std::string(" user ") + labels[pick(6)];
        if (line == "route") line += " any";
        line += pick(2) ? " block\n" : " via u\n";
        // A few catch-alls late, so that some requests fall through.
        if (line == "route any block\n" || line == "route any via u\n") line = "route port 99 block\n";
        text += line;
    }
    const TRules rules = TRules::Parse(text, "many");
    for (int i = 0; i < 20000; ++i) {
        net::TIpAddress a, c;
        if (pick(2)) {
            a.bytes = {127, static_cast<uint8_t>(pick(3)), static_cast<uint8_t>(pick(3)), static_cast<uint8_t>(pick(256))};
        } else {
            a.family = AF_INET6;
            a.bytes[15] = static_cast<uint8_t>(pick(8));
            a.bytes[14] = static_cast<uint8_t>(pick(2));
        }
        c.bytes = {127, 0, 0, static_cast<uint8_t>(pick(5))};
        const std::string host = name() + (pick(6) == 0 ? "." : "");
        route::TRequest q;
        if (pick(2)) q.address = &a;
        else q.host = host;
        q.port = static_cast<uint16_t>(pick(8));
        q.client = &c;
        const std::string user = labels[pick(6)];
        if (pick(2)) q.user = user;
        ASSERT_EQ(rules.Decide(q), rules.DecideWithoutIndex(q)) << "request " << i << " " << host;
    }
}

}  // namespace
