#pragma once
// What the HTTP side of the proxy writes: a forwarded request's head in
// origin form, a response's head on its way back, the proxy's own answers,
// and the credentials of a Proxy-Authorization field.

#include "proxy/http/HttpBody.h"
#include "proxy/intake/HttpHead.h"
#include "proxy/intake/HttpTarget.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proxy::http {

// The answers of the proxy's own.
enum TStatus : int {
    kOk = 200,
    kBadRequest = 400,
    kForbidden = 403,
    kAuthRequired = 407,
    kHeadTooLarge = 431,
    kBadGateway = 502,
    kGatewayTimeout = 504,
};

// The answer to a connect that failed with this socket error number: 504
// for a time-out, 502 otherwise. A refusal by destination rules made after
// a lookup belongs here too, as 403.
int StatusFor(int sockError);

// A whole answer: status line, a short text/plain body, Connection: close,
// and the challenge with 407. The body is the status's own text unless
// one is given: a 502 says what went wrong with the destination.
std::string Answer(int status, std::string_view text = {});
constexpr std::string_view kNoConnection = "The proxy could not connect to the destination.\n";
constexpr std::string_view kNoIpv6Upstream = "The upstream SOCKS4 server cannot carry an IPv6 address.\n";
constexpr std::string_view kBadResponse = "The destination sent a response the proxy could not read.\n";
constexpr std::string_view kResponseTooLarge = "The destination sent a response head that is too large.\n";
constexpr std::string_view kUnaskedUpgrade = "The destination switched protocols without being asked to.\n";
constexpr const char* kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

// The framing of a request's body from its fields; nullopt when it cannot
// be told safely (Content-Length with Transfer-Encoding, two lengths, a
// coding other than chunked): the request is refused.
std::optional<TBodyFramer> RequestBody(const std::vector<THeader>& headers);

// Whether a Connection field names Content-Length, Transfer-Encoding or
// Host: a request that would lose its framing or its Host on the way (RFC
// 9110, 7.6.1). It is refused, and a response like it is not passed on.
bool ConnectionNamesEndToEnd(const std::vector<THeader>& headers);

// Whether the client asked its connection to stay: HTTP/1.1 unless it
// says close, HTTP/1.0 only when it says keep-alive (RFC 9112, 9.3).
TKeep ClientKeep(const TRequestLine& line, const std::vector<THeader>& headers);
// Whether the origin keeps its connection after this response.
bool OriginKeeps(const std::string& statusLine, const std::vector<THeader>& headers);
// Where a response's body ends; nullopt when only the close ends it.
// A HEAD's answer, 1xx, 204 and 304 have none (RFC 9112, 6.3).
std::optional<TBodyFramer> ResponseBody(int status, bool headRequest, const std::vector<THeader>& headers);

// The request as the origin gets it: origin form, HTTP/1.1, Host from the
// target, the hop-by-hop fields gone, Via added, and Connection: close
// unless the client's connection stays.
std::string ForwardHead(const TRequestLine& line, const TTarget& target, const std::vector<THeader>& headers,
                        bool keep = false);

// A response's head as the client gets it: the hop-by-hop fields gone, Via
// and (unless interim) the Connection that keep says added.
std::string ResponseHead(const std::string& statusLine, const std::vector<THeader>& headers,
                         TKeep keep = TKeep::Close);
// The status of a status line, or 0 when it is none.
int StatusOf(const std::string& statusLine);

// The name and password of "Basic <base64 of name:password>", if it is one.
struct TCredentials {
    std::string name;
    std::string password;
};
std::optional<TCredentials> BasicCredentials(const std::string& fieldValue);
// The value of the first field of that name, if there is one.
const THeader* Find(const std::vector<THeader>& headers, std::string_view name);

}  // namespace proxy::http
