/*
 * Answers DNS queries over UDP from tables of names, holding each answer back by its record's
 * delay. EnterOwnResolver points the process's resolver at the server address, and the constructor
 * binds that address and starts one thread. The thread loops in Serve: it sends the replies that
 * are due, polls for a query and passes it to Handle, which queues a reply with its due time. The
 * record tables and query times are shared with the callers' threads under one mutex.
 */
#include "TestDns.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtest {

namespace {

std::string Link(const char* path) {
    char buf[128];
    // readlink adds no terminating zero, so the returned length bounds the string. A failure gives
    // an empty string, which OwnNamespace takes as a no.
    ssize_t n = ::readlink(path, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Apart from the namespaces the wrapper was started in, which it names in
// the environment: nothing else is trusted (/proc/1 may not be readable).
bool OwnNamespace(const char* kind, const char* outerVar) {
    const char* outer = std::getenv(outerVar);
    std::string self = Link((std::string("/proc/self/ns/") + kind).c_str());
    // A namespace link reads like net:[4026531840], and equal texts mean the same namespace. An
    // unset or empty variable also counts as not apart.
    return outer && *outer && !self.empty() && self != outer;
}

// A network namespace of our own has nothing but lo.
bool OnlyLoopback() {
    FILE* f = std::fopen("/proc/net/dev", "r");
    if (!f) return false;
    char line[512];
    int lines = 0;
    bool others = false;
    while (std::fgets(line, sizeof line, f)) {
        // The first two lines are column headings; after them comes one line per interface, its
        // name padded with spaces and ended by a colon.
        if (++lines <= 2) continue;
        std::string l = line;
        size_t b = l.find_first_not_of(' '), colon = l.find(':');
        if (colon == std::string::npos || l.substr(b, colon - b) != "lo") others = true;
    }
    std::fclose(f);
    return !others;
}

// A name as the labels of a question: "a.b" from 1 'a' 1 'b' 0.
bool ReadName(const unsigned char* p, size_t n, size_t& off, std::string& name) {
    name.clear();
    while (off < n) {
        size_t len = p[off++];
        if (len == 0) return true;
        // A label holds at most 63 bytes; larger values mark compression pointers or reserved
        // forms, which are not followed here. The second test keeps the label inside the packet.
        if (len > 63 || off + len > n) return false;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(p + off), len);
        off += len;
    }
    return false;
}

// Writes each label after its length: "ns.test" becomes 2 'n' 's' 4 't' 'e' 's' 't' 0. An empty
// name gives just the closing zero.
std::string EncodeName(const std::string& name) {
    std::string out;
    size_t from = 0;
    while (from < name.size()) {
        size_t dot = name.find('.', from);
        if (dot == std::string::npos) dot = name.size();
        out += static_cast<char>(dot - from);
        out += name.substr(from, dot - from);
        from = dot + 1;
    }
    out += '\0';
    return out;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

bool TestDns::EnterOwnResolver(std::string* why) {
    auto fail = [&](const std::string& w) {
        if (why) *why = w;
        return false;
    };
    // These checks come before any change, so a refusal leaves both the interface and the mounts
    // as they were.
    if (!OwnNamespace("net", "VANTRELO_OUTER_NETNS") || !OwnNamespace("mnt", "VANTRELO_OUTER_MNTNS") ||
        !OnlyLoopback())
        return fail("not in network and mount namespaces of its own (run it through tests/support/own-namespaces.sh)");
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    // SIOCSIFFLAGS replaces the whole set of flags, so IFF_UP is added to those just read.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0) ::close(s);
    if (!up) return fail("cannot bring lo up");
    char path[] = "/tmp/vantrelo-resolv-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return fail("cannot write a resolv.conf");
    // One try with a long wait: a delayed answer is waited for, not asked again.
    std::string conf = std::string("nameserver ") + kServer + "\noptions timeout:10 attempts:1\n";
    bool written = ::write(fd, conf.data(), conf.size()) == static_cast<ssize_t>(conf.size());
    ::fchmod(fd, 0644);
    ::close(fd);
    // The bind mount covers the path and leaves the contents of the file beneath unchanged.
    bool mounted = written && ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    ::unlink(path);  // the mount keeps it
    if (!mounted) return fail(std::string("cannot mount over /etc/resolv.conf: ") + std::strerror(errno));
    return true;
}

TestDns::TestDns() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // A nameserver line in resolv.conf cannot name a port, so the server has to be on the standard
    // one.
    sa.sin_port = htons(53);
    inet_pton(AF_INET, kServer, &sa.sin_addr);
    // After a failed bind fd_ is -1 again: Ok returns false and no thread is started.
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (fd_ >= 0) thread_ = std::thread([this] { Serve(); });
}

TestDns::~TestDns() {
    stop_ = true;
    // Serve checks the flag between polls of at most 20 ms, so the join is short. The socket is
    // closed only after the thread has stopped using it.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

void TestDns::Add(const std::string& name, const std::string& addr, std::chrono::milliseconds delay, int fast) {
    in_addr a{};
    inet_pton(AF_INET, addr.c_str(), &a);
    std::lock_guard<std::mutex> lock(mu_);
    // The four bytes stay in network order, ready to be the data of an A answer. Names are lowered
    // here and in Handle, because DNS names compare without regard to case.
    a_[Lower(name)] = Record{std::string(reinterpret_cast<const char*>(&a), 4), delay, fast};
}

void TestDns::AddReverse(const std::string& addr, const std::string& name, std::chrono::milliseconds delay) {
    in_addr a{};
    inet_pton(AF_INET, addr.c_str(), &a);
    const auto* b = reinterpret_cast<const unsigned char*>(&a);
    std::string key = std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + "." +
                      std::to_string(b[0]) + ".in-addr.arpa";
    std::lock_guard<std::mutex> lock(mu_);
    ptr_[key] = Record{name, delay, 0};
}

TestDns::Times TestDns::TimesOf(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = times_.find(Lower(name));
    return it == times_.end() ? Times{} : it->second;
}

void TestDns::Handle(const unsigned char* q, size_t n, const void* from, unsigned fromLen) {
    // The header takes 12 bytes, and the top bit of byte 2 marks a response.
    if (n < 12 || (q[2] & 0x80)) return;  // not a query
    size_t off = 12;
    std::string name;
    // ReadName leaves off just past the name's zero, where two bytes of type and two of class must
    // follow.
    if (!ReadName(q, n, off, name) || off + 4 > n) return;
    name = Lower(name);
    unsigned type = (q[off] << 8) | q[off + 1];
    size_t questionEnd = off + 4;
    std::lock_guard<std::mutex> lock(mu_);
    auto now = std::chrono::steady_clock::now();
    // A reverse name is kept under its dotted address, as the caller knows it.
    std::string key = name;
    const Record* rec = nullptr;
    if (type == 1) {
        if (auto it = a_.find(name); it != a_.end()) rec = &it->second;
    } else if (type == 12) {
        if (auto it = ptr_.find(name); it != ptr_.end()) rec = &it->second;
    }
    // A name with an address that is asked for another type, such as AAAA, is known but has no
    // record. It gets a success with no answers, since NXDOMAIN would say that the name does not
    // exist at all.
    bool known = (type == 1 && a_.count(name)) || (type == 12 && ptr_.count(name)) || (type != 1 && type != 12 && a_.count(name));
    Times& t = times_[key];
    ++t.queries;
    t.asked = now;
    std::chrono::milliseconds delay{};
    // With fast at 2, queries 1 and 2 are answered at once and the third waits. Queries of every
    // type share the count, so a lookup that asks for both A and AAAA uses up two.
    if (rec) delay = t.queries > rec->fast ? rec->delay : std::chrono::milliseconds{};
    if (delay.count() < 0) return;  // never answers
    // The copy keeps the query's id and question and drops whatever followed, so the record counts
    // are rewritten below to match.
    std::string r(reinterpret_cast<const char*>(q), questionEnd);
    r[2] = static_cast<char>(0x80 | (q[2] & 0x01));  // a response, recursion as asked
    r[3] = static_cast<char>(0x80 | (known ? 0 : 3)); // recursion available; NXDOMAIN when unknown
    r[4] = 0, r[5] = 1;
    r[6] = 0, r[7] = rec ? 1 : 0;
    r[8] = r[9] = r[10] = r[11] = 0;
    if (rec) {
        std::string data = type == 12 ? EncodeName(rec->data) : rec->data;
        // A compression pointer to offset 12, where the question's name starts, saves repeating
        // the name.
        r += std::string("\xC0\x0C", 2);
        r += static_cast<char>(0), r += static_cast<char>(type);
        r += static_cast<char>(0), r += static_cast<char>(1);      // class IN
        r += std::string(4, '\0');                                  // TTL 0: nothing kept
        r += static_cast<char>(data.size() >> 8), r += static_cast<char>(data.size() & 0xff);
        r += data;
    }
    Reply reply{now + delay, std::move(r), key, {}};
    // The sender's address is copied because the reply leaves from a later pass of Serve, when the
    // caller's variable is gone.
    reply.to.assign(static_cast<const unsigned char*>(from), static_cast<const unsigned char*>(from) + fromLen);
    pending_.push_back(std::move(reply));
}

void TestDns::Serve() {
    unsigned char buf[1500];
    while (!stop_) {
        int wait = 20;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto now = std::chrono::steady_clock::now();
            for (size_t i = 0; i < pending_.size();) {
                Reply& r = pending_[i];
                if (r.due > now) {
                    // The cast drops fractions, so one is added: with 0.4 ms left the poll waits 1
                    // ms instead of spinning on zero.
                    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.due - now).count() + 1;
                    if (ms < wait) wait = static_cast<int>(ms);
                    ++i;
                    continue;
                }
                ::sendto(fd_, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<const sockaddr*>(r.to.data()),
                         static_cast<socklen_t>(r.to.size()));
                times_[r.name].answered = std::chrono::steady_clock::now();
                // The next reply moves into place i, so the index is not advanced.
                pending_.erase(pending_.begin() + static_cast<long>(i));
            }
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, wait) != 1) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // A datagram can be dropped after poll reports it, for instance on a bad checksum; without
        // MSG_DONTWAIT the thread could block here and miss due replies and the stop flag.
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) Handle(buf, static_cast<size_t>(n), &from, len);
    }
}

}  // namespace vtest
