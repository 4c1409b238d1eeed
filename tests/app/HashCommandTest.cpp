// vantrelo -HASH: the password read from a terminal without echo, or from
// a pipe; the line it prints, and what it refuses.
#include "app/HashCommand.h"

#include "proxy/login/Logins.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// What is waiting on fd now, without blocking.
std::string Drain(int fd) {
    std::string got;
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) r = fds[0], w = fds[1];
    }
    ~Pipe() {
        close(r);
        close(w);
    }
};

TEST(HashCommand, AtATerminalThePasswordIsNotEchoedAndTheEchoComesBack) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal";
    Pipe out, err;
    int status = -1;
    std::thread command([&] { status = app::HashCommand("-HASHalice", slave, out.w, err.w); });
    // Typed once the prompt shows, as a user does.
    std::string prompt;
    for (int i = 0; i < 1000 && prompt.size() < 10; ++i) {
        pollfd p{err.r, POLLIN, 0};
        if (poll(&p, 1, 10) == 1) prompt += Drain(err.r);
    }
    EXPECT_EQ(prompt, "Password: ");
    bool typed = write(master, "s3cret word\n", 12) == 12;
    if (!typed) close(master), master = -1;  // the command then reads the end
    command.join();
    ASSERT_TRUE(typed);
    EXPECT_EQ(status, 0);
    const std::string line = Drain(out.r);
    ASSERT_EQ(line.rfind("alice:$y$", 0), 0u) << line;
    ASSERT_EQ(line.back(), '\n');
    proxy::TLogins logins = proxy::TLogins::Parse(line, "out");
    std::string password = "s3cret word";
    EXPECT_TRUE(logins.Check("alice", password));
    // Nothing of the password went back to the screen.
    EXPECT_EQ(Drain(master).find("s3cret"), std::string::npos);
    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_TRUE(t.c_lflag & ECHO);
    close(master);
    close(slave);
}

TEST(HashCommand, FromAPipeWithoutAPrompt) {
    struct Case {
        const char* word;
        std::string input;
        int status;
        std::string prefix;  // of the output line, or of the error
    } cases[] = {
        {"-HASH", "pw\r\n", 0, "$y$"},
        {"-hashbob", "last line without its line feed", 0, "bob:$y$"},
        {"-HASH", "", 1, "Error: -HASH reads the password from standard input, and got none"},
        {"-HASH", "\n", 1, "Error: -HASH reads the password from standard input, and got none"},
        {"-HASHa:b", "pw\n", 1, "Error: a name for the login file cannot hold \":\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " <" + c.input);
        Pipe in, out, err;
        ASSERT_EQ(write(in.w, c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        close(in.w);
        in.w = -1;
        EXPECT_EQ(app::HashCommand(c.word, in.r, out.w, err.w), c.status);
        std::string got = c.status == 0 ? Drain(out.r) : Drain(err.r);
        EXPECT_EQ(got.rfind(c.prefix, 0), 0u) << got;
        EXPECT_EQ(c.status == 0 ? Drain(err.r) : Drain(out.r), "");
    }
}

}  // namespace
