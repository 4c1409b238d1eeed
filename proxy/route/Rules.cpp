/*
 * Turns the text of a rules file into routes, upstreams, rates, quotas and session caps, and
 * answers which of them apply to a connection. Parse reads line by line, resolves upstream names
 * once the whole text is read, and then builds an index over the routes. Decide uses that index to
 * find the first route in file order that fits; for a via route, Choose picks an alternative by
 * the health that MarkDown records. Rates, quotas and caps are plain lists where the first fit
 * wins. The Describe methods print the parsed rules as text, with passwords masked.
 */
#include "proxy/route/Rules.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

namespace route {

namespace {

// A mapped IPv6 address is matched as its IPv4 address.
net::TIpAddress Unmapped(const net::TIpAddress& a) {
    // The prefix ::ffff:0:0/96: ten zero bytes and two of 0xff, with the IPv4 address in the last
    // four. These move to the front of a default TIpAddress, which the code counts on being an
    // IPv4 one.
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!a.IsV6() || !std::equal(prefix, prefix + 12, a.bytes.begin())) return a;
    net::TIpAddress v4;
    std::copy(a.bytes.begin() + 12, a.bytes.end(), v4.bytes.begin());
    return v4;
}

void Mask(net::TIpAddress& a, int bits) {
    const int total = a.IsV6() ? 128 : 32;
    for (int i = bits; i < total; ++i) a.bytes[static_cast<size_t>(i / 8)] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
}

// The whole text must be digits: from_chars takes no sign or space for an unsigned type, the end
// pointer catches trailing text such as "80x", and ec catches a value too large for 32 bits. An
// empty text gives no value.
std::optional<uint32_t> Number(std::string_view s, uint32_t max) {
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
    return v;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool IsDomain(std::string_view s) {
    if (s.empty() || s.size() > 253 || s.front() == '.' || s.back() == '.') return false;
    bool letter = false;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) letter = true;
        else if (!std::isdigit(u) && c != '-' && c != '.' && c != '_') return false;
    }
    return letter && s.find("..") == std::string_view::npos;
}

const char* KindScheme(socks::THopKind k) {
    switch (k) {
    case socks::THopKind::Socks4: return "socks4";
    case socks::THopKind::Socks4a: return "socks4a";
    case socks::THopKind::Socks5: return "socks5";
    case socks::THopKind::Socks5h: return "socks5h";
    case socks::THopKind::Http: return "http";
    }
    return "";
}

std::string BlockText(const TBlock& b) {
    return net::IpText(b.base) + "/" + std::to_string(b.bits);
}

// scheme://[user:password@]host:port, host an IPv6 literal in brackets.
std::optional<socks::THop> ParseUrl(const std::string& url, std::string& why) {
    const size_t sep = url.find("://");
    if (sep == std::string::npos) {
        why = "an upstream's address is scheme://host:port";
        return std::nullopt;
    }
    socks::THop hop;
    const std::string scheme = Lower(url.substr(0, sep));
    if (scheme == "socks4") hop.kind = socks::THopKind::Socks4;
    else if (scheme == "socks4a") hop.kind = socks::THopKind::Socks4a;
    else if (scheme == "socks5") hop.kind = socks::THopKind::Socks5;
    else if (scheme == "socks5h") hop.kind = socks::THopKind::Socks5h;
    else if (scheme == "http") hop.kind = socks::THopKind::Http;
    else {
        why = "unknown kind of upstream \"" + scheme + "\" (socks4, socks4a, socks5, socks5h or http)";
        return std::nullopt;
    }
    std::string rest = url.substr(sep + 3);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // The last '@' ends the login and the first ':' inside it ends the user name, so a password
    // may hold both. bob:p@ss@proxy:8080 gives user bob, password p@ss and the rest proxy:8080.
    if (const size_t at = rest.rfind('@'); at != std::string::npos) {
        const std::string login = rest.substr(0, at);
        rest = rest.substr(at + 1);
        const size_t colon = login.find(':');
        hop.user = login.substr(0, colon);
        if (colon != std::string::npos) hop.password = login.substr(colon + 1);
        if (hop.user.empty()) {
            why = "a login needs a user name";
            return std::nullopt;
        }
        if (hop.kind == socks::THopKind::Socks4 || hop.kind == socks::THopKind::Socks4a) {
            if (!hop.password.empty()) {
                why = "SOCKS4 has no password, only a user id";
                return std::nullopt;
            }
        }
    }
    size_t colon;
    // In brackets, the colon before the port is the one right after ']'. [2001:db8::1]:1080 gives
    // the host 2001:db8::1 and the port 1080.
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            why = "an upstream needs host:port";
            return std::nullopt;
        }
        hop.host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        // The last colon splits host from port. An IPv6 address without brackets gets through here
        // with colons left in its host, and the character check below then refuses it.
        colon = rest.rfind(':');
        if (colon == std::string::npos || colon == 0) {
            why = "an upstream needs host:port";
            return std::nullopt;
        }
        hop.host = rest.substr(0, colon);
    }
    hop.port = rest.substr(colon + 1);
    // A name or an address: an IPv6 one only in brackets.
    const bool bracketed = rest.front() == '[';
    const bool plain = !hop.host.empty() && std::all_of(hop.host.begin(), hop.host.end(), [&](char c) {
        const auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) || c == '.' || c == '-' || c == '_' || (bracketed && c == ':');
    });
    if (!plain) {
        why = "bad upstream host \"" + hop.host + "\"";
        return std::nullopt;
    }
    // The port stays text in the hop; the number is only for the check. An empty port and port 0
    // both fail.
    auto port = Number(hop.port, 65535);
    if (!port || *port == 0) {
        why = "bad port \"" + hop.port + "\"";
        return std::nullopt;
    }
    return hop;
}

}  // namespace

