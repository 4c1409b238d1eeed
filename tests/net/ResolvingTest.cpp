// Lookups that connections need run beside the loop: a client waits for
// its name in a resolving state of its own, and an accepted client waits
// for its reverse lookup alone, while every other socket goes on.
#include "ComponentHarness.h"

#include "buffsock/BufferedComponents.h"
#include "net/SockError.h"
#include "support/TestResolver.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using vtest::Fd;

// Passed to Listen for the server and to Open for the clients. EchoServer's OnRead casts its
// socket to TBufferedSocket without a check, so the class given to Listen must stay that type or
// one derived from it.
const net::TSocketClass kBuffered = net::SocketClassOf<buffsock::TBufferedSocket>();

// A non-blocking connect from a loopback source address of our choice.
Fd ConnectFrom(const char* source, uint16_t port) {
    // The result is an empty Fd when bind, connect or the wait fails. A caller that needs the
    // connection has to look at Get() before it uses the descriptor.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in from = vtest::Loopback(0, source);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return Fd();
    sockaddr_in sa = vtest::Loopback(port);
    // On a non-blocking socket EINPROGRESS means the connect is under way, so it is not counted as
    // a failure.
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) return Fd();
    // Waits up to five seconds for the connect to finish. This blocks without running the event
    // loop, which works because the system completes a connect to a listening port before the
    // server accepts it.
    pollfd p{fd.Get(), POLLOUT, 0};
    if (::poll(&p, 1, 5000) != 1) return Fd();
    return fd;
}

