// Chaining through a real upstream SOCKS4 server: Dante on loopback,
// started and stopped by the test. The log and the table show the
// upstream server, not the final destination.

#include "support/Dante.h"
#include "support/Window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace vtest;
using ::testing::IsEmpty;
using testsupport::Dante;
using testsupport::kDanted;

// Sends one short exchange from a test client through the window's proxy and on through Dante to a
// listener, then checks the grid and the log file. Dante has to be up before the window is
// created, because its port is part of the command line. The log is switched on before the proxy
// starts, so the connect line is in it. Without an executable Dante the test is skipped, not
// failed.
TEST(Chain, LogAndTableShowTheUpstreamServer) {
    if (::access(kDanted, X_OK) != 0) GTEST_SKIP() << kDanted << " is not installed (Debian package dante-server)";
    Dante dante;
    std::string why = dante.Start();
    ASSERT_TRUE(why.empty()) << why;

    TempCwd dir;
    Window p;
    // The destination on another loopback address than the upstream's.
    Listener dest("127.0.0.2");
    p.Create({"-RH127.0.0.1", std::to_string(dante.Port())});
    ASSERT_TRUE(p.form->SOCKSChk.Checked());
    // Queued before the box is ticked, since ticking it asks the save dialog for a file name.
    p.dialogs.SaveAnswers = {"chain.log"};
    p.Run([&] { p.form->LogChk.SetChecked(true); });
    ASSERT_NE(p.Start(), 0);

    auto pair = p.OpenPair(dest, {.timeout = 10s});
    ASSERT_TRUE(pair.client) << dante.Log() << ReadFile(dir.File("chain.log")) << ::testing::PrintToString(p.dialogs.Messages);
    ASSERT_TRUE(p.Pass(*pair.client, *pair.dest, "ping"));
    ASSERT_TRUE(p.Pass(*pair.dest, *pair.client, "pong"));
    EXPECT_EQ(p.form->Conns.Cells(0, 1), "127.0.0.1");
    EXPECT_EQ(p.form->Conns.Cells(1, 1), "127.0.0.1") << "the upstream's address, not 127.0.0.2";
    // "ping" and "pong" are four bytes each, so the handshake with the upstream is not counted.
    EXPECT_EQ(p.form->Conns.Cells(2, 1), "4");
    EXPECT_EQ(p.form->Conns.Cells(3, 1), "4");

    // The local port is read while the client's socket is still open; after Close there is no
    // socket to ask.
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
