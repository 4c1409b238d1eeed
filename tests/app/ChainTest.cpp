// Chaining through a real upstream SOCKS4 server: Dante on loopback,
// started and stopped by the test. The log and the table show the
// upstream server, not the final destination.

#include "tests/app/FeatureHarness.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace {

using namespace feat;
using ::testing::IsEmpty;

constexpr const char* kDanted = "/usr/sbin/danted";

// One Dante process in the foreground, SOCKS v4 only, from and to loopback.
class Dante {
public:
    ~Dante() {
        Stop();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    // An empty text on success, otherwise what went wrong.
    std::string Start() {
        char tmpl[] = "/tmp/vantrelo-dante-XXXXXX";
        if (!::mkdtemp(tmpl)) return "cannot create a temporary directory";
        dir_ = tmpl;
        std::string why;
        // The free port may be taken before Dante binds it: a few tries.
        for (int attempt = 0; attempt < 5 && (why = StartOn(FreePort())) != ""; ++attempt) {
        }
        return why;
    }
    uint16_t Port() const { return port_; }
    std::string Log() const { return ReadFile(dir_ + "/danted.log"); }

private:
    static uint16_t FreePort() {
        Listener l;
        return l.Port();
    }
    static bool Accepts(uint16_t port) {
        std::unique_ptr<Conn> c;
        try {
            c = ConnectTo(port);
        } catch (const std::runtime_error&) {
            return false;
        }
        for (int i = 0; i < 100; ++i) {
            if (Established(c->Fd())) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    std::string StartOn(uint16_t port) {
        port_ = port;
        std::string conf = dir_ + "/danted.conf";
        {
            std::ofstream out(conf);
            out << "logoutput: " << dir_ << "/danted.log\n"
                << "internal: 127.0.0.1 port = " << port << "\n"
                << "external: 127.0.0.1\n"
                << "clientmethod: none\nsocksmethod: none\n";
            if (::geteuid() == 0) out << "user.privileged: root\nuser.unprivileged: nobody\n";
            out << "client pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n}\n"
                << "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  protocol: tcp\n  command: connect\n"
                << "  proxyprotocol: socks_v4\n}\n";
        }
        std::vector<std::string> args = {kDanted, "-f", conf, "-p", dir_ + "/danted.pid", "-N", "1"};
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
        auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return "danted exited at start: " + Log() + ReadFile(out);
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
        auto until = std::chrono::steady_clock::now() + 5s;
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

TEST(Chain, LogAndTableShowTheUpstreamServer) {
    if (::access(kDanted, X_OK) != 0) GTEST_SKIP() << kDanted << " is not installed (Debian package dante-server)";
    Dante dante;
    std::string why = dante.Start();
    ASSERT_TRUE(why.empty()) << why;

    TempCwd dir;
    Proxy p;
    // The destination on another loopback address than the upstream's.
    Listener dest("127.0.0.2");
    p.Create({"-RH127.0.0.1", std::to_string(dante.Port())});
    ASSERT_TRUE(p.form->SOCKSChk.Checked());
    p.dialogs.SaveAnswers = {"chain.log"};
    p.Run([&] { p.form->LogChk.SetChecked(true); });
    ASSERT_NE(p.Start(), 0);

    auto pair = p.OpenPair(dest, nullptr, 10s);
    ASSERT_TRUE(pair.client) << dante.Log() << ReadFile(dir.File("chain.log")) << ::testing::PrintToString(p.dialogs.Messages);
    ASSERT_TRUE(p.Pass(*pair.client, *pair.dest, "ping"));
    ASSERT_TRUE(p.Pass(*pair.dest, *pair.client, "pong"));
    EXPECT_EQ(p.form->Conns.Cells(0, 1), "127.0.0.1");
    EXPECT_EQ(p.form->Conns.Cells(1, 1), "127.0.0.1") << "the upstream's address, not 127.0.0.2";
    EXPECT_EQ(p.form->Conns.Cells(2, 1), "4");
    EXPECT_EQ(p.form->Conns.Cells(3, 1), "4");

    std::string c = "127.0.0.1:" + std::to_string(pair.client->LocalPort());
    std::string u = "127.0.0.1:" + std::to_string(dante.Port());
    pair.client->Close();
    ASSERT_TRUE(p.RunUntil([&] {
        pair.dest->Pump();
        return pair.dest->Closed();
    }, 10s));
    p.Stop();
    std::string log = ReadFile(dir.File("chain.log"));
    std::string want = c + " to " + u + " - **Connect**\r\n" + c + " to " + u + " - ping\r\n" + u + " to " + c +
                       " - pong\r\n" + c + " to " + u + " - **Closed by client**\r\n";
    EXPECT_NE(log.find(want), std::string::npos) << log;
    EXPECT_EQ(log.find("127.0.0.2"), std::string::npos) << log;
    EXPECT_THAT(p.dialogs.Messages, IsEmpty());
}

}  // namespace