// An address without a slash is a block of its full length, 32 or 128 bits. No result means the
// text is neither address nor block, which Parse uses to go on and try a route's word as a domain.
std::optional<TBlock> ParseBlock(const std::string& text) {
    const size_t slash = text.find('/');
    auto addr = net::ParseIpLiteral(text.substr(0, slash));
    if (!addr) return std::nullopt;
    TBlock b;
    b.base = Unmapped(*addr);
    const int total = b.base.IsV6() ? 128 : 32;
    b.bits = total;
    if (slash != std::string::npos) {
        // The length is checked against the family as written, so a mapped address may have up to
        // 128 bits here.
        auto bits = Number(std::string_view(text).substr(slash + 1), addr->IsV6() ? 128 : 32);
        if (!bits) return std::nullopt;
        // A mapped block (::ffff:10.0.0.0/104) is the IPv4 block it means.
        b.bits = static_cast<int>(*bits) - (addr->IsV6() && !b.base.IsV6() ? 96 : 0);
        if (b.bits < 0) return std::nullopt;
    }
    Mask(b.base, b.bits);
    return b;
}

// Masks a copy of the address to the block's length and compares it with the base, which
// ParseBlock has masked already. Families must agree; a mapped IPv6 address has to be unmapped by
// the caller to fit an IPv4 block.
bool InBlock(const TBlock& b, const net::TIpAddress& a) {
    if (a.family != b.base.family) return false;
    net::TIpAddress m = a;
    Mask(m, b.bits);
    return m == b.base;
}

TRules TRules::Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ERules(path + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    // The directory of the rules file is the base for relative password files: /etc/proxy/rules
    // gives /etc/proxy, and a bare file name gives the current directory.
    const size_t slash = path.rfind('/');
    return Parse(text.str(), path, slash == std::string::npos ? "." : path.substr(0, slash));
}