// Takes what has already arrived, at most 256 bytes a call, and does not block. Nothing pending,
// an end of stream and an error all give an empty string, so this cannot be used to tell that the
// peer has closed.
std::string RawRead(int fd) {
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// An echo server on 127.0.0.1 that counts what it is told.
struct EchoServer {
    buffsock::TBinaryServer server;
    int accepts = 0, rejects = 0, disconnects = 0;
    std::vector<std::string> order;  // "accept", "read:<bytes>", "reject"

    // The handlers are set before Listen, so the first client already finds them. They capture
    // this, so an EchoServer has to stay where it was built and must not be copied or moved.
    explicit EchoServer(net::EventLoop& loop) : server(loop) {
        server.OnAccept = [this](net::TSockCtrl*, net::TSocketBase*) {
            ++accepts;
            order.push_back("accept");
        };
        server.OnReject = [this](net::TSockCtrl*, net::TSocketBase*) {
            ++rejects;
            order.push_back("reject");
        };
        server.OnDisconnect = [this](net::TSockCtrl*, net::TSocketBase* s) {
            ++disconnects;
            s->Close();
        };
        server.OnRead = [this](net::TSockCtrl*, net::TSocketBase* s) {
            auto* b = static_cast<buffsock::TBufferedSocket*>(s);
            char buf[256];
            int32_t n = b->Read(buf, sizeof buf);
            if (n <= 0) return;
            // Reads go into the same list as accepts and rejects, so a test can check that no byte
            // of a client was handed over before its accept.
            order.push_back("read:" + std::string(buf, static_cast<size_t>(n)));
            b->Write(buf, static_cast<uint32_t>(n));
            b->SendBuffer();
        };
        server.SetAddress("127.0.0.1");
        // Port 0 lets the system pick a free port. Tests read the real one from Port() after
        // construction.
        server.SetPort("0");
        server.Listen(kBuffered);
    }
    uint16_t Port() const { return server.PortNumber(); }
};

// Info codes and OnConnect (0) and OnOpenFailed (-2) of a client, in order.
struct ClientLog {
    // Tests put marks of their own in here too: -1 from an OnTimeOut handler, and -2 when Open
    // throws. One comparison then checks both which events came and in what order.
    std::vector<int> seen;
    std::vector<std::string> failures;
    int connects = 0;
    bool connected = false;

    // With failHandler false, OnOpenFailed stays unset, and a failed lookup then shows up in the
    // fixture's errors instead of in failures.
    void Attach(net::TCustomClientSocket& c, bool failHandler) {
        c.OnInfo = [this](net::TSockCtrl*, int code, net::TSocketBase*) { seen.push_back(code); };
        c.OnConnect = [this](net::TSockCtrl*, net::TSocketBase* s) {
            seen.push_back(0);
            ++connects;
            // OnConnect also reports a connect that was refused, so connects == 1 alone does not
            // mean success. The state is taken inside the handler, as the socket stands at that
            // moment.
            connected = s->Connected();
        };
        if (failHandler)
            c.OnOpenFailed = [this, &c](net::TSockCtrl* sender, net::TSocketBase* s, const net::ESockError& e) {
                // The failure has to name the client it belongs to and the socket that client
                // holds at that time.
                EXPECT_EQ(sender, &c);
                EXPECT_EQ(s, c.Socket());
                seen.push_back(-2);
                failures.push_back(e.what());
            };
    }
};

class ResolvingTest : public vtest::LoopTest {
protected:
    // Reads n bytes from a raw peer while the loop runs.
    std::string Echoed(int fd, size_t n) {
        std::string got;
        WaitFor([&] {
            got += RawRead(fd);
            return got.size() >= n;
        });
        return got;
    }
    // Waits for what the resolver's threads do: they wake the loop only
    // when they post an answer, so a short timer wakes it meanwhile.
    bool WaitForLookups(const std::function<bool()>& pred) {
        // The callback is empty because waking the loop is all that is needed for pred to be
        // looked at again. The timer is cancelled whether or not pred came true, so it does not
        // outlast the wait.
        net::TimerId tick = loop.AddTimer(std::chrono::milliseconds(5), true, [] {});
        bool ok = WaitFor(pred);
        loop.CancelTimer(tick);
        return ok;
    }
    // A name that was not added, such as unknown.test, is answered with "Host not found". Some
    // tests declare a dns of their own that hides this one, so that counts and names start afresh
    // for each case.
    vtest::TestResolver dns;
};

TEST_F(ResolvingTest, ClientWaitsForItsNameWhileOtherSocketsGoOn) {
    EchoServer echo(loop);
    dns.Add("slow.test", {"127.0.0.1"});
    // Held before Open, so the answer cannot arrive before the checks of the resolving state have
    // been made.
    dns.Hold("slow.test");

    buffsock::TBinaryClient client(loop);
    // This makes Open return while the name is still being looked up. With true, Open does the
    // lookup itself and throws if it fails.
    client.LookupInPlace = false;
    ClientLog log;
    log.Attach(client, true);
    client.SetAddress("slow.test");
    client.SetPort(std::to_string(echo.Port()));
    client.Open(kBuffered);
    EXPECT_TRUE(client.Resolving());
    EXPECT_EQ(log.seen, (std::vector<int>{1}));
    // Once the resolver has been asked, the lookup is really in progress, and what follows runs
    // beside it rather than before it.
    ASSERT_TRUE(WaitForLookups([&] { return dns.Asked("slow.test") == 1; }));

    // Accepting, relaying and closing go on meanwhile.
    Fd a = vtest::RawConnect(echo.Port());
    ASSERT_TRUE(WaitFor([&] { return echo.accepts == 1; }));
    ASSERT_TRUE(vtest::RawSend(a.Get(), "ping"));
    EXPECT_EQ(Echoed(a.Get(), 4), "ping");
    a.Reset();
    ASSERT_TRUE(WaitFor([&] { return echo.disconnects == 1; }));
    // The whole life of another connection has passed by now, and the client must not have moved:
    // still resolving, and no code after the first.
    EXPECT_TRUE(client.Resolving());
    EXPECT_EQ(log.seen, (std::vector<int>{1}));

    dns.Release("slow.test");
    // A plain WaitFor is enough after Release, since the posted answer wakes the loop by itself.
    ASSERT_TRUE(WaitFor([&] { return log.connects == 1; }));
    EXPECT_TRUE(log.connected);
    EXPECT_FALSE(client.Resolving());
    EXPECT_EQ(log.seen, (std::vector<int>{1, 2, 3, 0}));
    EXPECT_EQ(client.Socket()->PeerAddress(), "127.0.0.1");
    EXPECT_EQ(client.Socket()->PeerPort(), echo.Port());
    EXPECT_TRUE(log.failures.empty());
}

TEST_F(ResolvingTest, ANameConnectsToTheFirstOfItsAddressesThatAccepts) {
    EchoServer echo(loop);  // on 127.0.0.1 alone: the others refuse
    dns.Add("multi.test", {"127.0.0.2", "127.0.0.3", "127.0.0.1", "127.0.0.4"});
    dns.Add("refusing.test", {"127.0.0.2", "127.0.0.3"});
    struct Case {
        const char* name;
        bool connected;
        std::vector<int> codes;
    } cases[] = {
        {"multi.test", true, {1, 2, 1, 2, 1, 2, 3, 0}},
        {"refusing.test", false, {1, 2, 1, 2, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        buffsock::TBinaryClient client(loop);
        client.LookupInPlace = false;
        ClientLog log;
        log.Attach(client, true);
        client.SetAddress(k.name);
        client.SetPort(std::to_string(echo.Port()));
        client.Open(kBuffered);
        ASSERT_TRUE(WaitFor([&] { return log.connects == 1; }));
        // Gives a surplus connect or a late event time to show before the exact counts are
        // compared.
        Settle();
        EXPECT_EQ(log.connects, 1);
        EXPECT_EQ(log.connected, k.connected);
        EXPECT_EQ(log.seen, k.codes);
        if (k.connected) EXPECT_EQ(client.Socket()->PeerAddress(), "127.0.0.1");
        else EXPECT_EQ(client.Socket()->LastError, 10061);
        EXPECT_EQ(echo.accepts, k.connected ? 1 : 0);
        // The server is shared by the cases, so its count starts again from zero for the next one.
        echo.accepts = 0;
    }
}

// Listens on ::1 and on 127.0.0.1 at the same port; the system completes
// the connects without an accept. The port ::1 was given may be in use on
// 127.0.0.1 (a busy machine's connections take ephemeral ports too): then
// another is tried, a bounded number of times.
struct BothFamilies {
    Fd six, four;
    // Stays 0 until both sockets listen, so it also tells the constructor whether to try again and
    // the test whether the setup worked.
    uint16_t port = 0;
    BothFamilies() {
        for (int attempt = 0; attempt < 50 && port == 0; ++attempt) TryOnce();
    }
    void TryOnce() {
        six = Fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The zeroed address asks for port 0. After bind, getsockname writes the port that was
        // really given into a, and the IPv4 socket is then bound to that same number.
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        socklen_t len = sizeof a;
        if (::bind(six.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(six.Get(), 16) != 0 ||
            ::getsockname(six.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        four = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in b = vtest::Loopback(ntohs(a.sin6_port));
        if (::bind(four.Get(), reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 || ::listen(four.Get(), 16) != 0) return;
        // Set last, after everything that can fail, because a non-zero port ends the retries.
        port = ntohs(a.sin6_port);
    }
};

TEST_F(ResolvingTest, AddressesOfEitherFamilyAreTriedInTheResolversOrder) {
    BothFamilies peer;
    ASSERT_NE(peer.port, 0);
    // A passed-over address still counts as a try: in multicast-then-six.test, ff02::1 gives 1, 2
    // and ::1 then gives 1, 2, 3, 0. In ipv4-only.test the ::1 that comes first leaves no pair at
    // all, because AnyFamily is false.
    struct Case {
        const char* name;
        bool anyFamily;
        std::vector<std::string> addrs;  // none: the name is a literal
        std::string peer;
        std::vector<int> codes;
    } cases[] = {
        {"six-first.test", true, {"::1", "127.0.0.1"}, "::1", {1, 2, 3, 0}},
        {"four-first.test", true, {"127.0.0.1", "::1"}, "127.0.0.1", {1, 2, 3, 0}},
        // 127.0.0.2 refuses: nothing listens there.
        {"refused-then-six.test", true, {"127.0.0.2", "::1"}, "::1", {1, 2, 1, 2, 3, 0}},
        // Addresses no connection may go to are passed over.
        {"multicast-then-six.test", true, {"ff02::1", "::1"}, "::1", {1, 2, 1, 2, 3, 0}},
        {"unspecified-then-four.test", true, {"::", "127.0.0.1"}, "127.0.0.1", {1, 2, 1, 2, 3, 0}},
        {"::1", true, {}, "::1", {1, 2, 3, 0}},
        // A mapped address is the IPv4 address it carries.
        {"::ffff:127.0.0.1", true, {}, "127.0.0.1", {1, 2, 3, 0}},
        // Without the switch a name's IPv6 addresses are not asked for.
        {"ipv4-only.test", false, {"::1", "127.0.0.1"}, "127.0.0.1", {1, 2, 3, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Literals are not given to the resolver, so those cases connect from the text of the
        // address alone.
        if (!k.addrs.empty()) dns.Add(k.name, k.addrs);
        buffsock::TBinaryClient client(loop);
        client.LookupInPlace = false;
        client.AnyFamily = k.anyFamily;
        ClientLog log;
        log.Attach(client, true);
        client.SetAddress(k.name);
        client.SetPort(std::to_string(peer.port));
        client.Open(kBuffered);
        // The wait also ends on a failure, so a broken case is reported at once with its own text
        // instead of as a time-out.
        ASSERT_TRUE(WaitForLookups([&] { return log.connects == 1 || !log.failures.empty(); }));
        Settle();
        // The streamed text is evaluated only when the expectation fails, so front() is not called
        // on an empty list.
        EXPECT_TRUE(log.failures.empty()) << log.failures.front();
        EXPECT_TRUE(log.connected);
        EXPECT_EQ(log.seen, k.codes);
        EXPECT_EQ(client.Socket()->PeerAddress(), k.peer);
        EXPECT_EQ(client.Socket()->PeerIsV6(), k.peer == "::1");
        EXPECT_EQ(client.Socket()->PeerPort(), peer.port);
    }
    // The last address refused: the failure is the connect's own.
    dns.Add("bad-only.test", {"ff02::1"});
    buffsock::TBinaryClient client(loop);
    client.LookupInPlace = false;
    client.AnyFamily = true;
    ClientLog log;
    log.Attach(client, true);
    client.SetAddress("bad-only.test");
    client.SetPort(std::to_string(peer.port));
    client.Open(kBuffered);
    ASSERT_TRUE(WaitForLookups([&] { return !log.failures.empty(); }));
    // A refusal ends in OnConnect with connected false. An address that the system will not
    // connect to at all ends in OnOpenFailed instead, with the error of the connect and not of the
    // lookup.
    EXPECT_EQ(log.failures, std::vector<std::string>{"Error 10049 (Can't assign requested address) connecting"});
}

TEST_F(ResolvingTest, FailuresAfterTheAnswerAreThoseOpenRaisesInPlace) {
    Fd silent = vtest::SilentPort();
    dns.Add("zero.test", {"0.0.0.0"});
    dns.Add("refused.test", {"127.0.0.1"});
    struct Case {
        const char* name;
        std::string text;        // empty: no failure
        std::vector<int> codes;  // with -2 where the aside failure comes
    } cases[] = {
        {"unknown.test", "Error 11001 (Host not found) finding address for host", {1}},
        {"zero.test", "Error 10049 (Can't assign requested address) connecting", {1, 2, 7}},
        {"refused.test", "", {1, 2, 0}},
    };
    for (const Case& k : cases) {
        // Each name runs both ways and must give the same codes and the same text. Only the
        // channel differs: an exception out of Open in place, OnOpenFailed aside.
        for (bool inPlace : {true, false}) {
            SCOPED_TRACE(std::string(k.name) + (inPlace ? " in place" : " aside"));
            buffsock::TBinaryClient client(loop);
            client.LookupInPlace = inPlace;
            ClientLog log;
            log.Attach(client, true);
            client.SetAddress(k.name);
            client.SetPort(std::to_string(vtest::LocalPort(silent.Get())));
            std::vector<std::string> raised;
            try {
                client.Open(kBuffered);
            } catch (const net::ESockError& e) {
                raised.push_back(e.what());
                // The same mark that OnOpenFailed leaves, so one expected list serves both ways.
                log.seen.push_back(-2);
            }
            // A refused connect is no failure to open, so this case waits for OnConnect in both
            // modes and expects neither an exception nor OnOpenFailed.
            if (k.text.empty()) {
                ASSERT_TRUE(WaitFor([&] { return log.connects == 1; }));
                EXPECT_FALSE(log.connected);
            } else {
                ASSERT_TRUE(WaitFor([&] { return !log.failures.empty() || !raised.empty(); }));
            }
            Settle();
            std::vector<int> want = k.codes;
            // For zero.test this makes 1, 2, 7, -2; for unknown.test it makes 1, -2, because the
            // lookup gave no address to try.
            if (!k.text.empty()) want.push_back(-2);
            EXPECT_EQ(log.seen, want);
            std::vector<std::string> texts = inPlace ? raised : log.failures;
            EXPECT_EQ(texts, k.text.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.text});
            // The other channel must stay empty, or one failure would be reported twice.
            EXPECT_TRUE((inPlace ? log.failures : raised).empty());
            EXPECT_FALSE(client.Resolving());
        }
    }
}

TEST_F(ResolvingTest, WithoutAFailureHandlerTheFailureReachesTheCentralHandling) {
    buffsock::TBinaryClient client(loop);
    client.LookupInPlace = false;
    ClientLog log;
    // No OnOpenFailed is set, and Open has already returned when the lookup fails, so the error
    // can reach neither a handler nor the caller. It is expected in errors.
    log.Attach(client, false);
    client.SetAddress("unknown.test");
    client.SetPort("80");
    client.Open(kBuffered);
    ASSERT_TRUE(WaitFor([&] { return !errors.empty(); }));
    EXPECT_EQ(errors, (std::vector<std::string>{"Error 11001 (Host not found) finding address for host"}));
    errors.clear();
    EXPECT_EQ(log.connects, 0);
}

TEST_F(ResolvingTest, LeavingWhileTheNameResolvesDropsTheAnswer) {
    EchoServer echo(loop);
    dns.Add("slow.test", {"127.0.0.1"});
    enum How { CloseConnection, CloseSocket, OpenAgain, Destroy };
    for (How how : {CloseConnection, CloseSocket, OpenAgain, Destroy}) {
        SCOPED_TRACE(how);
        // Held anew in each round, because the round before ended by releasing the name.
        dns.Hold("slow.test");
        // The resolver's counts run on through all four rounds, so waits compare with a starting
        // value. In the OpenAgain round asked is 2, and the second Open brings the count to 4.
        int asked = dns.Asked("slow.test");
        // On the heap, so that the Destroy round can end the client while its lookup is still
        // outstanding.
        auto client = std::make_unique<buffsock::TBinaryClient>(loop);
        client->LookupInPlace = false;
        ClientLog log;
        log.Attach(*client, true);
        client->SetAddress("slow.test");
        client->SetPort(std::to_string(echo.Port()));
        client->Open(kBuffered);
        ASSERT_TRUE(WaitForLookups([&] { return dns.Asked("slow.test") == asked + 1; }));
        switch (how) {
        case CloseConnection:
            client->CloseConnection();
            EXPECT_FALSE(client->Resolving());
            break;
        case CloseSocket:
            client->Socket()->Close();
            break;
        case OpenAgain:
            client->Open(kBuffered);  // the first answer is not this one's
            ASSERT_TRUE(WaitForLookups([&] { return dns.Asked("slow.test") == asked + 2; }));
            break;
        case Destroy:
            client.reset();
            break;
        }
        // Read before Release, since an answer may be counted as soon as the name is let go.
        int answered = dns.Answered();
        dns.Release("slow.test");
        // Waiting until the resolver has answered, and then settling, gives the stale answer its
        // chance to do harm. Without this the checks below could pass merely because it had not
        // come yet. OpenAgain left two lookups behind, so it waits for two answers.
        ASSERT_TRUE(WaitForLookups([&] { return dns.Answered() == answered + (how == OpenAgain ? 2 : 1); }));
        Settle();
        if (how == OpenAgain) {
            ASSERT_TRUE(WaitFor([&] { return log.connects == 1; }));
            Settle();
            // Both Opens add a 1, and only the second goes on to 2, 3, 0. Had the first answer
            // been used too, more codes or a second connect would appear.
            EXPECT_EQ(log.seen, (std::vector<int>{1, 1, 2, 3, 0})) << "one connect, for the second Open";
        } else if (how != Destroy) {
            EXPECT_EQ(log.seen, (std::vector<int>{1, 7})) << "nothing of the answer is used";
            EXPECT_FALSE(client->Resolving());
        }
        // Seen from the server, only the second Open of OpenAgain may arrive, and only once. For
        // Destroy this is the main evidence, as there is no client left to ask.
        EXPECT_EQ(echo.accepts, how == OpenAgain ? 1 : 0);
        echo.accepts = 0;
        EXPECT_TRUE(log.failures.empty());
    }
}

TEST_F(ResolvingTest, CountdownEndsALookupThatTakesTooLong) {
    dns.Add("slow.test", {"127.0.0.1"});
    // The name stays held until after the checks, so nothing but the countdown can end the wait.
    dns.Hold("slow.test");
    buffsock::TBinaryClient client(loop);
    client.LookupInPlace = false;
    ClientLog log;
    log.Attach(client, true);
    client.OnTimeOut = [&](net::TSockCtrl*, net::TSocketBase*) { log.seen.push_back(-1); };
    client.SetTimeOut(1);
    client.SetAddress("slow.test");
    client.SetPort("80");
    client.Open(kBuffered);
    ASSERT_TRUE(WaitFor([&] { return !log.failures.empty(); }));
    // The order matters: OnTimeOut runs first, and the failure is reported after it.
    EXPECT_EQ(log.seen, (std::vector<int>{1, 8, -1, -2}));
    EXPECT_EQ(log.failures, (std::vector<std::string>{"Error 10060 (Connection timed out) finding address for host"}));
    EXPECT_FALSE(client.Resolving());
    dns.Release("slow.test");
}

// ---------------------------------------------------------------- admission

TEST_F(ResolvingTest, OnlyTheClientBeingAdmittedWaitsForItsName) {
    EchoServer echo(loop);
    echo.server.Restriction = net::hrAccept;
    echo.server.RestrictedHosts = {"localhost"};
    dns.AddReverse("127.0.0.1", "localhost");
    dns.AddReverse("127.0.0.9", "localhost");
    dns.Hold("127.0.0.9");

    Fd slow = ConnectFrom("127.0.0.9", echo.Port());
    ASSERT_GE(slow.Get(), 0);
    // These bytes reach the server's socket while its client is still waiting. They must be
    // neither lost nor read until the client has been accepted.
    ASSERT_TRUE(vtest::RawSend(slow.Get(), "early"));  // sent before it is admitted
    ASSERT_TRUE(WaitForLookups([&] { return dns.Asked("127.0.0.9") == 1; }));
    EXPECT_EQ(echo.server.Admitting(), 1u);

    Fd fast = vtest::RawConnect(echo.Port());
    // The second client overtakes the first, which shows that admission does not queue behind a
    // slow lookup.
    ASSERT_TRUE(WaitFor([&] { return echo.accepts == 1; }));
    ASSERT_TRUE(vtest::RawSend(fast.Get(), "ping"));
    EXPECT_EQ(Echoed(fast.Get(), 4), "ping");
    EXPECT_EQ(echo.server.ClientCount(), 2) << "the waiting client counts";

    dns.Release("127.0.0.9");
    ASSERT_TRUE(WaitFor([&] { return echo.accepts == 2; }));
    EXPECT_EQ(Echoed(slow.Get(), 5), "early");
    Settle();
    // The last two entries are the point: "early" was sent before anything else, yet it is read
    // only after its own client's accept.
    EXPECT_EQ(echo.order, (std::vector<std::string>{"accept", "read:ping", "accept", "read:early"}));
    EXPECT_EQ(echo.rejects, 0);
    EXPECT_EQ(echo.server.Admitting(), 0u);
}

TEST_F(ResolvingTest, AdmissionEndsExactlyOnceWhateverHappensMeanwhile) {
    enum What { Answer, NoName, OtherName, ClientLeaves, ClientResets, Stop };
    // When no name is found, an accept list refuses and a deny list admits, unless
    // AllowOnlyIfReverseDNS is set, which refuses. In the last three cases the admission is broken
    // off before the answer, which counts as a reject whatever the mode.
    struct Case {
        What what;
        net::THostRestriction mode;
        bool reverseDns;
        bool admitted;
    } cases[] = {
        {Answer, net::hrAccept, false, true},      {Answer, net::hrDeny, false, false},
        {NoName, net::hrAccept, false, false},     {NoName, net::hrDeny, false, true},
        {NoName, net::hrDeny, true, false},        {OtherName, net::hrAccept, true, false},
        {ClientLeaves, net::hrDeny, false, false}, {ClientResets, net::hrAccept, false, false},
        {Stop, net::hrDeny, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.what) + " mode " + std::to_string(k.mode) + " reverse " +
                     std::to_string(k.reverseDns));
        // A new resolver for each case, so a NoName case does not find the reverse entry of an
        // earlier one and the wait for one question starts from zero. It is declared before the
        // server and so outlives it.
        vtest::TestResolver dns;
        if (k.what == Answer || k.what == ClientLeaves || k.what == ClientResets || k.what == Stop)
            dns.AddReverse("127.0.0.9", "host.local.test");
        if (k.what == OtherName) dns.AddReverse("127.0.0.9", "elsewhere.test");
        dns.Hold("127.0.0.9");
        EchoServer echo(loop);
        echo.server.Restriction = k.mode;
        echo.server.AllowOnlyIfReverseDNS = k.reverseDns;
        // OtherName is the only case to get the plain entry "host"; the name it resolves to is
        // elsewhere.test, which does not match. The others get the pattern, which host.local.test
        // does match.
        echo.server.RestrictedHosts = {k.reverseDns && k.mode == net::hrAccept ? "host" : "host.*.test"};
        Fd c = ConnectFrom("127.0.0.9", echo.Port());
        ASSERT_TRUE(WaitForLookups([&] { return dns.Asked("127.0.0.9") == 1; }));
        // Changes meanwhile do not reach this admission.
        echo.server.RestrictedHosts = {"*"};
        // The new settings would turn the result round. In the first case hrDeny with "*" would
        // refuse the client, yet it must be admitted, as the settings in force when its lookup
        // began decide.
        echo.server.Restriction = k.mode == net::hrAccept ? net::hrDeny : net::hrAccept;
        switch (k.what) {
        case ClientLeaves:
            c.Reset();
            break;
        case ClientResets: {
            // Lingering for zero seconds makes close send a reset instead of an orderly end, so
            // the server meets the other way a client can vanish.
            linger l{1, 0};
            setsockopt(c.Get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
            c.Reset();
            break;
        }
        case Stop:
            echo.server.CloseAll();
            break;
        default:
            break;
        }
        // Here the admission must end while the name is still held. The answer is released only
        // afterwards, so it arrives for a client that is already gone.
        if (k.what == ClientLeaves || k.what == ClientResets || k.what == Stop) {
            ASSERT_TRUE(WaitFor([&] { return echo.rejects == 1; }));
            EXPECT_EQ(echo.server.Admitting(), 0u);
        }
        int answered = dns.Answered();
        dns.Release("127.0.0.9");
        ASSERT_TRUE(WaitForLookups([&] { return dns.Answered() == answered + 1; }));
        ASSERT_TRUE(WaitFor([&] { return echo.accepts + echo.rejects >= 1; }));
        Settle();
        // A late answer that was still acted on would add a second accept or reject and make this
        // 2.
        EXPECT_EQ(echo.accepts + echo.rejects, 1);
        EXPECT_EQ(echo.accepts, k.admitted ? 1 : 0);
        // Left out are the cases where the test closed its own end, so there is nothing to read
        // from, and the one where the server was stopped.
        if (!k.admitted && k.what != ClientLeaves && k.what != ClientResets && k.what != Stop) {
            EXPECT_TRUE(vtest::WaitReadable(c.Get()) && vtest::PeerSaysEnd(c.Get())) << "a refused client is closed";
        }
        EXPECT_EQ(echo.server.Admitting(), 0u);
    }
}

TEST_F(ResolvingTest, AnAddressThatDecidesAdmissionCostsNoLookup) {
    struct Case {
        std::vector<std::string> entries;
        net::THostRestriction mode;
        int lookups;
        bool admitted;
    } cases[] = {
        {{"127.0.0.1", "localhost"}, net::hrAccept, 0, true},
        {{"localhost", "127.0.0"}, net::hrAccept, 0, true},  // a later number matches first
        {{"localhost", "127.0.0"}, net::hrDeny, 0, false},
        {{"10", "localhost"}, net::hrAccept, 1, true},
        {{"localhost"}, net::hrDeny, 1, false},
        {{"10", "127.0.0.2"}, net::hrAccept, 0, false},
    };
    for (const Case& k : cases) {
        // The remainder keeps the index in range: with a single entry, 1 % 1 is 0 and that entry
        // is shown twice.
        SCOPED_TRACE(k.entries[0] + " " + k.entries[1 % k.entries.size()] + " mode " + std::to_string(k.mode));
        vtest::TestResolver dns;
        dns.AddReverse("127.0.0.1", "localhost");
        EchoServer echo(loop);
        echo.server.Restriction = k.mode;
        echo.server.RestrictedHosts = k.entries;
        Fd c = vtest::RawConnect(echo.Port());
        ASSERT_TRUE(WaitFor([&] { return echo.accepts + echo.rejects == 1; }));
        EXPECT_EQ(echo.accepts, k.admitted ? 1 : 0);
        // The count belongs to this case alone, because the resolver was made for it. Zero shows
        // that the address settled the matter.
        EXPECT_EQ(dns.Asked("127.0.0.1"), k.lookups);
    }
}

}  // namespace
