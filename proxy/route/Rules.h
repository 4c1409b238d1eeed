#pragma once
// A rules file of upstreams and routes: which way each connection goes,
// decided from its destination, port, client and login, and which of a
// route's upstreams are up.
//
//   upstream NAME URL [down=SECONDS] [password-file=PATH]
//   route MATCH... ACTION
//   limit user NAME|client CIDR [down=RATE] [up=RATE]
//   quota user NAME|client CIDR AMOUNT/day|week|month|total
//   sessions user NAME|client CIDR N
//
// The first route that fully matches wins. The index keeps the decision
// cheap with many rules: domains by each suffix in a hash, blocks by
// prefix length in a hash each, the rest in a list; the lowest rule
// number among the candidates that fully match is the one taken.

#include "net/Address.h"
#include "proxy/route/Quota.h"
#include "proxy/route/RateShare.h"
#include "socks/Hop.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace route {

// A line that does not parse: the text names the file and the line.
class ERules : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TBlock {
    net::TIpAddress base;  // masked to bits
    int bits = 0;
};

struct TMatch {
    std::optional<TBlock> destination;
    std::string domain;  // lower case; empty: none
    bool exact = false;  // =domain: the name itself only
    uint16_t portLow = 0, portHigh = 65535;
    std::optional<TBlock> client;
    std::optional<std::string> user;
};

enum class TActionKind : uint8_t { Direct, Block, Via };

struct TAction {
    TActionKind kind = TActionKind::Direct;
    // direct from: an address, or the address the client connected to.
    std::string from;
    bool fromSame = false;
    // via: the alternatives in order, each a chain of upstream numbers.
    std::vector<std::vector<uint32_t>> via;
};

struct TRule {
    TMatch match;
    TAction action;
    size_t line = 0;
};

// A limit line: the rate every pair of one login, or of the clients of one
// block, shares. The first line that matches is the one taken.
struct TRateRule {
    std::optional<TBlock> client;
    std::string user;  // when client is none
    size_t line = 0;
    std::shared_ptr<TRateShare> share;
};

// A quota line: the first that matches a login, and the first that
// matches a client, both count.
struct TQuotaRule {
    std::optional<TBlock> client;
    std::string user;  // when client is none
    size_t line = 0;
    std::shared_ptr<TQuotaCount> count;
};

// A sessions line: as a quota line, the first for a login and the first
// for a client both hold.
struct TCapRule {
    std::optional<TBlock> client;
    std::string user;  // when client is none
    size_t line = 0;
    std::shared_ptr<TSessionCap> cap;
};

struct TUpstreamDef {
    socks::THop hop;  // hop.name is the upstream's name
    std::chrono::seconds down{30};
};

// What a connection is decided on. A destination is an address or a name,
// never both: a name is not resolved for the decision.
struct TRequest {
    const net::TIpAddress* address = nullptr;
    std::string_view host;  // any case
    uint16_t port = 0;
    const net::TIpAddress* client = nullptr;
    std::string_view user;  // empty: no login
};

class TRules {
public:
    static constexpr size_t kMaxAlternatives = 64;
    static constexpr uint32_t kNone = UINT32_MAX;

    // Throws ERules naming the file and line.
    static TRules Load(const std::string& path);
    static TRules Parse(const std::string& text, const std::string& fileName, const std::string& baseDir = ".");

    TRules() = default;
    TRules(TRules&&) = default;
    TRules& operator=(TRules&&) = default;

    // The number of the first rule that matches, or kNone.
    uint32_t Decide(const TRequest& r) const;
    // The same, rule after rule: what the index must agree with.
    uint32_t DecideWithoutIndex(const TRequest& r) const;
    const TRule& Rule(uint32_t i) const { return rules_[i]; }
    size_t RuleCount() const { return rules_.size(); }
    const TUpstreamDef& Upstream(uint32_t i) const { return upstreams_[i]; }
    size_t UpstreamCount() const { return upstreams_.size(); }

