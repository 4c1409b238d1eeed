/*
 * Starts programs as child processes and plays their network peers on loopback, so that tests can
 * drive a real proxy from outside. Spawn sets up the pipes for both Process, whose reader thread
 * turns output into lines under a mutex, and RunTool, which feeds and drains one tool in a single
 * poll loop. SendStream and RecvStream build the same bytes from a shared seed, so neither end
 * needs a copy of the other's data. Server and UdpEcho run on their own threads and stop when
 * their destructors write to a wake pipe. Failures come back as empty values, -1 or false, and a
 * few setup errors also fail the running test.
 */
#include "e2e/Harness.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <strings.h>
#include <unistd.h>

extern char** environ;

namespace e2e {

namespace {

// A peer that goes away must be an error code, not the end of the test.
const bool kNoSigpipe = [] {
    // An ignored signal stays ignored across exec, so the children started from here begin with
    // SIGPIPE ignored too.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Never negative, because poll takes a negative timeout as "wait for ever". Part milliseconds are
// cut off, so 0.9 ms left already counts as expired.
int MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// The pointers reach into the strings of words, so words must outlive the result and stay
// unchanged. The null at the end is what exec uses to find the end of the list.
std::vector<char*> Argv(const std::vector<std::string>& words) {
    std::vector<char*> v;
    for (const auto& w : words) v.push_back(const_cast<char*>(w.c_str()));
    v.push_back(nullptr);
    return v;
}

// Exit code 2 gives 2; death by a signal gives -1, the same value callers use for a timeout.
int DecodeStatus(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

// Waits for pid to end; true when it did (status filled).
bool WaitPid(pid_t pid, int pidfd, Clock::time_point deadline, int& status) {
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            status = DecodeStatus(st);
            return true;
        }
        if (r < 0 && errno != EINTR) return false;
        int left = MsLeft(deadline);
        if (left == 0) return false;
        if (pidfd >= 0) {
            // The descriptor turns readable when the child ends, so this sleeps until then or the
            // deadline. The result is not needed: the next round asks waitpid again.
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, left);
        } else {
            ::usleep(2000);  // no process descriptor: look again shortly
        }
    }
}

struct SpawnedPipes {
    // in stays -1 when the child was started without a stdin pipe.
    int in = -1, out = -1, err = -1;  // the parent's ends
};

// Returns the pid, or -1 with pipes untouched. On success the caller owns the descriptors in pipes
// and must close them and wait for the pid.
pid_t Spawn(const std::vector<std::string>& argv, bool withStdin, SpawnedPipes& pipes) {
    int in[2] = {-1, -1}, out[2], err[2];
    // Close-on-exec keeps the pipe ends out of this and other children. A child that inherited the
    // write end of its own stdin would never see it end. The dup2 actions below make copies on 0,
    // 1 and 2 that do survive the exec.
    if (withStdin && ::pipe2(in, O_CLOEXEC) != 0) return -1;
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Without a pipe the child reads /dev/null, so it gets end of file at once and cannot take
    // input from the terminal of the test run.
    if (withStdin) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    auto args = Argv(argv);
    pid_t pid = -1;
    // A program name without a slash is looked up in PATH. The error comes back as the return
    // value, not in errno, and the child gets this process's environment.
    int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its copies of the child's ends: while it held a write end of out or
    // err, reading them would never reach end of file.
    if (withStdin) ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        if (withStdin) ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return -1;
    }
    pipes.in = in[1];
    pipes.out = out[0];
    pipes.err = err[0];
    return pid;
}

}  // namespace

bool Sanitized() {
#ifdef VANTRELO_E2E_SANITIZED
    return true;
#else
    return false;
#endif
}

// Integer division, so sizes round down. Under the sanitizers 64 MiB becomes 8 MiB; with the
// divisor variable set to 4 it becomes 16 MiB in either build.
size_t Scaled(size_t bytes) {
    size_t div = Sanitized() ? 8 : 1;
    if (const char* e = std::getenv("VANTRELO_E2E_DIVISOR")) {
        long v = std::strtol(e, nullptr, 10);
        // Text that is not a number parses as 0, so it leaves the default divisor in place, as do
        // 0 and negative values.
        if (v > 0) div = static_cast<size_t>(v);
    }
    return bytes / div;
}