// The first word of a line picks its kind, and each branch checks its words, stores the result and
// goes on to the next line. The first error throws ERules with the file name and line number, so a
// caller never gets a half-read set. Routes may name upstreams defined further down, so their
// names wait in pending until the text is read.
TRules TRules::Parse(const std::string& text, const std::string& fileName, const std::string& baseDir) {
    TRules r;
    // The rule is kept by index, since rules_ may move its elements as it grows. The outer list
    // holds the alternatives of a via action, the inner one the hops of a chain.
    struct TPending {
        size_t rule;
        std::vector<std::vector<std::string>> names;
    };
    std::vector<TPending> pending;
    std::istringstream lines(text);
    std::string line;
    size_t number = 0;
    while (std::getline(lines, line)) {
        ++number;
        // Builds the exception without throwing it; the throw stays at the place of the error.
        auto fail = [&](const std::string& why) {
            return ERules(fileName + ", line " + std::to_string(number) + ": " + why);
        };
        // A '#' cuts the line wherever it stands, even inside an upstream's address. A password
        // that holds one can come from a password file, whose line is not cut.
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::vector<std::string> w;
        // Splitting at white space also drops the '\r' of a line that ends in CRLF.
        for (std::string word; words >> word;) w.push_back(word);
        if (w.empty()) continue;
        if (w[0] == "upstream") {
            if (w.size() < 3) throw fail("upstream NAME URL");
            TUpstreamDef def;
            std::string why;
            auto hop = ParseUrl(w[2], why);
            if (!hop) throw fail(why);
            def.hop = std::move(*hop);
            def.hop.name = w[1];
            // These two characters separate names in a via list, so a name holding one could not
            // be referred to.
            if (w[1].find_first_of(",>") != std::string::npos) throw fail("an upstream's name holds no ',' or '>'");
            for (const auto& u : r.upstreams_)
                if (u.hop.name == w[1]) throw fail("upstream \"" + w[1] + "\" is already named");
            for (size_t i = 3; i < w.size(); ++i) {
                if (w[i].rfind("down=", 0) == 0) {
                    // Zero is allowed: MarkDown then sets the end of the pause to the present
                    // moment, and Up counts the upstream as up again at once.
                    auto s = Number(std::string_view(w[i]).substr(5), 86400);
                    if (!s) throw fail("down= takes seconds, not \"" + w[i].substr(5) + "\"");
                    def.down = std::chrono::seconds(*s);
                } else if (w[i].rfind("password-file=", 0) == 0) {
                    std::string path = w[i].substr(14);
                    // A relative path is taken from the rules file's directory, so it does not
                    // depend on where the process was started.
                    if (!path.empty() && path.front() != '/') path = baseDir + "/" + path;
                    std::ifstream pf(path, std::ios::binary);
                    std::string secret;
                    // Only the first line is the password, and it replaces one given in the
                    // address. An empty file fails in getline and is reported like one that cannot
                    // be opened.
                    if (!pf || !std::getline(pf, secret)) throw fail("password file " + path + " cannot be read");
                    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
                    if (def.hop.user.empty()) throw fail("a password file needs a user name in the address");
                    def.hop.password = secret;
                } else {
                    throw fail("unknown upstream option \"" + w[i] + "\"");
                }
            }
            r.upstreams_.push_back(std::move(def));
            continue;
        }
        if (w[0] == "limit") {
            // At least one rate must follow the name or block. A way that is not given stays 0,
            // which a share treats as free.
            if (w.size() < 4 || (w[1] != "user" && w[1] != "client")) throw fail("limit user NAME|client CIDR down=RATE up=RATE");
            TRateRule rate;
            rate.line = number;
            if (w[1] == "client") {
                rate.client = ParseBlock(w[2]);
                if (!rate.client) throw fail("\"" + w[2] + "\" is no address or block");
            } else {
                rate.user = w[2];
            }
            uint64_t down = 0, up = 0;
            for (size_t i = 3; i < w.size(); ++i) {
                // The test picks both the variable to set and the length to cut, 5 for "down=" and
                // 3 for "up=". When a way is given twice, the later value stays.
                const bool isDown = w[i].rfind("down=", 0) == 0;
                if (!isDown && w[i].rfind("up=", 0) != 0) throw fail("unknown limit option \"" + w[i] + "\"");
                const std::string value = w[i].substr(isDown ? 5 : 3);
                auto v = ParseRate(value);
                if (!v) throw fail("a rate is bytes per second, with K, M or G: not \"" + value + "\"");
                (isDown ? down : up) = *v;
            }
            // The share is held by shared_ptr, so all pairs under this line count into one object,
            // and it lives on while a pair still holds it.
            rate.share = std::make_shared<TRateShare>(down, up);
            r.rates_.push_back(std::move(rate));
            continue;
        }
        if (w[0] == "quota") {
            if (w.size() != 4 || (w[1] != "user" && w[1] != "client"))
                throw fail("quota user NAME|client CIDR AMOUNT/day|week|month|total");
            TQuotaRule q;
            q.line = number;
            if (w[1] == "client") {
                q.client = ParseBlock(w[2]);
                if (!q.client) throw fail("\"" + w[2] + "\" is no address or block");
            } else {
                q.user = w[2];
            }
            auto amount = ParseQuota(w[3]);
            if (!amount) throw fail("a quota is bytes with K, M or G, then /day, /week, /month or /total: not \"" + w[3] + "\"");
            // As with a rate, one counter serves the whole line and is shared by whoever counts
            // against it.
            q.count = std::make_shared<TQuotaCount>(amount->bytes, amount->period);
            r.quotas_.push_back(std::move(q));
            continue;
        }
        if (w[0] == "sessions") {
            if (w.size() != 4 || (w[1] != "user" && w[1] != "client")) throw fail("sessions user NAME|client CIDR N");
            TCapRule c;
            c.line = number;
            if (w[1] == "client") {
                c.client = ParseBlock(w[2]);
                if (!c.client) throw fail("\"" + w[2] + "\" is no address or block");
            } else {
                c.user = w[2];
            }
            // The range is 1 to 1000000; 0 is refused, so a cap cannot be used to shut a user out.
            auto n = Number(w[3], 1000000);
            if (!n || *n == 0) throw fail("sessions takes a number of pairs, not \"" + w[3] + "\"");
            c.cap = std::make_shared<TSessionCap>(*n);
            r.caps_.push_back(std::move(c));
            continue;
        }
        if (w[0] != "route") throw fail("unknown line \"" + w[0] + "\" (upstream, route, limit, quota or sessions)");
        TRule rule;
        rule.line = number;
        size_t i = 1;
        bool any = false, some = false;
        // Reads match words in any order until an action word. The index i is shared with the
        // action part below, which goes on from where this loop stops.
        for (; i < w.size(); ++i) {
            const std::string& t = w[i];
            if (t == "direct" || t == "block" || t == "via") break;
            some = true;
            // Sets nothing in the match: a match left at its defaults fits every connection. The
            // word only satisfies the demand for a match, so "any port 80" means the same as "port
            // 80".
            if (t == "any") {
                any = true;
            } else if (t == "port") {
                if (++i >= w.size()) throw fail("port N or port N-M");
                if (rule.match.portLow != 0 || rule.match.portHigh != 65535) throw fail("two port matches");
                // A single port is a range of one. 8000-8080 gives low 8000 and high 8080, both
                // included; with either side missing, as in "-80", Number gets an empty text and
                // the line is refused.
                const size_t dash = w[i].find('-');
                auto lo = Number(std::string_view(w[i]).substr(0, dash), 65535);
                auto hi = dash == std::string::npos ? lo : Number(std::string_view(w[i]).substr(dash + 1), 65535);
                if (!lo || !hi || *lo > *hi) throw fail("bad port \"" + w[i] + "\"");
                rule.match.portLow = static_cast<uint16_t>(*lo);
                rule.match.portHigh = static_cast<uint16_t>(*hi);
            } else if (t == "client") {
                if (++i >= w.size()) throw fail("client ADDRESS or client CIDR");
                if (rule.match.client) throw fail("two client matches");
                rule.match.client = ParseBlock(w[i]);
                if (!rule.match.client) throw fail("bad client block \"" + w[i] + "\"");
            } else if (t == "user") {
                if (++i >= w.size()) throw fail("user NAME");
                if (rule.match.user) throw fail("two user matches");
                rule.match.user = w[i];
            } else if (auto b = ParseBlock(t)) {
                // A route has one destination, block or domain. Index files a rule under one of
                // them only, so a rule with both could not be found by the other.
                if (rule.match.destination || !rule.match.domain.empty()) throw fail("two destinations");
                rule.match.destination = b;
            } else {
                if (rule.match.destination || !rule.match.domain.empty()) throw fail("two destinations");
                // A leading '=' limits the rule to that very name; without it the names below the
                // domain fit as well. The domain is stored in lower case because Decide lowers the
                // host before comparing.
                const bool exact = t.front() == '=';
                const std::string d = Lower(std::string_view(t).substr(exact ? 1 : 0));
                if (!IsDomain(d)) throw fail("unknown match \"" + t + "\"");
                // Printed back, a domain spelled as a word of the rules would read as that word.
                if (!exact && (d == "any" || d == "port" || d == "client" || d == "user" || d == "direct" ||
                               d == "block" || d == "via" || d == "from"))
                    throw fail("\"" + t + "\" is a word of the rules; the domain itself is =" + d);
                rule.match.domain = d;
                rule.match.exact = exact;
            }
        }
        (void)any;
        if (!some) throw fail("a route needs a match (any, for every connection)");
        if (i >= w.size()) throw fail("a route needs an action: direct, direct from ADDRESS, via NAME or block");
        const std::string& act = w[i++];
        if (act == "block") {
            rule.action.kind = TActionKind::Block;
        } else if (act == "direct") {
            rule.action.kind = TActionKind::Direct;
            if (i < w.size() && w[i] == "from") {
                if (++i >= w.size()) throw fail("direct from ADDRESS or direct from same");
                if (w[i] == "same") {
                    rule.action.fromSame = true;
                } else {
                    // Parsed only to check it; the address is kept as text for the action.
                    if (!net::ParseIpLiteral(w[i])) throw fail("bad source address \"" + w[i] + "\"");
                    rule.action.from = w[i];
                }
                ++i;
            }
        } else {
            rule.action.kind = TActionKind::Via;
            if (i >= w.size()) throw fail("via NAME[,NAME...] or via NAME>NAME");
            // The current size of rules_ is the index this rule gets when it is pushed at the end
            // of the line, so nothing may be pushed in between.
            TPending p{r.rules_.size(), {}};
            std::string_view list = w[i++];
            // Commas separate alternatives and '>' the hops within one: "a>b,c" becomes the chains
            // {a, b} and {c}. A doubled comma or a dangling '>' shows as an empty name.
            while (!list.empty()) {
                const size_t comma = list.find(',');
                std::string_view alt = list.substr(0, comma);
                std::vector<std::string> chain;
                while (true) {
                    const size_t gt = alt.find('>');
                    chain.emplace_back(alt.substr(0, gt));
                    if (chain.back().empty()) throw fail("an empty upstream name in \"" + w[i - 1] + "\"");
                    if (gt == std::string_view::npos) break;
                    alt.remove_prefix(gt + 1);
                }
                p.names.push_back(std::move(chain));
                if (comma == std::string_view::npos) break;
                list.remove_prefix(comma + 1);
                // After a closing comma the rest is empty and the loop would simply end, so that
                // case is caught here.
                if (list.empty()) throw fail("an empty upstream name in \"" + w[i - 1] + "\"");
            }
            // Choose marks tried alternatives as bits of a uint64_t, which has room for 64.
            if (p.names.size() > kMaxAlternatives) throw fail("more than 64 upstreams in one route");
            pending.push_back(std::move(p));
        }
        if (i < w.size()) throw fail("\"" + w[i] + "\" after the action");
        r.rules_.push_back(std::move(rule));
    }
    // Upstreams may be named anywhere in the file.
    for (auto& p : pending) {
        // Names become positions in upstreams_, which is complete now and must keep its order from
        // here on. An unknown name is reported with the line of its route, not the last line read.
        TRule& rule = r.rules_[p.rule];
        for (const auto& chain : p.names) {
            std::vector<uint32_t> hops;
            for (const auto& name : chain) {
                auto it = std::find_if(r.upstreams_.begin(), r.upstreams_.end(),
                                       [&](const TUpstreamDef& u) { return u.hop.name == name; });
                if (it == r.upstreams_.end())
                    throw ERules(fileName + ", line " + std::to_string(rule.line) + ": no upstream named \"" + name +
                                 "\"");
                hops.push_back(static_cast<uint32_t>(it - r.upstreams_.begin()));
            }
            rule.action.via.push_back(std::move(hops));
        }
    }
    // health_ runs parallel to upstreams_, one entry for each at the same index. The entries sit
    // behind pointers because atomics cannot be moved, and so that const methods can update them.
    for (size_t u = 0; u < r.upstreams_.size(); ++u) r.health_.push_back(std::make_unique<THealth>());
    // Comes last, as the index stores positions in the finished rules_.
    r.Index();
    return r;
}

