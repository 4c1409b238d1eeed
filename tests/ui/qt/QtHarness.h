#pragma once
// The real window under Qt's offscreen platform: the program's form on a
// fresh loop with the Qt front end, helpers that wait on Qt's event loop
// with a deadline, answer modal dialogs as a user would, and plain loopback
// sockets for the test's own peers.

#include "app/Form.h"
#include "net/EventLoop.h"
#include "ui/Application.h"
#include "ui/qt/QtFrontEnd.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace qttest {

using namespace std::chrono_literals;

// Processes Qt's events (the loop runs under them) until pred holds or the
// time is up; returns pred().
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s);

// Answers modal dialogs as they open: each one of type T that becomes the
// active modal widget goes to answer, which closes it (accept or reject).
// Watches until destroyed or the deadline passes.
class DialogAnswerer {
public:
    using Answer = std::function<void(QWidget* dialog)>;
    explicit DialogAnswerer(Answer answer, std::chrono::milliseconds deadline = 10s);
    ~DialogAnswerer();
    int Answered() const { return answered_; }

private:
    Answer answer_;
    QTimer timer_;
    QPointer<QWidget> last_;  // a later dialog may reuse a closed one's address
    int answered_ = 0;
    std::chrono::steady_clock::time_point deadline_;
};

// A plain blocking or non-blocking TCP socket on 127.0.0.1.
class Sock {
public:
    explicit Sock(int fd = -1) : fd_(fd) {}
    ~Sock();
    Sock(Sock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Sock& operator=(Sock&& o) noexcept {
        if (this != &o) {
            Close();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int Fd() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    uint16_t LocalPort() const;
    void Send(const std::string& data);
    // Moves whatever waits into In without blocking; notes the end.
    void Pump();
    void Close();
    std::string In;
    bool Eof = false;

private:
    int fd_;
};

Sock ListenLoopback();
// A waiting connection, or an invalid socket.
Sock AcceptNow(const Sock& listener);
Sock ConnectLoopback(uint16_t port);
// A SOCKS4 CONNECT request for 127.0.0.1:port with an empty user id.
std::string Socks4Request(uint16_t port);

class QtWindowTest : public ::testing::Test {
protected:
    ~QtWindowTest() override;

    // The window as the program makes it, with the given command line.
    void Create(std::vector<std::string> params = {}, trayicon::TNotificationArea* area = nullptr);
    template <class W>
    W* Widget(const ui::TControl& c) const {
        return qobject_cast<W*>(gui->WidgetOf(c));
    }
    QWidget* Window() const { return gui->Window(); }
    // The status bar's text as the window shows it.
    QString StatusText() const;

    net::EventLoop loop;
    ui::TApplication app{loop};
    std::unique_ptr<ui::TQtFrontEnd> gui;
    std::unique_ptr<app::TForm1> form;
};

}  // namespace qttest
