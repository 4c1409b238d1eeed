#include "proxy/report/AccessLine.h"

#include <ctime>

namespace proxy {

const char* EndName(TEnd e) {
    switch (e) {
    case TEnd::Closed: return "closed";
    case TEnd::Reset: return "reset";
    case TEnd::Refused: return "refused";
    case TEnd::TimedOut: return "timed_out";
    }
    return "";
}

const char* RefusalName(TRefusal r) {
    switch (r) {
    case TRefusal::None: return "";
    case TRefusal::Hosts: return "hosts";
    case TRefusal::Login: return "login";
    case TRefusal::Rule: return "rule";
    case TRefusal::Limit: return "limit";
    case TRefusal::Quota: return "quota";
    case TRefusal::Timeout: return "timeout";
    case TRefusal::Connect: return "connect";
    }
    return "";
}

const char* ProtocolName(TClientProtocol p) {
    switch (p) {
    case TClientProtocol::Unknown: return "";
    case TClientProtocol::Socks4: return "socks4";
    case TClientProtocol::Socks5: return "socks5";
    case TClientProtocol::Http: return "http";
    }
    return "";
}

std::string Rfc3339(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    long frac = static_cast<long>(ms % 1000);
    if (frac < 0) {
        frac += 1000;
        --secs;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03ldZ", buf, frac);
    return out;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Length(const std::string& s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and beyond U+10FFFF are not UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

void Field(std::string& out, const char* name, const std::string& value) {
    out += ",\"";
    out += name;
    out += "\":";
    AppendJsonString(out, value);
}

void Number(std::string& out, const char* name, int64_t v) {
    out += ",\"";
    out += name;
    out += "\":";
    out += std::to_string(v);
}

}  // namespace

void AppendJsonString(std::string& out, const std::string& s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (size_t n = Utf8Length(s, i)) {
            out.append(s, i, n);
            i += n;
        } else {
            out += "\\\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
            ++i;
        }
    }
    out += '"';
}

std::string AccessLine(const TAccessRecord& r) {
    std::string out;
    out.reserve(320);
    out += "{\"start\":\"";
    out += Rfc3339(r.start);
    out += "\",\"end\":\"";
    out += Rfc3339(r.end);
    out += '"';
    Field(out, "kind", r.kind);
    Field(out, "protocol", ProtocolName(r.protocol));
    Field(out, "client", r.client);
    Field(out, "user", r.user);
    Field(out, "host", r.host);
    Number(out, "port", r.port);
    Field(out, "connected", r.connected);
    Field(out, "route", r.route);
    Number(out, "sent", r.sent);
    Number(out, "received", r.received);
    Field(out, "how", EndName(r.how));
    if (r.reason != TRefusal::None) Field(out, "reason", RefusalName(r.reason));
    out += "}\n";
    return out;
}

}  // namespace proxy
