#pragma once
// Loopback addresses and ports.

#include <cstdint>
#include <netinet/in.h>

namespace loopback {

// ip:port; ip is a dotted IPv4 loopback address.
sockaddr_in Loopback(uint16_t port, const char* ip = "127.0.0.1");
// The port a descriptor is bound to, 0 when it is not.
uint16_t LocalPort(int fd);
// A port on 127.0.0.1 that was free a moment ago: someone else may take
// it before the caller binds it, so a caller tries again on a failure.
uint16_t FreePort();
// A blocking connect to 127.0.0.1:port succeeds (and is closed at once).
bool Accepts(uint16_t port);

}  // namespace loopback
