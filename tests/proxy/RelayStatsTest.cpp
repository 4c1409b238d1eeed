// The relay's counters for monitoring: what each pair's course adds up to,
// and their text for a scrape.
#include "proxy/service/MetricsText.h"
#include "proxy/report/RelayStats.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using proxy::TRelayStats;
using Clock = TRelayStats::Clock;
using namespace std::chrono_literals;

// Each row runs on a TRelayStats of its own, with times given as offsets from t0, so nothing
// waits. The copy path is counted only at the close, when no pipe was used: the pair still
// relaying has 0, the closed one 1. Ended sorts by its code, here 10013 as refused and 10061 as
// failed.
TEST(RelayStats, EachCourseOfAPairCountsOnce) {
    const Clock::time_point t0{};
    struct Case {
        const char* name;
        // The courses join their calls with the comma operator, which runs them from left to
        // right.
        std::function<void(TRelayStats&)> course;
        // The rows are filled by position, so the order of these fields must match theirs;
        // connects and pairs are how many times were measured, not seconds.
        uint64_t granted, failed, splice, copy, connects, pairs;
        int64_t active;
        uint64_t refused = 0;
    } cases[] = {
        {"opened, still relaying", [&](TRelayStats& s) { s.Requested(1, t0), s.Opened(1, t0 + 20ms); }, 1, 0, 0, 0, 1,
         0, 1},
        {"opened and closed on the copy path",
         [&](TRelayStats& s) { s.Requested(1, t0), s.Opened(1, t0 + 20ms), s.Closed(1, t0 + 5s); }, 1, 0, 0, 1, 1, 1,
         0},
        {"spliced: counted once, at its first pipe",
         [&](TRelayStats& s) {
             // The second Spliced adds nothing, and the close does not count the pair as copied as
             // well.
             s.Requested(1, t0), s.Opened(1, t0), s.Spliced(1), s.Spliced(1), s.Closed(1, t0 + 1s);
         },
         1, 0, 1, 0, 1, 1, 0},
        {"a connect that failed", [&](TRelayStats& s) { s.Requested(1, t0), s.Failed(1, t0 + 3s); }, 0, 1, 0, 0, 1, 0,
         0},
        {"an Open that raised at once (no record)", [&](TRelayStats& s) { s.Failed(7, t0); }, 0, 1, 0, 0, 0, 0, 0},
        {"every address refused by the rules: refused, not failed",
         [&](TRelayStats& s) { s.Requested(1, t0), s.Ended(1, 10013, t0 + 1ms); }, 0, 0, 0, 0, 1, 0, 0, 1},
        {"a refused connect ends as failed", [&](TRelayStats& s) { s.Requested(1, t0), s.Ended(1, 10061, t0 + 1ms); },
         0, 1, 0, 0, 1, 0, 0},
        {"a client gone before the connect: freed, nothing counted",
         [&](TRelayStats& s) { s.Requested(1, t0), s.Closed(1, t0 + 1s); }, 0, 0, 0, 0, 0, 0, 0},
        {"a close and then the free: closed once",
         [&](TRelayStats& s) { s.Requested(1, t0), s.Opened(1, t0), s.Closed(1, t0 + 1s), s.Closed(1, t0 + 2s); }, 1,
         0, 0, 1, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TRelayStats s;
        c.course(s);
        EXPECT_EQ(s.counters.granted, c.granted);
        EXPECT_EQ(s.counters.failed, c.failed);
        EXPECT_EQ(s.counters.refused, c.refused);
        EXPECT_EQ(s.counters.splicePairs, c.splice);
        EXPECT_EQ(s.counters.copyPairs, c.copy);
        EXPECT_EQ(s.counters.connectSeconds.count, c.connects);
        EXPECT_EQ(s.counters.pairSeconds.count, c.pairs);
        EXPECT_EQ(s.counters.active, c.active);
        // Only the first row, still relaying, keeps its record; one left behind by a finished pair
        // would pile up with each connection.
        EXPECT_EQ(s.Tracked(), c.active > 0 ? 1u : 0u) << "no record outlives its pair";
    }
}

// Both relays use the key 1 without mixing, since each has its own records. The connects take 3 ms
// and 2 s: the first counts from the 0.005 bucket on, the second joins at 2.5, so the bucket for 1
// second still says 1 and the sum is 2.003.
TEST(RelayStats, AScrapeSumsTheRelaysAndWritesCumulativeBuckets) {
    const Clock::time_point t0{};
    TRelayStats a, b;
    a.Requested(1, t0), a.Opened(1, t0 + 3ms);
    b.Requested(1, t0), b.Opened(1, t0 + 2s);
    // 5 * 2^32 = 21474836480; a counter of 32 bits would be left with 0.
    a.counters.toDestination = 5ull << 32;  // above 4 GiB
    b.counters.toClient = 7;
    b.Refused();
    proxy::TMetricsSnapshot snap;
    snap.counters.Add(a.counters);
    snap.counters.Add(b.counters);
    snap.version = "1.0";
    const std::string text = proxy::MetricsText(snap);
    // Each line is looked for with its line feed, so a longer number with the same beginning does
    // not pass. For process_open_fds only the type is checked.
    for (const char* line : {
             "vantrelo_relayed_bytes_total{direction=\"to_destination\"} 21474836480\n",
             "vantrelo_relayed_bytes_total{direction=\"to_client\"} 7\n",
             "vantrelo_requests_total{result=\"granted\"} 2\n",
             "vantrelo_requests_total{result=\"refused\"} 1\n",
             "vantrelo_connections_active 2\n",
             "vantrelo_connect_seconds_bucket{le=\"0.001\"} 0\n",
             "vantrelo_connect_seconds_bucket{le=\"0.005\"} 1\n",
             "vantrelo_connect_seconds_bucket{le=\"1\"} 1\n",
             "vantrelo_connect_seconds_bucket{le=\"2.5\"} 2\n",
             "vantrelo_connect_seconds_bucket{le=\"+Inf\"} 2\n",
             "vantrelo_connect_seconds_sum 2.003\n",
             "vantrelo_connect_seconds_count 2\n",
             "# TYPE vantrelo_pair_seconds histogram\n",
             "vantrelo_build_info{version=\"1.0\"} 1\n",
             "# TYPE process_open_fds gauge\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

}  // namespace
