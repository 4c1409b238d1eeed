#pragma once
// Raw loopback descriptors of the test, outside any loop: connects that the
// kernel completes into a listener's backlog, and the kernel-side state of
// such an end, waited for with poll.

#include "loopback/Addr.h"
#include "support/Peer.h"

#include <cstdint>
#include <netinet/in.h>
#include <string>

namespace vtest {

using loopback::Loopback;
// The port a descriptor is bound to.
using loopback::LocalPort;
// A non-blocking connect that the kernel completes without the loop (the
// listener's backlog takes it); invalid Fd when it does not complete in 5 s.
Fd RawConnect(uint16_t port);
// A loopback port bound by nobody's listener: connects to it are refused,
// and no one else can take it while the Fd lives.
Fd SilentPort();
bool WaitReadable(int fd, int ms = 5000);
// The other end closed in order and nothing is left to read.
bool PeerSaysEnd(int fd);
bool RawSend(int fd, const std::string& data);

}  // namespace vtest
