// A socket's splice into or out of a pipe keeps the notification rules of
// its receive and send: the relay's fast path leans on them to be woken,
// and to stay silent while paused.

#include "net/SockError.h"
#include "support/TestConn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using vtest::Link;
using vtest::Pattern;

// A non-blocking pipe, both ends closed at the end.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe2(fd, O_NONBLOCK | O_CLOEXEC), 0); }
    ~Pipe() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
    std::string Take() {
        std::string out;
        char buf[65536];
        for (ssize_t n; (n = ::read(fd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    // Fills it without blocking; returns what went in.
    size_t Fill(const std::string& chunk) {
        size_t in = 0;
        for (ssize_t n; (n = ::write(fd[1], chunk.data(), chunk.size())) > 0;) in += static_cast<size_t>(n);
        return in;
    }
    int fd[2] = {-1, -1};
};

class SpliceNotify : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vtest::RunUntil(loop, [&] { return link.conn.Notes(net::FD_WRITE) == 1; }));
    }

    net::EventLoop loop;
    vtest::ExceptionRecorder errors{loop};
    Link link{loop, net::SocketClassOf<net::TStreamSocket>()};
    net::TSocketBase& s = link.conn.Base();
    Pipe pipe;
};

TEST_F(SpliceNotify, ASpliceThatDrainedTheSocketIsWokenOnlyByNewData) {
    std::vector<int> lastErrors;
    link.conn.onRead = [&] {
        // Until it would block: the queue is drained.
        while (s.SpliceIn(pipe.fd[1], 65536) > 0) {
        }
        lastErrors.push_back(s.LastError);
    };
    vtest::SendAll(link.Peer(), "0123456789");
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return link.conn.Notes(net::FD_READ) == 1; }));
    vtest::Settle(loop);
    EXPECT_EQ(link.conn.Notes(net::FD_READ), 1u);
    EXPECT_EQ(pipe.Take(), "0123456789");
    EXPECT_EQ(s.BytesReceived(), 10u);

    vtest::SendAll(link.Peer(), "abc");
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return link.conn.Notes(net::FD_READ) == 2; }));
    EXPECT_EQ(pipe.Take(), "abc");
    EXPECT_EQ(lastErrors, (std::vector<int>{10035, 10035}));
    EXPECT_TRUE(errors.messages.empty());
}

TEST_F(SpliceNotify, ASpliceThatLeftDataBehindBringsAnotherNotification) {
    std::string got;
    link.conn.onRead = [&] {
        s.SpliceIn(pipe.fd[1], 10);
        got += pipe.Take();
    };
    const std::string data = Pattern(100);
    vtest::SendAll(link.Peer(), data);
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return got.size() == data.size(); }));
    EXPECT_EQ(got, data);
    EXPECT_GE(link.conn.Notes(net::FD_READ), 10u);
    // Still armed: new data brings a notification of its own.
    vtest::SendAll(link.Peer(), "tail");
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return got == data + "tail"; }));
    EXPECT_TRUE(errors.messages.empty());
}

TEST_F(SpliceNotify, AShortSpliceIsNotTakenForADrainedQueue) {
    // A pipe may take less than the socket holds: only "would block" says
    // the queue is empty, so a short splice is followed by one more
    // notification, and that one's would-block by silence.
    std::vector<int> results;
    link.conn.onRead = [&] { results.push_back(s.SpliceIn(pipe.fd[1], 65536)); };
    vtest::SendAll(link.Peer(), "0123456789");
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return link.conn.Notes(net::FD_READ) == 2; }));
    vtest::Settle(loop);
    EXPECT_EQ(results, (std::vector<int>{10, 0}));
    EXPECT_EQ(s.LastError, 10035);
    EXPECT_EQ(pipe.Take(), "0123456789");
}

TEST_F(SpliceNotify, TheEndOfStreamComesOnceAfterTheBytesBeforeIt) {
    std::string got;
    link.conn.onRead = [&] {
        s.SpliceIn(pipe.fd[1], 65536);
        got += pipe.Take();
    };
    std::string order;
    link.conn.onDisconnect = [&] { order = got; };
    vtest::SendAll(link.Peer(), "last words");
    ASSERT_TRUE(vtest::WaitPending(s.Handle(), 10));
    link.pair.ClosePeer();
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return link.conn.closed == 1; }));
    vtest::Settle(loop);
    EXPECT_EQ(order, "last words");
    EXPECT_EQ(link.conn.LogCount("disconnect"), 1u);
    EXPECT_TRUE(errors.messages.empty());
}

TEST_F(SpliceNotify, ASpliceOutThatWouldBlockIsFollowedByOneWriteNotification) {
    vtest::SetBufferSizes(s.Handle(), 4096, 0);
    const std::string chunk = Pattern(65536);
    size_t sent = 0;
    bool blocked = false;
    for (int i = 0; i < 1000 && !blocked; ++i) {
        pipe.Fill(chunk);
        for (;;) {
            int n = s.SpliceOut(pipe.fd[0], 65536);
            if (n == 0) {
                blocked = true;
                break;
            }
            sent += static_cast<size_t>(n);
        }
    }
    ASSERT_TRUE(blocked);
    EXPECT_EQ(s.LastError, 10035);
    vtest::Settle(loop);
    EXPECT_EQ(link.conn.Notes(net::FD_WRITE), 1u);  // none before the peer reads

    size_t drained = 0;
    ASSERT_TRUE(vtest::RunUntil(loop, [&] {
        drained += vtest::RecvAvailable(link.Peer()).size();
        return link.conn.Notes(net::FD_WRITE) == 2 && drained == sent;
    }));
    vtest::Settle(loop);
    EXPECT_EQ(link.conn.Notes(net::FD_WRITE), 2u);
    EXPECT_TRUE(errors.messages.empty());
}

TEST_F(SpliceNotify, ASpliceOutToAPeerThatResetIsAResetError) {
    link.pair.ResetPeer();
    ASSERT_TRUE(vtest::WaitHangup(s.Handle()));
    pipe.Fill("x");
    int code = 0;
    std::string text;
    try {
        s.SpliceOut(pipe.fd[0], 1);
    } catch (const net::ESockError& e) {
        code = e.Code;
        text = e.what();
    }
    EXPECT_EQ(code, 10054);
    EXPECT_EQ(s.LastError, 10054);
    EXPECT_NE(text.find("sending"), std::string::npos) << text;
}

}  // namespace
