// Two buffered sockets on loopback, one writing 2048-byte chunks and the
// other reading them, both driven by the message loop. Reports throughput,
// system calls per MiB and allocations per MiB in the steady state.
//
//   buffered_loopback_bench [MiB to measure, default 1024]

#include "buffsock/BufferedSocket.h"
#include "net/EventLoop.h"
#include "net/SockCtrl.h"

#include "loopback/Addr.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <new>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// These counters are constant-initialised, so allocations made while other static objects are
// being constructed are counted too.
std::atomic<uint64_t> g_allocs{0};
// One counter for each call wrapped below. Relaxed increments are enough, since the counts order
// no other data.
std::atomic<uint64_t> g_send{0}, g_recv{0}, g_epollWait{0}, g_epollCtl{0}, g_ioctl{0};

// Backs the plain throwing forms of operator new. A request for zero bytes asks malloc for one,
// because malloc(0) may return null while operator new must return a usable pointer or throw.
void* CountedAlloc(std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

// Every allocation of the process is counted here.
void* operator new(std::size_t n) { return CountedAlloc(n); }
void* operator new[](std::size_t n) { return CountedAlloc(n); }
// The nothrow forms count in the same way but hand malloc's null back to the caller, so they
// cannot go through CountedAlloc.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void* operator new(std::size_t n, std::align_val_t a) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    std::size_t al = static_cast<std::size_t>(a);
    // aligned_alloc expects a size that is a multiple of the alignment, so n is rounded up: 100
    // bytes at alignment 64 give (100 + 63) / 64 * 64 = 128.
    if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
    throw std::bad_alloc();
}
// Memory from malloc and from aligned_alloc is both released with free, so one body serves the
// plain, sized and aligned forms of delete.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

// The linker routes the socket layer's calls here (--wrap).
extern "C" {
// With --wrap=send the linker binds references to send to __wrap_send, and __real_send to the
// original. Each of the five names needs its own option at link time; calls made inside the C
// library itself are not redirected.
ssize_t __real_send(int, const void*, size_t, int);
ssize_t __real_recv(int, void*, size_t, int);
int __real_epoll_wait(int, epoll_event*, int, int);
int __real_epoll_ctl(int, int, int, epoll_event*);
int __real_ioctl(int, unsigned long, ...);

ssize_t __wrap_send(int fd, const void* buf, size_t n, int flags) {
    g_send.fetch_add(1, std::memory_order_relaxed);
    return __real_send(fd, buf, n, flags);
}
ssize_t __wrap_recv(int fd, void* buf, size_t n, int flags) {
    g_recv.fetch_add(1, std::memory_order_relaxed);
    return __real_recv(fd, buf, n, flags);
}
int __wrap_epoll_wait(int ep, epoll_event* evs, int max, int timeout) {
    g_epollWait.fetch_add(1, std::memory_order_relaxed);
    return __real_epoll_wait(ep, evs, max, timeout);
}
int __wrap_epoll_ctl(int ep, int op, int fd, epoll_event* ev) {
    g_epollCtl.fetch_add(1, std::memory_order_relaxed);
    return __real_epoll_ctl(ep, op, fd, ev);
}
int __wrap_ioctl(int fd, unsigned long req, ...) {
    va_list ap;
    va_start(ap, req);
    // A variadic call cannot be passed on as it came, so one pointer-sized argument is taken out
    // and handed over. This fits requests such as FIONREAD, whose third argument is a pointer.
    void* arg = va_arg(ap, void*);
    va_end(ap);
    g_ioctl.fetch_add(1, std::memory_order_relaxed);
    return __real_ioctl(fd, req, arg);
}
}

