/*
 * Turns errno and resolver codes into Winsock-style numbers, puts such a number and its text into
 * a message template, and checks that raising one throws an exception carrying both.
 */
#include "net/SockError.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <netdb.h>

namespace {

TEST(SockError, MapsErrnoAndFormatsTheMessages) {
    EXPECT_EQ(net::ErrnoToSock(EAGAIN), 10035);
    EXPECT_EQ(net::ErrnoToSock(ECONNRESET), 10054);
    EXPECT_EQ(net::ErrnoToSock(EPIPE), 10054);
    EXPECT_EQ(net::ErrnoToSock(ECONNREFUSED), 10061);
    EXPECT_EQ(net::ErrnoToSock(EADDRINUSE), 10048);
    EXPECT_EQ(net::ErrnoToSock(ETIMEDOUT), 10060);
    EXPECT_EQ(net::ResolverToSock(EAI_NONAME), 11001);
    EXPECT_EQ(net::ResolverToSock(EAI_AGAIN), 11002);
    EXPECT_EQ(net::SockErrorText("Error %d (%s) Binding Socket", 10048),
              "Error 10048 (Address already in use) Binding Socket");
    // A number without a known text still fills both slots, so the message never loses the code.
    EXPECT_EQ(net::SockErrorText("Error %d (%s) sending", 12345), "Error 12345 (Unknown Error 12345) sending");
    try {
        net::RaiseSockError("", 10056);
        // Reached only when nothing was thrown.
        FAIL();
    } catch (const net::ESockError& e) {
        EXPECT_STREQ(e.what(), "Socket is already connected");
        EXPECT_EQ(e.Code, 10056);
    }
}

}  // namespace
