#pragma once
// The SOCKS4 bytes the tests send and expect: one builder for every folder.

#include <cstdint>
#include <initializer_list>
#include <string>

namespace vtest {

// A CONNECT (or, with another command, a refused request) for ip:port, with
// the user id and its zero.
std::string Request(uint16_t port, const std::string& userId = "", uint8_t command = 1, const char* ip = "127.0.0.1");
// The 8-byte replies with zero port and address.
std::string Granted();
std::string Refused();
std::string Bytes(std::initializer_list<int> b);

}  // namespace vtest
