#pragma once
// A quota: the bytes, both ways, that one login or the clients of one
// block may relay in a period (a UTC day, week or month, or for ever).
// As with a rate share, every loop adds to one relaxed count without a
// message; a pair that finds it spent ends, and a new request is refused.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

namespace route {

enum class TQuotaPeriod : uint8_t { Day, Week, Month, Total };

struct TQuotaCount {
    TQuotaCount(uint64_t limitBytes, TQuotaPeriod p) : limit(limitBytes), period(p) {}
    TQuotaCount(const TQuotaCount&) = delete;
    TQuotaCount& operator=(const TQuotaCount&) = delete;

    bool Spent() const { return used.load(std::memory_order_relaxed) >= limit; }
    void Count(int64_t n) {
        if (n > 0) used.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }
    // The period a UTC time falls in: days since 1970, Monday-based weeks
    // since then, months since then; one for a total.
    static int64_t PeriodOf(TQuotaPeriod p, std::time_t t) {
        const int64_t days = static_cast<int64_t>(t) / 86400 - (t < 0 && t % 86400 ? 1 : 0);
        switch (p) {
        case TQuotaPeriod::Day: return days;
        case TQuotaPeriod::Week: return (days + 3) / 7;  // 1970-01-01 was a Thursday
        case TQuotaPeriod::Month: {
            std::tm tm{};
            gmtime_r(&t, &tm);
            return static_cast<int64_t>(tm.tm_year) * 12 + tm.tm_mon;
        }
        case TQuotaPeriod::Total: return 0;
        }
        return 0;
    }
    // A new period starts from nothing; whoever sees it first clears it.
    void Roll(std::time_t now) {
        const int64_t p = PeriodOf(period, now);
        int64_t seen = current.load(std::memory_order_relaxed);
        if (seen == p) return;
        if (current.compare_exchange_strong(seen, p, std::memory_order_relaxed)) {
            if (seen != kUnset) used.store(0, std::memory_order_relaxed);
        }
    }

    static constexpr int64_t kUnset = INT64_MIN;
    const uint64_t limit;
    const TQuotaPeriod period;
    std::atomic<uint64_t> used{0};
    std::atomic<int64_t> current{kUnset};
};

// "10G/day": bytes with K, M or G (powers of 1024), then the period.
struct TQuotaAmount {
    uint64_t bytes = 0;
    TQuotaPeriod period = TQuotaPeriod::Total;
};
std::optional<TQuotaAmount> ParseQuota(std::string_view text);
const char* PeriodName(TQuotaPeriod p);

}  // namespace route
