#include "ui/TextFile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ui {

namespace {

constexpr char kCtrlZ = 26;

// ENOENT from open: the file is missing, or a folder on its way is, which
// makes the name invalid. Creating a file meets only the second.
// ENXIO: a pipe nobody reads, or a socket's name; neither takes a file's lines.
int OpenError(int err, const std::string& name, bool creating) {
    if (err == ENXIO) return ioAccessDenied;
    if (err != ENOENT) return ErrnoToInOut(err, false);
    if (creating) return ioInvalidFilename;
    size_t slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    struct stat st {};
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ioFileNotFound : ioInvalidFilename;
}

}  // namespace

TTextFile::~TTextFile() { CloseQuietly(); }

void TTextFile::CloseQuietly() {
    if (mode_ == Mode::Closed) return;
    try {
        Flush();
    } catch (...) {
    }
    ::close(fd_);
    fd_ = -1;
    mode_ = Mode::Closed;
    wbuf_.clear();
}

void TTextFile::Assign(std::string name) {
    if (IsOpen()) Close();
    name_ = std::move(name);
}

const std::string& TTextFile::Name() const {
    static const std::string none;
    return name_ ? *name_ : none;
}

void TTextFile::Open(int flags, Mode mode) {
    if (!name_) throw EInOutError(ioFileNotAssigned);
    if (IsOpen()) Close();
    if (name_->empty()) throw EInOutError(ioInvalidFilename);
    int fd;
    do fd = ::open(name_->c_str(), flags | O_CLOEXEC, static_cast<mode_t>(createMode_));
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw EInOutError(OpenError(errno, *name_, (flags & O_CREAT) != 0));
    struct stat st {};
    bool fstatOk = fstat(fd, &st) == 0;
    // Only files and character devices (/dev/null, /dev/full) are taken. A
    // pipe would wait for its other end, holding up the whole program, and
    // only reading gets this far with a directory.
    if (fstatOk && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
        ::close(fd);
        throw EInOutError(ioAccessDenied);
    }
    if (flags & O_NONBLOCK) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fd_ = fd;
    mode_ = mode;
    wbuf_.clear();
    rbuf_.clear();
    rpos_ = 0;
}

// Not blocking, so that opening a pipe does not wait for its other end; the
// pipe is refused once open, and the file is blocking again after that.
void TTextFile::Rewrite() { Open(O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, Mode::Output); }
void TTextFile::Append() { Open(O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK, Mode::Output); }
void TTextFile::Reset() { Open(O_RDONLY | O_NONBLOCK, Mode::Input); }

void TTextFile::Close() {
    if (mode_ == Mode::Closed) throw EInOutError(ioFileNotOpen);
    // A failed flush leaves the file open with its lines, so that a later
    // Close can try again.
    Flush();
    int rc = ::close(fd_);
    int err = errno;
    fd_ = -1;
    mode_ = Mode::Closed;
    rbuf_.clear();
    rpos_ = 0;
    if (rc != 0 && err != EINTR) throw EInOutError(ErrnoToInOut(err, true));
}

void TTextFile::Write(std::string_view text) {
    if (mode_ == Mode::Closed) throw EInOutError(ioFileNotOpen);
    if (mode_ != Mode::Output) throw EInOutError(ioNotOpenForOutput);
    // Fills the buffer and writes it out each time it is full; after a
    // failed write the full buffer makes every later Write retry first.
    do {
        size_t n = std::min(cap_ - std::min(cap_, wbuf_.size()), text.size());
        wbuf_.append(text.substr(0, n));
        text.remove_prefix(n);
        if (wbuf_.size() >= cap_) Flush();
    } while (!text.empty());
}

void TTextFile::WriteLn(std::string_view text) {
    Write(text);
    Write("\r\n");
}

void TTextFile::Flush() {
    if (wbuf_.empty()) return;
    size_t done = 0;
    while (done < wbuf_.size()) {
        ssize_t n = ::write(fd_, wbuf_.data() + done, wbuf_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int code = n == 0 ? ioDiskFull : ErrnoToInOut(errno, true);
            wbuf_.erase(0, done);
            throw EInOutError(code);
        }
        done += static_cast<size_t>(n);
    }
    wbuf_.clear();
}

void TTextFile::SetBufferSize(size_t n) {
    cap_ = std::max<size_t>(n, 1);
    if (wbuf_.size() >= cap_) Flush();
}

bool TTextFile::Fill() {
    if (rpos_ > 0) {
        rbuf_.erase(0, rpos_);
        rpos_ = 0;
    }
    char tmp[4096];
    ssize_t n;
    do n = ::read(fd_, tmp, sizeof tmp);
    while (n < 0 && errno == EINTR);
    if (n < 0) throw EInOutError(ErrnoToInOut(errno, false));
    rbuf_.append(tmp, static_cast<size_t>(n));
    return n > 0;
}

bool TTextFile::Eof() {
    if (mode_ == Mode::Closed) throw EInOutError(ioFileNotOpen);
    if (mode_ != Mode::Input) throw EInOutError(ioNotOpenForInput);
    if (rpos_ >= rbuf_.size() && !Fill()) return true;
    return rbuf_[rpos_] == kCtrlZ;
}

std::string TTextFile::ReadLn() {
    if (mode_ == Mode::Closed) throw EInOutError(ioFileNotOpen);
    if (mode_ != Mode::Input) throw EInOutError(ioNotOpenForInput);
    std::string entry;
    for (;;) {
        size_t stop = rbuf_.find_first_of(std::string_view("\r\x1a", 2), rpos_);
        if (stop == std::string::npos) {
            entry.append(rbuf_, rpos_);
            rpos_ = rbuf_.size();
            if (!Fill()) return entry;
            continue;
        }
        entry.append(rbuf_, rpos_, stop - rpos_);
        rpos_ = stop;
        if (rbuf_[stop] == kCtrlZ) return entry;  // stays at the end
        ++rpos_;
        if (rpos_ < rbuf_.size() || Fill()) {
            if (rbuf_[rpos_] == '\n') ++rpos_;
        }
        return entry;
    }
}

void TTextFile::ReadRest(std::string& out) {
    if (mode_ == Mode::Closed) throw EInOutError(ioFileNotOpen);
    if (mode_ != Mode::Input) throw EInOutError(ioNotOpenForInput);
    for (;;) {
        out.append(rbuf_, rpos_);
        rpos_ = rbuf_.size();
        if (!Fill()) return;
    }
}

bool FileExists(const std::string& name) {
    struct stat st {};
    return !name.empty() && stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace ui