// -------------------------------------------------------------- Process

Process::Process(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnedPipes p;
    pid_ = Spawn(argv, false, p);
    if (pid_ < 0) {
        ADD_FAILURE() << "cannot start " << path;
        // Nothing was started, so the object counts as already ended with status -1. Wait and
        // Terminate then return at once, and the destructor sends no signal.
        reaped_ = true;
        return;
    }
    outFd_ = p.out;
    errFd_ = p.err;
    // Called by number, so no libc wrapper is needed. A kernel without the call gives -1, and
    // WaitPid then looks again every 2 ms instead.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    reader_ = std::thread([this] { ReadPipes(); });
}

Process::~Process() {
    // A child still running must stop cleanly; the one that ended was
    // judged by its test.
    if (!reaped_) {
        // Terminate reaps the child on every path, so the reader has finished before the members
        // it uses are destroyed.
        EXPECT_EQ(Terminate(), 0) << "status of pid " << pid_ << " after SIGTERM";
    }
    if (reader_.joinable()) reader_.join();
    if (pidfd_ >= 0) ::close(pidfd_);
}

// Runs on the reader thread until both pipes have ended. It owns the two descriptors from here on
// and closes each one at its end. Pieces are joined into lines: "ab\nc" followed by "d\n" gives
// "ab" and "cd".
void Process::ReadPipes() {
    std::string partial[2];
    int fds[2] = {outFd_, errFd_};
    int open = 2;
    while (open > 0) {
        pollfd p[2];
        nfds_t n = 0;
        int which[2];
        for (int i = 0; i < 2; ++i)
            if (fds[i] >= 0) {
                // A closed pipe is left out of the set, and which maps each poll slot back to its
                // stream: 0 for stdout, 1 for stderr. The zeroed revents matter when poll is
                // interrupted, as the loop below then finds nothing to read.
                p[n] = {fds[i], POLLIN, 0};
                which[n++] = i;
            }
        if (::poll(p, n, -1) < 0 && errno != EINTR) break;
        for (nfds_t k = 0; k < n; ++k) {
            // A hang-up counts as readable, because the read must still fetch what is left in the
            // pipe and then see the end.
            if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int i = which[k];
            char buf[4096];
            ssize_t got = ::read(fds[i], buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            // Taken after the read, so callers of Out() and Err() are not held up by a pipe. It
            // covers the push and the notify that wakes WaitOut.
            std::lock_guard<std::mutex> lock(mu_);
            auto& lines = i == 0 ? out_ : err_;
            if (got <= 0) {
                // A last line without a newline is kept as a line of its own.
                if (!partial[i].empty()) lines.push_back(partial[i]);
                ::close(fds[i]);
                fds[i] = -1;
                --open;
            } else {
                partial[i].append(buf, static_cast<size_t>(got));
                size_t nl;
                while ((nl = partial[i].find('\n')) != std::string::npos) {
                    lines.push_back(partial[i].substr(0, nl));
                    partial[i].erase(0, nl + 1);
                }
            }
            cv_.notify_all();
        }
    }
}

// Lines that arrived before the call count too, since the predicate runs once before waiting and
// scans from `from` again at each wake-up. match runs with mu_ held, so it must not call Out() or
// Err() on the same object. The end of the child does not cut the wait short.
std::optional<std::string> Process::WaitOut(const std::function<bool(const std::string&)>& match,
                                            std::chrono::milliseconds timeout, size_t from) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
        for (size_t i = from; i < out_.size(); ++i)
            if (match(out_[i])) {
                found = out_[i];
                return true;
            }
        return false;
    });
    return found;
}

std::vector<std::string> Process::Out() const {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
}

std::vector<std::string> Process::Err() const {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
}

