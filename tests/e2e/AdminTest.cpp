// The program as an administrator runs it: SIGHUP reloads the host list,
// the logins and the log while pairs go on; the log is private; the
// command line's --help, --version, -HASH and unknown words.
#include "e2e/Harness.h"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// yescrypt of "open sesame", as mkpasswd makes it.
const char* kHash = "$y$j9T$lFkwAaZa.9orPqpnOB/Sl1$9CvicEdyFkqhkZBnyeKjCJCZX5moyfMl4/zN5nU4uq5";

// A folder of the test's own, removed at the end; the proxy runs in it.
class Folder {
public:
    Folder() {
        char tmpl[] = "/tmp/vantrelo-admin-XXXXXX";
        if (::mkdtemp(tmpl)) dir_ = tmpl;
    }
    ~Folder() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    void Write(const std::string& name, const std::string& text) const {
        // Whole or not at all: the program may read it at any moment.
        std::ofstream(Path(name + ".new")) << text;
        fs::rename(Path(name + ".new"), Path(name));
    }
    std::string Read(const std::string& name) const {
        std::ifstream f(Path(name));
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::vector<std::string> Chdir() const { return {"env", "--chdir=" + dir_}; }

private:
    std::string dir_;
};

// A SOCKS4 pair through the proxy to dest, or an empty Fd when refused.
Fd Admitted(uint16_t proxy, uint16_t dest) {
    Reply reply;
    Fd fd = SocksConnect(proxy, dest, &reply);
    if (Hex(reply) != Hex(Granted())) return Fd();
    return fd;
}

bool Echoes(int fd, const std::string& text) { return SendAll(fd, text) && RecvExactly(fd, text.size()) == text; }

// A SOCKS5 login; true when the proxy accepts it.
bool LogsIn(uint16_t proxy, const std::string& user, const std::string& password) {
    Fd fd = Connect(proxy);
    if (!fd || !SendAll(fd.Get(), B({5, 1, 2}))) return false;
    if (RecvExactly(fd.Get(), 2) != B({5, 2})) return false;
    std::string login = B({1, static_cast<int>(user.size())}) + user + B({static_cast<int>(password.size())}) + password;
    return SendAll(fd.Get(), login) && RecvExactly(fd.Get(), 2) == B({1, 0});
}

bool ErrHas(const Process& p, const std::string& text) {
    for (const auto& l : p.Err())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

void Hangup(const Process& p) { ASSERT_EQ(::kill(p.Pid(), SIGHUP), 0); }

TEST(Reload, HangupReadsTheHostListAgainWhileARunningPairGoesOn) {
    Folder dir;
    Server echo(Echo());
    dir.Write("ok_hosts.txt", "127.0.0.1\n");
    Proxy proxy({"-P0", "-GO", "-RES"}, dir.Chdir());
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    Fd running = Admitted(port, echo.Port());
    ASSERT_TRUE(running) << "the first list admits 127.0.0.1";
    ASSERT_TRUE(Echoes(running.Get(), "before"));

    // A list that leaves this client out: new clients are refused, once
    // the signal has been handled.
    dir.Write("ok_hosts.txt", "127.0.0.2\n");
    Hangup(proxy);
    EXPECT_TRUE(WaitUntil([&] { return !Admitted(port, echo.Port()); }, 10s)) << "the new list is not in force";
    EXPECT_TRUE(Echoes(running.Get(), "during")) << "the running pair broke";

    // Back to one that takes it in.
    dir.Write("ok_hosts.txt", "127.0.0.*\n");
    Hangup(proxy);
    EXPECT_TRUE(WaitUntil([&] { return static_cast<bool>(Admitted(port, echo.Port())); }, 10s));

    // A list that cannot be read keeps the one in force, and says so;
    // the box stays ticked, so the next good file counts again.
    fs::remove(dir.Path("ok_hosts.txt"));
    Hangup(proxy);
    EXPECT_TRUE(WaitUntil([&] { return ErrHas(proxy, "Error opening OK_HOSTS.TXT."); }, 10s));
    EXPECT_TRUE(ErrHas(proxy, "The list read before stays in force."));
    EXPECT_TRUE(Admitted(port, echo.Port()));
    dir.Write("ok_hosts.txt", "127.0.0.2\n");
    Hangup(proxy);
    EXPECT_TRUE(WaitUntil([&] { return !Admitted(port, echo.Port()); }, 10s));

    EXPECT_TRUE(Echoes(running.Get(), "after"));
    EXPECT_EQ(proxy.Terminate(), 0);
    EXPECT_EQ(proxy.Out().back(), "Stopped.");
}

// With worker loops each one holds its own copy of the list: once one new
// client meets the new list, no later one may meet the old list on a loop
// the reload has not reached yet.
TEST(Reload, OnceOneNewClientMeetsTheNewListEveryLaterOneDoes) {
    Folder dir;
    Server echo(Echo());
    dir.Write("ok_hosts.txt", "127.0.0.1\n");
    Proxy proxy({"-P0", "-GO", "-RES"}, dir.Chdir());
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    bool admits = true;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        admits = !admits;
        dir.Write("ok_hosts.txt", admits ? "127.0.0.1\n" : "127.0.0.2\n");
        Hangup(proxy);
        ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(Admitted(port, echo.Port())) == admits; }, 10s));
        // More clients than loops, one after another; fewer than the
        // connection limit, so that none is refused for want of a place.
        for (int i = 0; i < 6; ++i) EXPECT_EQ(static_cast<bool>(Admitted(port, echo.Port())), admits) << i;
    }
    EXPECT_EQ(proxy.Terminate(), 0);
}