namespace {
// The first bits of an address as a key: two words, masked.
template <class K>
K KeyOf(const net::TIpAddress& a, int bits) {
    K k;
    // The first byte ends up at the top of hi, so the leading bits of the address are the leading
    // bits of the key. An IPv4 address fills the upper half of hi.
    for (size_t i = 0; i < 8; ++i) {
        k.hi = (k.hi << 8) | a.bytes[i];
        k.lo = (k.lo << 8) | a.bytes[i + 8];
    }
    if (bits <= 64) {
        k.hi &= bits == 0 ? 0 : ~uint64_t{0} << (64 - bits);
        k.lo = 0;
    } else if (bits < 128) {
        k.lo &= ~uint64_t{0} << (128 - bits);
    }
    return k;
}
}  // namespace

// Files each rule in one place: by domain text, by block, or in rest_ when it names no
// destination. Rules are visited in file order, so every list of indexes is ascending, which the
// scan in Decide needs to stop early.
void TRules::Index() {
    for (uint32_t i = 0; i < rules_.size(); ++i) {
        const TMatch& m = rules_[i].match;
        if (!m.domain.empty()) {
            (m.exact ? exact_ : suffix_)[m.domain].push_back(i);
        } else if (m.destination) {
            // Blocks are grouped by family and then by length, each length with its own map.
            // Decide then needs one lookup per length in use, however many blocks share it.
            auto& lengths = blocks_[m.destination->base.IsV6() ? 1 : 0];
            auto it = std::find_if(lengths.begin(), lengths.end(),
                                   [&](const auto& p) { return p.first == m.destination->bits; });
            if (it == lengths.end()) {
                lengths.emplace_back(m.destination->bits, TBlockMap{});
                it = lengths.end() - 1;
            }
            it->second[KeyOf<TKey>(m.destination->base, m.destination->bits)].push_back(i);
        } else {
            rest_.push_back(i);
        }
    }
}

