/*
 * Runs the proxy's window and the test's client and destination sockets on one thread. Create
 * builds the form, Start makes it listen on a free port and stores that in port, and ConnectTo or
 * OpenPair then dials it, so they must come in that order. Nothing moves inside the proxy unless
 * the loop is turned, which RunUntil does between checks of a predicate that pumps the test's
 * sockets. The sockets opened here are non-blocking, since a wait on one would stop the loop that
 * has to serve it. Broken setup throws, while a pair that fails to come up is recorded as a test
 * failure.
 */
#include "tests/app/FeatureHarness.h"

#include "ui/DateTime.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace feat {

namespace {

sockaddr_in Addr(const char* ip, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // Only dotted IPv4 text passes; a host name throws here rather than being looked up.
    if (inet_pton(AF_INET, ip, &sa.sin_addr) != 1) throw std::runtime_error("bad address");
    return sa;
}

}  // namespace

// ------------------------------------------------------------------ Conn

Conn::~Conn() { Close(); }

void Conn::Close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second Close harmless, as when the destructor follows an explicit one; the old
    // number may by then belong to another socket.
    fd_ = -1;
}

// Gives 0 once the socket is closed, because getsockname fails and the zeroed address is left as
// it was.
uint16_t Conn::LocalPort() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

void Conn::Send(const std::string& data) {
    size_t n = SendSome(data.data(), data.size());
    if (n != data.size()) throw std::runtime_error("the test's send did not fit");
}

size_t Conn::SendSome(const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        // MSG_NOSIGNAL turns a write to a reset connection into an error; otherwise SIGPIPE would
        // end the whole test program.
        ssize_t k = ::send(fd_, data + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0 && errno == EINTR) continue;
        // A full buffer and a dead connection both end the loop, so the caller sees just a short
        // count. Broken is set by Pump, not here.
        if (k <= 0) break;
        done += static_cast<size_t>(k);
    }
    return done;
}

void Conn::Pump() {
    if (fd_ < 0 || Eof || Broken) return;
    char buf[65536];
    // Caps one call at 1024 reads of 64 KiB, 64 MiB in all, so a fast sender cannot keep the
    // thread from the loop.
    for (int i = 0; i < 1024; ++i) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            In.append(buf, static_cast<size_t>(n));
            continue;
        }
        // Zero is an orderly end of stream. EAGAIN leaves both flags clear: nothing more has
        // arrived yet.
        if (n == 0) Eof = true;
        else if (errno == EINTR) continue;
        else if (errno != EAGAIN && errno != EWOULDBLOCK) Broken = true;
        return;
    }
}

// -------------------------------------------------------------- Listener

Listener::Listener(const char* ip, int backlog) : ip_(ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa = Addr(ip, 0);
    socklen_t len = sizeof sa;
    // The bind asks for port 0, so the system picks one, and getsockname then overwrites sa with
    // the real number.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(sa.sin_port);
}

Listener::~Listener() { ::close(fd_); }

std::unique_ptr<Conn> Listener::Accept() {
    // On Linux an accepted socket does not inherit O_NONBLOCK from the listener, so the flags are
    // given again.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return fd < 0 ? nullptr : std::make_unique<Conn>(fd);
}

std::unique_ptr<Conn> ConnectTo(uint16_t port, const char* from) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    if (from) {
        sockaddr_in src = Addr(from, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) throw std::runtime_error("bind");
    }
    sockaddr_in sa = Addr("127.0.0.1", port);
    // EINPROGRESS is the usual answer here, so the returned Conn may still be connecting; a later
    // refusal shows up as Broken in Pump.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS)
        throw std::runtime_error("connect");
    return std::make_unique<Conn>(fd);
}

std::string Request(uint16_t port, const char* ip) {
    sockaddr_in sa = Addr(ip, port);
    std::string r{'\x04', '\x01'};
    r.append(reinterpret_cast<const char*>(&sa.sin_port), 2);
    r.append(reinterpret_cast<const char*>(&sa.sin_addr), 4);
    r.push_back('\0');
    return r;
}

std::string Granted() { return std::string{'\0', '\x5a', '\0', '\0', '\0', '\0', '\0', '\0'}; }

bool Established(int fd) {
    // A peer name exists only once connected; SO_ERROR reads only once.
    pollfd pfd{fd, POLLOUT, 0};
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // A failed connect also polls as writable, so the peer name decides.
    return ::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLOUT) &&
           ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
}

