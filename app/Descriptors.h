#pragma once
// The descriptors the connection limit needs, checked when the program starts.

#include <cstdint>

namespace app {

// Descriptors per admitted client at most: its socket, the outbound one,
// and a pipe (two ends) for each direction of the fast path.
constexpr int kDescriptorsPerPair = 6;
// The program's own, beside its pairs: the loops, the log, the listeners.
constexpr int kDescriptorsSpare = 64;

// Raises the soft limit towards the hard one when maxConnections pairs
// would not fit; says so on standard error when even the hard limit is
// too low. Returns the soft limit in force afterwards.
long EnsureDescriptors(int32_t maxConnections);

}  // namespace app
