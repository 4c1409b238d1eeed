// One side sends far more than the other reads: the proxy pauses reading
// from the sender, holds no more than its fixed buffers, and in the end
// every byte arrives once and in order.
#include "support/Window.h"

#include <atomic>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace apptest {
using namespace vtest;
namespace {

constexpr size_t kTotal = 8u << 20;
constexpr int kSmallBuffer = 4096;

// A byte that depends on its position, so loss or reordering shows.
char PatternAt(size_t i) { return static_cast<char>((static_cast<uint32_t>(i) * 2654435761u) >> 24); }

struct Direction {
    const char* name;
    bool fromClient;
};

void PrintTo(const Direction& d, std::ostream* os) { *os << d.name; }

class Flow : public AppTest, public ::testing::WithParamInterface<Direction> {};

TEST_P(Flow, SlowReaderPausesTheSenderAndLosesNothing) {
    const bool fromClient = GetParam().fromClient;
    CreateListening();
    // The slow reader's system buffer is small, so the proxy meets it soon.
    Listener dst("127.0.0.1", 16, fromClient ? kSmallBuffer : 0);
    Pair p = OpenPair(dst, {.clientRcvbuf = fromClient ? 0 : kSmallBuffer});
    Peer& sender = fromClient ? *p.client : *p.dest;
    Peer& reader = fromClient ? *p.dest : *p.client;
    int small = kSmallBuffer;
    ::setsockopt(sender.Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    app::MyBufferedSocket* clientSock = ServerSide(*p.client);
    ASSERT_NE(clientSock, nullptr);
    app::MyBufferedSocket* outSock = clientSock->Partner();
    ASSERT_NE(outSock, nullptr);
    app::MyBufferedSocket* src = fromClient ? clientSock : outSock;
    app::MyBufferedSocket* dstSock = fromClient ? outSock : clientSock;

    std::string chunk(65536, '\0');
    size_t sent = 0;
    auto push = [&] {
        while (sent < kTotal) {
            size_t n = std::min(chunk.size(), kTotal - sent);
            for (size_t i = 0; i < n; ++i) chunk[i] = PatternAt(sent + i);
            size_t got = sender.SendSome(chunk.data(), n);
            sent += got;
            if (got < n) return false;  // the system pushes back
        }
        return true;
    };

    // The reader does not read: the proxy must stop reading from the
    // sender rather than drop what its partner cannot take.
    bool paused = false;
    bool blocked = false;
    ASSERT_TRUE(RunUntil(
        [&] {
            blocked = !push() || blocked;
            paused = paused || src->FlowPaused();
            EXPECT_LE(src->ReadCount(), src->ReadBufferSize());
            EXPECT_LE(dstSock->WriteCount(), dstSock->WriteBufferSize());
            return paused && (blocked || sent == kTotal);
        },
        10s))
        << "sent " << sent << " without a pause";
    EXPECT_TRUE(src->FlowPaused());
    EXPECT_FALSE(sender.Broken);

    // Now the reader takes everything, on a helper thread so that its pace
    // is not the loop's; the sender finishes meanwhile.
    int large = 1 << 20;
    ::setsockopt(sender.Fd(), SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
    std::atomic<bool> done{false};
    size_t checked = 0, wrong = 0, extra = 0;
    std::thread drain([&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::vector<char> buf(65536);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{reader.Fd(), POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            ssize_t r = ::recv(reader.Fd(), buf.data(), buf.size(), MSG_DONTWAIT);
            if (r == 0) break;  // the proxy gave up on the pair
            if (r < 0) continue;
            for (ssize_t i = 0; i < r; ++i) {
                if (checked < kTotal) wrong += buf[static_cast<size_t>(i)] != PatternAt(checked++);
                else ++extra;
            }
            if (checked >= kTotal) break;
        }
        done = true;
    });
    RunUntil(
        [&] {
            push();
            return done.load();
        },
        40s);
    drain.join();
    EXPECT_EQ(checked, kTotal) << "sent " << sent;
    Settle();
    reader.Pump();
    EXPECT_EQ(extra + reader.In.size(), 0u) << "bytes duplicated";
    EXPECT_EQ(wrong, 0u) << "bytes out of order or changed";
    // The row counts what was queued toward each side.
    EXPECT_EQ(form->Conns.Cells(fromClient ? 2 : 3, RowOf(*p.client)), std::to_string(kTotal));
    EXPECT_EQ(form->Conns.Cells(fromClient ? 3 : 2, RowOf(*p.client)), "0");
    EXPECT_FALSE(src->FlowPaused());
    EXPECT_EQ(dialogs.Messages, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(app, Flow,
                         ::testing::Values(Direction{"DestinationToClient", false},
                                           Direction{"ClientToDestination", true}),
                         [](const ::testing::TestParamInfo<Direction>& i) { return std::string(i.param.name); });

// The sender's close waits behind the bytes still held for the slow side.
TEST_F(AppTest, CloseWhilePausedStillDeliversEverything) {
    CreateListening();
    Listener dst;
    Pair p = OpenPair(dst, {.clientRcvbuf = kSmallBuffer});
    app::MyBufferedSocket* out = ServerSide(*p.client)->Partner();
    // Loopback's buffers grow to several MiB each, and a relay that moves
    // bytes inside the kernel fills them at once: the stream is larger than
    // all of them together, so a pause must come.
    std::string data(4 * kTotal, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = PatternAt(i);
    size_t sent = 0;
    ASSERT_TRUE(RunUntil(
        [&] {
            sent += p.dest->SendSome(data.data() + sent, data.size() - sent);
            return out->FlowPaused() || sent == data.size();
        },
        10s));
    ASSERT_TRUE(out->FlowPaused()) << "sent " << sent << " without a pause";
    p.dest->Close();
    ASSERT_TRUE(RunUntil(
        [&] {
            p.client->Pump();
            return p.client->Eof;
        },
        30s));
    EXPECT_EQ(p.client->In.size(), sent);
    EXPECT_TRUE(p.client->In == data.substr(0, sent)) << "bytes lost or changed before the close";
    EXPECT_FALSE(p.client->Broken);
    p.client->Close();  // the pair ends once both directions have
    EXPECT_TRUE(RunUntil([&] { return form->OutboundCount() == 0; }));
    EXPECT_EQ(dialogs.Messages, std::vector<std::string>{});
}

}  // namespace
}  // namespace apptest
