#pragma once
// The access log's line: one JSON object per ended pair, association or
// refusal, for a program to read.

#include <chrono>
#include <cstdint>
#include <string>

namespace proxy {

// How a pair or a request ended, as the line and the metrics name it.
enum class TEnd : uint8_t { Closed, Reset, Refused, TimedOut };

// Why a request was refused or failed.
enum class TRefusal : uint8_t { None, Hosts, Login, Rule, Limit, Quota, Timeout, Connect };

// The client's protocol; Unknown before its first byte.
enum class TClientProtocol : uint8_t { Unknown, Socks4, Socks5, Http };

const char* EndName(TEnd e);
const char* RefusalName(TRefusal r);  // "" for None
const char* ProtocolName(TClientProtocol p);  // "" for Unknown

struct TAccessRecord {
    std::chrono::system_clock::time_point start{};
    std::chrono::system_clock::time_point end{};
    std::string kind = "tcp";  // "tcp" or "udp"
    TClientProtocol protocol = TClientProtocol::Unknown;
    std::string client;        // address:port
    std::string user;
    std::string host;          // as asked: a name or an address
    uint16_t port = 0;
    std::string connected;     // address:port, empty when never connected
    std::string route;
    int64_t sent = 0;          // client to destination
    int64_t received = 0;      // destination to client
    TEnd how = TEnd::Closed;
    TRefusal reason = TRefusal::None;
};

// "2027-01-03T22:43:48.123Z"
std::string Rfc3339(std::chrono::system_clock::time_point t);
// s as a JSON string, quotes included: control characters as \u00XX and
// every byte that is not part of valid UTF-8 as the text \xNN (backslash
// escaped), so the line is valid JSON whatever a client sent.
void AppendJsonString(std::string& out, const std::string& s);
// The record as one line, with its newline.
std::string AccessLine(const TAccessRecord& r);

}  // namespace proxy
