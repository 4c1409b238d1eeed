#include "proxy/http/HttpMessage.h"

#include "net/SockError.h"

#include <cstring>
#include <strings.h>

namespace proxy::http {

namespace {

constexpr const char* kVia = " vantrelo";

const char* Reason(int status) {
    switch (status) {
    case kOk: return "OK";
    case kBadRequest: return "Bad Request";
    case kForbidden: return "Forbidden";
    case kAuthRequired: return "Proxy Authentication Required";
    case kHeadTooLarge: return "Request Header Fields Too Large";
    case kBadGateway: return "Bad Gateway";
    case kGatewayTimeout: return "Gateway Timeout";
    default: return "Error";
    }
}

std::string_view Body(int status) {
    switch (status) {
    case kBadRequest: return "The proxy could not read the request.\n";
    case kForbidden: return "The proxy does not connect to that destination.\n";
    case kAuthRequired: return "The proxy needs a login.\n";
    case kHeadTooLarge: return "The request's head is larger than the proxy takes.\n";
    case kBadGateway: return kNoConnection;
    case kGatewayTimeout: return "The destination did not answer in time.\n";
    default: return "\n";
    }
}

// The comma-separated options of every Connection field.
std::vector<std::string> ConnectionOptions(const std::vector<THeader>& headers) {
    std::vector<std::string> out;
    for (const auto& h : headers) {
        if (!SameName(h.name, "Connection")) continue;
        size_t i = 0;
        while (i <= h.value.size()) {
            size_t comma = h.value.find(',', i);
            if (comma == std::string::npos) comma = h.value.size();
            size_t a = i, b = comma;
            while (a < b && (h.value[a] == ' ' || h.value[a] == '\t')) ++a;
            while (b > a && (h.value[b - 1] == ' ' || h.value[b - 1] == '\t')) --b;
            if (b > a) out.emplace_back(h.value.substr(a, b - a));
            i = comma + 1;
        }
    }
    return out;
}

bool HopByHop(const std::string& name, const std::vector<std::string>& options) {
    for (const char* h : {"Connection", "Proxy-Connection", "Proxy-Authorization", "Proxy-Authenticate", "Keep-Alive",
                          "TE", "Trailer", "Upgrade"})
        if (SameName(name, h)) return true;
    for (const auto& o : options)
        if (SameName(name, o)) return true;
    return false;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
}

int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

int StatusFor(int sockError) {
    if (sockError == net::kErrTimedOut) return kGatewayTimeout;
    // The destination rules' refusal.
    if (sockError == net::kErrAccess) return kForbidden;
    return kBadGateway;
}

std::string Answer(int status, std::string_view text) {
    const std::string_view body = text.empty() ? Body(status) : text;
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    AppendField(out, "Content-Type", "text/plain");
    AppendField(out, "Content-Length", std::to_string(body.size()));
    AppendField(out, "Connection", "close");
    if (status == kAuthRequired) AppendField(out, "Proxy-Authenticate", "Basic realm=\"Vantrelo\"");
    out.append("\r\n");
    out.append(body);
    return out;
}

bool ConnectionNamesEndToEnd(const std::vector<THeader>& headers) {
    for (const auto& o : ConnectionOptions(headers))
        if (SameName(o, "Content-Length") || SameName(o, "Transfer-Encoding") || SameName(o, "Host")) return true;
    return false;
}

std::optional<TBodyFramer> RequestBody(const std::vector<THeader>& headers) {
    const THeader* length = nullptr;
    const THeader* coding = nullptr;
    for (const auto& h : headers) {
        if (SameName(h.name, "Content-Length")) {
            if (length) return std::nullopt;
            length = &h;
        } else if (SameName(h.name, "Transfer-Encoding")) {
            if (coding) return std::nullopt;
            coding = &h;
        }
    }
    if (length && coding) return std::nullopt;
    if (coding) {
        if (!SameName(coding->value, "chunked")) return std::nullopt;
        return TBodyFramer::Chunked();
    }
    if (!length) return TBodyFramer{};
    const std::string& v = length->value;
    if (v.empty() || v.size() > 18) return std::nullopt;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return TBodyFramer::Length(n);
}

namespace {

bool HasOption(const std::vector<THeader>& headers, std::string_view name) {
    for (const auto& o : ConnectionOptions(headers))
        if (SameName(o, name)) return true;
    return false;
}

}  // namespace

TKeep ClientKeep(const TRequestLine& line, const std::vector<THeader>& headers) {
    if (HasOption(headers, "close")) return TKeep::Close;
    if (line.minorVersion >= 1) return TKeep::Persist;
    return HasOption(headers, "keep-alive") ? TKeep::KeepAlive : TKeep::Close;
}

bool OriginKeeps(const std::string& statusLine, const std::vector<THeader>& headers) {
    // The request went as HTTP/1.1: an HTTP/1.0 answer ends with its close.
    return statusLine.compare(0, 8, "HTTP/1.1") == 0 && !HasOption(headers, "close");
}

std::optional<TBodyFramer> ResponseBody(int status, bool headRequest, const std::vector<THeader>& headers) {
    if (headRequest || status < 200 || status == 204 || status == 304) return TBodyFramer{};
    bool framed = false;
    for (const auto& h : headers)
        if (SameName(h.name, "Content-Length") || SameName(h.name, "Transfer-Encoding")) framed = true;
    if (!framed) return std::nullopt;
    return RequestBody(headers);
}

std::string ForwardHead(const TRequestLine& line, const TTarget& target, const std::vector<THeader>& headers,
                        bool keep) {
    std::string out = line.method + " " + target.path + " HTTP/1.1\r\n";
    AppendField(out, "Host", target.authority);
    const auto options = ConnectionOptions(headers);
    for (const auto& h : headers) {
        if (HopByHop(h.name, options) || SameName(h.name, "Host")) continue;
        AppendField(out, h.name, h.value);
    }
    AppendField(out, "Via", "1." + std::to_string(line.minorVersion) + kVia);
    if (!keep) AppendField(out, "Connection", "close");
    out.append("\r\n");
    return out;
}

int StatusOf(const std::string& statusLine) {
    if (statusLine.size() < 12 || statusLine.compare(0, 7, "HTTP/1.") != 0 || statusLine[8] != ' ') return 0;
    int v = 0;
    for (size_t i = 9; i < 12; ++i) {
        if (statusLine[i] < '0' || statusLine[i] > '9') return 0;
        v = v * 10 + (statusLine[i] - '0');
    }
    if (statusLine.size() > 12 && statusLine[12] != ' ') return 0;
    return v >= 100 ? v : 0;
}

std::string ResponseHead(const std::string& statusLine, const std::vector<THeader>& headers, TKeep keep) {
    const int status = StatusOf(statusLine);
    std::string out = statusLine + "\r\n";
    const auto options = ConnectionOptions(headers);
    for (const auto& h : headers)
        if (!HopByHop(h.name, options)) AppendField(out, h.name, h.value);
    AppendField(out, "Via", std::string(statusLine.substr(5, 3)) + kVia);
    if (status >= 200 && keep == TKeep::Close) AppendField(out, "Connection", "close");
    if (status >= 200 && keep == TKeep::KeepAlive) AppendField(out, "Connection", "keep-alive");
    out.append("\r\n");
    return out;
}

std::optional<TCredentials> BasicCredentials(const std::string& fieldValue) {
    size_t sp = fieldValue.find(' ');
    if (sp == std::string::npos || !SameName(std::string_view(fieldValue).substr(0, sp), "Basic")) return std::nullopt;
    size_t i = fieldValue.find_first_not_of(' ', sp);
    if (i == std::string::npos) return std::nullopt;
    std::string decoded;
    uint32_t bits = 0;
    int nbits = 0;
    size_t pad = 0;
    for (; i < fieldValue.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(fieldValue[i]);
        if (c == '=') {
            ++pad;
            continue;
        }
        int v = Base64Value(c);
        if (v < 0 || pad > 0) return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            decoded.push_back(static_cast<char>((bits >> nbits) & 0xff));
        }
    }
    std::optional<TCredentials> out;
    size_t colon = decoded.find(':');
    if (pad <= 2 && colon != std::string::npos) out = TCredentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
    // The password is kept only in what goes to the check, which wipes it.
    if (!decoded.empty()) explicit_bzero(decoded.data(), decoded.size());
    return out;
}

const THeader* Find(const std::vector<THeader>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (SameName(h.name, name)) return &h;
    return nullptr;
}

}  // namespace proxy::http
