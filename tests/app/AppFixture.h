#pragma once
// The main window on a fresh loop with scripted dialogs, and the test's own
// peers: plain non-blocking loopback sockets, driven between loop passes so
// the thread that runs the proxy never blocks.

#include "app/Form.h"
#include "proxy/Limits.h"
#include "net/EventLoop.h"
#include "ui/Application.h"
#include "ui/ScriptedDialogs.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace apptest {

using namespace std::chrono_literals;

// One end of a TCP connection that the test holds.
class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int Fd() const { return fd_; }
    uint16_t LocalPort() const;
    // Queues all of data now; small amounts only (never blocks).
    void Send(const std::string& data);
    // Sends what the system takes without blocking; returns the count.
    size_t SendSome(const char* data, size_t n);
    // Moves whatever has arrived into In, and notes an end or a reset.
    void Pump(size_t cap = SIZE_MAX);
    void Close();
    // Closes with a reset instead of a FIN.
    void Reset();

    std::string In;
    bool Eof = false;
    bool Broken = false;

private:
    int fd_;
};

// A listening socket of the test on 127.0.0.1.
class Listener {
public:
    // rcvbuf > 0: the receive buffer every accepted connection starts with.
    explicit Listener(int backlog = 16, int rcvbuf = 0);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    uint16_t Port() const { return port_; }
    // A waiting connection, or nullptr.
    std::unique_ptr<Peer> Accept();
    // True once a connection waits to be accepted (waits up to timeout).
    bool HasWaiting(std::chrono::milliseconds timeout = 0ms) const;

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A listener whose accept queue is full: the system drops new connection
// attempts, so a connect to it stays pending.
class FullListener {
public:
    FullListener();
    uint16_t Port() const { return listener_.Port(); }

private:
    Listener listener_{0};
    std::unique_ptr<Peer> filler_;
};

// Connects to 127.0.0.1:port; rcvbuf > 0 shrinks the receive buffer first.
std::unique_ptr<Peer> ConnectTo(uint16_t port, int rcvbuf = 0);
// A port on 127.0.0.1 that refuses connections while the returned
// descriptor stays open (bound, never listening).
int ReserveClosedPort(uint16_t& port);

// A SOCKS4 request for 127.0.0.1:port with the given user id and its zero.
std::string Request(uint16_t port, const std::string& userId = "", uint8_t command = 1);
std::string Bytes(std::initializer_list<int> b);

class AppTest : public ::testing::Test {
protected:
    AppTest();
    ~AppTest() override;

    // The window with the given command line, created as the program does.
    void Create(std::vector<std::string> params = {}, trayicon::TNotificationArea* area = nullptr);
    // A window listening on a port of the system's choice; returns it.
    uint16_t CreateListening(const std::string& logFile = "");

    // Loop passes (in short slices, so predicates over the test's own
    // sockets keep being looked at) until pred holds or the time is up.
    bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s);
    // A few passes for whatever is due now.
    void Settle();

    // The accepted client socket whose peer is the test's port, or nullptr.
    app::MySBufferedSocket* ClientSocket(const Peer& client) const;
    // The row of the pair whose client is at that port (its outbound Tag).
    int RowOf(const Peer& client) const;

    // A complete pair through the proxy to dst; the reply is checked and
    // taken out of the client's input.
    struct Pair {
        std::unique_ptr<Peer> client, dest;
    };
    Pair OpenPair(Listener& dst, int clientRcvbuf = 0);

    std::vector<std::vector<std::string>> Grid() const;
    static std::string ReadFile(const std::string& path);

    net::EventLoop loop;
    ui::TApplication app{loop};
    ui::TScriptedDialogs dialogs;
    std::unique_ptr<app::TForm1> form;
    uint16_t proxyPort = 0;
};

// A temporary directory, made the current one while the object lives.
class TempCwd {
public:
    TempCwd();
    ~TempCwd();
    const std::string& Path() const { return dir_; }
    std::string File(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
    std::string old_;
};

}  // namespace apptest
