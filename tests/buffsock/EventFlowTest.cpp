// The order of buffer and connection events over real loopback connections.

#include "support/TestConn.h"

#include <gtest/gtest.h>

namespace {

using vtest::Pattern;

// Each test starts with 2048-byte buffers, the first writable notification already handled and an
// empty log, so the event strings expected below hold only what the test brings about. The members
// are built in the order written: errors and link take the loop, and conn and s refer into link.
class EventFlow : public ::testing::Test {
protected:
    void SetUp() override {
        s.SetReadBufferSize(2048);
        s.SetWriteBufferSize(2048);
        // A fresh connection is writable once: OnWrite alone, no send attempt.
        ASSERT_TRUE(vtest::RunUntil(loop, [&] { return conn.Notes(net::FD_WRITE) == 1; }));
        ASSERT_EQ(conn.LogText(), "write");
        conn.ClearLog();
    }

    // Reads everything buffered into got.
    void TakeAll() {
        std::string buf(s.ReadCount(), '\0');
        got.append(buf.data(), static_cast<size_t>(s.Read(buf.data(), static_cast<uint32_t>(buf.size()))));
    }

    net::EventLoop loop;
    vtest::ExceptionRecorder errors{loop};
    vtest::Link link{loop};
    vtest::TestConn& conn = link.conn;
    buffsock::TBufferedSocket& s = conn.Sock();
    std::string got;
};

TEST_F(EventFlow, HundredBytesFireOneChangeThenOnRead) {
    vtest::SendAll(link.Peer(), Pattern(100));
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return conn.LogCount("read") == 1; }));
    EXPECT_EQ(conn.log.front(), "info5");
    // LogText(false) leaves out the info5 seen at the front of the log. No handler is set, so the
    // 100 bytes stay in the buffer.
    EXPECT_EQ(conn.LogText(false), "rchange read");
    EXPECT_EQ(s.ReadCount(), 100u);
}

TEST_F(EventFlow, OneNotificationMovesMoreThanTheBufferWhenTheFullHandlerReads) {
    conn.onReadFull = [&] { TakeAll(); };
    unsigned readNotes = 0;
    conn.onRead = [&] {
        readNotes = conn.Notes(net::FD_READ);
        TakeAll();
    };
    const std::string data = Pattern(5000);
    vtest::SendAll(link.Peer(), data);
    // All 5000 bytes must be waiting in the kernel before the loop runs; spread over several
    // notifications, they would change readNotes and the sequence.
    ASSERT_TRUE(vtest::WaitPending(s.Handle(), data.size()));
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return got.size() == data.size(); }));
    EXPECT_EQ(got, data);
    EXPECT_EQ(readNotes, 1u);
    // The bytes come in as 2048, 2048 and 904. The first two fill the buffer and TakeAll in the
    // full handler makes room for the next; the last does not fill it and ends in OnRead.
    EXPECT_EQ(conn.LogText(false), "rchange rfull rempty rchange rfull rempty rchange read rempty");
    EXPECT_TRUE(errors.messages.empty());
}

TEST_F(EventFlow, AFullHandlerThatTakesNothingRaisesAndLosesNoBytes) {
    const std::string data = Pattern(3000);
    vtest::SendAll(link.Peer(), data);
    ASSERT_TRUE(vtest::WaitPending(s.Handle(), data.size()));
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return !errors.messages.empty(); }));
    EXPECT_EQ(errors.messages, std::vector<std::string>{"Read buffer full, user did not flush"});
    EXPECT_EQ(conn.LogText(false), "rchange rfull");
    // Nothing empties the buffer, so 2048 of the 3000 bytes stay in it and the other 952 wait in
    // the kernel.
    EXPECT_EQ(s.ReadCount(), 2048u);
    EXPECT_TRUE(s.Connected());

    // The socket is left as it was; later notifications carry on normally.
    conn.onReadFull = [&] { TakeAll(); };
    conn.onRead = [&] { TakeAll(); };
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return got.size() == data.size(); }));
    EXPECT_EQ(got, data);
    EXPECT_EQ(errors.messages.size(), 1u);
}

TEST_F(EventFlow, AResetDuringAReceiveIsAnOrderlyDisconnect) {
    link.pair.ResetPeer();
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return conn.closed == 1; }));
    EXPECT_EQ(conn.LogText(), "info5 info12 disconnect info7 read closed");
    EXPECT_EQ(s.Handle(), -1);
    EXPECT_EQ(s.State(), net::TSocketState::Closed);
    EXPECT_TRUE(errors.messages.empty());
    // Nothing more arrives for a closed socket.
    vtest::Settle(loop);
    EXPECT_EQ(conn.LogText(), "info5 info12 disconnect info7 read closed");
}

TEST_F(EventFlow, APeerThatClosesLeavesItsBytesReadableInOnDisconnect) {
    uint32_t countAtDisconnect = 0;
    conn.onDisconnect = [&] {
        countAtDisconnect = s.ReadCount();
        TakeAll();
    };
    const std::string data = Pattern(300);
    vtest::SendAll(link.Peer(), data);
    link.pair.ClosePeer();
    ASSERT_TRUE(vtest::WaitHangup(s.Handle()));
    ASSERT_TRUE(vtest::RunUntil(loop, [&] { return conn.closed == 1; }));
    EXPECT_EQ(countAtDisconnect, 300u);
    EXPECT_EQ(got, data);
    // OnRead announces the 300 bytes but nothing takes them there, so the disconnect handler still
    // finds them; its TakeAll is what logs rempty.
    EXPECT_EQ(conn.LogText(false), "rchange read info12 disconnect rempty info7 closed");
    EXPECT_TRUE(errors.messages.empty());
}

TEST_F(EventFlow, ASendThatWouldBlockKeepsTheBytesUntilTheWriteNotification) {
    vtest::SetBufferSizes(s.Handle(), 4096, 0);
    // This fills the kernel's queue through the handle, past the buffer of s, so the SendBuffer
    // below has no room to send into.
    size_t filled = vtest::FillUntilBlocked(s.Handle());
    const std::string tail = Pattern(100, 3);
    ASSERT_EQ(s.Write(tail.data(), 100), 100);
    s.SendBuffer();
    EXPECT_EQ(s.WriteCount(), 100u);
    EXPECT_EQ(s.LastError, 10035);
    EXPECT_EQ(conn.LogText(), "info6");

    std::string received;
    ASSERT_TRUE(vtest::RunUntil(loop, [&] {
        received += vtest::RecvAvailable(link.Peer());
        return received.size() == filled + tail.size();
    }));
    EXPECT_EQ(received.substr(filled), tail);
    EXPECT_EQ(s.WriteCount(), 0u);
    // The first info6 is the attempt that blocked, the second the retry once reading at the peer
    // made room.
    EXPECT_EQ(conn.LogText(), "info6 info6 wempty wchange write");
}

}  // namespace
