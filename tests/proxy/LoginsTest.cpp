// The login file: what parses, the message for what does not, and the
// check of a password against its crypt(3) hash.
#include "proxy/login/Logins.h"

#include "net/SockError.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using proxy::TLogins;

// Made with mkpasswd: yescrypt of "open sesame", SHA-512 of "pässwörd:1",
// yescrypt of the empty password.
const std::string kYes = "$y$j9T$lFkwAaZa.9orPqpnOB/Sl1$9CvicEdyFkqhkZBnyeKjCJCZX5moyfMl4/zN5nU4uq5";
const std::string kSha =
    "$6$YQt7YyZXHXAfFoZH$iEr50sWkw/qQpEgpTNBIVoxufyjKNvnl3WIsZoxOd.Qu2TbFgkdjTGM9TkHJVGz3IFKB4uEOeXGJRpgz/bobP1";
const std::string kEmpty = "$y$j9T$lvr3CN9aqzIpxhX.l.jzI1$9nLM0S4VoIFv6z8JkeEj7r44Qca9kv7zHAmfg8xGf6/";

bool Check(const TLogins& l, const std::string& name, std::string password) { return l.Check(name, password); }

TEST(Logins, ChecksPasswordsAgainstTheirHashes) {
    TLogins l = TLogins::Parse("# users\n\nalice:" + kYes + "\r\nbob:" + kSha + "\nnobody:" + kEmpty + "\n", "f");
    EXPECT_EQ(l.Count(), 3u);
    struct Case {
        const char* name;
        std::string password;
        bool ok;
    } cases[] = {
        {"alice", "open sesame", true},
        {"alice", "open sesame ", false},
        {"alice", "Open sesame", false},
        {"alice", "", false},
        {"bob", "pässwörd:1", true},
        {"bob", "open sesame", false},
        {"Bob", "pässwörd:1", false},
        {"nobody", "", true},
        {"nobody", std::string(1, '\0'), false},
        {"carol", "open sesame", false},
        {"", "", false},
        // The hash itself is no password.
        {"alice", kYes, false},
    };
    for (const auto& c : cases) EXPECT_EQ(Check(l, c.name, c.password), c.ok) << c.name << " / case " << &c - cases;
}

TEST(Logins, PasswordIsWipedAfterTheCheck) {
    TLogins l = TLogins::Parse("alice:" + kYes + "\n", "f");
    std::string right = "open sesame", wrong = "guess", unknown = "x";
    EXPECT_TRUE(l.Check("alice", right));
    EXPECT_FALSE(l.Check("alice", wrong));
    EXPECT_FALSE(l.Check("mallory", unknown));
    EXPECT_TRUE(right.empty());
    EXPECT_TRUE(wrong.empty());
    EXPECT_TRUE(unknown.empty());
}

// A made hash is yescrypt with a salt of its own each time, and the file
// takes it; the password is wiped, and one with a zero byte is refused.
TEST(Logins, HashMakesAYescryptLineTheFileTakes) {
    std::string first = "pässwörd:1", second = "pässwörd:1";
    const std::string a = TLogins::Hash(first), b = TLogins::Hash(second);
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(a.rfind("$y$", 0), 0u) << a;
    EXPECT_NE(a, b);
    TLogins l = TLogins::Parse("alice:" + a + "\nbob:" + b + "\n", "f");
    EXPECT_TRUE(Check(l, "alice", "pässwörd:1"));
    EXPECT_TRUE(Check(l, "bob", "pässwörd:1"));
    EXPECT_FALSE(Check(l, "alice", "pässwörd:2"));
    std::string zero("a\0b", 3);
    EXPECT_THROW(TLogins::Hash(zero), net::Exception);
    EXPECT_TRUE(zero.empty());
}

TEST(Logins, ALineThatDoesNotParseIsNamedWithItsFile) {
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"alice " + kYes + "\n", "users.txt, line 1: not a line of the form name:hash"},
        {"alice:" + kYes + "\n:" + kSha + "\n", "users.txt, line 2: not a line of the form name:hash"},
        {"\n\nalice:\n", "users.txt, line 3: not a line of the form name:hash"},
        {"alice:open sesame\n", "users.txt, line 1: the hash is not in a form crypt(3) knows"},
        {"# x\nalice:$y$broken\n", "users.txt, line 2: the hash is not in a form crypt(3) knows"},
        {"alice:*\n", "users.txt, line 1: the hash is not in a form crypt(3) knows"},
        {"alice:!" + kYes + "\n", "users.txt, line 1: the hash is not in a form crypt(3) knows"},
        {"alice:" + kYes + "\nalice:" + kSha + "\n", "users.txt, line 2: the name is given twice"},
    };
    for (const auto& c : cases) {
        try {
            TLogins::Parse(c.text, "users.txt");
            ADD_FAILURE() << "parsed: " << c.text;
        } catch (const net::Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            // A message never carries what was on the line.
            EXPECT_EQ(std::string(e.what()).find("sesame"), std::string::npos);
        }
    }
}

TEST(Logins, LoadsAFileAndNamesOneThatCannotBeRead) {
    char dir[] = "/tmp/vantrelo-logins-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/users";
    {
        std::ofstream out(path);
        out << "alice:" << kYes << "\n";
    }
    TLogins l = TLogins::Load(path);
    EXPECT_TRUE(Check(l, "alice", "open sesame"));
    std::string missing = std::string(dir) + "/none";
    for (const std::string& p : {missing, std::string(dir)}) {
        try {
            TLogins::Load(p);
            ADD_FAILURE() << "loaded " << p;
        } catch (const net::Exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Cannot read the login file " + p + ": ", 0), 0u) << e.what();
        }
    }
    std::remove(path.c_str());
    ::rmdir(dir);
}

}  // namespace

namespace {

// The dummy an unknown name is checked against is of the kind most lines
// use (the same method and cost), and no password opens it.
TEST(Logins, UnknownNamesAreCheckedAgainstADummyOfTheUsualKind) {
    struct Case {
        std::string file;
        std::string kind;
    } cases[] = {
        {"a:" + kYes + "\nb:" + kSha + "\nc:" + kEmpty + "\n", "$y$j9T$"},
        {"a:" + kYes + "\nb:" + kSha + "\n", "$y$j9T$"},  // a tie: the first kind seen
        {"a:" + kSha + "\nb:" + kYes + "\nc:" + kSha.substr(0, 3) + "other$" + kSha.substr(20) + "\n", "$6$"},
    };
    for (const auto& c : cases) {
        TLogins l = TLogins::Parse(c.file, "f");
        EXPECT_EQ(l.Dummy().rfind(c.kind, 0), 0u) << l.Dummy();
        EXPECT_FALSE(Check(l, "mallory", "")) << "the dummy is a hash of the empty password";
        EXPECT_FALSE(Check(l, "mallory", "open sesame"));
    }
}

}  // namespace
