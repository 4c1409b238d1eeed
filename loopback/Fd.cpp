/*
 * Hands over and closes descriptors, with -1 marking an empty holder.
 */
#include "loopback/Fd.h"

#include <unistd.h>

namespace loopback {

Fd& Fd::operator=(Fd&& o) noexcept {
    // Without this check a self-move would close the descriptor it should keep.
    if (this != &o) {
        Reset();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void Fd::Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace loopback
