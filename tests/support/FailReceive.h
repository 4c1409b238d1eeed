#pragma once
// Makes one receive of the code under test fail, as a connection the system
// gives up on would (ETIMEDOUT, say). An executable that links this has its
// recv and splice calls wrapped (the linker's --wrap); unarmed, they pass
// straight through.

#include <cstdint>

namespace vtest {

// The first receive on a socket connected to peerPort (recv, or a splice
// from it) once `after` bytes have come in on such sockets fails with err.
// Peeks never fail and count nothing.
void FailOneReceive(uint16_t peerPort, uint64_t after, int err);
// Whether the armed receive has failed yet; disarms.
bool ReceiveFailedAndDisarm();

}  // namespace vtest
