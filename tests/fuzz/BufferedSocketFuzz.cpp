// The buffered socket's operations in arbitrary order against a model of
// its two buffers: every call's result, each buffer's count and bytes, and
// the buffer events must agree. The socket sits on one end of a socket
// pair; the other end plays the peer, whose bytes the model tracks too.
#include "FuzzInput.h"

#include "buffsock/BufferedSocket.h"
#include "net/EventLoop.h"
#include "net/SockCtrl.h"

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Applies each operation from the fuzz input to a real TBufferedSocket and to Model, which keeps
// its two buffers as plain strings. Run turns both calls into Outcomes, so results and exceptions
// compare alike, while the socket's handlers fill one event list and the model fills its own.
// After every operation the outcomes, event lists, sizes and buffered bytes must match. State
// carries over through the whole input, so each operation starts from what the earlier ones left.
constexpr uint32_t kNotFound = 0x7FFFFFFF;

// Neither string may outgrow its size, or the unsigned subtractions in WriteSpace and ReadSpace
// would wrap. Write and the RecvBuffer case clip to the space left, and the size cases refuse a
// size below the bytes held.
struct Model {
    uint32_t readSize = 1024, writeSize = 1024, recordSize = 16;
    std::string read, write;
    std::string peerPending;   // sent by the peer, not yet received
    std::string toPeer;        // sent to the peer, not yet taken by it
    std::vector<std::string> events;

    uint32_t WriteSpace() const { return writeSize - static_cast<uint32_t>(write.size()); }
    uint32_t ReadSpace() const { return readSize - static_cast<uint32_t>(read.size()); }

    void PullUpRead(uint32_t n) {
        // The erase clips n to what is held, and the event depends only on the buffer being empty
        // afterwards. A pull-up on an already empty buffer, even of 0 bytes, therefore records
        // "rempty" again.
        read.erase(0, n);
        if (read.empty()) events.push_back("rempty");
    }
    void PullUpWrite(uint32_t n) {
        write.erase(0, n);
        if (write.empty()) events.push_back("wempty");
    }
    int32_t Write(const std::string& src) {  // throws like the socket: as bool
        uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(src.size()), WriteSpace());
        // Returning here keeps a full buffer from reporting "wfull" a second time when nothing was
        // added.
        if (n == 0) return 0;
        write += src.substr(0, n);
        if (write.size() == writeSize) events.push_back("wfull");
        return static_cast<int32_t>(n);
    }
    uint32_t Find(uint32_t start, const std::string& delim) const {
        // FindDelimiter's result is compared directly with this one, so kNotFound has to equal the
        // value the socket returns for a miss, an empty delimiter or a start past the data.
        if (start >= read.size() || delim.empty()) return kNotFound;
        size_t p = read.find(delim, start);
        // The result counts from the front of the buffer, not from start, and points just past the
        // delimiter. With "ab\r\ncd" and "\r\n" it is 2 + 2 = 4, which is also the count to pull
        // up to consume the line.
        return p == std::string::npos ? kNotFound : static_cast<uint32_t>(p + delim.size());
    }
};

// What the call did: a result, or an exception of the buffered socket.
struct Outcome {
    bool threw = false;
    int64_t value = 0;
    std::string text;
    bool operator==(const Outcome&) const = default;
};