// Tests every condition of a rule; one that is not set passes. dest must be unmapped, and host in
// lower case without a final dot, as Decide prepares them. The index only proposes candidates by
// destination, so port, user and client are settled here.
bool TRules::FullMatch(const TRule& rule, const TRequest& r, const net::TIpAddress* dest,
                       std::string_view host) const {
    const TMatch& m = rule.match;
    if (r.port < m.portLow || r.port > m.portHigh) return false;
    if (m.user && *m.user != r.user) return false;
    // A rule with a client block does not fit a request whose client address is unknown.
    if (m.client && !(r.client && InBlock(*m.client, Unmapped(*r.client)))) return false;
    if (m.destination && !(dest && InBlock(*m.destination, *dest))) return false;
    if (!m.domain.empty()) {
        if (host.size() < m.domain.size()) return false;
        if (host.substr(host.size() - m.domain.size()) != m.domain) return false;
        if (host.size() != m.domain.size() && (m.exact || host[host.size() - m.domain.size() - 1] != '.'))
            return false;
    }
    return true;
}

uint32_t TRules::Decide(const TRequest& r) const { return Decide(r, false); }

// Tests the rules one after another, which gives the answer the index has to agree with.
uint32_t TRules::DecideWithoutIndex(const TRequest& r) const { return Decide(r, true); }

