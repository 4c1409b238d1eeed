// A pair changes path at a chunk boundary: the log is opened and closed
// in the middle of large transfers both ways. Every byte arrives once and
// in order, and the log holds one unbroken stretch of each stream, in
// chunk lines, from the time it was open.
#include "support/Window.h"

#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <vector>

namespace apptest {
using namespace vtest;
namespace {

constexpr uint64_t kTotal = 64u << 20;

// Eight hex digits per eight bytes, naming their own offset: any stretch
// tells where it came from, and a log line ends only at its CR LF.
char StreamAt(uint64_t i, uint64_t salt) {
    static const char kDigits[] = "0123456789abcdef";
    uint64_t record = (i / 8) ^ salt;
    return kDigits[(record >> (4 * (7 - i % 8))) & 15];
}

// Where a stretch of the stream starts, or -1 when it is none.
int64_t OffsetOf(const std::string& s, uint64_t salt) {
    if (s.size() < 16) return -1;
    for (size_t lead = 0; lead < 8; ++lead) {
        unsigned record = 0;
        if (std::sscanf(s.substr(lead, 8).c_str(), "%8x", &record) != 1) continue;
        uint64_t at = ((static_cast<uint64_t>(record) ^ salt) & 0xffffffffu) * 8;
        if (at < lead) continue;
        at -= lead;
        bool same = true;
        for (size_t i = 0; i < s.size() && same; ++i) same = s[i] == StreamAt(at + i, salt);
        if (same) return static_cast<int64_t>(at);
    }
    return -1;
}

// One direction: what was sent, and what arrived and whether it was right.
struct Flow {
    Peer* from;
    Peer* to;
    uint64_t salt;
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t wrong = 0;
    std::vector<char> buf = std::vector<char>(65536);

    void Step() {
        if (sent < kTotal) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), kTotal - sent));
            for (size_t i = 0; i < n; ++i) buf[i] = StreamAt(sent + i, salt);
            sent += from->SendSome(buf.data(), n);
        }
        for (;;) {
            ssize_t r = ::recv(to->Fd(), buf.data(), buf.size(), MSG_DONTWAIT);
            if (r <= 0) break;
            for (ssize_t i = 0; i < r; ++i) wrong += buf[static_cast<size_t>(i)] != StreamAt(received + i, salt);
            received += static_cast<uint64_t>(r);
        }
    }
};

TEST_F(AppTest, LogSwitchedOnAndOffMidTransferKeepsEveryByteAndLogsOneStretch) {
    TempCwd cwd;
    const std::string logFile = cwd.File("switch.log");
    CreateListening();
    Listener dst;
    Pair p = OpenPair(dst);
    ASSERT_TRUE(p.client);
    app::MyBufferedSocket* clientSock = ServerSide(*p.client);
    ASSERT_NE(clientSock, nullptr);
    app::MyBufferedSocket* outSock = clientSock->Partner();
    ASSERT_NE(outSock, nullptr);
    Flow up{p.client.get(), p.dest.get(), 0x5eed};
    Flow down{p.dest.get(), p.client.get(), 0xd0e5};

    // The log opens once a quarter has arrived each way and closes at half.
    bool opened = false, closed = false, pipedBefore = false;
    uint64_t openedAt[2] = {}, closedAt[2] = {};
    ASSERT_TRUE(RunUntil(
        [&] {
            up.Step();
            down.Step();
            if (!opened) pipedBefore = pipedBefore || (clientSock->Dir.pipe.Open() && outSock->Dir.pipe.Open());
            if (!opened && up.received >= kTotal / 4 && down.received >= kTotal / 4) {
                dialogs.SaveAnswers.push_back(logFile);
                Window::Run([&] { form->LogChk.SetChecked(true); });
                opened = true;
                openedAt[0] = up.sent;
                openedAt[1] = down.sent;
            }
            if (opened && !closed && up.received >= kTotal / 2 && down.received >= kTotal / 2) {
                // Clearing the box leaves the log open; Stop closes it, and
                // so does this, with the pair still up.
                Window::Run([&] { form->CloseLog(); });
                closed = true;
                closedAt[0] = up.sent;
                closedAt[1] = down.sent;
            }
            return up.received >= kTotal && down.received >= kTotal;
        },
        120s))
        << "up " << up.received << ", down " << down.received;
    EXPECT_TRUE(pipedBefore) << "the fast path never took the pair";
    EXPECT_EQ(up.wrong, 0u);
    EXPECT_EQ(down.wrong, 0u);
    Settle();
    up.Step();
    down.Step();
    EXPECT_EQ(up.received, kTotal) << "bytes duplicated";
    EXPECT_EQ(down.received, kTotal) << "bytes duplicated";
    EXPECT_EQ(form->Conns.Cells(2, RowOf(*p.client)), std::to_string(kTotal));
    EXPECT_EQ(form->Conns.Cells(3, RowOf(*p.client)), std::to_string(kTotal));

    // The log: its open line, chunk lines of this pair only, its close line.
    const std::string c = "127.0.0.1:" + std::to_string(p.client->LocalPort());
    const std::string d = "127.0.0.1:" + std::to_string(dst.Port());
    const std::string all = ReadFile(logFile);
    std::vector<std::string> lines;
    for (size_t i = 0; i < all.size();) {
        size_t e = all.find("\r\n", i);
        ASSERT_NE(e, std::string::npos) << "a line without its CR LF";
        lines.push_back(all.substr(i, e - i));
        i = e + 2;
    }
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front().rfind("Open LogFile: ", 0), 0u) << lines.front();
    EXPECT_EQ(lines.back().rfind("Close Logfile: ", 0), 0u) << lines.back();
    std::string logged[2];
    const std::string prefix[2] = {c + " to " + d + " - ", d + " to " + c + " - "};
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        const std::string& l = lines[i];
        int dir = l.rfind(prefix[0], 0) == 0 ? 0 : l.rfind(prefix[1], 0) == 0 ? 1 : -1;
        ASSERT_NE(dir, -1) << "a line of no chunk of this pair: " << l.substr(0, 80);
        std::string chunk = l.substr(prefix[dir].size());
        EXPECT_GT(chunk.size(), 0u);
        EXPECT_LE(chunk.size(), 2048u) << "a logged chunk larger than the buffers";
        logged[dir] += chunk;
    }
    const uint64_t salts[2] = {up.salt, down.salt};
    for (int dir = 0; dir < 2; ++dir) {
        SCOPED_TRACE(dir == 0 ? "client to destination" : "destination to client");
        ASSERT_GT(logged[dir].size(), 1u << 20) << "the log saw little of the stream";
        int64_t at = OffsetOf(logged[dir], salts[dir]);
        ASSERT_GE(at, 0) << "the logged bytes are no unbroken stretch of the stream";
        // Logged from no earlier than the byte the proxy had not yet taken
        // when the log opened, and no later than what had arrived at its close.
        EXPECT_LE(static_cast<uint64_t>(at), openedAt[dir]);
        EXPECT_GE(static_cast<uint64_t>(at), kTotal / 8);
        EXPECT_LE(static_cast<uint64_t>(at) + logged[dir].size(), closedAt[dir]);
    }
    EXPECT_EQ(dialogs.Messages, std::vector<std::string>{});
}

}  // namespace
}  // namespace apptest