TEST(Reload, HangupReopensTheLogUnderItsName) {
    Folder dir;
    Server echo(Echo());
    ::umask(022);
    Proxy proxy({"-P0", "-GO", "-LOGproxy.log"}, dir.Chdir());
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    // The log holds the traffic: for its owner only, whatever the umask.
    struct stat st {};
    ASSERT_EQ(::stat(dir.Path("proxy.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    Fd pair = Admitted(port, echo.Port());
    ASSERT_TRUE(pair);
    ASSERT_TRUE(Echoes(pair.Get(), "first-line"));
    ASSERT_TRUE(WaitUntil([&] { return dir.Read("proxy.log").find("first-line") != std::string::npos; }, 10s));

    // As logrotate does: rename, then the signal.
    fs::rename(dir.Path("proxy.log"), dir.Path("proxy.log.1"));
    Hangup(proxy);
    ASSERT_TRUE(WaitUntil([&] { return dir.Read("proxy.log").rfind("Open LogFile: ", 0) == 0; }, 10s))
        << "no new file of that name";
    ASSERT_TRUE(Echoes(pair.Get(), "second-line")) << "the running pair broke";
    EXPECT_TRUE(WaitUntil([&] { return dir.Read("proxy.log").find("second-line") != std::string::npos; }, 10s));
    const std::string old = dir.Read("proxy.log.1");
    EXPECT_THAT(old, HasSubstr("first-line"));
    EXPECT_THAT(old, Not(HasSubstr("second-line")));
    EXPECT_NE(old.find("\r\nClose Logfile: "), std::string::npos) << old;
    EXPECT_EQ(old.substr(old.size() - 2), "\r\n");
    ASSERT_EQ(::stat(dir.Path("proxy.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A name that cannot be opened now (a folder took it): the log goes on
    // in the file it had, and the message says so.
    fs::rename(dir.Path("proxy.log"), dir.Path("proxy.log.2"));
    fs::create_directory(dir.Path("proxy.log"));
    Hangup(proxy);
    EXPECT_TRUE(WaitUntil([&] { return ErrHas(proxy, "The log goes on in the file open before."); }, 10s));
    ASSERT_TRUE(Echoes(pair.Get(), "third-line"));
    EXPECT_TRUE(WaitUntil([&] { return dir.Read("proxy.log.2").find("third-line") != std::string::npos; }, 10s));

    EXPECT_EQ(proxy.Terminate(), 0);
    const std::string last = dir.Read("proxy.log.2");
    EXPECT_EQ(last.rfind("Close Logfile: "), last.rfind("\r\n", last.size() - 3) + 2) << last;
}

TEST(Reload, HangupReadsTheLoginsAgainAndAFileThatFailsKeepsThem) {
    Folder dir;
    // The line -HASH makes, as the login file takes it.
    ToolResult hash = RunTool({VANTRELO_EXE, "-HASHbob"}, "hunter two\n", 30s);
    ASSERT_EQ(hash.status, 0) << hash.err;
    ASSERT_EQ(hash.out.rfind("bob:$y$", 0), 0u) << hash.out;
    dir.Write("users", std::string("alice:") + kHash + "\n");
    Proxy proxy({"-P0", "-GO", "-SOCKS5", "-AUTHusers"}, dir.Chdir());
    uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(LogsIn(port, "alice", "open sesame"));
    EXPECT_FALSE(LogsIn(port, "bob", "hunter two"));

    dir.Write("users", "# from -HASH\n" + hash.out);
    Hangup(proxy);
    EXPECT_TRUE(WaitUntil([&] { return LogsIn(port, "bob", "hunter two"); }, 10s)) << "the new logins are not in force";
    EXPECT_FALSE(LogsIn(port, "alice", "open sesame"));
    EXPECT_FALSE(LogsIn(port, "bob", "hunter"));

    // A line that does not parse: the logins in force stay, and it says so.
    dir.Write("users", "alice\n");
    Hangup(proxy);
    EXPECT_TRUE(WaitUntil([&] { return ErrHas(proxy, "The logins read before stay in force."); }, 10s));
    EXPECT_TRUE(ErrHas(proxy, "users, line 1: not a line of the form name:hash"));
    EXPECT_TRUE(LogsIn(port, "bob", "hunter two"));
    EXPECT_EQ(proxy.Terminate(), 0);
}

TEST(CommandLine, HelpAndVersionExitWithStatusZero) {
    struct Case {
        std::vector<std::string> words;
        std::string firstLine;
    } cases[] = {
        {{"--help"}, "Vantrelo V " VANTRELO_TEST_VERSION " BETA - a SOCKS4, SOCKS4a and SOCKS5 proxy, with a window or without one"},
        {{"-h"}, "Vantrelo V " VANTRELO_TEST_VERSION " BETA - a SOCKS4, SOCKS4a and SOCKS5 proxy, with a window or without one"},
        {{"-help"}, "Vantrelo V " VANTRELO_TEST_VERSION " BETA - a SOCKS4, SOCKS4a and SOCKS5 proxy, with a window or without one"},
        {{"--version"}, "Vantrelo " VANTRELO_TEST_VERSION},
        {{"-VERSION"}, "Vantrelo " VANTRELO_TEST_VERSION},
        {{"-P0", "-GO", "--version"}, "Vantrelo " VANTRELO_TEST_VERSION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.front());
        std::vector<std::string> argv{VANTRELO_EXE};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        ToolResult r = RunTool(argv, "", 30s);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.firstLine);
        EXPECT_EQ(r.err, "");
    }
}

TEST(CommandLine, HashNeedsAPasswordAndANameWithoutAColon) {
    for (auto [words, input, status] : {std::tuple{"-HASH", "", 1}, std::tuple{"-HASHa:b", "pw\n", 1},
                                        std::tuple{"-HASH", "pw\n", 0}}) {
        SCOPED_TRACE(words + std::string(" <") + input);
        ToolResult r = RunTool({VANTRELO_EXE, words}, input, 30s);
        EXPECT_EQ(r.status, status) << r.err;
        if (status == 0) EXPECT_EQ(r.out.rfind("$y$", 0), 0u) << r.out;
        else EXPECT_THAT(r.err, HasSubstr("Error: "));
    }
}

// Without a window a misspelt switch ends the start: a proxy other than
// the one asked for (no login, say) must not run.
TEST(CommandLine, AnUnknownWordIsAUsageError) {
    for (const char* bad : {"-AUHTusers", "-SOKS5", "stray"}) {
        Proxy proxy({"-P0", "-SOCKS5", bad, "-GO"});
        EXPECT_EQ(proxy.Wait(10s), 2) << bad;
        auto err = proxy.Err();
        ASSERT_FALSE(err.empty()) << bad;
        EXPECT_EQ(err.front(), "Error: unknown switch " + std::string(bad));
    }
    // -RH's port, and the switches themselves, are no unknown words.
    Proxy proxy({"-P0", "-GO", "-RHlocalhost", "-XY"});
    ASSERT_NE(proxy.WaitListening(), 0);
    EXPECT_EQ(proxy.Terminate(), 0);
    for (const auto& l : proxy.Err()) EXPECT_THAT(l, Not(HasSubstr("unknown"))) << l;
}

}  // namespace
}  // namespace e2e
