/*
 * Records what a socket component does under test. ExceptionRecorder collects the text of errors
 * the loop reports, while TestConn hooks the socket's events, attaches an accepted handle and
 * turns the loop's notifications into DoRead, DoWrite or DoDisconnect calls. Events raised along
 * the way land in one log in the order they happen, and a test's own read, write and disconnect
 * callbacks run after the entry is written.
 */
#include "support/TestConn.h"

#include <algorithm>
#include <poll.h>

namespace vtest {

ExceptionRecorder::ExceptionRecorder(net::EventLoop& loop) : loop_(loop) {
    loop_.OnException = [this](std::exception_ptr p) {
        try {
            // Rethrowing gives access to the object behind the pointer; the catch-all keeps a
            // thrown int, for example, from escaping again.
            std::rethrow_exception(p);
        } catch (const std::exception& e) {
            messages.push_back(e.what());
        } catch (...) {
            messages.push_back("(not an exception object)");
        }
    };
}

ExceptionRecorder::~ExceptionRecorder() { loop_.OnException = nullptr; }

TestConn::TestConn(net::EventLoop& loop, LoopbackPair& pair, net::TSocketClass cls) : net::TSockCtrl(loop) {
    SetSocketClass(std::move(cls));
    net::TSocketBase* s = Socket();
    OnInfo = [this](net::TSockCtrl*, int code, net::TSocketBase*) { log.push_back("info" + std::to_string(code)); };
    OnRead = [this](net::TSockCtrl*, net::TSocketBase*) {
        log.push_back("read");
        if (onRead) onRead();
    };
    OnWrite = [this](net::TSockCtrl*, net::TSocketBase*) {
        log.push_back("write");
        if (onWrite) onWrite();
    };
    OnDisconnect = [this](net::TSockCtrl*, net::TSocketBase*) {
        log.push_back("disconnect");
        if (onDisconnect) onDisconnect();
    };
    if (auto* b = dynamic_cast<buffsock::TBufferedSocketBase*>(s)) {
        auto logs = [this](const char* name) {
            return [this, name](buffsock::TBufferedSocketBase*) { log.push_back(name); };
        };
        b->OnReadBufferChange = logs("rchange");
        b->OnReadBufferEmpty = logs("rempty");
        b->OnWriteBufferChange = logs("wchange");
        b->OnWriteBufferFull = logs("wfull");
        b->OnWriteBufferEmpty = logs("wempty");
        b->OnReadBufferFull = [this](buffsock::TBufferedSocketBase*) {
            log.push_back("rfull");
            if (onReadFull) onReadFull();
        };
    }
    // The handlers are in place before the handle is attached and watched, so an event raised by
    // either call is already logged.
    s->Attach(pair.TakeLocal(), pair.AcceptedFrom());
    s->Watch(net::FD_READ | net::FD_WRITE | net::FD_CLOSE, false, false);
}

std::string TestConn::LogText(bool withRecvInfo) const {
    std::string out;
    for (const auto& e : log) {
        if (!withRecvInfo && e == "info5") continue;
        if (!out.empty()) out += ' ';
        out += e;
    }
    return out;
}

size_t TestConn::LogCount(const std::string& what) const {
    return static_cast<size_t>(std::count(log.begin(), log.end(), what));
}

unsigned TestConn::Notes(unsigned event) const {
    auto it = notes_.find(event);
    return it == notes_.end() ? 0 : it->second;
}

void TestConn::Notify(int handle, unsigned event, int error) {
    // Counted before the handle is checked, so Notes includes the stray ones.
    ++notes_[event];
    if (onNotify) onNotify(event);
    // Read only after onNotify, which may have changed the socket. A missing socket or another
    // handle is logged and not dispatched.
    net::TSocketBase* s = socket_.get();
    if (!s || s->Handle() != handle) {
        log.push_back("stray");
        return;
    }
    s->LastError = error;
    switch (event) {
    case net::FD_READ:
        s->DoRead();
        break;
    case net::FD_WRITE:
        s->DoWrite();
        break;
    case net::FD_CLOSE:
        // A close notification for a socket that is already disconnected does not run the
        // disconnect again.
        if (s->Connected()) s->DoDisconnect();
        break;
    default:
        break;
    }
}

void TestConn::SocketClosed(uint64_t) {
    ++closed;
    log.push_back("closed");
}

}  // namespace vtest
