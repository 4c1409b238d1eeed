// SOCKS5 logins checked beside the loop: a slow hash holds only its own
// client while others log in and relay, its answer still comes and its
// request sent ahead is kept, and clients that go during their check
// (running or queued) are dropped safely.
#include "e2e/Harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/socket.h>
#include <unistd.h>

namespace e2e {
namespace {

// yescrypt of "open sesame"; SHA-512 of "slow" with 5 000 000 rounds,
// which takes a second or two to check.
const char* kAlice = "$y$j9T$lFkwAaZa.9orPqpnOB/Sl1$9CvicEdyFkqhkZBnyeKjCJCZX5moyfMl4/zN5nU4uq5";
const char* kSlow =
    "$6$rounds=5000000$slowslowslowslow$zL51kXicH2vJB0G8b75fwY3/6ObtiuI8hiuRwOLVw5T7TaNHjx1ZuERXIE.D8yNOdttNU9fAun1LDHdW99rs8/";

std::string Login(const std::string& user, const std::string& password) {
    return B({1, static_cast<int>(user.size())}) + user + B({static_cast<int>(password.size())}) + password;
}
std::string Request(uint16_t port) { return B({5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff}); }

// Nothing has come yet (and the connection is open).
bool NothingYet(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

class LoginPool : public ::testing::Test {
protected:
    LoginPool() {
        char tmpl[] = "/tmp/vantrelo-logins-XXXXXX";
        if (::mkdtemp(tmpl)) dir_ = tmpl;
        std::ofstream(dir_ + "/users") << "alice:" << kAlice << "\nslow:" << kSlow << "\n";
    }
    ~LoginPool() override {
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    void SetUp() override {
        proxy_ = std::make_unique<Proxy>(std::vector<std::string>{"-P0", "-GO", "-SOCKS5", "-AUTH" + dir_ + "/users"});
        port_ = proxy_->WaitListening(std::chrono::seconds(30));
        ASSERT_NE(port_, 0);
    }
    // A whole login and request; true once the echo answers through the pair.
    bool Relays(const std::string& user, const std::string& password) {
        Fd s = Connect(port_);
        if (!s || !SendAll(s.Get(), B({5, 1, 2}) + Login(user, password) + Request(echo_.Port()))) return false;
        if (RecvExactly(s.Get(), 4) != B({5, 2, 1, 0})) return false;
        std::string reply = RecvExactly(s.Get(), 10);
        if (reply.size() != 10 || reply[1] != 0) return false;
        return SendAll(s.Get(), "ping") && RecvExactly(s.Get(), 4) == "ping";
    }

    std::string dir_;
    Server echo_{Echo()};
    std::unique_ptr<Proxy> proxy_;
    uint16_t port_ = 0;
};

TEST_F(LoginPool, SlowCheckHoldsOnlyItsOwnClient) {
    Fd slow = Connect(port_);
    ASSERT_TRUE(SendAll(slow.Get(), B({5, 1, 2}) + Login("slow", "slow") + Request(echo_.Port())));
    ASSERT_EQ(RecvExactly(slow.Get(), 2), B({5, 2}));
    // Checked on the loop, the slow hash would be answered before the
    // next client was even accepted; beside it, another pair relays while
    // the check is still in flight.
    EXPECT_TRUE(Relays("alice", "open sesame"));
    EXPECT_TRUE(NothingYet(slow.Get())) << "the slow check was answered before the other pair relayed";
    EXPECT_FALSE(Relays("alice", "open sesame!"));
    EXPECT_FALSE(Relays("nobody", "open sesame"));
    // Its answer still comes, and the request sent ahead is taken.
    SetIoTimeout(slow.Get(), std::chrono::seconds(60));
    EXPECT_EQ(RecvExactly(slow.Get(), 2), B({1, 0}));
    std::string reply = RecvExactly(slow.Get(), 10);
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply[1], 0);
    ASSERT_TRUE(SendAll(slow.Get(), "pong"));
    EXPECT_EQ(RecvExactly(slow.Get(), 4), "pong");
}

TEST_F(LoginPool, ClientsGoneDuringTheirChecksAreDropped) {
    // More than the checks that run at once: some run, the rest wait.
    std::vector<Fd> gone;
    for (int i = 0; i < 6; ++i) {
        gone.push_back(Connect(port_));
        ASSERT_TRUE(SendAll(gone.back().Get(), B({5, 1, 2}) + Login("slow", "wrong") + Request(echo_.Port())));
        ASSERT_EQ(RecvExactly(gone.back().Get(), 2), B({5, 2}));
    }
    for (size_t i = 0; i < gone.size(); ++i) {
        if (i % 2) ResetClose(gone[i]);
        else gone[i] = Fd();
    }
    // Logins go on once the checks running are done; the queued ones of
    // clients gone are skipped, and nobody is answered twice.
    EXPECT_TRUE(Relays("alice", "open sesame"));
    EXPECT_TRUE(proxy_->Running());
    EXPECT_EQ(proxy_->Terminate(), 0);
}

}  // namespace
}  // namespace e2e
