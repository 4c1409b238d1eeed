/*
 * Plays the client and the destination around the proxy with plain loopback sockets, while the
 * test itself turns the application's loop. Peers send and receive without blocking, because a
 * blocked test could not run the loop that would free it. CreateListening starts the form and
 * learns the port, OpenPair then connects through it, and RunUntil alternates between a condition
 * and a loop pass. Peers move bytes only when called, so a condition often has to pump or accept
 * as well as check.
 */
#include "AppFixture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace apptest {

namespace {

[[noreturn]] void Fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

// Port 0 lets the system choose a free port, which BoundPort then reads back.
sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

uint16_t BoundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) Fail("getsockname");
    return ntohs(a.sin_port);
}

// Small pieces go out at once, each in its own segment.
void NoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// ------------------------------------------------------------------ Peer

Peer::~Peer() { Close(); }

// Throws once the peer is closed, as there is no socket left to ask.
uint16_t Peer::LocalPort() const { return BoundPort(fd_); }

// All or an exception; bytes that went out before the exception stay sent.
void Peer::Send(const std::string& data) {
    size_t n = SendSome(data.data(), data.size());
    if (n != data.size()) throw std::runtime_error("test peer: send would block");
}

// Returns the bytes the system took, which may be fewer than n. Broken tells an error from a full
// send buffer. MSG_NOSIGNAL turns a write to a dead connection into an error instead of a signal
// that ends the process.
size_t Peer::SendSome(const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::send(fd_, data + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (r < 0) {
            Broken = true;
            break;
        }
        done += static_cast<size_t>(r);
    }
    return done;
}

// cap bounds the total in In, not one call: with 60 bytes held and a cap of 100, at most 40 more
// are read. The rest stays in the system, so a test can hold back a sender. An error sets Eof too,
// which ends later calls at once.
void Peer::Pump(size_t cap) {
    char buf[65536];
    while (fd_ >= 0 && !Eof && In.size() < cap) {
        ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, cap - In.size()), MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (r < 0) {
            Broken = true;
            Eof = true;
            break;
        }
        if (r == 0) {
            Eof = true;
            break;
        }
        In.append(buf, static_cast<size_t>(r));
    }
}

void Peer::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Peer::Reset() {
    // Linger on with zero seconds makes the close send a reset instead of an orderly end.
    linger lg{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    Close();
}

// -------------------------------------------------------------- Listener

Listener::Listener(int backlog, int rcvbuf) {
    // Non-blocking, so that Accept returns at once when no client waits.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) Fail("socket");
    // Set before listen, as accepted sockets inherit the size and it affects the window offered
    // while connecting.
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a = Loopback(0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0) Fail("listen");
    port_ = BoundPort(fd_);
}

Listener::~Listener() { ::close(fd_); }

// Null when nobody waits, and on any other failure, so it can be polled from a RunUntil condition.
std::unique_ptr<Peer> Listener::Accept() {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    NoDelay(fd);
    return std::make_unique<Peer>(fd);
}

// Leaves the connection in the queue for Accept.
bool Listener::HasWaiting(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

FullListener::FullListener() {
    // A backlog of 0 holds one connection; with it queued, the rest wait.
    filler_ = ConnectTo(listener_.Port());
    if (!listener_.HasWaiting(5000ms)) throw std::runtime_error("the filler never queued");
}

std::unique_ptr<Peer> ConnectTo(uint16_t port, int rcvbuf) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("socket");
    // Has to come before connect, when the receive window is first negotiated.
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a = Loopback(port);
    // Loopback connects complete in the kernel, before anyone accepts.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        Fail("connect");
    }
    NoDelay(fd);
    return std::make_unique<Peer>(fd);
}

// The port is bound but never listened on, so connects to it are refused. It stays reserved while
// the returned handle is open; the caller closes that.
int ReserveClosedPort(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("bind");
    port = BoundPort(fd);
    return fd;
}

// The port goes high byte first: 8080 becomes 31 and 144. The address is fixed at 127.0.0.1. The
// closing zero is built with a count, since appending the literal would add nothing.
std::string Request(uint16_t port, const std::string& userId, uint8_t command) {
    std::string r = Bytes({4, command, port >> 8, port & 0xff, 127, 0, 0, 1});
    return r + userId + std::string(1, '\0');
}

// Built byte by byte, so zeros are kept where a C string would end.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}

// --------------------------------------------------------------- AppTest

AppTest::AppTest() {
    // The limits are shared beyond this object, so they are reset here and again at the end to
    // keep one test's changes from the next.
    proxy::Limits() = proxy::TLimits{};
    app.SetDialogs(&dialogs);
}

