#pragma once
// A quota: the bytes, both ways, that one login or the clients of one
// block may relay in a period (a UTC day, week or month, or for ever).
// As with a rate share, every loop adds to one relaxed count without a
// message; a pair that finds it spent ends, and a new request is refused.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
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

namespace route {

// A sessions line: at most max pairs of one login, or of the clients of
// one block, at once. Each loop takes and gives back slots by itself.
struct TSessionCap {
    explicit TSessionCap(int64_t n) : max(n) {}
    TSessionCap(const TSessionCap&) = delete;
    TSessionCap& operator=(const TSessionCap&) = delete;
    bool Take() {
        if (held.fetch_add(1, std::memory_order_relaxed) < max) return true;
        held.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    void Give() { held.fetch_sub(1, std::memory_order_relaxed); }
    const int64_t max;
    std::atomic<int64_t> held{0};
};

// A slot taken, given back when its holder (a session) goes, however
// the pair ended.
class TCapSlot {
public:
    TCapSlot() = default;
    explicit TCapSlot(std::shared_ptr<TSessionCap> cap) : cap_(std::move(cap)) {}
    TCapSlot(TCapSlot&& o) noexcept : cap_(std::move(o.cap_)) {}
    TCapSlot& operator=(TCapSlot&& o) noexcept {
        if (this != &o) {
            Release();
            cap_ = std::move(o.cap_);
        }
        return *this;
    }
    ~TCapSlot() { Release(); }
    bool Held() const { return cap_ != nullptr; }
    void Release() {
        if (cap_) cap_->Give();
        cap_.reset();
    }

private:
    std::shared_ptr<TSessionCap> cap_;
};

}  // namespace route