// Returns the position of the first rule in file order that fits, or kNone. The request becomes
// either an address or a lower-case name, then the index lists that could hold a fitting rule are
// scanned and the lowest position wins. kNone has to be above every position, since best starts
// there and only goes down.
uint32_t TRules::Decide(const TRequest& r, bool linear) const {
    uint32_t best = kNone;
    net::TIpAddress destStore;
    const net::TIpAddress* dest = nullptr;
    // A buffer on the stack spares an allocation per request. A host that does not fit leaves both
    // host and dest unset, so only rules without a destination can fit it.
    char lower[256];
    std::string_view host;
    // When an address is given the host is not looked at, so domain rules do not fit such a
    // request.
    if (r.address) {
        destStore = Unmapped(*r.address);
        dest = &destStore;
    } else if (!r.host.empty() && r.host.size() < sizeof lower) {
        // A name written as an address is that address.
        bool digits = true;
        for (size_t i = 0; i < r.host.size(); ++i) {
            const auto c = static_cast<unsigned char>(r.host[i]);
            lower[i] = static_cast<char>(std::tolower(c));
            // A letter beyond a to f cannot be part of an address, so most names skip the parse
            // and the string it needs. A name such as "cafe" is tried, fails and stays a name.
            if (std::isalpha(c) && !std::isxdigit(c)) digits = false;
        }
        host = std::string_view(lower, r.host.size());
        if (digits) {
            if (auto a = net::ParseIpLiteral(std::string(host))) {
                destStore = Unmapped(*a);
                dest = &destStore;
                // With the host cleared, block rules apply to this request and domain rules do
                // not.
                host = {};
            }
        }
        // "example.com." is the same name with its root dot written out; the rules hold domains
        // without it.
        if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    }
    if (linear) {
        for (uint32_t i = 0; i < rules_.size(); ++i)
            if (FullMatch(rules_[i], r, dest, host)) return i;
        return kNone;
    }
    auto scan = [&](const std::vector<uint32_t>& list) {
        for (uint32_t i : list) {
            // Positions in a list ascend, so the first fit is the best one of that list, and
            // nothing from best onward can improve the result.
            if (i >= best) return;
            if (FullMatch(rules_[i], r, dest, host)) {
                best = i;
                return;
            }
        }
    };
    if (!host.empty()) {
        if (auto it = exact_.find(host); it != exact_.end()) scan(it->second);
        for (std::string_view s = host;;) {
            if (auto it = suffix_.find(s); it != suffix_.end()) scan(it->second);
            const size_t dot = s.find('.');
            if (dot == std::string_view::npos) break;
            s.remove_prefix(dot + 1);
        }
    }
    if (dest) {
        // The address is masked to each length in use and looked up there; a hit means it lies in
        // that block.
        for (const auto& [bits, map] : blocks_[dest->IsV6() ? 1 : 0]) {
            if (auto it = map.find(KeyOf<TKey>(*dest, bits)); it != map.end()) scan(it->second);
        }
    }
    // These rules name no destination, so no lookup can rule them out; scanned last, they often
    // stop at once against a low best.
    scan(rest_);
    return best;
}

// The end of a pause is kept as a tick count of TClock. The moment it is reached already counts as
// up.
bool TRules::Up(uint32_t u, TClock::time_point now) const {
    return health_[u]->downUntil.load(std::memory_order_relaxed) <= now.time_since_epoch().count();
}