// The form goes first and the loop turns once while the dialogs are still set; only then are they
// detached.
AppTest::~AppTest() {
    form.reset();
    loop.RunOnce(0);  // deferred frees
    app.SetDialogs(nullptr);
    proxy::Limits() = proxy::TLimits{};
}

// The parameters and the main form are in place before FormCreate runs.
void AppTest::Create(std::vector<std::string> params, trayicon::TNotificationArea* area) {
    app.SetParams(std::move(params));
    form = std::make_unique<app::TForm1>(app, area);
    app.SetMainForm(form.get());
    app.RunHandler([this] { form->FormCreate(); });
}

uint16_t AppTest::CreateListening(const std::string& logFile) {
    // Asks for port 0; the port in use is read back from the server after the start.
    Create({"-P0"});
    if (!logFile.empty()) {
        // The file name must be queued before the box is checked, so that it is ready for the save
        // dialog.
        dialogs.SaveAnswers.push_back(logFile);
        form->LogChk.SetChecked(true);
    }
    app.RunHandler([this] { form->StartBut.Click(); });
    proxyPort = static_cast<uint16_t>(std::atoi(form->BinaryServer1.Port().c_str()));
    EXPECT_TRUE(form->StopBut.Enabled()) << "not listening";
    EXPECT_NE(proxyPort, 0);
    return proxyPort;
}

// The condition is tried once more after the deadline, so a success in the last pass still counts.
// It runs many times and must bear that.
bool AppTest::RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        loop.RunOnce(2);
    }
    return true;
}

// For effects without a condition to wait for; five passes are no proof that all work is done.
void AppTest::Settle() {
    for (int i = 0; i < 5; ++i) loop.RunOnce(1);
}

// The client's local port is the peer port of the proxy's socket, and with all clients on loopback
// it identifies the pair. Closed sockets are passed over; null means no match.
app::MySBufferedSocket* AppTest::ClientSocket(const Peer& client) const {
    uint16_t port = client.LocalPort();
    for (int32_t i = 0; i < form->BinaryServer1.ClientCount(); ++i) {
        net::TSocketBase* s = form->BinaryServer1.Clients(i);
        if (s->Handle() >= 0 && s->PeerPort() == port) return dynamic_cast<app::MySBufferedSocket*>(s);
    }
    return nullptr;
}

// Gives -1 while the client has no socket in the proxy or that socket has no partner.
int AppTest::RowOf(const Peer& client) const {
    app::MySBufferedSocket* s = ClientSocket(client);
    return s && s->Partner() ? form->RowOf(s) : -1;
}

// Needs proxyPort from CreateListening. The destination's connection and the grant may show up in
// different passes, so the condition collects both.
AppTest::Pair AppTest::OpenPair(Listener& dst, int clientRcvbuf) {
    Pair p;
    p.client = ConnectTo(proxyPort, clientRcvbuf);
    p.client->Send(Request(dst.Port()));
    const std::string granted = Bytes({0, 90, 0, 0, 0, 0, 0, 0});
    bool ok = RunUntil([&] {
        if (!p.dest) p.dest = dst.Accept();
        p.client->Pump();
        return p.dest && p.client->In.size() >= granted.size();
    });
    EXPECT_TRUE(ok) << "pair not set up";
    EXPECT_EQ(p.client->In, granted);
    // Later checks then see only relayed data, not the grant.
    p.client->In.clear();
    return p;
}

std::vector<std::vector<std::string>> AppTest::Grid() const {
    std::vector<std::vector<std::string>> g;
    for (int r = 0; r < form->Conns.RowCount(); ++r) {
        g.emplace_back();
        // The grid is indexed by row and then column, while Cells takes the column first.
        for (int c = 0; c < form->Conns.ColCount(); ++c) g.back().push_back(form->Conns.Cells(c, r));
    }
    return g;
}

// A file that cannot be opened gives an empty string.
std::string AppTest::ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// --------------------------------------------------------------- TempCwd

TempCwd::TempCwd() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vantrelo-app-XXXXXX";
    if (!::mkdtemp(tmpl)) Fail("mkdtemp");
    dir_ = tmpl;
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) Fail("getcwd");
    old_ = buf;
    if (::chdir(dir_.c_str()) != 0) Fail("chdir");
}

TempCwd::~TempCwd() {
    // The process leaves the directory before it is removed. Failures are passed over, and the
    // error_code form keeps file system errors from throwing out of the destructor.
    if (::chdir(old_.c_str()) != 0) {
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace apptest
