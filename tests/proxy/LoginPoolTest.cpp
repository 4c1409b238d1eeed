// The login pool: answers come back through the loop's inbox with the
// asker's key, in order on one thread, and a check whose ticket is let go
// before it starts is skipped without an answer.
#include "proxy/login/LoginPool.h"

#include <chrono>
#include <gtest/gtest.h>
#include <map>

namespace {

using proxy::TLoginPool;
using proxy::TLogins;

// SHA-512 of "slow" with 200 000 rounds: long enough that what is queued
// behind it is still waiting when the test lets its ticket go.
const std::string kSlow =
    "$6$rounds=200000$saltsaltsalt$Dg5PIKMpOS73HDiXnY6.FxAJjkeTuaCOBRpT5BDuYVCNMO3b7Gn9SDa6vNSvJ3eAAzjWiptx7TvvKpxwjfRVi/";

struct Answers : net::MessageTarget {
    void HandleMessage(unsigned msg, uintptr_t wparam, intptr_t lparam) override {
        if (msg == 1) got.emplace_back(static_cast<uint64_t>(wparam), lparam != 0);
    }
    std::vector<std::pair<uint64_t, bool>> got;
};

TEST(LoginPool, AnswersByKeyAndSkipsChecksNoLongerWanted) {
    net::EventLoop loop;
    Answers answers;
    net::RegId target = loop.RegisterTarget(&answers);
    auto logins = std::make_shared<const TLogins>(TLogins::Parse("slow:" + kSlow + "\n", "f"));
    std::string right = "slow", gone = "slow", unknown = "slow";
    {
        TLoginPool pool(loop.Inbox(), target, 1, 1);
        auto a = pool.Submit(1, logins, "slow", right);
        auto b = pool.Submit(2, logins, "slow", gone);
        auto c = pool.Submit(3, logins, "nobody", unknown);
        EXPECT_TRUE(right.empty() && gone.empty() && unknown.empty()) << "the asker's copy is wiped";
        b.reset();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (answers.got.size() < 2 && std::chrono::steady_clock::now() < deadline) loop.RunOnce(50);
    }
    ASSERT_EQ(answers.got.size(), 2u);
    EXPECT_EQ(answers.got[0], std::make_pair(uint64_t{1}, true));
    EXPECT_EQ(answers.got[1], std::make_pair(uint64_t{3}, false));
    loop.UnregisterTarget(target);
}

}  // namespace
