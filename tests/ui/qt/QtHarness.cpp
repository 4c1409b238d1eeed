#include "QtHarness.h"

#include <QLabel>
#include <QStatusBar>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace qttest {

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        // Short slices: the test's own sockets are looked at by pred, which
        // no Qt event announces.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

DialogAnswerer::DialogAnswerer(Answer answer, std::chrono::milliseconds deadline)
    : answer_(std::move(answer)), deadline_(std::chrono::steady_clock::now() + deadline) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        if (std::chrono::steady_clock::now() > deadline_) {
            timer_.stop();
            return;
        }
        QWidget* w = QApplication::activeModalWidget();
        if (!w || w == last_ || !w->isVisible()) return;
        last_ = w;
        ++answered_;
        answer_(w);
    });
    timer_.start();
}

DialogAnswerer::~DialogAnswerer() { timer_.stop(); }

Sock::~Sock() { Close(); }

void Sock::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

uint16_t Sock::LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

void Sock::Send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("send failed");
        done += static_cast<size_t>(n);
    }
}

void Sock::Pump() {
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            In.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) Eof = true;
        return;
    }
}

namespace {

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

}  // namespace

Sock ListenLoopback() {
    Sock s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = Loopback(0);
    if (::bind(s.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.Fd(), 8) != 0)
        throw std::runtime_error("listen failed");
    return s;
}

Sock AcceptNow(const Sock& listener) {
    // The listener itself blocks: ask first whether a connection waits.
    pollfd p{listener.Fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return Sock();
    return Sock(::accept4(listener.Fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

Sock ConnectLoopback(uint16_t port) {
    Sock s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = Loopback(port);
    // On loopback the system completes the connection at once.
    if (::connect(s.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    return s;
}

std::string Socks4Request(uint16_t port) {
    std::string r = {4, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff), 127, 0, 0, 1, 0};
    return r;
}

QtWindowTest::~QtWindowTest() {
    // The form first: the window must not outlive what it shows.
    form.reset();
    gui.reset();
}

void QtWindowTest::Create(std::vector<std::string> params, trayicon::TNotificationArea* area) {
    app.ShowMainForm = false;
    app.SetParams(std::move(params));
    app.SetTitle("Vantrelos");
    gui = std::make_unique<ui::TQtFrontEnd>(app);
    form = std::make_unique<app::TForm1>(app, area);
    app.SetMainForm(form.get());
    gui->ShowForm(*form);
    gui->Run([this] { form->FormCreate(); });
}

QString QtWindowTest::StatusText() const {
    auto* bar = Widget<QStatusBar>(form->StatusBar1);
    if (!bar) return {};
    auto* label = bar->findChild<QLabel*>();
    return label ? label->text() : QString();
}

}  // namespace qttest
