// The client against a real SOCKS4 server: Dante on loopback, started and
// stopped by the test.

#include "socks/SocksClient.h"

#include "tests/socks/LoopbackPeer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace {

using namespace sockstest;
using buffsock::TBufferedSocket;
using socks::TBinarySocksClient;
using ::testing::IsEmpty;

constexpr const char* kDanted = "/usr/sbin/danted";

uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

bool Accepts(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// One Dante process in the foreground, SOCKS v4 only, from and to loopback.
class Dante {
public:
    // Returns an empty text on success, otherwise what went wrong.
    std::string Start() {
        char tmpl[] = "/tmp/vantrelo-dante-XXXXXX";
        if (!::mkdtemp(tmpl)) return "cannot create a temporary directory";
        dir_ = tmpl;
        std::string why;
        // The free port may be taken before Dante binds it: try a few.
        for (int attempt = 0; attempt < 5; ++attempt) {
            why = StartOn(FreePort());
            if (why.empty()) return why;
        }
        return why;
    }
    ~Dante() {
        Stop();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    uint16_t Port() const { return port_; }
    std::string Log() const {
        std::ifstream in(dir_ + "/danted.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::string StartOn(uint16_t port) {
        port_ = port;
        std::string conf = dir_ + "/danted.conf";
        {
            std::ofstream out(conf);
            out << "logoutput: " << dir_ << "/danted.log\n"
                << "internal: 127.0.0.1 port = " << port << "\n"
                << "external: 127.0.0.1\n"
                << "clientmethod: none\n"
                << "socksmethod: none\n";
            if (::geteuid() == 0) out << "user.privileged: root\nuser.unprivileged: nobody\n";
            out << "client pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n}\n"
                << "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  protocol: tcp\n  command: connect\n"
                << "  proxyprotocol: socks_v4\n}\n";
        }
        std::string pidFile = dir_ + "/danted.pid";
        std::vector<std::string> args = {kDanted, "-f", conf, "-p", pidFile, "-N", "1"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        std::string out = dir_ + "/danted.out";
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int rc = posix_spawn(&pid_, kDanted, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            pid_ = -1;
            return "cannot start danted";
        }
        auto until = In(10000ms);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return "danted exited at start: " + Log();
            }
            if (Accepts(port)) return {};
            std::this_thread::sleep_for(20ms);
        }
        Stop();
        return "danted did not accept connections in time: " + Log();
    }
    // Only the process started here, by its id.
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        auto until = In(5000ms);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
    }

    std::string dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

class DanteTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kDanted, X_OK) != 0) GTEST_SKIP() << kDanted << " is not installed (Debian package dante-server)";
        std::string why = dante.Start();
        ASSERT_TRUE(why.empty()) << why;
        loop.OnException = [this](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                exceptions.push_back(x.what());
            }
        };
    }
    void TearDown() override { EXPECT_THAT(exceptions, IsEmpty()); }

    void Setup(TBinarySocksClient& c, const std::string& destPort) {
        c.SetUseSocks(true);
        c.SetSocksAddress("127.0.0.1");
        c.SetSocksPort(std::to_string(dante.Port()));
        c.SetAddress("127.0.0.1");
        c.SetPort(destPort);
        c.SetTimeOut(10);
    }

    Dante dante;
    net::EventLoop loop;
    std::vector<std::string> exceptions;
};

TEST_F(DanteTest, GrantedConnectionEchoesThroughDante) {
    LoopbackPeer echo(loop, true);
    TBinarySocksClient c(loop);
    Setup(c, echo.PortText());
    Bytes message(3000);
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 13 + 1);
    bool connected = false;
    int failed = 0;
    Bytes got;
    // The write buffer holds 1024 bytes: the rest follows as it drains.
    size_t written = 0;
    auto feed = [&](TBufferedSocket* b) {
        size_t n = std::min<size_t>(message.size() - written, b->WriteSpace());
        if (n == 0) return;
        written += static_cast<size_t>(b->Write(message.data() + written, static_cast<uint32_t>(n)));
        b->SendBuffer();
    };
    c.OnConnect = [&](net::TSockCtrl*, net::TSocketBase* s) {
        connected = s->Connected();
        if (connected) feed(dynamic_cast<TBufferedSocket*>(s));
    };
    c.OnSocksFailed = [&](net::TSockCtrl*, net::TSocketBase*) { ++failed; };
    auto take = [&](buffsock::TBufferedSocketBase* s) {
        auto* b = dynamic_cast<TBufferedSocket*>(s);
        uint8_t buf[1024];
        while (b->ReadCount() > 0) {
            int32_t n = b->Read(buf, sizeof buf);
            got.insert(got.end(), buf, buf + n);
        }
    };
    c.OnReadBufferFull = take;
    c.OnRead = [&](net::TSockCtrl*, net::TSocketBase* s) { take(dynamic_cast<TBufferedSocket*>(s)); };
    c.Open(net::SocketClassOf<TBufferedSocket>());
    ASSERT_TRUE(loop.WaitUntil([&] { return connected || failed > 0; }, In(10000ms))) << dante.Log();
    ASSERT_TRUE(connected) << dante.Log();
    auto* b = dynamic_cast<TBufferedSocket*>(c.Socket());
    ASSERT_TRUE(loop.WaitUntil(
        [&] {
            feed(b);
            return got.size() >= message.size();
        },
        In(10000ms)))
        << "echoed " << got.size() << " of " << message.size();
    EXPECT_EQ(got, message);
    EXPECT_EQ(echo.Accepted(), 1);
    EXPECT_EQ(failed, 0);
}

TEST_F(DanteTest, RefusalByDanteIsReportedAsFailed) {
    RefusingPort nobody;
    TBinarySocksClient c(loop);
    Setup(c, nobody.PortText());
    int connects = 0, failed = 0, disconnects = 0, reads = 0;
    c.OnConnect = [&](net::TSockCtrl*, net::TSocketBase*) { ++connects; };
    c.OnSocksFailed = [&](net::TSockCtrl*, net::TSocketBase*) { ++failed; };
    c.OnDisconnect = [&](net::TSockCtrl*, net::TSocketBase*) { ++disconnects; };
    c.OnRead = [&](net::TSockCtrl*, net::TSocketBase*) { ++reads; };
    c.Open(net::SocketClassOf<TBufferedSocket>());
    ASSERT_TRUE(loop.WaitUntil([&] { return failed > 0; }, In(10000ms))) << dante.Log();
    Settler settler(loop);
    ASSERT_TRUE(settler.Settle());
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(connects, 0);
    EXPECT_EQ(disconnects, 0);
    EXPECT_EQ(reads, 0);
    EXPECT_FALSE(c.Socket()->Connected());
    EXPECT_FALSE(c.Handshaking());
}

}  // namespace