// Call only once the child has ended or been killed, because the join lasts until both pipes
// close. After it, Out() and Err() hold everything the reader collected.
void Process::Reap(int status) {
    reaped_ = true;
    status_ = status;
    if (reader_.joinable()) reader_.join();  // the pipes end with the child
}

// On a timeout the child keeps running and reaped_ stays false, so Wait can be called again. Later
// calls after an end return the stored status.
int Process::Wait(std::chrono::milliseconds timeout) {
    if (reaped_) return status_;
    int st = -1;
    if (!WaitPid(pid_, pidfd_, Clock::now() + timeout, st)) return -1;
    Reap(st);
    return status_;
}

int Process::Terminate(std::chrono::milliseconds timeout) {
    if (reaped_) return status_;
    ::kill(pid_, SIGTERM);
    int st = Wait(timeout);
    // The status cannot tell a timeout from death by a signal, as both are -1. reaped_ can: it is
    // true only when Wait collected the child.
    if (reaped_) return st;
    ADD_FAILURE() << "pid " << pid_ << " did not end within " << timeout.count() << " ms of SIGTERM; killed";
    ::kill(pid_, SIGKILL);
    int ignored;
    // SIGKILL cannot be caught, so this wait is short; it collects the child so that no zombie is
    // left.
    WaitPid(pid_, pidfd_, Clock::now() + 10s, ignored);
    Reap(-1);
    return -1;
}

// ---------------------------------------------------------------- Proxy

Proxy::Proxy(const std::vector<std::string>& switches, const std::vector<std::string>& launcher)
    : Process(launcher.empty() ? VANTRELO_EXE : launcher.front(), [&] {
          // Builds the argument list before the base class starts the child. With a launcher
          // {"prlimit", "--nofile=32"} the program is prlimit, and its arguments are --nofile=32,
          // the proxy's path, -NOGUI and then the switches.
          std::vector<std::string> a;
          if (!launcher.empty()) {
              a.assign(launcher.begin() + 1, launcher.end());
              a.push_back(VANTRELO_EXE);
          }
          a.push_back("-NOGUI");
          // On loopback unless the test names an address: the tests talk
          // to it there only, and an open listener warns on stderr.
          const bool named = std::any_of(switches.begin(), switches.end(), [](const std::string& w) {
              return w.size() >= 5 && ::strncasecmp(w.c_str(), "-ADDR", 5) == 0;
          });
          if (!named) a.push_back("-ADDR127.0.0.1");
          a.insert(a.end(), switches.begin(), switches.end());
          // VANTRELO_E2E_SWITCHES: words added to every proxy of a run, so
          // that whole suites also run with worker loops.
          if (const char* more = std::getenv("VANTRELO_E2E_SWITCHES")) {
              // Split at white space with no quoting, so one word cannot contain a blank. They
              // come last, after the test's own switches.
              std::istringstream words(more);
              for (std::string w; words >> w;) a.push_back(w);
          }
          return a;
      }()) {}

uint16_t Proxy::WaitListening(std::chrono::milliseconds timeout) {
    static const std::string prefix = " Listening on port: ";
    // rfind with position 0 only tests whether the line starts with the prefix. From " Listening
    // on port: 1080" the rest, "1080", becomes the port.
    auto line = WaitOut([](const std::string& l) { return l.rfind(prefix, 0) == 0; }, timeout);
    if (line) port_ = static_cast<uint16_t>(std::stoul(line->substr(prefix.size())));
    return port_;
}

long Proxy::RssKiB() const { return RssKiBOf(Pid()); }

// Reads the status file key by key and skips the rest of each other line. The result is 0 when the
// file cannot be opened or has no VmRSS line, as for a process that has ended.
long RssKiBOf(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (f >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            f >> kib;
            return kib;
        }
        f.ignore(1 << 16, '\n');
    }
    return 0;
}

