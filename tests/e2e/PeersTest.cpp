// Real SOCKS4 clients through the proxy, and the reply bytes a raw client
// sees.
#include "e2e/Harness.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace e2e {
namespace {

// proxy_ is built with the fixture, before SetUp runs, so WaitListening has a process to wait for.
// A port of 0 is a fatal failure there, and the test body is then not run.
class Peers : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = proxy_.WaitListening();
        ASSERT_NE(port_, 0);
    }
    std::string Via() const { return "127.0.0.1:" + std::to_string(port_); }

    Proxy proxy_{{"-P0", "-GO"}};
    uint16_t port_ = 0;
};

// Whole streams are compared, but a failure only names their sizes and the
// first difference.
void ExpectSameBytes(const std::string& got, const std::string& want) {
    EXPECT_EQ(got.size(), want.size());
    // The four-iterator form stops at the shorter string's end. With "abc" against "abcd" it stops
    // at byte 3, where got has ended and want has not, so the check fails and names byte 3.
    auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    EXPECT_TRUE(diff.first == got.end() && diff.second == want.end())
        << "first difference at byte " << (diff.first - got.begin());
}

TEST_F(Peers, CurlFetchesAFileByteForByte) {
    auto body = std::make_shared<const std::string>(Stream(11).Take(8u << 20));
    Server http(HttpBody(body));
    // --fail turns an HTTP error status into a non-zero exit, and -sS keeps the error text without
    // the progress meter. curl's own 60 s limit comes before the 90 s given to RunTool, so a stall
    // is reported in curl's words.
    ToolResult r = RunTool({"curl", "-sS", "--fail", "--max-time", "60", "--socks4", Via(),
                            "http://127.0.0.1:" + std::to_string(http.Port()) + "/blob", "-o", "-"},
                           "", 90s);
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectSameBytes(r.out, *body);
}

TEST_F(Peers, NcatAndSocatGetTheirBytesEchoed) {
    const std::string data = Stream(12).Take(1u << 20);
    // The destination closes once it has echoed everything, which ends the
    // tool; half-closes have tests of their own.
    Server echo(Echo(data.size()));
    std::string dest = std::to_string(echo.Port());
    // --no-shutdown and shut-none keep the tools from passing the end of their input on as a
    // half-close. socat's -t 30 lets it wait for the echo after its input has ended; its short
    // default could cut the answer off.
    const std::vector<std::pair<std::string, std::vector<std::string>>> tools = {
        {"ncat", {"ncat", "--proxy", Via(), "--proxy-type", "socks4", "--no-shutdown", "127.0.0.1", dest}},
        {"socat",
         {"socat", "-t", "30", "-", "SOCKS4:127.0.0.1:127.0.0.1:" + dest + ",socksport=" + std::to_string(port_) +
                                        ",shut-none"}},
    };
    for (const auto& [name, argv] : tools) {
        SCOPED_TRACE(name);
        ToolResult r = RunTool(argv, data, 60s);
        EXPECT_EQ(r.status, 0) << r.err;
        ExpectSameBytes(r.out, data);
    }
    // One accepted connection for each tool shows that the bytes came back through the
    // destination, without retries.
    EXPECT_EQ(echo.Accepted(), tools.size());
}

enum class Expect { Relays, RefusedThenClosed, ClosedWithoutReply };

struct RawCase {
    const char* name;
    std::string request;  // the port bytes are filled in for the echo server
    bool reachable;
    // The head sent one byte per segment. The user id and its zero go in
    // one: the proxy takes the id only as far as it came with the head,
    // so a zero sent apart could be read as the client's data.
    bool bytewise;
    Expect expect;
};

TEST_F(Peers, RawClientSeesTheReplyBytes) {
    Server echo(Echo());
    auto req = [](uint8_t version, uint8_t command, const std::string& user) {
        std::string r = Request(0, user);
        r[0] = static_cast<char>(version);
        r[1] = static_cast<char>(command);
        return r;
    };
    const RawCase cases[] = {
        {"connect", req(4, 1, ""), true, false, Expect::Relays},
        {"connect with a 300-byte user id", req(4, 1, std::string(300, 'u')), true, false, Expect::Relays},
        {"connect with its head in one-byte pieces", req(4, 1, "id"), true, true, Expect::Relays},
        {"connect to a closed port", req(4, 1, ""), false, false, Expect::RefusedThenClosed},
        {"bind", req(4, 2, ""), true, false, Expect::ClosedWithoutReply},
        {"version 5", req(5, 1, ""), true, false, Expect::ClosedWithoutReply},
    };
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t dest = c.reachable ? echo.Port() : ClosedPort();
        std::string r = c.request;
        r[2] = static_cast<char>(dest >> 8);
        r[3] = static_cast<char>(dest & 0xff);
        Fd s = Connect(port_);
        ASSERT_TRUE(s);
        if (c.bytewise) {
            int one = 1;
            setsockopt(s.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            const size_t head = 8;
            for (size_t i = 0; i < head; ++i) ASSERT_TRUE(SendAll(s.Get(), &r[i], 1));
            ASSERT_TRUE(SendAll(s.Get(), r.substr(head)));
        } else {
            ASSERT_TRUE(SendAll(s.Get(), r));
        }
        switch (c.expect) {
        case Expect::Relays: {
            std::string got = RecvExactly(s.Get(), 8);
            EXPECT_EQ(Hex(Reply(got.begin(), got.end())), Hex(Granted()));
            std::string data = Stream(13).Take(100000);
            ASSERT_TRUE(SendAll(s.Get(), data));
            ExpectSameBytes(RecvExactly(s.Get(), data.size()), data);
            break;
        }
        case Expect::RefusedThenClosed: {
            std::string got = RecvExactly(s.Get(), 8);
            EXPECT_EQ(Hex(Reply(got.begin(), got.end())), Hex(Refused()));
            EXPECT_TRUE(RecvEof(s.Get()));
            break;
        }
        case Expect::ClosedWithoutReply: {
            // The end of stream comes first: no reply at all, and no reset.
            EXPECT_TRUE(RecvEof(s.Get()));
            break;
        }
        }
    }
}

}  // namespace
}  // namespace e2e
