#include "app/HashCommand.h"

#include "proxy/login/Logins.h"
#include "ui/FdWrite.h"

#include <cerrno>
#include <exception>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace app {

namespace {

// Echo off while the password is typed; back as it was on every way out.
class TNoEcho {
public:
    explicit TNoEcho(int fd) : fd_(fd) {
        if (!isatty(fd) || tcgetattr(fd, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        on_ = tcsetattr(fd, TCSADRAIN, &quiet) == 0;  // what is typed ahead stays
    }
    ~TNoEcho() {
        if (on_) tcsetattr(fd_, TCSADRAIN, &saved_);
    }
    TNoEcho(const TNoEcho&) = delete;
    TNoEcho& operator=(const TNoEcho&) = delete;

private:
    int fd_;
    termios saved_{};
    bool on_ = false;
};

// Up to the first line feed or the end; a carriage return before it goes.
bool ReadPassword(int in, std::string& password) {
    char c;
    for (;;) {
        ssize_t n = ::read(in, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0 || c == '\n') break;
        password.push_back(c);
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return true;
}

}  // namespace

int HashCommand(const std::string& word, int in, int out, int err) {
    std::string name = word.substr(5);
    if (name.find_first_of(":\r\n") != std::string::npos) {
        ui::WriteLine(err, "Error: a name for the login file cannot hold \":\" or a line break");
        return 1;
    }
    std::string password;
    // Room in advance: a growing buffer would leave copies behind.
    password.reserve(1024);
    bool read;
    {
        // Quiet first: what is typed after the prompt never shows.
        TNoEcho quiet(in);
        if (isatty(in)) ui::WriteAll(err, "Password: ");
        read = ReadPassword(in, password);
    }
    if (!read || password.empty()) {
        explicit_bzero(password.data(), password.size());
        ui::WriteLine(err, "Error: -HASH reads the password from standard input, and got none");
        return 1;
    }
    try {
        std::string hash = proxy::TLogins::Hash(password);
        ui::WriteLine(out, name.empty() ? hash : name + ":" + hash);
    } catch (const std::exception& e) {
        ui::WriteLine(err, e.what());
        return 1;
    }
    return 0;
}

}  // namespace app
