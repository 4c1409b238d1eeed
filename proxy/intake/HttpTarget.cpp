#include "proxy/intake/HttpTarget.h"

#include "net/Address.h"
#include "proxy/intake/HttpHead.h"

namespace proxy::http {

namespace {

// Names are handed to the resolver or to an upstream as SOCKS4a: letters,
// digits, '-', '.', '_' only, and no longer than SOCKS4a carries.
constexpr size_t kMaxName = 255;

bool NameChar(unsigned char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' || c == '.' || c == '_';
}

std::optional<uint16_t> Port(std::string_view s) {
    if (s.empty() || s.size() > 5) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v == 0 || v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

// host[:port]; defaultPort 0: the port must be there.
std::optional<TTarget> Authority(std::string_view text, uint16_t defaultPort) {
    TTarget t;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        t.host = std::string(text.substr(1, close - 1));
        auto ip = net::ParseIpLiteral(t.host);
        if (!ip || !ip->IsV6()) return std::nullopt;
        t.literal = true;
        rest = text.substr(close + 1);
    } else {
        size_t colon = text.find(':');
        t.host = std::string(text.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
        if (t.host.empty() || t.host.size() > kMaxName) return std::nullopt;
        for (unsigned char c : t.host)
            if (!NameChar(c)) return std::nullopt;
        auto ip = net::ParseIpLiteral(t.host);
        t.literal = ip && !ip->IsV6();
    }
    if (rest.empty()) {
        if (defaultPort == 0) return std::nullopt;
        t.port = defaultPort;
    } else {
        if (rest.front() != ':') return std::nullopt;
        auto p = Port(rest.substr(1));
        if (!p) return std::nullopt;
        t.port = *p;
    }
    t.authority = std::string(text);
    return t;
}

}  // namespace

std::optional<TRequestLine> ParseRequestLine(std::string_view line) {
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return std::nullopt;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
    TRequestLine r;
    r.method = std::string(line.substr(0, sp1));
    r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view version = line.substr(sp2 + 1);
    if (!IsToken(r.method) || r.target.empty()) return std::nullopt;
    if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9')
        return std::nullopt;
    r.minorVersion = version[7] - '0';
    for (unsigned char c : r.target)
        if (c <= 0x20 || c >= 0x7f) return std::nullopt;
    return r;
}

std::optional<TTarget> ParseAuthority(std::string_view text) { return Authority(text, 0); }

std::optional<TTarget> ParseAbsolute(std::string_view text) {
    constexpr std::string_view scheme = "http://";
    if (text.size() < scheme.size() || !SameName(text.substr(0, scheme.size()), scheme)) return std::nullopt;
    text.remove_prefix(scheme.size());
    if (text.find('#') != std::string_view::npos) return std::nullopt;
    size_t end = text.find_first_of("/?");
    auto t = Authority(text.substr(0, end), 80);
    if (!t) return std::nullopt;
    std::string_view path = end == std::string_view::npos ? std::string_view{} : text.substr(end);
    t->path.clear();
    if (path.empty() || path.front() != '/') t->path.push_back('/');
    t->path.append(path);
    return t;
}

std::string HostPort(const TTarget& t) {
    bool v6 = t.host.find(':') != std::string::npos;
    return (v6 ? "[" + t.host + "]" : t.host) + ":" + std::to_string(t.port);
}

}  // namespace proxy::http