int FdCountOf(pid_t pid) {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

long CpuTicksOf(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return -1;
    // The name in parentheses may hold blanks: count fields after it.
    size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields 3 to 13 come first; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 13 && rest >> field; ++i) {
    }
    if (!(rest >> utime >> stime)) return -1;
    return utime + stime;
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (cond()) return true;
        // Looks once more at the deadline, so a condition that came true just before it still
        // counts.
        if (Clock::now() >= deadline) return cond();
        std::this_thread::sleep_for(10ms);
    }
}

uint64_t SeedFromEnv(uint64_t fallback) {
    const char* e = std::getenv("VANTRELO_E2E_SEED");
    // Base 0 accepts decimal and 0x forms, so a seed can be given either way. An empty variable
    // counts as unset.
    return e && *e ? std::strtoull(e, nullptr, 0) : fallback;
}

RssSampler::RssSampler(pid_t pid) : pid_(pid) {
    // Started in the constructor's body, when the atomics it reads are already initialised.
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            long r = RssKiBOf(pid_);
            if (r > peak_.load()) peak_.store(r);
            std::this_thread::sleep_for(20ms);
        }
    });
}

RssSampler::~RssSampler() {
    stop_ = true;
    // Can take one sampling pause of about 20 ms, since stop_ is looked at only between sleeps.
    // The join must come before the members go away.
    thread_.join();
}

long RssSampler::PeakKiB() {
    // Takes a fresh sample first, so a call made before the thread's first round still gives a
    // real size.
    long r = RssKiBOf(pid_);
    if (r > peak_.load()) peak_.store(r);
    return peak_.load();
}

// Writes and reads in one loop because a tool may fill its output pipe before it has read all its
// input; sending everything first could then block both sides. One deadline covers the whole run.
ToolResult RunTool(const std::vector<std::string>& argv, const std::string& input, std::chrono::milliseconds timeout) {
    ToolResult res;
    SpawnedPipes p;
    pid_t pid = Spawn(argv, true, p);
    if (pid < 0) {
        res.err = "cannot start " + argv[0];
        return res;
    }
    ::fcntl(p.in, F_SETFL, O_NONBLOCK);
    auto deadline = Clock::now() + timeout;
    size_t sent = 0;
    int in = p.in;
    // With nothing to send, stdin is closed at once so that the tool sees end of file.
    if (input.empty()) {
        ::close(in);
        in = -1;
    }
    int outs[2] = {p.out, p.err};
    std::string* dest[2] = {&res.out, &res.err};
    // Ends when both outputs have closed or time is up, not when the input is sent. A tool that
    // stops reading its input therefore does not hold up the result.
    while ((outs[0] >= 0 || outs[1] >= 0) && MsLeft(deadline) > 0) {
        pollfd fds[3];
        int kinds[3];
        nfds_t n = 0;
        if (in >= 0) {
            fds[n] = {in, POLLOUT, 0};
            kinds[n++] = 2;
        }
        for (int i = 0; i < 2; ++i)
            if (outs[i] >= 0) {
                fds[n] = {outs[i], POLLIN, 0};
                kinds[n++] = i;
            }
        // A timeout or an interrupted poll goes back to the loop condition, which decides whether
        // time is left.
        if (::poll(fds, n, MsLeft(deadline)) <= 0) continue;
        for (nfds_t k = 0; k < n; ++k) {
            if (!fds[k].revents) continue;
            if (kinds[k] == 2) {
                // May take only part of the data, so sent keeps the place. The pipe does not
                // block, and EAGAIN just waits for the next poll.
                ssize_t w = ::write(in, input.data() + sent, input.size() - sent);
                if (w > 0) sent += static_cast<size_t>(w);
                // Any other write error, such as EPIPE from a tool that closed its stdin, gives up
                // the rest of the input without failing the run.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) {
                    ::close(in);
                    in = -1;
                }
                continue;
            }
            int i = kinds[k];
            char buf[65536];
            ssize_t got = ::read(outs[i], buf, sizeof buf);
            if (got > 0) {
                dest[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(outs[i]);
                outs[i] = -1;
            }
        }
    }
    // Still open only if time ran out, or the outputs ended before all input was taken.
    if (in >= 0) ::close(in);
    for (int fd : outs)
        if (fd >= 0) ::close(fd);
    int st = -1;
    if (!WaitPid(pid, -1, deadline, st)) {
        ::kill(pid, SIGKILL);
        WaitPid(pid, -1, Clock::now() + 10s, st);
        // The second WaitPid fills st with whatever the child ended with, so it is set back to
        // mean "killed at the deadline".
        st = -1;
    }
    res.status = st;
    return res;
}

