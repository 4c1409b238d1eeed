#pragma once
// The monitoring figures in the Prometheus text format, version 0.0.4.

#include "proxy/report/AccessLine.h"
#include "proxy/report/RelayStats.h"
#include "proxy/route/Rules.h"

#include <cstdint>
#include <memory>
#include <string>

namespace proxy {

// What a scrape reports beside the relays' summed counters.
struct TMetricsSnapshot {
    TRelayCounters counters;
    int32_t clients = 0;          // the status line's count
    int32_t connectionLimit = 0;  // the server's most clients at once
    bool sendPaused = false;      // a limit holds sockets of that direction back
    bool recvPaused = false;
    std::string version;
    // -RULES: the upstreams' requests and health, from the rules in force
    // (a reload starts their counts again).
    std::shared_ptr<const route::TRules> rules;
};

// The proxy's own metrics, each with its HELP and TYPE lines.
std::string MetricsText(const TMetricsSnapshot& s);
// The standard process metrics of this process, read from /proc.
std::string ProcessMetricsText();

// The content type of the text.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace proxy
