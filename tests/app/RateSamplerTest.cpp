// The rate sampler: running totals in, one sample a second out.
#include "app/RateSampler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using app::TRateSampler;

// One call to Sample: running totals, not rates, for both directions. A limit of -1 means that
// none is set.
struct Tick {
    uint64_t dest, client;
    int32_t pairs = 0;
    double sendLimit = -1, recvLimit = -1;
};

// Ticks go in; rates, scale and the latest limits are expected out. dest and client must be
// equally long, since the check loop indexes both by the length of dest.
struct Case {
    const char* name;
    std::vector<Tick> ticks;
    // What the window holds at the end, oldest first.
    std::vector<double> dest, client;
    double scale;
    double sendLimit = -1, recvLimit = -1;
};

// 2 to the 32nd, one more than 32 bits can hold.
constexpr uint64_t k4G = 4ull << 30;

// Gives n + 1 ticks, because the first only sets the base: n rates come out, with the client's
// twice the destination's.
std::vector<Tick> Steady(size_t n, uint64_t perSecond, uint64_t from = 0) {
    std::vector<Tick> t;
    for (size_t i = 0; i <= n; ++i) t.push_back({from + i * perSecond, from + i * perSecond * 2});
    return t;
}

TEST(RateSampler, TotalsBecomeRatesOverTheLastTwoMinutes) {
    std::vector<Case> cases;
    cases.push_back({"nothing before the second sample", {{5000, 7000}}, {}, {}, 1000});
    // The peak, 4096, is rounded up to a scale of 5000.
    cases.push_back({"differences of the totals", {{0, 0}, {2048, 100}, {2048, 4196}}, {2048, 0}, {100, 4096}, 5000});
    {
        // 130 seconds: the first ten fall out of the window.
        Case c{"the window wraps", {}, {}, {}, 0};
        uint64_t d = 0;
        c.ticks.push_back({0, 0});
        for (int s = 1; s <= 130; ++s) {
            // The total grows by s * 1000 in second s, so the rate of each second names it.
            // Seconds 11 to 130 remain, and the peak of 130000 gives a scale of 200000.
            d += static_cast<uint64_t>(s) * 1000;
            c.ticks.push_back({d, d});
        }
        for (int s = 11; s <= 130; ++s) {
            c.dest.push_back(s * 1000.0);
            c.client.push_back(s * 1000.0);
        }
        c.scale = 200000;
        cases.push_back(c);
    }
    {
        // A busy minute, then an idle one: the scale keeps the busy one
        // while it is in the window.
        Case c{"an idle minute", Steady(60, 300000), {}, {}, 1000000};
        // Repeating the last totals gives rates of zero. Sixty of them after sixty busy seconds
        // just fill the window, so nothing has dropped out yet.
        for (int s = 0; s < 60; ++s) c.ticks.push_back(c.ticks.back());
        c.dest.assign(60, 300000);
        c.dest.insert(c.dest.end(), 60, 0);
        c.client.assign(60, 600000);
        c.client.insert(c.client.end(), 60, 0);
        cases.push_back(c);
    }
    {
        // Then a whole idle window: back to the floor of the scale.
        Case c{"an idle window", Steady(10, 300000), {}, {}, 1000};
        for (size_t s = 0; s < TRateSampler::kSeconds; ++s) c.ticks.push_back(c.ticks.back());
        c.dest.assign(TRateSampler::kSeconds, 0);
        c.client.assign(TRateSampler::kSeconds, 0);
        cases.push_back(c);
    }
    // The destination's first step crosses 4 GiB and still differs by 2000; the client's step of
    // 5000000000 is itself wider than 32 bits.
    cases.push_back({"counts above 4 GiB",
                     {{k4G - 1000, 3 * k4G}, {k4G + 1000, 3 * k4G + 5000000000ull}, {2 * k4G + 1000, 4 * k4G + 5000000000ull}},
                     {2000, static_cast<double>(k4G)},
                     {5000000000.0, static_cast<double>(k4G)},
                     5e9});
    // Going from 9000 to 10 counts as 0, where an unsigned difference would be huge. The 10
    // becomes the new base, so 1034 gives 1024.
    cases.push_back({"a total that went back starts afresh", {{0, 0}, {9000, 9000}, {10, 10}, {1034, 10}},
                     {9000, 0, 1024}, {9000, 0, 0}, 10000});
    // 60 KPM = 1024 bytes a second; the scale takes the limit in.
    cases.push_back({"a limit switched on",
                     {{0, 0}, {500, 0, 1, 1024.0 * 60 / 60 * 4}, {1000, 0, 1, 4096}},
                     {500, 500}, {0, 0}, 5000, 4096});
    // The latest limits are -1 again, but the earlier 8192 is still in the window and holds the
    // scale at 10000.
    cases.push_back({"a limit switched off", {{0, 0}, {500, 0, 1, 4096, 8192}, {1000, 0, 1, -1, -1}}, {500, 500},
                     {0, 0}, 10000});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TRateSampler s;
        for (const Tick& t : c.ticks) s.Sample(t.dest, t.client, t.pairs, t.sendLimit, t.recvLimit);
        ASSERT_EQ(s.Count(), c.dest.size());
        for (size_t i = 0; i < c.dest.size(); ++i) {
            EXPECT_DOUBLE_EQ(s.At(i).toDestination, c.dest[i]) << i;
            EXPECT_DOUBLE_EQ(s.At(i).toClient, c.client[i]) << i;
        }
        EXPECT_DOUBLE_EQ(s.Scale(), c.scale);
        // Also checked for the case without a single rate, where Latest must still report -1 for
        // both limits.
        EXPECT_DOUBLE_EQ(s.Latest().sendLimit, c.sendLimit);
        EXPECT_DOUBLE_EQ(s.Latest().recvLimit, c.recvLimit);
    }
}

TEST(RateSampler, PairCountsScaleOnTheirOwn) {
    TRateSampler s;
    EXPECT_EQ(s.PairScale(), 1);
    for (int32_t p : {0, 3, 7, 2}) s.Sample(0, 0, p, -1, -1);
    EXPECT_EQ(s.PairScale(), 7);  // the first sample only primes the totals
    EXPECT_EQ(s.Latest().pairs, 2);
}

TEST(RateSampler, TextsAndLimits) {
    // Units change exactly at 1024. Only MiB has a decimal, and 1.25, halfway, comes out as 1.2.
    struct {
        double rate;
        const char* text;
    } texts[] = {{0, "0 B/s"},           {1023, "1023 B/s"},          {1024, "1 KiB/s"},
                 {40 * 1024, "40 KiB/s"}, {1.25 * 1048576, "1.2 MiB/s"}, {300.0 * 1048576, "300.0 MiB/s"}};
    for (const auto& t : texts) EXPECT_EQ(app::RateText(t.rate), t.text) << t.rate;
    // The value times 1024, divided by 60: 6000 gives 102400.
    EXPECT_DOUBLE_EQ(app::KpmToBytesPerSecond(60), 1024);
    EXPECT_DOUBLE_EQ(app::KpmToBytesPerSecond(0), 0);
    EXPECT_DOUBLE_EQ(app::KpmToBytesPerSecond(6000), 102400);
}

}  // namespace
