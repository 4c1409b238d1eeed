#pragma once
// The test's own ends of TCP connections on loopback: non-blocking, read
// between loop passes, so the thread that runs the code under test never
// blocks on them.

#include "loopback/Fd.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vtest {

using namespace std::chrono_literals;

// An owned descriptor.
using loopback::Fd;

// One end of a TCP connection that the test holds.
class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int Fd() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    uint16_t LocalPort() const;
    // Queues all of data now; small amounts only (never blocks).
    void Send(const std::string& data);
    // Sends what the system takes without blocking; returns the count.
    size_t SendSome(const char* data, size_t n);
    // Moves whatever has arrived into In, up to cap bytes in all. An end of
    // stream sets Eof, a reset or other error Broken; either ends reading.
    void Pump(size_t cap = SIZE_MAX);
    bool Closed() const { return Eof || Broken; }
    void Close();
    // Closes with a reset instead of a FIN.
    void Reset();

    std::string In;
    bool Eof = false;
    bool Broken = false;

private:
    int fd_;
};

// A listening socket of the test on a loopback address.
class Listener {
public:
    // rcvbuf > 0: the receive buffer every accepted connection starts with.
    explicit Listener(const char* ip = "127.0.0.1", int backlog = 16, int rcvbuf = 0);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    uint16_t Port() const { return port_; }
    const char* Ip() const { return ip_.c_str(); }
    int Fd() const { return fd_; }
    // A waiting connection, or nullptr.
    std::unique_ptr<Peer> Accept();
    // True once a connection waits to be accepted (waits up to timeout).
    bool HasWaiting(std::chrono::milliseconds timeout = 0ms) const;

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::string ip_;
};

// A listener whose accept queue is full: the system drops new connection
// attempts, so a connect to it stays pending.
class FullListener {
public:
    FullListener();
    uint16_t Port() const { return listener_.Port(); }

private:
    Listener listener_{"127.0.0.1", 0};
    std::unique_ptr<Peer> filler_;
};

// Connects to 127.0.0.1:port, from the loopback address `from` when given,
// with the receive buffer shrunk first when rcvbuf > 0. Returns once the
// connect has completed or failed (a refusal shows as Broken at the first
// Pump), waiting at most a few seconds; the socket never blocks.
std::unique_ptr<Peer> ConnectTo(uint16_t port, const char* from = nullptr, int rcvbuf = 0);
// A port on 127.0.0.1 that refuses connections while the returned
// descriptor stays open (bound, never listening).
int ReserveClosedPort(uint16_t& port);
// The system's count of unread bytes on a descriptor.
int Pending(int fd);
// A connect has completed.
bool Established(int fd);

}  // namespace vtest
