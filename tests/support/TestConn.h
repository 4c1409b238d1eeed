#pragma once
// A minimal component for tests: one socket on an accepted handle,
// dispatched as a client component does, with every event written to a log.

#include "buffsock/BufferedSocket.h"
#include "net/EventLoop.h"
#include "net/SockCtrl.h"
#include "support/Loop.h"
#include "support/Loopback.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vtest {

// Stands in for the message box: keeps the text of whatever escapes a
// handler.
class ExceptionRecorder {
public:
    explicit ExceptionRecorder(net::EventLoop& loop);
    ~ExceptionRecorder();
    ExceptionRecorder(const ExceptionRecorder&) = delete;
    ExceptionRecorder& operator=(const ExceptionRecorder&) = delete;

    std::vector<std::string> messages;

private:
    net::EventLoop& loop_;
};

class TestConn : public net::TSockCtrl {
public:
    // Takes the pair's accepted end; watches reads, writes and closes.
    TestConn(net::EventLoop& loop, LoopbackPair& pair,
             net::TSocketClass cls = net::SocketClassOf<buffsock::TBufferedSocket>());

    net::TSocketBase& Base() { return *socket_; }
    buffsock::TBufferedSocket& Sock() { return dynamic_cast<buffsock::TBufferedSocket&>(*socket_); }
    template <class T>
    T& As() {
        return dynamic_cast<T&>(*socket_);
    }

    // Events in order: info5 info6 info7 info12, read write disconnect,
    // rchange rfull rempty wchange wfull wempty, closed (the closed-socket
    // notification), stray (a notification for another handle).
    std::vector<std::string> log;
    std::string LogText(bool withRecvInfo = true) const;
    size_t LogCount(const std::string& what) const;
    void ClearLog() { log.clear(); }

    // Notifications the loop delivered, by FD_* code.
    unsigned Notes(unsigned event) const;
    int closed = 0;

    // Run after the logging; set by the tests.
    std::function<void(unsigned event)> onNotify;  // before the dispatch
    std::function<void()> onRead, onWrite, onDisconnect, onReadFull;

protected:
    void Notify(int handle, unsigned event, int error) override;
    void SocketClosed(uint64_t serial) override;

private:
    std::map<unsigned, unsigned> notes_;
};

// A pair and a component on its accepted end.
struct Link {
    explicit Link(net::EventLoop& loop, net::TSocketClass cls = net::SocketClassOf<buffsock::TBufferedSocket>())
        : conn(loop, pair, std::move(cls)) {}
    int Peer() const { return pair.Peer(); }

    LoopbackPair pair;
    TestConn conn;
};

}  // namespace vtest
