#pragma once
// Blocking loops over a descriptor: all of n bytes, or false on an error
// or an end of stream (an interrupted call is made again).

#include <cstddef>

namespace loopback {

// Never raises SIGPIPE.
bool SendAll(int fd, const void* p, size_t n);
bool RecvAll(int fd, void* p, size_t n);

}  // namespace loopback