// Only the buffered socket's own exception counts as an outcome; anything else escapes and ends
// the run.
template <class F>
Outcome Run(F&& f) {
    Outcome o;
    try {
        f(o);
    } catch (const buffsock::EBufferedSocketException&) {
        // Drops whatever f stored before it threw, so two throwing calls compare equal whatever
        // they had filled in.
        o = Outcome{};
        o.threw = true;
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vfuzz::Input in(data, size);
    net::EventLoop loop;
    net::TSockCtrl ctrl(loop);
    ctrl.SetSocketClass(net::SocketClassOf<buffsock::TBufferedSocket>());
    auto& s = dynamic_cast<buffsock::TBufferedSocket&>(*ctrl.Socket());
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    s.Attach(sv[0], sockaddr_in{});
    // This function never runs the loop, so the model moves bytes between the buffers and the pair
    // only in the SendBuffer and RecvBuffer cases.
    s.Watch(net::FD_READ | net::FD_WRITE | net::FD_CLOSE, false, false);
    const int peer = sv[1];

    Model m;
    std::vector<std::string> events;
    // The model records change events only for SendBuffer and RecvBuffer, so a "rchange" or
    // "wchange" raised by any other call fails the comparison.
    s.OnReadBufferChange = [&](buffsock::TBufferedSocketBase*) { events.push_back("rchange"); };
    s.OnReadBufferFull = [&](buffsock::TBufferedSocketBase*) { events.push_back("rfull"); };
    s.OnReadBufferEmpty = [&](buffsock::TBufferedSocketBase*) { events.push_back("rempty"); };
    s.OnWriteBufferChange = [&](buffsock::TBufferedSocketBase*) { events.push_back("wchange"); };
    s.OnWriteBufferFull = [&](buffsock::TBufferedSocketBase*) { events.push_back("wfull"); };
    s.OnWriteBufferEmpty = [&](buffsock::TBufferedSocketBase*) { events.push_back("wempty"); };

    while (!in.Empty()) {
        uint8_t op = in.Byte();
        Outcome got, want;
        switch (op % 18) {
        case 0: {  // Write
            std::string d = in.Bytes(80);
            got = Run([&](Outcome& o) { o.value = s.Write(d.data(), static_cast<uint32_t>(d.size())); });
            want = Run([&](Outcome& o) {
                // Only data larger than the whole buffer throws; data that merely exceeds the free
                // space is cut. With size 64 and 60 bytes held, 10 bytes store 4 and return 4,
                // while 65 bytes throw.
                if (d.size() > m.writeSize) throw buffsock::EBufferedSocketException("");
                o.value = m.Write(d);
            });
            break;
        }
        case 1: {  // WriteBlock
            std::string d = in.Bytes(80);
            got = Run([&](Outcome& o) { o.value = s.WriteBlock(d.data(), static_cast<uint32_t>(d.size())); });
            want = Run([&](Outcome& o) {
                // A block goes in whole or not at all: here the free space is the limit, not the
                // buffer size as in Write.
                if (d.size() > m.WriteSpace()) throw buffsock::EBufferedSocketException("");
                m.Write(d);
                o.value = 1;
            });
            break;
        }
        case 2: {  // WriteRecord
            std::string d = in.Take(m.recordSize);
            // WriteRecord gets only a pointer, so the input is padded to the full record size for
            // it to read.
            d.resize(m.recordSize, 'r');
            got = Run([&](Outcome& o) { o.value = s.WriteRecord(d.data()); });
            want = Run([&](Outcome& o) {
                if (d.size() > m.WriteSpace()) throw buffsock::EBufferedSocketException("");
                m.Write(d);
                o.value = 1;
            });
            break;
        }
        case 3: {  // WriteLine
            std::string text = in.Bytes(40), delim = in.Bytes(3);
            got = Run([&](Outcome& o) { o.value = s.WriteLine(text, delim); });
            want = Run([&](Outcome& o) {
                // A line that does not fit returns 0 without throwing and leaves the buffer alone.
                // When it fits exactly, the two writes below still record "wfull" only once.
                if (m.WriteSpace() < text.size() + delim.size()) return;
                m.Write(text);
                m.Write(delim);
                o.value = 1;
            });
            break;
        }
        case 4: {  // Read
            uint32_t n = in.Byte();
            got = Run([&](Outcome& o) {
                std::string b(n, '\0');
                o.value = s.Read(b.data(), n);
                o.text = b.substr(0, static_cast<size_t>(o.value));
            });
            want = Run([&](Outcome& o) {
                uint32_t k = std::min<uint32_t>(n, static_cast<uint32_t>(m.read.size()));
                o.value = k;
                o.text = m.read.substr(0, k);
                // An empty read must not pull up, since that would record "rempty" on an empty
                // buffer.
                if (k) m.PullUpRead(k);
            });
            break;
        }
        case 5:
        case 6: {  // ReadBlock, ReadRecord
            uint32_t n = op % 18 == 5 ? in.Byte() % 72 : m.recordSize;
            got = Run([&](Outcome& o) {
                std::string b(n, '\0');
                o.value = op % 18 == 5 ? s.ReadBlock(b.data(), n) : s.ReadRecord(b.data());
                if (o.value) o.text = b;
            });
            want = Run([&](Outcome& o) {
                // The order of these tests matters. With size 64 and 10 bytes held, 65 throws, 20
                // returns 0 and 10 succeeds; 0 passes the first two tests and throws.
                if (n > m.readSize) throw buffsock::EBufferedSocketException("");
                if (n > m.read.size()) return;
                if (n == 0) throw buffsock::EBufferedSocketException("");
                o.value = 1;
                o.text = m.read.substr(0, n);
                m.PullUpRead(n);
            });
            break;
        }
        case 7: {  // ReadLine
            std::string delim = in.Bytes(3);
            bool keep = in.Byte() & 1;
            got = Run([&](Outcome& o) {
                o.value = s.ReadLine(o.text, delim, keep);
                // What ReadLine leaves in the text on failure is not compared.
                if (!o.value) o.text.clear();
            });
            want = Run([&](Outcome& o) {
                uint32_t n = m.Find(0, delim);
                if (n == kNotFound) return;
                o.value = 1;
                o.text = m.read.substr(0, keep ? n : n - delim.size());
                m.PullUpRead(n);
            });
            break;
        }
        case 8: {  // ReadLineZ
            std::string delim = in.Bytes(3);
            bool keep = in.Byte() & 1;
            // Gives -4 to 75, so negative and zero buffer sizes are tried too.
            int32_t bufSize = static_cast<int32_t>(in.Byte() % 80) - 4;
            got = Run([&](Outcome& o) {
                std::vector<char> b(static_cast<size_t>(std::max(bufSize, 0)) + 1, 'X');
                o.value = s.ReadLineZ(b.data(), bufSize, delim, keep);
                if (o.value) o.text = std::string(b.data(), std::strlen(b.data()));
            });
            want = Run([&](Outcome& o) {
                if (bufSize <= 0) return;
                uint32_t n = m.Find(0, delim);
                // The delimiter counts against the buffer even when it is not kept, and one byte
                // is reserved for the terminator: "ab\r\n" needs a bufSize of 5 either way.
                if (n == kNotFound || static_cast<int64_t>(n) > bufSize - 1) return;
                o.value = 1;
                std::string line = m.read.substr(0, keep ? n : n - delim.size());
                o.text = line.substr(0, line.find('\0'));  // as the zero-terminated text reads
                m.PullUpRead(n);
            });
            break;
        }
        case 9: {  // FindDelimiter
            uint32_t start = in.Byte() % 72;
            std::string delim = in.Bytes(3);
            got.value = s.FindDelimiter(start, delim);
            want.value = m.Find(start, delim);
            break;
        }
        case 10:
        case 11: {  // pull-ups
            uint32_t n = in.Byte() % 80;
            bool r = op % 18 == 10;
            got = Run([&](Outcome&) { r ? s.PullUpReadBuffer(n) : s.PullUpWriteBuffer(n); });
            want = Run([&](Outcome&) {
                // Pulling up more than is held is accepted as long as it stays within the buffer
                // size; it just empties the buffer.
                if (n > (r ? m.readSize : m.writeSize)) throw buffsock::EBufferedSocketException("");
                r ? m.PullUpRead(n) : m.PullUpWrite(n);
            });
            break;
        }
        case 12:
        case 13: {  // buffer sizes
            uint32_t n = in.Byte() % 72;
            bool r = op % 18 == 12;
            got = Run([&](Outcome&) { r ? s.SetReadBufferSize(n) : s.SetWriteBufferSize(n); });
            want = Run([&](Outcome&) {
                // A size equal to the bytes held is allowed and records no full event. The record
                // size is not checked, so it can end up larger than a buffer, and record calls on
                // that buffer then throw.
                if (n < (r ? m.read.size() : m.write.size())) throw buffsock::EBufferedSocketException("");
                (r ? m.readSize : m.writeSize) = n;
            });
            break;
        }
        case 14: {  // record size
            uint32_t n = in.Byte() % 72;
            got = Run([&](Outcome&) { s.SetRecordSize(n); });
            want = Run([&](Outcome&) {
                if (n > m.writeSize || n > m.readSize) throw buffsock::EBufferedSocketException("");
                m.recordSize = n;
            });
            break;
        }
        case 15:  // SendBuffer: the pair takes everything this small
            got = Run([&](Outcome&) { s.SendBuffer(); });
            // want stays untouched, so SendBuffer must not throw. The events come in the order
            // "wempty", "wchange", and an empty buffer records none.
            if (!m.write.empty()) {
                m.toPeer += m.write;
                m.PullUpWrite(static_cast<uint32_t>(m.write.size()));
                m.events.push_back("wchange");
            }
            break;
        case 16: {  // RecvBuffer: takes what fits of what the peer sent
            got = Run([&](Outcome&) { s.RecvBuffer(); });
            want = Run([&](Outcome&) {
                uint32_t n = std::min<uint32_t>(m.ReadSpace(), static_cast<uint32_t>(m.peerPending.size()));
                if (n == 0) return;
                m.read += m.peerPending.substr(0, n);
                m.peerPending.erase(0, n);
                m.events.push_back("rchange");
                // The throw comes after the bytes are stored and both events recorded. With size
                // 64, 60 held and 10 pending, 4 are taken and it throws; the next call finds no
                // space and returns quietly with 6 still pending.
                if (m.read.size() >= m.readSize) {
                    m.events.push_back("rfull");
                    throw buffsock::EBufferedSocketException("");
                }
            });
            break;
        }
        case 17: {  // the peer sends, or takes what reached it
            if (in.Byte() & 1) {
                std::string d = in.Bytes(80);
                // A short send would leave peerPending ahead of the real socket, so it aborts
                // rather than report a false mismatch.
                if (!d.empty() && ::send(peer, d.data(), d.size(), MSG_DONTWAIT) != static_cast<ssize_t>(d.size()))
                    std::abort();
                m.peerPending += d;
            } else {
                std::string taken;
                char b[4096];
                ssize_t r;
                while ((r = ::recv(peer, b, sizeof b, MSG_DONTWAIT)) > 0) taken.append(b, static_cast<size_t>(r));
                // The loop drains the pair, so this covers everything SendBuffer delivered since
                // the last drain.
                VFUZZ_CHECK(taken == m.toPeer);
                m.toPeer.clear();
            }
            break;
        }
        }
        VFUZZ_CHECK(got == want);
        // Neither list is ever cleared, so the order of events across operations is checked as
        // well.
        VFUZZ_CHECK(events == m.events);
        VFUZZ_CHECK(s.ReadBufferSize() == m.readSize && s.WriteBufferSize() == m.writeSize);
        VFUZZ_CHECK(s.RecordSize() == m.recordSize);
        // The counts are checked before the bytes, because the comparisons below use the model's
        // lengths on the socket's data.
        VFUZZ_CHECK(s.ReadCount() == m.read.size() && s.WriteCount() == m.write.size());
        VFUZZ_CHECK(std::memcmp(s.ReadData(), m.read.data(), m.read.size()) == 0);
        VFUZZ_CHECK(std::memcmp(s.WriteData(), m.write.data(), m.write.size()) == 0);
    }
    ::close(peer);
    return 0;
}
