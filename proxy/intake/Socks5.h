#pragma once
// SOCKS version 5 on the wire: the greeting and the method chosen, the
// user name and password login, the request and its reply. Bytes in and a
// decision out, as the version 4 request parser does.

#include "net/Address.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace proxy::socks5 {

constexpr uint8_t kVersion = 5;

constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kMethodLogin = 0x02;
constexpr uint8_t kMethodNoneAcceptable = 0xff;

constexpr uint8_t kLoginVersion = 1;
constexpr uint8_t kLoginOk = 0;
constexpr uint8_t kLoginFailed = 1;

constexpr uint8_t kConnect = 1;
constexpr uint8_t kBind = 2;
constexpr uint8_t kUdpAssociate = 3;

constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypName = 3;
constexpr uint8_t kAtypIPv6 = 4;

enum TReplyCode : uint8_t {
    kSucceeded = 0,
    kGeneralFailure = 1,
    kNotAllowed = 2,  // "not allowed by ruleset"
    kNetUnreachable = 3,
    kHostUnreachable = 4,
    kConnectionRefused = 5,
    kTimedOut = 6,
    kCommandNotSupported = 7,
    kAddressNotSupported = 8,
};

// Incomplete: wait for more. Bad: answer with the reply given, if any,
// and close. Done: act on it.
enum class TParse { Incomplete, Bad, Done };

struct TGreeting {
    TParse status = TParse::Incomplete;
    uint32_t consumed = 0;
    std::vector<uint8_t> methods;
};
// VER NMETHODS METHODS...; no methods at all is Bad.
TGreeting ParseGreeting(const uint8_t* data, uint32_t n);

// The method to answer with: the login alone when one is required, no
// authentication otherwise; kMethodNoneAcceptable when the client offers
// neither.
uint8_t ChooseMethod(const std::vector<uint8_t>& offered, bool loginRequired);
inline std::array<uint8_t, 2> MethodReply(uint8_t method) { return {kVersion, method}; }

struct TLogin {
    TParse status = TParse::Incomplete;
    uint32_t consumed = 0;
    std::string name;
    std::string password;  // only ever handed to the check, never shown
};
// VER ULEN UNAME PLEN PASSWD; a version other than 1 is Bad.
TLogin ParseLogin(const uint8_t* data, uint32_t n);
inline std::array<uint8_t, 2> LoginReply(bool ok) { return {kLoginVersion, ok ? kLoginOk : kLoginFailed}; }

struct TRequest {
    TParse status = TParse::Incomplete;
    uint32_t consumed = 0;
    uint8_t command = kConnect;
    uint8_t addressType = 0;
    // Dotted IPv4, compressed IPv6, or the name as sent.
    std::string host;
    uint16_t port = 0;
    // With Bad: the reply code to send before closing; kSucceeded means a
    // close without a reply (a wrong version).
    uint8_t refusal = kSucceeded;
};
// VER CMD RSV ATYP DST.ADDR DST.PORT. A BIND or UDP ASSOCIATE is Done
// too: whether it is taken is the caller's to say.
TRequest ParseRequest(const uint8_t* data, uint32_t n);

// The bytes an address of this type takes, from p on (just past the type
// byte), n of them there: 0 for a type that is none of the three, -1 while
// a name's length byte has not come.
int AddressSize(uint8_t type, const uint8_t* p, size_t n);

// VER REP RSV ATYP BND.ADDR BND.PORT, with the outbound socket's local
// address and port (zeros of IPv4 when there is none).
std::vector<uint8_t> Reply(uint8_t code, const net::TIpAddress& bound = {}, uint16_t port = 0);

// The reply code for a socket error number that ended an outbound attempt.
uint8_t ReplyCodeFor(int sockError);

}  // namespace proxy::socks5
