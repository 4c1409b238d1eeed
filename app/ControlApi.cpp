#include "app/ControlApi.h"

#include "net/SockError.h"
#include "proxy/report/AccessLine.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace app {

namespace {

constexpr int kMaxClients = 16;

std::string Response(const char* status, const std::string& body) {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string Error(const char* status, const std::string& text) {
    std::string body = "{\"error\":";
    proxy::AppendJsonString(body, text);
    body += "}\n";
    return Response(status, body);
}

bool ValidLine(const std::string& line) {
    for (char c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

// Whether a head announces a body: none is read, so none is taken.
bool HasBody(const std::string& head) {
    std::string lower;
    lower.reserve(head.size());
    for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find("\r\ncontent-length:");
    if (at != std::string::npos) {
        size_t v = at + 17;
        while (v < lower.size() && lower[v] == ' ') ++v;
        if (v < lower.size() && lower[v] != '0') return true;
    }
    return lower.find("\r\ntransfer-encoding:") != std::string::npos;
}

}  // namespace

TControlApi::TControlApi(net::EventLoop& loop, TActions actions) : loop_(loop), actions_(std::move(actions)) {}

TControlApi::~TControlApi() {
    if (sweep_) loop_.CancelTimer(sweep_);
    if (reap_) loop_.CancelTimer(reap_);
    for (auto& [fd, c] : clients_) {
        loop_.RemoveReader(c->reader);
        ::close(fd);
    }
    if (listener_ >= 0) {
        loop_.RemoveReader(listenReader_);
        ::close(listener_);
        ::unlink(path_.c_str());
    }
}

void TControlApi::Listen(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a.sun_path)
        throw net::Exception("Error: -API needs the path of a socket, shorter than " +
                             std::to_string(sizeof a.sun_path) + " bytes");
    std::memcpy(a.sun_path, path.data(), path.size());
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) throw net::Exception("Error: -API " + path + " exists and is not a socket");
        // A socket nobody listens on is left from an earlier run; one in
        // use belongs to a running proxy.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (probe >= 0) ::close(probe);
        if (live) throw net::Exception("Error: -API " + path + " is in use by another program");
        ::unlink(path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw net::Exception(std::string("Error: -API: ") + std::strerror(errno));
    // The mode is set by the umask at bind, so the socket is never wider.
    mode_t old = ::umask(0177);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int err = errno;
    ::umask(old);
    if (rc != 0 || ::listen(fd, kMaxClients) != 0) {
        if (rc == 0) err = errno;
        ::close(fd);
        throw net::Exception("Error: -API " + path + ": " + std::strerror(err));
    }
    listener_ = fd;
    path_ = path;
    listenReader_ = loop_.AddReader(fd, [this] { Accept(); });
    sweep_ = loop_.AddTimer(std::chrono::milliseconds(250), true, [this] { Sweep(); });
}

void TControlApi::Accept() {
    for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        if (static_cast<int>(clients_.size()) >= kMaxClients) {
            ::close(fd);
            continue;
        }
        auto c = std::make_unique<TClient>();
        c->fd = fd;
        c->since = std::chrono::steady_clock::now();
        TClient* raw = c.get();
        c->reader = loop_.AddReader(fd, [this, raw] { Read(*raw); });
        clients_[fd] = std::move(c);
    }
}

void TControlApi::Read(TClient& c) {
    if (c.done) return;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
            c.in.append(buf, static_cast<size_t>(n));
            if (c.in.size() > kMaxHead + 4) break;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // The peer closed (or failed) before a whole head: nothing to answer.
        if (c.in.find("\r\n\r\n") == std::string::npos) {
            Finish(c, "");
            return;
        }
        break;
    }
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos || end > kMaxHead) {
        if (c.in.size() > kMaxHead) Finish(c, Error("400 Bad Request", "request head over 8 KiB"));
        return;
    }
    Finish(c, Answer(c.in.substr(0, end + 2)));
}

