#pragma once
// A connected TCP pair on 127.0.0.1, and blocking helpers for the test's
// own end of it.

#include <chrono>
#include <cstddef>
#include <netinet/in.h>
#include <string>

namespace vtest {

using namespace std::chrono_literals;

class LoopbackPair {
public:
    // Listens on an ephemeral port, connects and accepts.
    LoopbackPair();
    ~LoopbackPair();
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    // The accepted end, non-blocking, for the socket under test; whoever
    // takes it closes it.
    int TakeLocal();
    // The connecting end's address as accept reported it.
    const sockaddr_in& AcceptedFrom() const { return from_; }
    // The test's end: a plain blocking descriptor.
    int Peer() const { return peer_; }
    void ClosePeer();
    // Closes the test's end with a reset instead of a FIN.
    void ResetPeer();

private:
    int local_ = -1;
    int peer_ = -1;
    sockaddr_in from_{};
};

// Deterministic bytes; offset continues an earlier run.
std::string Pattern(size_t n, size_t offset = 0);

void SendAll(int fd, const std::string& data);
// Whatever is waiting now, without blocking.
std::string RecvAvailable(int fd);
// Exactly n bytes, or fewer if the timeout passes or the stream ends.
std::string RecvExactly(int fd, size_t n, std::chrono::milliseconds timeout = 5s);
// True once the system holds at least n unread bytes for fd.
bool WaitPending(int fd, size_t n, std::chrono::milliseconds timeout = 5s);
// True once the other end's FIN or reset has reached fd.
bool WaitHangup(int fd, std::chrono::milliseconds timeout = 5s);
// Sends without blocking until the system would block; returns the count.
size_t FillUntilBlocked(int fd, size_t cap = 256u << 20);
void SetBufferSizes(int fd, int sndbuf, int rcvbuf);

}  // namespace vtest
