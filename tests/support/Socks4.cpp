/*
 * Builds SOCKS4 messages as raw byte strings, with Bytes turning integer lists into their fixed
 * parts.
 */
#include "support/Socks4.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>

namespace vtest {

std::string Request(uint16_t port, const std::string& userId, uint8_t command, const char* ip) {
    in_addr a{};
    if (inet_pton(AF_INET, ip, &a) != 1) throw std::runtime_error("bad address");
    // The port goes high byte first: 1080 is sent as 4, 56.
    std::string r = Bytes({4, command, port >> 8, port & 0xff});
    // Already in network order after inet_pton.
    r.append(reinterpret_cast<const char*>(&a), 4);
    return r + userId + std::string(1, '\0');
}

std::string Granted() { return Bytes({0, 90, 0, 0, 0, 0, 0, 0}); }
std::string Refused() { return Bytes({0, 91, 0, 0, 0, 0, 0, 0}); }

std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}

}  // namespace vtest