// -------------------------------------------------------------- sockets


void SetIoTimeout(int fd, std::chrono::milliseconds t) {
    // Split into seconds and microseconds: 1500 ms gives 1 and 500000. A zero time means no limit
    // to the kernel, not an immediate return.
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

namespace {

using loopback::Loopback;

}  // namespace

// port is read and written: 0 asks the kernel for a free port, and the one really bound is stored
// back. On failure the Fd is empty and port keeps its value.
Fd Listen(uint16_t& port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(port);
    if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.Get(), 128) != 0) return Fd();
    socklen_t len = sizeof a;
    ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

Fd Listen6(uint16_t& port) {
    Fd s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.Get(), 128) != 0) return Fd();
    socklen_t len = sizeof a;
    ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin6_port);
    return s;
}

Fd Connect(uint16_t port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Set before connecting, because on Linux the send timeout also limits connect.
    SetIoTimeout(s.Get(), kIoTimeout);
    sockaddr_in a = Loopback(port);
    int rc;
    do rc = ::connect(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return Fd();
    return s;
}

Fd ConnectFrom(const char* source, uint16_t port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The source port stays 0, so the kernel picks one; only the address is fixed by the bind.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return Fd();
    SetIoTimeout(s.Get(), kIoTimeout);
    sockaddr_in to = Loopback(port);
    if (::connect(s.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return Fd();
    return s;
}

std::string HttpGet(uint16_t port, const std::string& path) {
    Fd s = Connect(port);
    if (!s) return {};
    // Shortens the 30 s from Connect. The limit holds for each receive, not for the whole reply.
    SetIoTimeout(s.Get(), 10s);
    if (!SendAll(s.Get(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) return {};
    return RecvToEnd(s.Get());
}

std::string HttpBodyOf(const std::string& reply) {
    size_t at = reply.find("\r\n\r\n");
    // A reply without the blank line gives an empty string, just like a reply whose body is empty.
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

uint16_t ClosedPort() {
    // Bound but not listening: nobody else gets the port meanwhile, and a
    // connection to it is refused.
    static Fd keep;
    // Set up once, so each call gives the same port, and keep holds the socket until the program
    // ends.
    static uint16_t port = [] {
        keep = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = Loopback(0);
        ::bind(keep.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(keep.Get(), reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }();
    return port;
}

bool SendAll(int fd, const std::string& s) { return SendAll(fd, s.data(), s.size()); }

// Compare the length of the result with n to notice a short read: the string is cut to what
// arrived, not padded.
std::string RecvExactly(int fd, size_t n) {
    std::string s(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, s.data() + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    s.resize(got);
    return s;
}

// A timeout and an error end the loop just as a close does, so the result alone does not tell
// whether the stream was complete.
std::string RecvToEnd(int fd) {
    std::string all;
    char buf[16384];
    for (;;) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        all.append(buf, static_cast<size_t>(r));
    }
    return all;
}

// A reset or a timeout gives false; only an orderly end counts. A byte that arrives instead is
// taken off the stream.
bool RecvEof(int fd) {
    char c;
    ssize_t r;
    do r = ::recv(fd, &c, 1, 0);
    while (r < 0 && errno == EINTR);
    return r == 0;
}

bool RecvEnd(int fd) {
    char c;
    ssize_t r;
    do r = ::recv(fd, &c, 1, 0);
    while (r < 0 && errno == EINTR);
    // A timeout shows up as EAGAIN and so gives false, which keeps a silent open connection apart
    // from a closed one.
    return r == 0 || (r < 0 && (errno == ECONNRESET || errno == EPIPE));
}

void ResetClose(Fd& fd) {
    // Must be set before the close. With linger on and zero seconds the kernel drops unsent data
    // and sends RST instead of FIN.
    linger l{1, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    fd.Reset();
}


// The socket comes back whatever the answer was, so callers must look at reply to see whether the
// request was granted. reply may be null, and the answer is then read and dropped so that the next
// byte is the destination's.
Fd SocksConnect(uint16_t proxyPort, uint16_t destPort, Reply* reply) {
    Fd s = Connect(proxyPort);
    if (!s || !SendAll(s.Get(), Request(destPort))) return Fd();
    std::string r = RecvExactly(s.Get(), 8);
    if (reply) reply->assign(r.begin(), r.end());
    return s;
}

const Reply& Granted() {
    // In SOCKS4 the second byte is the result: 0x5A for granted, 0x5B for rejected or failed. The
    // port and address bytes are zero here, so comparing a whole reply checks them as well.
    static const Reply r{0, 0x5A, 0, 0, 0, 0, 0, 0};
    return r;
}

const Reply& Refused() {
    static const Reply r{0, 0x5B, 0, 0, 0, 0, 0, 0};
    return r;
}

std::string B(std::initializer_list<int> bytes) {
    std::string s;
    // Keeps zero bytes, which a string literal passed as a C string would cut off. 0x5A and 90
    // give the same byte.
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string Hex(const Reply& r) {
    std::string s;
    // Room for two digits, a blank and the terminating zero.
    char b[4];
    for (uint8_t c : r) {
        std::snprintf(b, sizeof b, "%02X ", c);
        s += b;
    }
    if (!s.empty()) s.pop_back();
    return s.empty() ? "(nothing)" : s;
}

// --------------------------------------------------------- byte streams

namespace {

// The SplitMix64 step: the state only moves on by a constant, and the mixing is done on a copy.
// Equal states therefore always give equal words.
uint64_t SplitMix(uint64_t& s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

// Uses up what is left of the last word, then writes whole words, then draws one more for the
// tail. Fill of 3 and then 5 bytes takes bytes 0 to 2 and 3 to 7 of one word, the same as a single
// Fill of 8.
void Stream::Fill(uint8_t* p, size_t n) {
    while (n > 0 && left_ > 0) {
        *p++ = static_cast<uint8_t>(word_);
        word_ >>= 8;
        --left_;
        --n;
    }
    while (n >= 8) {
        uint64_t w = SplitMix(state_);
        // The low byte goes first, as in the loop above, so the bytes depend neither on the cut
        // nor on the machine's byte order.
        for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(w >> (8 * i));
        p += 8;
        n -= 8;
    }
    if (n > 0) {
        word_ = SplitMix(state_);
        left_ = 8;
        // Goes one level deep only: fewer than 8 bytes are wanted and 8 are ready.
        Fill(p, n);
    }
}

std::string Stream::Take(size_t n) {
    std::string s(n, '\0');
    Fill(reinterpret_cast<uint8_t*>(s.data()), n);
    return s;
}

uint64_t RandomWord(uint64_t seed) {
    uint64_t v;
    Stream(seed).Fill(reinterpret_cast<uint8_t*>(&v), sizeof v);
    return v;
}

// The pieces must come in order and without gaps, as the expected stream moves on by n at each
// call.
void Verifier::Feed(const uint8_t* p, size_t n) {
    if (scratch_.size() < n) scratch_.resize(n);
    expect_.Fill(scratch_.data(), n);
    // Only the first difference is kept. The loop below needs no bound, because memcmp has just
    // found a difference. With 100 bytes already counted and a mismatch at index 3, the offset is
    // 103.
    if (!bad_ && std::memcmp(p, scratch_.data(), n) != 0) {
        size_t i = 0;
        while (p[i] == scratch_[i]) ++i;
        bad_ = count_ + i;
    }
    count_ += n;
}

// Sends in pieces of up to 64 KiB: 100000 bytes go as 65536 and 34464. bytes counts whole pieces
// only, so after a failure the peer may have received somewhat more.
Transfer SendStream(int fd, uint64_t seed, uint64_t n) {
    Transfer t;
    Stream s(seed);
    std::vector<uint8_t> buf(64 * 1024);
    while (t.bytes < n) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(buf.size(), n - t.bytes));
        s.Fill(buf.data(), k);
        if (!SendAll(fd, buf.data(), k)) return t;
        t.bytes += k;
    }
    t.ok = true;
    return t;
}

Transfer RecvStream(int fd, uint64_t seed, uint64_t n, SlowReading slow) {
    Transfer t;
    Verifier v(seed);
    std::vector<uint8_t> buf(64 * 1024);
    // UINT64_MAX stands for "no more pauses". With every = 1000 and pauses = 2 the reader stops
    // once at 1000 bytes or more and once at 2000 or more.
    uint64_t nextPause = slow.pauses > 0 ? slow.every : UINT64_MAX;
    int pauses = 0;
    bool ended = false;
    while (n == 0 || v.Count() < n) {
        size_t want = buf.size();
        // Never asks for more than is still due, so bytes after the first n stay in the socket for
        // the caller.
        if (n > 0) want = static_cast<size_t>(std::min<uint64_t>(want, n - v.Count()));
        ssize_t r = ::recv(fd, buf.data(), want, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            ended = r == 0;
            break;
        }
        v.Feed(buf.data(), static_cast<size_t>(r));
        if (v.Count() >= nextPause) {
            std::this_thread::sleep_for(slow.each);  // the reader holds back
            nextPause = ++pauses < slow.pauses ? nextPause + slow.every : UINT64_MAX;
        }
    }
    t.bytes = v.Count();
    t.firstBad = v.FirstBad();
    // With n = 0 there is no length to check, so the stream must have ended in order; a timeout or
    // reset makes it fail. With n given, the end of the stream is not looked at.
    t.ok = !t.firstBad && (n == 0 ? ended : t.bytes == n);
    return t;
}

// --------------------------------------------------------------- Server

Server::Server(std::function<void(int fd)> handle, bool ipv6) : handle_(std::move(handle)) {
    listen_ = ipv6 ? Listen6(port_) : Listen(port_);
    if (!listen_ || ::pipe2(wake_, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot listen on " << (ipv6 ? "::1" : "127.0.0.1");
        return;
    }
    // Started last, once the listener and the wake pipe exist. If setup failed there is no thread,
    // and the destructor skips the join.
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

Server::~Server() {
    if (wake_[1] >= 0) {
        char c = 0;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
    }
    // The acceptor goes first: after it no new connection can be added, so open_ below is complete
    // and threads_ no longer changes.
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Wakes handlers blocked in a receive or send. It does not close the descriptors, since
        // each handler still closes its own.
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Done without mu_, because a handler needs that lock to finish.
    for (auto& h : threads_) h.thread.join();
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

void Server::AcceptLoop() {
    for (;;) {
        pollfd p[2] = {{listen_.Get(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before accepting, so that waiting connections do not delay the stop.
        if (p[1].revents) return;
        int fd = ::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        SetIoTimeout(fd, kIoTimeout);
        ++accepted_;
        std::lock_guard<std::mutex> lock(mu_);
        // done is set with mu_ held and read here with mu_ held, so a handler seen as done has
        // already let go of the lock and the join cannot deadlock.
        std::erase_if(threads_, [](Handler& h) {
            if (!h.done->load()) return false;
            h.thread.join();
            return true;
        });
        // Added before the thread starts, so the handler always finds its descriptor to erase.
        open_.push_back(fd);
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back({std::thread([this, fd, done] {
                                handle_(fd);
                                std::lock_guard<std::mutex> l(mu_);
                                // Erased and closed under one lock. Otherwise the kernel could
                                // reuse the number, and the destructor would shut down an
                                // unrelated descriptor.
                                std::erase(open_, fd);
                                ::close(fd);
                                *done = true;
                            }),
                            done});
    }
}

// The handler just returns at the limit or the end, and Server then closes the connection. The
// last receive is cut to what the limit still allows, so a limit of 5 never echoes a sixth byte.
std::function<void(int)> Echo(uint64_t limit) {
    return [limit](int fd) {
        std::vector<char> buf(64 * 1024);
        uint64_t done = 0;
        while (limit == 0 || done < limit) {
            size_t want = buf.size();
            if (limit) want = static_cast<size_t>(std::min<uint64_t>(want, limit - done));
            ssize_t r = ::recv(fd, buf.data(), want, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || !SendAll(fd, buf.data(), static_cast<size_t>(r))) return;
            done += static_cast<uint64_t>(r);
        }
    };
}

// Reads up to the blank line, or 64 KiB without one, and then answers without looking at the
// method or path. The captured pointer keeps the body alive for as long as the handler exists.
std::function<void(int)> HttpBody(std::shared_ptr<const std::string> body) {
    return [body](int fd) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
            ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r <= 0) return;
            req.append(buf, static_cast<size_t>(r));
        }
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(body->size()) + "\r\nConnection: close\r\n\r\n";
        if (SendAll(fd, head)) SendAll(fd, *body);
    };
}

std::vector<RelayPath> RelayPaths() { return {{"Fast", {}}, {"Copy", {"-COPY"}}, {"Threads4", {"-THREADS4"}}}; }

std::vector<RelayPath> LoopModes() { return {{"OneLoop", {}}, {"Threads4", {"-THREADS4"}}}; }

// GoogleTest finds this by its name and signature, and shows the path's name in place of raw
// bytes.
void PrintTo(const RelayPath& path, std::ostream* os) { *os << path.name; }

std::vector<std::string> SwitchesFor(const RelayPath& path, std::vector<std::string> more) {
    std::vector<std::string> s = {"-P0", "-GO"};
    s.insert(s.end(), path.switches.begin(), path.switches.end());
    s.insert(s.end(), more.begin(), more.end());
    return s;
}

void ExpectUsageErrors(const std::vector<std::string>& before, const std::vector<std::string>& bad,
                       const std::string& prefix) {
    for (const std::string& word : bad) {
        SCOPED_TRACE(word);
        std::vector<std::string> sw = before;
        sw.push_back(word);
        Proxy proxy(sw);
        // Must come before Err(): Wait joins the reader, so the lines on stderr are all there.
        EXPECT_EQ(proxy.Wait(10s), 2);
        const auto err = proxy.Err();
        if (err.empty()) {
            ADD_FAILURE() << "nothing on stderr";
            continue;
        }
        EXPECT_EQ(err.front().rfind(prefix, 0), 0u) << err.front();
    }
}

}  // namespace e2e

namespace e2e {

// Port() stays 0 when the bind or the pipe fails, and no thread is started; the destructor copes
// with both cases.
UdpEcho::UdpEcho(bool ipv6, uint16_t port) : fd_(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        *a = Loopback(port);
        len = sizeof *a;
    }
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) return;
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    thread_ = std::thread([this] {
        std::vector<char> buf(65536);
        for (;;) {
            pollfd p[2] = {{fd_.Get(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
            if (p[1].revents) return;
            if (!(p[0].revents & POLLIN)) continue;
            sockaddr_storage from{};
            socklen_t flen = sizeof from;
            // MSG_DONTWAIT matters because poll can report a datagram that is then dropped, for
            // example over a bad checksum. A blocking call would then miss the wake pipe.
            ssize_t n = ::recvfrom(fd_.Get(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n < 0) continue;
            // Counted before the reply goes out, so a client that has its echo finds it in
            // Received(). Empty datagrams count too.
            ++received_;
            ::sendto(fd_.Get(), buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
        }
    });
}

UdpEcho::~UdpEcho() {
    if (wake_[1] >= 0) {
        char c = 0;
        [[maybe_unused]] ssize_t w = ::write(wake_[1], &c, 1);
    }
    // Joined before the pipe is closed, as the thread polls its read end until it stops.
    if (thread_.joinable()) thread_.join();
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

}  // namespace e2e