int Pending(int fd) {
    int n = 0;
    ::ioctl(fd, FIONREAD, &n);
    return n;
}

// --------------------------------------------------------------- files

TempCwd::TempCwd() {
    char tmpl[] = "/tmp/vantrelo-feat-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
}

TempCwd::~TempCwd() {
    std::error_code ec;
    // The directory is left before it is removed, and the error_code forms keep the destructor
    // from throwing.
    std::filesystem::current_path(old_, ec);
    std::filesystem::remove_all(dir_, ec);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened reads as "", just like an empty one.
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool IsStamp(const std::string& text, std::time_t from, std::time_t to) {
    // Tries each second of the range, both ends included, since the clock may tick between the
    // action and the check.
    for (std::time_t t = from; t <= to; ++t) {
        std::tm tm{};
        localtime_r(&t, &tm);
        if (text == ui::DateTimeToStr(tm)) return true;
    }
    return false;
}

// ----------------------------------------------------------------- Proxy

Proxy::Proxy() {
    proxy::Limits() = proxy::TLimits{};
    app.SetDialogs(&dialogs);
}

Proxy::~Proxy() {
    // The form goes first, while app and dialogs still stand; app is then detached from dialogs,
    // which is destroyed before it.
    Destroy();
    app.SetDialogs(nullptr);
    proxy::Limits() = proxy::TLimits{};
}

void Proxy::Create(std::vector<std::string> params) {
    // The parameters must be in place before FormCreate runs.
    app.SetParams(std::move(params));
    form = std::make_unique<app::TForm1>(app);
    app.SetMainForm(form.get());
    Run([&] { form->FormCreate(); });
}

uint16_t Proxy::Start() {
    Run([&] {
        form->LocalPort.SetText("0");
        form->StartButClick();
    });
    // An enabled Stop button is taken as the sign that listening succeeded.
    if (!form->StopBut.Enabled()) return port = 0;
    port = static_cast<uint16_t>(std::stoi(form->BinaryServer1.Port()));
    return port;
}

void Proxy::Stop() { Run([&] { form->StopButClick(); }); }

void Proxy::Destroy() {
    if (!form) return;
    form.reset();
    // Whatever the window left behind must not run into it.
    Settle();
}

void Proxy::Run(const std::function<void()>& handler) { app.RunHandler(handler); }

bool Proxy::RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    // pred is tried before the deadline is looked at, so it runs at least once even with a zero
    // timeout.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        loop.RunOnce(5);
    }
    return true;
}

void Proxy::Settle() {
    for (int i = 0; i < 5; ++i) loop.RunOnce(0);
}

Proxy::Pair Proxy::OpenPair(Listener& dst, const char* from, std::chrono::milliseconds timeout) {
    Pair p;
    auto client = ConnectTo(port, from);
    client->Send(Request(dst.Port(), dst.Ip()));
    std::unique_ptr<Conn> dest;
    bool ok = RunUntil([&] {
        // Accepts once only, or a later connection would replace the one already held.
        if (!dest) dest = dst.Accept();
        client->Pump();
        return dest && client->In.size() >= 8;
    }, timeout);
    if (!ok || client->In.substr(0, 8) != Granted()) {
        ADD_FAILURE() << "the pair did not come up";
        return p;
    }
    // Removes just the reply, keeping relayed bytes that arrived right behind it.
    client->In.erase(0, 8);
    p.client = std::move(client);
    p.dest = std::move(dest);
    return p;
}

bool Proxy::Pass(Conn& from, Conn& to, const std::string& data) {
    // Input left from earlier is skipped: with 3 bytes already there and 5 sent, it waits for 8
    // and compares from offset 3. Surplus bytes make the comparison fail.
    size_t before = to.In.size();
    from.Send(data);
    return RunUntil([&] {
        to.Pump();
        return to.In.size() >= before + data.size() || to.Closed();
    }) && to.In.substr(before) == data;
}

app::MySBufferedSocket* Proxy::ServerSide(const Conn& conn) const {
    for (int32_t i = 0; i < form->BinaryServer1.ClientCount(); ++i) {
        auto* s = dynamic_cast<app::MySBufferedSocket*>(form->BinaryServer1.Clients(i));
        // The proxy sees the client's local port as its peer port; the address is not compared.
        if (s && s->Handle() >= 0 && s->PeerPort() == conn.LocalPort()) return s;
    }
    return nullptr;
}

}  // namespace feat