// Picks the first alternative that is not tried yet and whose hops are all up; tried has bit i set
// for alternative i. With three alternatives, tried = 1 and the second one down, the result is 2.
int TRules::Choose(const TAction& a, uint64_t tried, TClock::time_point now) const {
    for (size_t i = 0; i < a.via.size(); ++i) {
        if (tried & (uint64_t{1} << i)) continue;
        bool up = true;
        for (uint32_t u : a.via[i]) up = up && Up(u, now);
        if (up) return static_cast<int>(i);
    }
    // When all are down before the first try, the first alternative is used anyway, so a route is
    // not dead while its pauses run. Once something was tried, -1 ends the search.
    return tried == 0 && !a.via.empty() ? 0 : -1;
}

// The pause runs from now and replaces an earlier one. The cast brings the sum to the clock's own
// ticks, the unit Up compares in.
void TRules::MarkDown(uint32_t u, TClock::time_point now) const {
    const auto until = now + upstreams_[u].down;
    health_[u]->downUntil.store(std::chrono::duration_cast<TClock::duration>(until.time_since_epoch()).count(),
                                std::memory_order_relaxed);
}

void TRules::Count(uint32_t u, bool ok) const {
    (ok ? health_[u]->ok : health_[u]->failed).fetch_add(1, std::memory_order_relaxed);
}

uint64_t TRules::Requests(uint32_t u, bool ok) const {
    return (ok ? health_[u]->ok : health_[u]->failed).load(std::memory_order_relaxed);
}

// Writes the action in the words Parse reads, with chains joined by '>' and alternatives by ',',
// as in "via a>b,c". Upstream names come from their positions, so names must be resolved first.
std::string TRules::DescribeAction(const TAction& a) const {
    switch (a.kind) {
    case TActionKind::Block: return "block";
    case TActionKind::Direct:
        if (a.fromSame) return "direct from same";
        return a.from.empty() ? "direct" : "direct from " + a.from;
    case TActionKind::Via: {
        std::string s = "via ";
        for (size_t i = 0; i < a.via.size(); ++i) {
            if (i) s += ',';
            for (size_t j = 0; j < a.via[i].size(); ++j) {
                if (j) s += '>';
                s += upstreams_[a.via[i][j]].hop.name;
            }
        }
        return s;
    }
    }
    return "";
}

// Reads digits with an optional capital K, M or G: "10M" is 10 * 1048576 = 10485760. A suffix
// alone leaves no digits and is refused. Zero is refused as well, since in a share it would mean
// no limit.
std::optional<uint64_t> ParseRate(std::string_view text) {
    uint64_t scale = 1;
    if (!text.empty()) {
        switch (text.back()) {
        case 'K': scale = 1024; break;
        case 'M': scale = 1024 * 1024; break;
        case 'G': scale = 1024ull * 1024 * 1024; break;
        default: break;
        }
        if (scale != 1) text.remove_suffix(1);
    }
    if (text.empty() || text.size() > 12) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v == 0) return std::nullopt;
    return v * scale;
}

// The first limit line whose block holds the client decides, so a narrow block has to stand above
// a wider one. Null means no line applies.
std::shared_ptr<TRateShare> TRules::ClientRate(const net::TIpAddress& client) const {
    for (const auto& r : rates_)
        if (r.client && InBlock(*r.client, client)) return r.share;
    return nullptr;
}

// Lines for clients are skipped, as their user is empty. A connection without a login has no user
// rate.
std::shared_ptr<TRateShare> TRules::UserRate(std::string_view user) const {
    if (user.empty()) return nullptr;
    for (const auto& r : rates_)
        if (!r.client && r.user == user) return r.share;
    return nullptr;
}

// Splits at the first slash: "10G/day" gives the period day and 10 * 1073741824 = 10737418240
// bytes. Both parts are required, and the period must match a word exactly, so "10G/day/x" fails.
std::optional<TQuotaAmount> ParseQuota(std::string_view text) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view per = text.substr(slash + 1);
    TQuotaAmount a;
    if (per == "day") a.period = TQuotaPeriod::Day;
    else if (per == "week") a.period = TQuotaPeriod::Week;
    else if (per == "month") a.period = TQuotaPeriod::Month;
    else if (per == "total") a.period = TQuotaPeriod::Total;
    else return std::nullopt;
    auto bytes = ParseRate(text.substr(0, slash));
    if (!bytes) return std::nullopt;
    a.bytes = *bytes;
    return a;
}

const char* PeriodName(TQuotaPeriod p) {
    switch (p) {
    case TQuotaPeriod::Day: return "day";
    case TQuotaPeriod::Week: return "week";
    case TQuotaPeriod::Month: return "month";
    case TQuotaPeriod::Total: return "total";
    }
    return "";
}