// Written whole at once with a short bound: an answer is small, and a
// client that reads nothing cannot hold the loop for long.
void TControlApi::Finish(TClient& c, const std::string& response) {
    c.done = true;
    if (!response.empty()) {
        int flags = ::fcntl(c.fd, F_GETFL);
        ::fcntl(c.fd, F_SETFL, flags & ~O_NONBLOCK);
        timeval tv{1, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        size_t off = 0;
        while (off < response.size()) {
            ssize_t n = ::send(c.fd, response.data() + off, response.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::shutdown(c.fd, SHUT_WR);
    }
    // Not closed inside its own reader: the loop's next turn does it.
    if (reap_) return;
    reap_ = loop_.AddTimer(std::chrono::milliseconds(0), false, [this] {
        reap_ = 0;
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (!it->second->done) {
                ++it;
                continue;
            }
            loop_.RemoveReader(it->second->reader);
            ::close(it->first);
            it = clients_.erase(it);
        }
    });
}

void TControlApi::Sweep() {
    const auto now = std::chrono::steady_clock::now();
    for (auto& [fd, c] : clients_)
        if (!c->done && now - c->since > kHeadTimeout) Finish(*c, Error("400 Bad Request", "request not sent in time"));
}

std::string TControlApi::Answer(const std::string& head) {
    const std::string line = head.substr(0, head.find("\r\n"));
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos || sp1 == 0 || sp2 == sp1 + 1 || !ValidLine(line) ||
        line.find(' ', sp2 + 1) != std::string::npos)
        return Error("400 Bad Request", "malformed request line");
    const std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = line.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return Error("400 Bad Request", "not HTTP/1.x");
    if (method != "POST" && HasBody(head)) return Error("400 Bad Request", "no body is taken");
    target = target.substr(0, target.find('?'));
    const bool get = method == "GET" || method == "HEAD";
    auto notAllowed = [] { return Error("405 Method Not Allowed", "method not allowed"); };
    if (target == "/sessions") return get ? Response("200 OK", Sessions()) : notAllowed();
    if (target == "/users") return get ? Response("200 OK", Users()) : notAllowed();
    if (target == "/health") {
        if (!get) return notAllowed();
        return actions_.listening && actions_.listening() ? Response("200 OK", "{\"status\":\"listening\"}\n")
                                                           : Response("503 Service Unavailable",
                                                                      "{\"status\":\"stopped\"}\n");
    }
    if (target == "/reload") {
        if (method != "POST") return notAllowed();
        if (HasBody(head)) return Error("400 Bad Request", "no body is taken");
        if (actions_.reload) actions_.reload();
        return Response("200 OK", "{\"status\":\"reloaded\"}\n");
    }
    if (target.rfind("/sessions/", 0) == 0) {
        if (method != "DELETE") return notAllowed();
        const std::string text = target.substr(10);
        uint64_t id = 0;
        bool digits = !text.empty() && text.size() <= 20;
        for (char ch : text) digits = digits && ch >= '0' && ch <= '9';
        if (digits) {
            errno = 0;
            id = std::strtoull(text.c_str(), nullptr, 10);
            digits = errno == 0;
        }
        if (!digits) return Error("400 Bad Request", "a session id is a number");
        if (!pairs_.count(id) || !actions_.disconnect || !actions_.disconnect(id))
            return Error("404 Not Found", "no session " + text);
        return Response("200 OK", "{\"ended\":" + text + "}\n");
    }
    return Error("404 Not Found", "no such path");
}

void TControlApi::Opened(const proxy::TPairInfo& pair) {
    TPair& p = pairs_[pair.id];
    p.client = pair.clientAddress;
    p.dest = pair.destAddress;
    p.user = pair.user;
    p.route = pair.route.empty() ? "direct" : pair.route;
    p.sent = pair.sent;
    p.received = pair.received;
    p.since = std::chrono::steady_clock::now();
}

void TControlApi::Moved(const proxy::TPairInfo& pair) {
    auto it = pairs_.find(pair.id);
    if (it == pairs_.end()) return;
    it->second.sent = pair.sent;
    it->second.received = pair.received;
}

void TControlApi::Closed(const proxy::TPairInfo& pair) {
    auto it = pairs_.find(pair.id);
    if (it == pairs_.end()) return;
    const int64_t sent = std::max(it->second.sent, pair.sent), received = std::max(it->second.received, pair.received);
    auto& total = ended_[it->second.client];
    total.first += sent;
    total.second += received;
    if (!it->second.user.empty()) {
        auto& byUser = endedUsers_[it->second.user];
        byUser.first += sent;
        byUser.second += received;
    }
    pairs_.erase(it);
}

std::string TControlApi::Sessions() const {
    const auto now = std::chrono::steady_clock::now();
    std::string out = "[";
    bool first = true;
    for (const auto& [id, p] : pairs_) {
        if (!first) out += ',';
        first = false;
        out += "\n{\"id\":" + std::to_string(id) + ",\"client\":";
        proxy::AppendJsonString(out, p.client);
        out += ",\"user\":";
        proxy::AppendJsonString(out, p.user);
        out += ",\"destination\":";
        proxy::AppendJsonString(out, p.dest);
        out += ",\"route\":";
        proxy::AppendJsonString(out, p.route);
        out += ",\"sent\":" + std::to_string(p.sent) + ",\"received\":" + std::to_string(p.received) +
               ",\"age\":" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - p.since).count()) +
               "}";
    }
    out += "]\n";
    return out;
}

namespace {

using TTotals = std::map<std::string, std::pair<int64_t, int64_t>>;

void AppendTotals(std::string& out, const char* key, const TTotals& totals, const std::map<std::string, int>& live) {
    bool first = true;
    for (const auto& [name, t] : totals) {
        if (!first) out += ',';
        first = false;
        out += std::string("\n{\"") + key + "\":";
        proxy::AppendJsonString(out, name);
        auto n = live.find(name);
        out += ",\"sent\":" + std::to_string(t.first) + ",\"received\":" + std::to_string(t.second) +
               ",\"sessions\":" + std::to_string(n == live.end() ? 0 : n->second) + "}";
    }
}

}  // namespace

// Usage so far: the ended pairs' totals and the live pairs' counts.
std::string TControlApi::Users() const {
    TTotals byClient = ended_, byUser = endedUsers_;
    std::map<std::string, int> liveClients, liveUsers;
    for (const auto& [id, p] : pairs_) {
        auto& t = byClient[p.client];
        t.first += p.sent;
        t.second += p.received;
        ++liveClients[p.client];
        if (p.user.empty()) continue;
        auto& u = byUser[p.user];
        u.first += p.sent;
        u.second += p.received;
        ++liveUsers[p.user];
    }
    std::string out = "{\"users\":[";
    AppendTotals(out, "user", byUser, liveUsers);
    out += "],\n\"clients\":[";
    AppendTotals(out, "client", byClient, liveClients);
    out += "]}\n";
    return out;
}

}  // namespace app
