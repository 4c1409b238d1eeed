#pragma once
// Dante, Debian's SOCKS server, as a real upstream for tests: one process
// in the foreground, SOCKS v4 only (CONNECT and BIND), from and to
// loopback, started and
// stopped (by its id) by the test.

#include "loopback/Dante.h"

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace testsupport {

using loopback::kDanted;

class Dante {
public:
    Dante() = default;
    ~Dante();
    Dante(const Dante&) = delete;
    Dante& operator=(const Dante&) = delete;
    // An empty text on success, otherwise what went wrong.
    std::string Start();
    uint16_t Port() const { return port_; }
    std::string Log() const;

private:
    std::string StartOn(uint16_t port);
    void Stop();

    std::string dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace testsupport