// Returns a position in quotas_ rather than the counter, so the same number also serves
// DescribeQuota; -1 when no block holds the client.
int TRules::ClientQuota(const net::TIpAddress& client) const {
    for (size_t i = 0; i < quotas_.size(); ++i)
        if (quotas_[i].client && InBlock(*quotas_[i].client, client)) return static_cast<int>(i);
    return -1;
}

// Positions count client and user lines together, so a result here and one from ClientQuota refer
// to the same list.
int TRules::UserQuota(std::string_view user) const {
    if (user.empty()) return -1;
    for (size_t i = 0; i < quotas_.size(); ++i)
        if (!quotas_[i].client && quotas_[i].user == user) return static_cast<int>(i);
    return -1;
}

// The amount is printed in plain bytes: a line written with 1K shows 1024. i must be a valid
// position, not the -1 of a failed search.
std::string TRules::DescribeQuota(size_t i) const {
    const TQuotaRule& q = quotas_[i];
    return (q.client ? "quota client " + BlockText(*q.client) : "quota user " + q.user) + " " +
           std::to_string(q.count->limit) + "/" + PeriodName(q.count->period);
}

// Works like ClientQuota on the session caps: first fitting block in file order, or -1.
int TRules::ClientCap(const net::TIpAddress& client) const {
    for (size_t i = 0; i < caps_.size(); ++i)
        if (caps_[i].client && InBlock(*caps_[i].client, client)) return static_cast<int>(i);
    return -1;
}

int TRules::UserCap(std::string_view user) const {
    if (user.empty()) return -1;
    for (size_t i = 0; i < caps_.size(); ++i)
        if (!caps_[i].client && caps_[i].user == user) return static_cast<int>(i);
    return -1;
}

// Like DescribeQuota, needs a valid position in caps_.
std::string TRules::DescribeCap(size_t i) const {
    const TCapRule& c = caps_[i];
    return (c.client ? "sessions client " + BlockText(*c.client) : "sessions user " + c.user) + " " +
           std::to_string(c.cap->max);
}

// Prints the sections in a fixed order: upstreams, limits, quotas, session caps, routes. Within
// each section file order is kept, which matters as the first fit decides.
std::string TRules::Describe() const {
    std::string out;
    for (const auto& u : upstreams_) {
        out += "upstream " + u.hop.name + " " + KindScheme(u.hop.kind) + "://";
        // A password shows as ***, so the text tells that one is set without giving it away.
        if (!u.hop.user.empty()) out += u.hop.user + (u.hop.password.empty() ? "" : ":***") + "@";
        // Only an IPv6 host holds a colon; the brackets ParseUrl removed are put back.
        const bool v6 = u.hop.host.find(':') != std::string::npos;
        out += (v6 ? "[" + u.hop.host + "]" : u.hop.host) + ":" + u.hop.port;
        out += " down=" + std::to_string(u.down.count()) + "\n";
    }
    for (const auto& r : rates_) {
        out += r.client ? "limit client " + BlockText(*r.client) : "limit user " + r.user;
        // A way whose rate is 0 is free and left out.
        for (bool up : {false, true})
            if (uint64_t v = (up ? r.share->up : r.share->down).load(std::memory_order_relaxed))
                out += (up ? " up=" : " down=") + std::to_string(v);
        out += '\n';
    }
    for (size_t i = 0; i < quotas_.size(); ++i) out += DescribeQuota(i) + "\n";
    for (size_t i = 0; i < caps_.size(); ++i) out += DescribeCap(i) + "\n";
    for (const auto& r : rules_) {
        out += "route";
        const TMatch& m = r.match;
        // Stays true while no condition is printed. The line then needs the word any, since a
        // route without a match is refused by Parse.
        bool any = true;
        if (m.destination) {
            out += ' ';
            out += BlockText(*m.destination);
            any = false;
        }
        if (!m.domain.empty()) {
            out += m.exact ? " =" : " ";
            out += m.domain;
            any = false;
        }
        // The full range is the default and stands for no port match; a range of one port prints
        // as a single number.
        if (m.portLow != 0 || m.portHigh != 65535) {
            out += " port " + std::to_string(m.portLow);
            if (m.portHigh != m.portLow) out += "-" + std::to_string(m.portHigh);
            any = false;
        }
        if (m.client) {
            out += " client ";
            out += BlockText(*m.client);
            any = false;
        }
        if (m.user) {
            out += " user ";
            out += *m.user;
            any = false;
        }
        if (any) out += " any";
        out += ' ';
        out += DescribeAction(r.action);
        out += '\n';
    }
    return out;
}

}  // namespace route
