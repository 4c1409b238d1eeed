#include "app/AccessLogFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace app {

namespace {

int OpenFile(const std::string& name) {
    // The lines name clients and users: for the owner only.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("Cannot open the access log " + name + ": " + std::strerror(errno));
    return fd;
}

}  // namespace

TAccessLogFile::~TAccessLogFile() {
    try {
        Flush();
    } catch (...) {
        // Nobody is left to tell.
    }
    if (owned_) ::close(fd_);
}

void TAccessLogFile::Open(const std::string& name) {
    const bool toStderr = name == "-";
    const int fd = toStderr ? STDERR_FILENO : OpenFile(name);
    if (owned_) ::close(fd_);
    fd_ = fd;
    owned_ = !toStderr;
    name_ = name;
}

void TAccessLogFile::Reopen() {
    if (!owned_) return;
    Flush();
    const int fd = OpenFile(name_);
    ::close(fd_);
    fd_ = fd;
}

void TAccessLogFile::Flush() {
    if (pending_.empty() || fd_ < 0) return;
    size_t done = 0;
    while (done < pending_.size()) {
        ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = errno;
            pending_.clear();
            throw std::runtime_error("Cannot write the access log " + name_ + ": " + std::strerror(error));
        }
        done += static_cast<size_t>(n);
    }
    pending_.clear();
}

}  // namespace app
