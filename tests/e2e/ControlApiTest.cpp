// The control socket of the real program: its sessions listed and ended,
// a reload, its health, what it says to bad requests, and the socket's
// own file; on one loop and on worker loops.
#include "e2e/Harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace e2e {
namespace {

// A directory of its own for one test, deleted with all it holds when the object goes. Tests
// declare it before the Proxy, or hold it in the fixture, so it outlives the program whose socket
// and rules lie in it.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the six X's, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/vantrelo-api-XXXXXX";
        if (::mkdtemp(tmpl)) dir_ = tmpl;
    }
    ~TempDir() {
        // With an error_code remove_all reports a failed deletion there instead of throwing, which
        // would end the test program from inside a destructor.
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string Write(const std::string& name, const std::string& text) const {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the path is handed to a proxy that reads it.
        std::ofstream(Path(name)) << text;
        return Path(name);
    }

private:
    std::string dir_;
};

// Gives an empty Fd when nothing accepts at path. The time-out set before connecting also bounds
// later reads, so a server that never answers fails a test instead of hanging it.
Fd ConnectUnix(const std::string& path) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The copy stops one byte short of sun_path, and the zeroed struct supplies the ending null; a
    // longer path would be cut.
    std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
    SetIoTimeout(fd.Get(), 10s);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
    return fd;
}

// Raw bytes sent, the whole reply read until the socket closes.
std::string Ask(const std::string& path, const std::string& raw) {
    Fd fd = ConnectUnix(path);
    // An empty reply makes StatusOf give "", so the caller's comparison fails with a readable
    // message.
    if (fd.Get() < 0) return "";
    SendAll(fd.Get(), raw);
    return RecvToEnd(fd.Get());
}

// Sends a head and no body, for POST and DELETE too. Reading to the end in Ask relies on the
// server closing the connection after its one reply.
std::string Request(const std::string& path, const std::string& method, const std::string& target) {
    return Ask(path, method + " " + target + " HTTP/1.1\r\nHost: vantrelo\r\n\r\n");
}

