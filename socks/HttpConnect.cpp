#include "socks/HttpConnect.h"

#include "net/Address.h"
#include "net/SockError.h"

#include <cstring>
#include <utility>

namespace socks {

namespace {

constexpr char kPrefix[] = "HTTP/";
constexpr size_t kPrefixLen = sizeof kPrefix - 1;

bool Digit(char c) { return c >= '0' && c <= '9'; }

// The reason phrase as a log may show it: printable and short.
std::string Printable(const std::string& s) {
    std::string out;
    for (char c : s.substr(0, 80)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

int StatusError(int status) {
    if (status == 401 || status == 403 || status == 407) return net::kErrAccess;
    if (status == 504) return net::kErrTimedOut;
    return net::kErrRefused;
}

}  // namespace

std::string Base64(const std::string& text) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((text.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(text[i]) << 16 | static_cast<uint8_t>(text[i + 1]) << 8 |
                     static_cast<uint8_t>(text[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out += table[(v >> k) & 63];
    }
    if (i < text.size()) {
        uint32_t v = static_cast<uint8_t>(text[i]) << 16;
        if (i + 1 < text.size()) v |= static_cast<uint8_t>(text[i + 1]) << 8;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < text.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

THttpConnect::THttpConnect(std::string user, std::string password, TTarget target)
    : user_(std::move(user)), password_(std::move(password)), target_(std::move(target)) {}

TFeed THttpConnect::Begin() {
    for (char c : target_.host + user_ + password_)
        if (c == '\r' || c == '\n' || c == '\0') return Failed("a line break in the request", net::kErrRefused);
    auto a = net::ParseIpLiteral(target_.host);
    std::string authority =
        (a && a->IsV6() ? "[" + target_.host + "]" : target_.host) + ":" + std::to_string(target_.port);
    std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!user_.empty()) head += "Proxy-Authorization: Basic " + Base64(user_ + ":" + password_) + "\r\n";
    head += "\r\n";
    TFeed f;
    f.send.assign(head.begin(), head.end());
    return f;
}

bool THttpConnect::Line(const std::string& line, TFeed& f) {
    if (status_ != 0) {
        if (line.empty()) f.status = TStatus::Done;
        return true;
    }
    // HTTP/1.x NNN reason
    if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || !Digit(line[7]) || line[8] != ' ' ||
        !Digit(line[9]) || !Digit(line[10]) || !Digit(line[11]) || (line.size() > 12 && line[12] != ' ')) {
        f = Failed("not an HTTP reply", net::kErrRefused);
        return false;
    }
    status_ = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    if (status_ >= 200 && status_ < 300) return true;
    std::string reason = line.size() > 13 ? Printable(line.substr(13)) : "";
    f = Failed("answered " + std::to_string(status_) + (reason.empty() ? "" : " " + reason), StatusError(status_));
    return false;
}

TFeed THttpConnect::Feed(const uint8_t* data, size_t n) {
    TFeed f;
    if (n == 0) return f;
    const char* text = reinterpret_cast<const char*>(data);
    // Garbage is known by its first bytes, without waiting for a line end.
    if (status_ == 0 && std::memcmp(text, kPrefix, n < kPrefixLen ? n : kPrefixLen) != 0)
        return Failed("not an HTTP reply", net::kErrRefused);
    size_t pos = 0;
    while (f.status == TStatus::More) {
        const void* nl = std::memchr(text + pos, '\n', n - pos);
        if (!nl) {
            if (headSize_ + (n - pos) > kMaxHead) return Failed("answer head too long", net::kErrRefused);
            break;
        }
        size_t end = static_cast<size_t>(static_cast<const char*>(nl) - text);
        size_t lineEnd = end > pos && text[end - 1] == '\r' ? end - 1 : end;
        headSize_ += end + 1 - pos;
        if (headSize_ > kMaxHead) return Failed("answer head too long", net::kErrRefused);
        if (!Line(std::string(text + pos, lineEnd - pos), f)) return f;
        pos = end + 1;
    }
    f.used = pos;
    return f;
}

}  // namespace socks