    size_t RateCount() const { return rates_.size(); }
    const TRateRule& Rate(size_t i) const { return rates_[i]; }
    // The share of the first limit line for that client, or that login.
    std::shared_ptr<TRateShare> ClientRate(const net::TIpAddress& client) const;
    std::shared_ptr<TRateShare> UserRate(std::string_view user) const;

    size_t QuotaCount() const { return quotas_.size(); }
    const TQuotaRule& Quota(size_t i) const { return quotas_[i]; }
    // The first quota line for that client, or that login; none: -1.
    int ClientQuota(const net::TIpAddress& client) const;
    int UserQuota(std::string_view user) const;
    // "quota user alice 1048576/day", as the line reads.
    std::string DescribeQuota(size_t i) const;

    size_t CapCount() const { return caps_.size(); }
    const TCapRule& Cap(size_t i) const { return caps_[i]; }
    int ClientCap(const net::TIpAddress& client) const;
    int UserCap(std::string_view user) const;
    std::string DescribeCap(size_t i) const;

    // Health. The rules object is shared, read-only, by every relay; the
    // state of each upstream is a few atomics in it, touched once per
    // outbound connection, so a worker marking one down needs no message
    // and no lock, and every other worker sees it at its next connection.
    using TClock = std::chrono::steady_clock;
    bool Up(uint32_t upstream, TClock::time_point now) const;
    // The first alternative of a via route not in tried (a mask) whose
    // every hop is up; when all are down and none was tried, the first.
    // -1 when none is left to try.
    int Choose(const TAction& a, uint64_t tried, TClock::time_point now) const;
    void MarkDown(uint32_t upstream, TClock::time_point now) const;
    void Count(uint32_t upstream, bool ok) const;
    uint64_t Requests(uint32_t upstream, bool ok) const;

    // The rules as taken, one a line, passwords hidden.
    std::string Describe() const;
    std::string DescribeAction(const TAction& a) const;

private:
    uint32_t Decide(const TRequest& r, bool linear) const;
    bool FullMatch(const TRule& rule, const TRequest& r, const net::TIpAddress* dest, std::string_view host) const;
    void Index();
    struct TKey {
        uint64_t hi = 0, lo = 0;
        bool operator==(const TKey&) const = default;
    };
    struct TKeyHash {
        size_t operator()(const TKey& k) const noexcept { return k.hi * 0x9E3779B97F4A7C15ull ^ (k.lo + (k.lo >> 29)); }
    };
    struct TNameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using TBlockMap = std::unordered_map<TKey, std::vector<uint32_t>, TKeyHash>;
    using TNameMap = std::unordered_map<std::string, std::vector<uint32_t>, TNameHash, std::equal_to<>>;
    struct THealth {
        std::atomic<int64_t> downUntil{0};  // steady clock, ns
        std::atomic<uint64_t> ok{0}, failed{0};
    };

    std::vector<TRule> rules_;
    std::vector<TUpstreamDef> upstreams_;
    std::vector<TRateRule> rates_;
    std::vector<TQuotaRule> quotas_;
    std::vector<TCapRule> caps_;
    std::vector<std::unique_ptr<THealth>> health_;
    TNameMap suffix_, exact_;
    // By family (0 IPv4, 1 IPv6) and prefix length; only lengths in use.
    std::vector<std::pair<int, TBlockMap>> blocks_[2];
    std::vector<uint32_t> rest_;
};

// Bytes per second: digits with K, M or G (powers of 1024); nullopt when
// it does not parse or is zero.
std::optional<uint64_t> ParseRate(std::string_view text);

// A block parsed from "addr" or "addr/bits"; nullopt when it does not.
std::optional<TBlock> ParseBlock(const std::string& text);
bool InBlock(const TBlock& b, const net::TIpAddress& a);

}  // namespace route