// Without a line end in the reply, find gives npos and substr returns the whole text.
std::string StatusOf(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// A number field of a flat JSON object in text, from pos on; -1 if absent.
long long Field(const std::string& text, const std::string& name, size_t pos = 0) {
    // Takes the first match from pos on, so with several objects pos picks the one meant. The 3
    // skips two quotes and the colon: for "sent":1000 the number starts 4 + 3 = 7 characters after
    // the match. stoll stops at the comma or brace behind it.
    size_t at = text.find("\"" + name + "\":", pos);
    if (at == std::string::npos) return -1;
    return std::stoll(text.substr(at + name.size() + 3));
}

class ControlApi : public ::testing::TestWithParam<RelayPath> {
protected:
    TempDir dir_;
    // Built from dir_, so it must stay declared after it.
    std::string sock_ = dir_.Path("api.sock");
};

TEST_P(ControlApi, ListsALivePairEndsItByIdAndKeepsItsBytesPerClient) {
    Proxy proxy(SwitchesFor(GetParam(), {"-API" + sock_}));
    const uint16_t port = proxy.WaitListening();
    ASSERT_NE(port, 0);

    uint16_t destPort = 0;
    // The test is the destination itself. The kernel completes connections to a listening socket,
    // so the proxy can grant the request before accept is called below.
    Fd dest = Listen(destPort);
    Reply reply;
    Fd client = SocksConnect(port, destPort, &reply);
    ASSERT_EQ(reply, Granted());
    Fd far(::accept(dest.Get(), nullptr, nullptr));
    ASSERT_GE(far.Get(), 0);
    SetIoTimeout(far.Get(), kIoTimeout);
    ASSERT_TRUE(SendAll(client.Get(), std::string(1000, 'u')));
    ASSERT_EQ(RecvExactly(far.Get(), 1000).size(), 1000u);

    std::string body;
    // Polled, since the bytes reaching the far end does not prove that the listing counts them
    // yet. body keeps the last reply for the checks that follow.
    ASSERT_TRUE(WaitUntil(
        [&] {
            body = HttpBodyOf(Request(sock_, "GET", "/sessions"));
            return Field(body, "sent") == 1000;
        },
        10s))
        << body;
    EXPECT_NE(body.find("\"client\":\"127.0.0.1\",\"user\":\"\",\"destination\":\"127.0.0.1\",\"route\":\"direct\""), std::string::npos) << body;
    EXPECT_GE(Field(body, "age"), 0);
    const long long id = Field(body, "id");
    ASSERT_GT(id, 0) << body;

    // An id that is no pair's, and one that is no number.
    EXPECT_EQ(StatusOf(Request(sock_, "DELETE", "/sessions/" + std::to_string(id + 1))), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(StatusOf(Request(sock_, "DELETE", "/sessions/abc")), "HTTP/1.1 400 Bad Request");

    const std::string ended = Request(sock_, "DELETE", "/sessions/" + std::to_string(id));
    EXPECT_EQ(StatusOf(ended), "HTTP/1.1 200 OK") << ended;
    EXPECT_TRUE(RecvEnd(client.Get()));
    ASSERT_TRUE(WaitUntil([&] { return HttpBodyOf(Request(sock_, "GET", "/sessions")) == "[]\n"; }, 10s));
    // Gone now: a second end finds nothing.
    EXPECT_EQ(StatusOf(Request(sock_, "DELETE", "/sessions/" + std::to_string(id))), "HTTP/1.1 404 Not Found");

    const std::string users = HttpBodyOf(Request(sock_, "GET", "/users"));
    EXPECT_EQ(users.rfind("{\"users\":[],", 0), 0u) << users;  // SOCKS4 without logins
    // Fields are read from this client's entry onward, so no total printed earlier is mistaken for
    // it. The 1000 bytes remain although its sessions are down to 0.
    const size_t at = users.find("\"client\":\"127.0.0.1\"");
    ASSERT_NE(at, std::string::npos) << users;
    EXPECT_EQ(Field(users, "sent", at), 1000) << users;
    EXPECT_EQ(Field(users, "sessions", at), 0) << users;
    EXPECT_EQ(proxy.Terminate(), 0);
}

TEST_P(ControlApi, ReloadsAsSighupAndTellsItsHealth) {
    const std::string rules = dir_.Write("rules", "route any direct\n");
    Proxy proxy(SwitchesFor(GetParam(), {"-API" + sock_, "-RULES" + rules}));
    ASSERT_NE(proxy.WaitListening(), 0);
    const std::string health = Request(sock_, "GET", "/health");
    EXPECT_EQ(StatusOf(health), "HTTP/1.1 200 OK");
    EXPECT_EQ(HttpBodyOf(health), "{\"status\":\"listening\"}\n");

    // How often the rules have been announced: once at the start, once more for each reload.
    auto printed = [&] {
        const auto out = proxy.Out();
        return std::count(out.begin(), out.end(), "Rules from " + rules + ":");
    };
    // The first announcement must be in before the reload is asked for, or a late one could pass
    // for the reload's.
    ASSERT_TRUE(WaitUntil([&] { return printed() == 1; }, 10s));
    EXPECT_EQ(StatusOf(Request(sock_, "POST", "/reload")), "HTTP/1.1 200 OK");
    EXPECT_TRUE(WaitUntil([&] { return printed() == 2; }, 10s));
    EXPECT_EQ(proxy.Terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(Loops, ControlApi, ::testing::ValuesIn(LoopModes()),
                         [](const auto& info) { return info.param.name; });

TEST(ControlApiRequests, BadOnesGetAJsonErrorAndThePairsStayUp) {
    TempDir dir;
    const std::string sock = dir.Path("api.sock");
    Proxy proxy(SwitchesFor(RelayPaths().front(), {"-API" + sock}));
    ASSERT_NE(proxy.WaitListening(), 0);
    struct Case {
        const char* name;
        std::string raw;
        const char* status;
    };
    // The last case never sends the blank line that ends a head, so its answer has to come from
    // the size alone.
    const std::vector<Case> cases = {
        {"unknown path", "GET /nothing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"wrong method", "PUT /sessions HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"reload by GET", "GET /reload HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"no version", "GET /sessions\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"other protocol", "GET /sessions SPDY/3\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"control byte", std::string("GET /ses\x01sions HTTP/1.1\r\n\r\n"), "HTTP/1.1 400 Bad Request"},
        {"a body", "GET /users HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", "HTTP/1.1 400 Bad Request"},
        {"head over 8 KiB", "GET /users HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"endless head", "GET /users HTTP/1.1\r\nX: " + std::string(20000, 'x'), "HTTP/1.1 400 Bad Request"},
    };
    for (const Case& c : cases) {
        const std::string reply = Ask(sock, c.raw);
        EXPECT_EQ(StatusOf(reply), c.status) << c.name;
        EXPECT_EQ(HttpBodyOf(reply).rfind("{\"error\":\"", 0), 0u) << c.name << ": " << reply;
    }
    // A client that sends half a head and waits is answered, then closed.
    Fd slow = ConnectUnix(sock);
    // No blank line follows, so the answer must come from the proxy giving up waiting, and within
    // the 10 s read time-out of ConnectUnix.
    ASSERT_TRUE(SendAll(slow.Get(), "GET /users HTTP/1.1\r\n"));
    EXPECT_EQ(StatusOf(RecvToEnd(slow.Get())), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(StatusOf(Request(sock, "GET", "/health")), "HTTP/1.1 200 OK");
    EXPECT_EQ(proxy.Terminate(), 0);
}

TEST(ControlApiSocket, IsOwnerOnlyReplacesAStaleSocketAndRefusesAnyOtherFile) {
    TempDir dir;
    const std::string sock = dir.Path("api.sock");
    {
        // Left behind by a run that ended without removing it.
        Fd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Fits without a bound: the path is 24 characters of directory plus 9 for "/api.sock", 33
        // in all, and sun_path holds 108 on Linux.
        std::memcpy(a.sun_path, sock.data(), sock.size());
        // bind creates the file, and closing the descriptor does not remove it. Its mode is then
        // opened wide, so the 0600 found later can only be the proxy's doing.
        ASSERT_EQ(::bind(stale.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::chmod(sock.c_str(), 0777);
    }
    {
        Proxy proxy(SwitchesFor(RelayPaths().front(), {"-API" + sock}));
        ASSERT_NE(proxy.WaitListening(), 0);
        struct stat st {};
        // lstat does not follow links, so a symbolic link to a socket would fail the S_ISSOCK
        // check.
        ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(StatusOf(Request(sock, "GET", "/health")), "HTTP/1.1 200 OK");
        EXPECT_EQ(proxy.Terminate(), 0);
    }

    const std::string plain = dir.Write("plain", "not a socket\n");
    Proxy refused(SwitchesFor(RelayPaths().front(), {"-API" + plain}));
    EXPECT_NE(refused.Wait(20s), 0);
    const auto err = refused.Err();
    EXPECT_TRUE(std::any_of(err.begin(), err.end(),
                            [&](const std::string& l) { return l == "Error: -API " + plain + " exists and is not a socket"; }))
        << ::testing::PrintToString(err);
    // The refusal must also leave the file as it was, neither removed nor overwritten.
    EXPECT_EQ(ReadAll(plain), "not a socket\n");
}

}  // namespace
}  // namespace e2e
