/*
 * Serves the metrics text over HTTP, one answer for each request head. Both socket events lead to
 * Read, which takes complete heads off the buffer in turn, calls the body callback for a matching
 * GET and writes the answer back. A 250 ms timer runs Sweep, which ends connections whose last
 * complete head is too long ago; the two share the time stamp kept in each socket. Listen starts
 * the timer, and Close or the destructor cancels it, since its callback holds this object.
 */
#include "proxy/service/MetricsServer.h"

#include "proxy/service/MetricsText.h"

#include <cctype>
#include <string_view>

namespace proxy {

namespace {

// A scrape's socket: when its current request began.
class TMetricsSocket : public buffsock::TBufferedSocket {
public:
    using buffsock::TBufferedSocket::TBufferedSocket;
    // Set anew by Read at each complete head, so an idle kept-alive connection runs out of time
    // just as a silent new one does.
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

constexpr std::chrono::milliseconds kFlush{5000};
// A response fits the write buffer whole.
constexpr uint32_t kWriteBuffer = 1 << 18;

// Content-Length counts the body's bytes, by which a client on a kept connection finds the end of
// the answer. The close flag only writes the header; the caller ends the connection itself.
std::string Response(const char* status, const std::string& type, const std::string& body, bool close) {
    std::string r = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (close) r += "Connection: close\r\n";
    r += "\r\n";
    r += body;
    return r;
}

// Only the head is lowered, so header and token must be passed in lower case. An empty token is
// found in any line and so asks just whether the header is there.
bool HasToken(const std::string& head, const char* header, const char* token) {
    // Header names and the token are matched without regard to case.
    std::string lower;
    lower.reserve(head.size());
    for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find(std::string("\r\n") + header + ":");
    if (at == std::string::npos) return false;
    // Starts two past the match, or the search would find the line break the match itself begins
    // with.
    size_t end = lower.find("\r\n", at + 2);
    return lower.substr(at, end - at).find(token) != std::string::npos;
}

// "METHOD SP target SP HTTP/1.x", nothing else on the line.
bool RequestLine(std::string_view line) {
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // An empty method or target fails: with two spaces after "GET" they stand at 3 and 4, and 4 <=
    // 3 + 1.
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp1 == 0 || sp2 <= sp1 + 1) return false;
    const std::string_view version = line.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
    for (char c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

bool SplitHostPort(const std::string& text, std::string& address, std::string& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size()) return false;
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
    // "[::1]:9100" was split at its last colon into "[::1]" and "9100"; the brackets come off
    // here.
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    if (address.empty()) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    // The length is tested first, so stoul sees one to five digits and cannot overflow; 70000 then
    // fails on the range, while 0 passes.
    return port.size() <= 5 && std::stoul(port) <= 65535;
}

TMetricsServer::TMetricsServer(net::EventLoop& loop, std::function<std::string()> body)
    : loop_(loop), body_(std::move(body)), server_(loop) {
    server_.SetProtocol("tcp");
    server_.MaxConnections = 16;
    server_.QueueLength = 16;
    // This is also the limit on a head: Read refuses one that fills the buffer without ending.
    server_.ReadBufferSize = kMaxHead;
    server_.WriteBufferSize = kWriteBuffer;
    server_.Restriction = net::hrDeny;  // and no list: every client is taken
    server_.OnRead = [this](net::TSockCtrl*, net::TSocketBase* s) { Read(s); };
    server_.OnReadBufferFull = [this](buffsock::TBufferedSocketBase* s) { Read(s); };
}

TMetricsServer::~TMetricsServer() {
    if (sweep_) loop_.CancelTimer(sweep_);
}

void TMetricsServer::Listen(const std::string& addressAndPort) {
    std::string address, port;
    if (!SplitHostPort(addressAndPort, address, port))
        throw net::Exception("Error: -METRICS needs address:port, as -METRICS127.0.0.1:9464");
    server_.SetAddress(address);
    server_.SetPort(port);
    server_.Listen(net::SocketClassOf<TMetricsSocket>());
    // Comes after the server's Listen, so a first call that throws leaves no timer behind; a later
    // call keeps the one running.
    if (!sweep_) sweep_ = loop_.AddTimer(std::chrono::milliseconds(250), true, [this] { Sweep(); });
}

bool TMetricsServer::Bound(sockaddr_storage& bound, socklen_t& len) const {
    net::TSocketBase* listener = const_cast<buffsock::TBinaryServer&>(server_).Socket();
    len = sizeof bound;
    return listener && ::getsockname(listener->Handle(), reinterpret_cast<sockaddr*>(&bound), &len) == 0;
}

void TMetricsServer::Close() {
    if (sweep_) loop_.CancelTimer(sweep_);
    // Zero lets a later Listen start the timer again.
    sweep_ = 0;
    server_.CloseListener();
    server_.CloseAll();
}

// A client that sends no complete request in time is closed: a slow one
// must not keep a place for ever. One that sent something we could not
// read as a request is told so first.
void TMetricsServer::Sweep() {
    const auto now = std::chrono::steady_clock::now();
    for (int32_t i = server_.ClientCount() - 1; i >= 0; --i) {
        auto* s = dynamic_cast<TMetricsSocket*>(server_.Clients(i));
        if (!s || s->Handle() < 0 || s->Lingering() || !s->Connected()) continue;
        if (now - s->since <= HeadTimeout) continue;
        // With nothing unread there is no request to answer, so the connection closes without a
        // reply.
        if (s->ReadCount() == 0) {
            s->Close();
            continue;
        }
        BadRequest(*s);
    }
}

void TMetricsServer::BadRequest(buffsock::TBufferedSocket& s) {
    std::string r = Response("400 Bad Request", "text/plain", "Bad request\n", true);
    s.PullUpReadBuffer(s.ReadCount());
    s.Write(r.data(), static_cast<uint32_t>(r.size()));
    s.CloseAfterFlush(kFlush);
}

void TMetricsServer::Read(net::TSocketBase* socket) {
    auto* s = dynamic_cast<TMetricsSocket*>(socket);
    if (!s || s->Handle() < 0 || s->Lingering() || !s->Connected()) return;
    // Requests are answered one by one, as they stand in the buffer.
    while (s->ReadCount() > 0) {
        // The view points into the read buffer, so the head is copied out below before
        // PullUpReadBuffer drops it.
        const char* data = reinterpret_cast<const char*>(s->ReadData());
        std::string_view in(data, s->ReadCount());
        size_t end = in.find("\r\n\r\n");
        if (end == std::string_view::npos) {
            // A first line that is no request needs no more bytes to say so.
            if (size_t eol = in.find("\r\n"); eol != std::string_view::npos && !RequestLine(in.substr(0, eol))) {
                BadRequest(*s);
                return;
            }
            if (s->ReadCount() < s->ReadBufferSize()) return;  // more to come
            BadRequest(*s);
            return;
        }
        // One of the two line breaks stays, so that the last header line ends in one like the
        // others. For "GET /metrics HTTP/1.1" without headers, end is 21: 23 bytes are copied and
        // 25 consumed.
        std::string head(in.substr(0, end + 2));
        s->PullUpReadBuffer(static_cast<uint32_t>(end + 4));
        s->since = std::chrono::steady_clock::now();
        size_t eol = head.find("\r\n");
        std::string line = head.substr(0, eol);
        // Needed again: the test above runs only while the head is incomplete.
        if (!RequestLine(line)) {
            BadRequest(*s);
            return;
        }
        const size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
        const std::string version = line.substr(sp2 + 1);
        const std::string method = line.substr(0, sp1);
        std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        target = target.substr(0, target.find('?'));
        const bool http10 = version == "HTTP/1.0";
        // HTTP/1.0 closes unless asked to stay, HTTP/1.1 stays unless asked to close.
        const bool close = http10 ? !HasToken(head, "connection", "keep-alive") : HasToken(head, "connection", "close");
        // A body would be read as the next request.
        if (HasToken(head, "content-length", "") || HasToken(head, "transfer-encoding", "")) {
            BadRequest(*s);
            return;
        }
        std::string r = method == "GET" && target == "/metrics"
                             ? Response("200 OK", kMetricsContentType, body_(), close)
                             : Response("404 Not Found", "text/plain", "Not found\n", close);
        if (method == "GET" && target == "/metrics") ++scrapes_;
        if (s->WriteSpace() < r.size()) {
            // A client that reads none of its answers gets no more.
            s->PullUpReadBuffer(s->ReadCount());
            s->Close();
            return;
        }
        s->Write(r.data(), static_cast<uint32_t>(r.size()));
        if (close) {
            s->PullUpReadBuffer(s->ReadCount());
            s->CloseAfterFlush(kFlush);
            return;
        }
        s->SendBuffer();
        // The send may have ended the connection, so its state is tested before the loop reads on.
        if (s->Handle() < 0 || !s->Connected()) return;
    }
}

}  // namespace proxy