namespace {

constexpr uint32_t kChunk = 2048;
// Equal to kChunk, so one chunk fills the write buffer exactly. If each chunk leaves in a single
// send, a MiB takes 1048576 / 2048 = 512 sends.
constexpr uint32_t kBuffer = 2048;

// Absolute counter values at one moment. They mean something as the difference of two snapshots,
// which removes the cost of setup and warm-up. loopWaits is the loop's own count, apart from the
// wrapped epoll_wait.
struct Snapshot {
    std::chrono::steady_clock::time_point at;
    uint64_t bytes, allocs, send, recv, epollWait, epollCtl, ioctl, loopWaits;
};

// One buffered socket on a connected handle, dispatched as a client
// component does.
class Conn : public net::TSockCtrl {
public:
    Conn(net::EventLoop& loop, int fd) : net::TSockCtrl(loop) {
        // The class has to be set before Sock() is used, because Sock() casts the socket to
        // TBufferedSocket without a check.
        SetSocketClass(net::SocketClassOf<buffsock::TBufferedSocket>());
        auto& s = Sock();
        // Both sizes are set before the handle is attached and watched, so the buffers have their
        // final size before data can move.
        s.SetReadBufferSize(kBuffer);
        s.SetWriteBufferSize(kBuffer);
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
        s.Attach(fd, peer);
        s.Watch(net::FD_READ | net::FD_WRITE | net::FD_CLOSE, false, false);
    }
    // The static_cast relies on the socket class chosen in the constructor.
    buffsock::TBufferedSocket& Sock() { return static_cast<buffsock::TBufferedSocket&>(*Socket()); }

protected:
    void Notify(int handle, unsigned event, int error) override {
        net::TSocketBase* s = Socket();
        // A notification may carry a handle that the socket no longer has. It is dropped here, so
        // it cannot act on another connection.
        if (s->Handle() != handle) return;
        // Stored before the dispatch, so handlers run by the calls below can read the error of
        // this event.
        s->LastError = error;
        if (event == net::FD_READ) s->DoRead();
        else if (event == net::FD_WRITE) s->DoWrite();
        else if (event == net::FD_CLOSE && s->Connected()) s->DoDisconnect();
    }
};

void Connected(int& a, int& b) {
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system choose a free port. getsockname writes the chosen one back into addr,
    // which the connect below then uses.
    sockaddr_in addr = loopback::Loopback(0);
    socklen_t len = sizeof addr;
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 1) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // This socket is still blocking, so connect returns once the connection stands. The listen
    // queue completes it without an accept, which lets one thread play both sides; non-blocking
    // mode comes afterwards.
    if (a < 0 || ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    ::fcntl(a, F_SETFL, ::fcntl(a, F_GETFL) | O_NONBLOCK);
    b = ::accept4(ls, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ::close(ls);
    if (b < 0) {
        std::perror("accept");
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const uint64_t measureMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const uint64_t warmup = uint64_t{64} << 20;
    const uint64_t total = warmup + (measureMiB << 20);
    if (measureMiB == 0) {
        std::fprintf(stderr, "usage: %s [MiB to measure]\n", argv[0]);
        return 2;
    }

    net::EventLoop loop;
    int fa = -1, fb = -1;
    Connected(fa, fb);
    Conn writer(loop, fa), reader(loop, fb);
    buffsock::TBufferedSocket& w = writer.Sock();
    buffsock::TBufferedSocket& r = reader.Sock();

    static uint8_t chunk[kChunk];
    static uint8_t sink[kBuffer];
    for (uint32_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<uint8_t>(i * 7);
    uint64_t queued = 0, received = 0;

    // Queue a chunk whenever the write buffer has room, until a send would
    // block; the write notification resumes it.
    writer.OnWrite = [&](net::TSockCtrl*, net::TSocketBase*) {
        while (queued < total && w.WriteCount() == 0) {
            w.Write(chunk, kChunk);
            queued += kChunk;
            w.SendBuffer();
        }
    };
    auto take = [&](buffsock::TBufferedSocketBase*) {
        received += static_cast<uint64_t>(r.Read(sink, r.ReadCount()));
    };
    r.OnReadBufferFull = take;
    reader.OnRead = [&](net::TSockCtrl*, net::TSocketBase*) { take(nullptr); };
    bool failed = false;
    auto fail = [&](net::TSockCtrl*, net::TSocketBase*) { failed = true; };
    writer.OnDisconnect = fail;
    reader.OnDisconnect = fail;
    loop.OnException = [&](std::exception_ptr) { failed = true; };

    auto snap = [&] {
        return Snapshot{std::chrono::steady_clock::now(), received, g_allocs.load(), g_send.load(), g_recv.load(),
                        g_epollWait.load(), g_epollCtl.load(), g_ioctl.load(), loop.EpollWaits()};
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    // Both built up front, so the measured stretch holds only the loop's work.
    const std::function<bool()> warmedUp = [&] { return received >= warmup || failed; };
    const std::function<bool()> done = [&] { return received >= total || failed; };
    loop.WaitUntil(warmedUp, deadline);
    Snapshot a = snap();
    loop.WaitUntil(done, deadline);
    Snapshot b = snap();
    if (failed || received < total) {
        std::fprintf(stderr, "the transfer failed or timed out after %llu bytes\n",
                     static_cast<unsigned long long>(received));
        return 1;
    }

    double mib = static_cast<double>(b.bytes - a.bytes) / (1 << 20);
    double secs = std::chrono::duration<double>(b.at - a.at).count();
    auto per = [&](uint64_t x, uint64_t y) { return static_cast<double>(y - x) / mib; };
    std::printf("buffered loopback: %u-byte chunks through %u-byte buffers, one thread, one loop\n", kChunk, kBuffer);
    std::printf("moved            %.0f MiB in %.3f s (after %llu MiB warm-up)\n", mib, secs,
                static_cast<unsigned long long>(warmup >> 20));
    std::printf("throughput       %.1f MiB/s\n", mib / secs);
    std::printf("system calls     %.1f per MiB: send %.1f, recv %.1f, epoll_wait %.1f, epoll_ctl %.1f, ioctl %.1f\n",
                per(a.send + a.recv + a.epollWait + a.epollCtl + a.ioctl, b.send + b.recv + b.epollWait + b.epollCtl + b.ioctl),
                per(a.send, b.send), per(a.recv, b.recv), per(a.epollWait, b.epollWait), per(a.epollCtl, b.epollCtl),
                per(a.ioctl, b.ioctl));
    std::printf("loop passes      %.1f per MiB\n", per(a.loopWaits, b.loopWaits));
    std::printf("allocations      %.3f per MiB (%llu in the measured run)\n", per(a.allocs, b.allocs),
                static_cast<unsigned long long>(b.allocs - a.allocs));
    return 0;
}
