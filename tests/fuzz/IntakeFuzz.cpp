// Request intake and relay through the window's real handlers, with no
// network: clients are socket pairs handed to the server as if accepted,
// and every outbound connect is a socket pair too (or a refusal, or a
// failure at once). The input is a script of sends, closes, loop passes,
// limiter ticks and settings. Checked on every run: a client gets nothing,
// or a reply first; after a grant it gets a prefix of what its destination
// sent, and the destination a prefix of what the client sent after its
// request; and once everything has settled, an untouched granted pair has
// passed on every byte. SOCKS5 clients (with or without a login) get the
// answers of their handshake in order, and nothing they sent after it is
// lost, not even what came before the reply. With -HTTP, HTTP clients get
// the proxy's own answer or the tunnel's; their destination gets the
// request in origin form and no more than its body, and they get the
// response with its head rewritten.
#include "FuzzInput.h"

#include "app/Form.h"
#include "net/Convert.h"
#include "proxy/http/HttpMessage.h"
#include "proxy/report/Limits.h"
#include "proxy/login/Logins.h"
#include "proxy/intake/Socks5.h"
#include "ui/Application.h"
#include "ui/ScriptedDialogs.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum Plan { kConnects, kRefused, kFailsAtOnce };

struct Dest {
    int fd = -1;
    uint64_t client = 0;  // serial of the client socket whose request opened it
    // The proxy's outbound socket: only ever compared, to find the client a
    // request taken in outside a read (a limiter's resume) belongs to.
    const void* socket = nullptr;
    bool chained = false;
    bool touched = false;  // closed or shut down by the script
    std::string sent, in;
};

struct Client {
    int fd = -1;
    uint64_t serial = 0;
    bool touched = false;
    size_t sentAtGrant = std::string::npos;  // how much it had sent when it saw the grant
    std::string sent, in;
};

// Which clients the proxy takes: version 4 only, SOCKS5 too, or SOCKS5
// with a login (and version 4 refused).
enum Mode { kV4, kV5, kV5Login };

// The login the fuzzer's clients know; a cheap hash, so runs stay fast.
constexpr const char* kUser = "u";
constexpr const char* kPassword = "pw";
constexpr const char* kUserHash =
    "$6$rounds=1000$fuzzsalt$LH7ZpGaK213zXN5BMXqRLAuuPlkWJQOI9sLPf6IHJaBz7LBnBDXzPUrv7.pFBP0Amjnpu.BYvyyJvdgYFFWrC1";

struct World {
    Plan plan = kConnects;
    Mode mode = kV4;
    bool socks4a = false;  // -SOCKS4A, chosen by the input's first byte
    bool http = false;     // -HTTP, likewise
    std::vector<Dest> dests;
    net::TSocketBase* reading = nullptr;  // the client whose read is being handled
    buffsock::TBinaryServer* server = nullptr;
};
World* g_world = nullptr;

bool Socks5(const proxy::MySBufferedSocket* s) {
    return s->Intake() && s->Intake()->Protocol() == proxy::intake::TProtocol::Socks5;
}

// A SOCKS5 client whose login was answered from the pool opens its outbound
// connection outside any read: the one whose request is being taken.
net::TSocketBase* Opening() {
    if (g_world->reading || !g_world->server) return g_world->reading;
    for (int32_t i = 0; i < g_world->server->ClientCount(); ++i) {
        auto* s = dynamic_cast<proxy::MySBufferedSocket*>(g_world->server->Clients(i));
        if (s && Socks5(s) && s->Intake()->Decided() && s->RequestPending() && !s->Partner()) return s;
    }
    return nullptr;
}

// A login check still with the pool: the settling waits for its answer.
bool LoginPending() {
    for (int32_t i = 0; g_world->server && i < g_world->server->ClientCount(); ++i) {
        auto* s = dynamic_cast<proxy::MySBufferedSocket*>(g_world->server->Clients(i));
        if (s && Socks5(s) && s->Intake()->Checking() && s->Connected()) return true;
    }
    return false;
}

void Die(const char* what) {
    std::perror(what);
    std::abort();
}

class FakeOutbound : public socks::TBinarySocksClient {
public:
    using TBinarySocksClient::TBinarySocksClient;

    // Connects as the real one does, over a socket pair: the loop reports
    // the connect once the handle is writable, at once.
    void Open(net::TSocketClass c) override {
        if (g_world->plan == kFailsAtOnce) throw net::ESockError("Error 10051 (Network is unreachable) connecting", 10051);
        if (c != socketClass_) {
            int32_t tag = socket_ ? socket_->Tag : 0;
            socket_.reset();
            socketClass_ = c;
            socket_ = CreateSocket();
            socket_->Tag = tag;
        }
        net::TSocketBase* s = Socket();
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) Die("socketpair");
        s->Attach(sv[0], sockaddr_in{});
        s->SetState(net::TSocketState::Closed);
        s->Watch(net::FD_CONNECT | net::FD_CLOSE | net::FD_READ | net::FD_WRITE, true, false);
        Dest d;
        d.fd = sv[1];
        net::TSocketBase* from = Opening();
        d.client = from ? from->Serial() : 0;
        d.socket = s;
        d.chained = UseSocks();
        if (g_world->plan == kRefused) {
            Loop().FailConnect(s->Registration(), 10061);
            ::close(d.fd);
            d.fd = -1;
        }
        g_world->dests.push_back(std::move(d));
    }
};

class FuzzForm : public app::TForm1 {
public:
    using TForm1::TForm1;

protected:
    std::unique_ptr<socks::TBinarySocksClient> NewOutbound() override {
        return std::make_unique<FakeOutbound>(Application().Loop());
    }
};

// Reads what waits; true when anything came.
bool Pump(int fd, std::string& into) {
    bool got = false;
    char buf[4096];
    while (fd >= 0) {
        ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0) break;
        into.append(buf, static_cast<size_t>(r));
        got = true;
    }
    return got;
}

void Send(int fd, const std::string& data, std::string& log) {
    if (fd < 0 || data.empty()) return;
    ssize_t r = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) log.append(data, 0, static_cast<size_t>(r));
}

// How the script ends a peer: close, shut down its sending side, or reset.
void End(int& fd, uint8_t how) {
    if (fd < 0) return;
    if (how % 3 == 1) {
        ::shutdown(fd, SHUT_WR);
        return;
    }
    ::close(fd);  // a socket pair has no reset; closing with unread input is the nearest
    fd = -1;
}

bool StartsWith(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }

// How the proxy reads a client's request: its end (npos while it has not
// all come), and for SOCKS4a the name and whether it is well formed.
struct Parsed {
    size_t end = std::string::npos;
    bool is4a = false;
    bool valid = true;
    std::string name;
};

Parsed Parse(const std::string& sent) {
    Parsed p;
    if (sent.size() < 9) return p;
    size_t zero = sent.find('\0', 8);
    p.is4a = g_world->socks4a && sent[4] == 0 && sent[5] == 0 && sent[6] == 0 && sent[7] != 0;
    if (!p.is4a || zero == std::string::npos) {
        if (zero != std::string::npos) p.end = zero + 1;
        return p;
    }
    size_t nameZero = sent.find('\0', zero + 1);
    size_t limit = zero + 1 + 255;
    if (nameZero == std::string::npos || nameZero > limit) {
        if (sent.size() > limit) p.valid = false;  // no zero within the limit
        return p;
    }
    p.name = sent.substr(zero + 1, nameZero - zero - 1);
    p.valid = !p.name.empty();
    p.end = nameZero + 1;
    return p;
}

// Where the client's data may begin. SOCKS4a: after the name's zero.
// SOCKS4: the request is acted on at its 9th byte and takes the user id
// only as far as it had come, so data begins somewhere after that byte.
size_t DataFrom(const std::string& sent) {
    Parsed p = Parse(sent);
    if (p.is4a) return p.end;
    return sent.size() >= 9 ? 9 : std::string::npos;
}

// What the client sent that may reach the destination as data.
std::string Payload(const std::string& sent) {
    const size_t from = DataFrom(sent);
    return from == std::string::npos ? std::string() : sent.substr(from);
}

// Destinations opened outside a client's read get their client from the
// pair the relay linked.
void Attribute(World& w, buffsock::TBinaryServer& server) {
    for (Dest& d : w.dests) {
        if (d.client != 0 || !d.socket) continue;
        for (int32_t i = 0; i < server.ClientCount(); ++i) {
            auto* m = dynamic_cast<proxy::MyBufferedSocket*>(server.Clients(i));
            if (m && m->Partner() == d.socket) d.client = m->Serial();
        }
    }
}

const Dest* DestOf(const World& w, const Client& c) {
    for (const Dest& d : w.dests)
        if (d.client == c.serial) return &d;
    return nullptr;
}

namespace s5 = proxy::socks5;

const uint8_t* U(const std::string& s, size_t from = 0) { return reinterpret_cast<const uint8_t*>(s.data()) + from; }

// A SOCKS5 client: its handshake as the proxy reads it from the same bytes,
// and the answers it must have got.
void CheckSocks5(const World& w, const Client& c, bool settled) {
    const std::string& in = c.in;
    const std::string& sent = c.sent;
    auto g = s5::ParseGreeting(U(sent), static_cast<uint32_t>(sent.size()));
    if (g.status == s5::TParse::Incomplete) {
        VFUZZ_CHECK(in.empty());
        return;
    }
    uint8_t method = g.status == s5::TParse::Done ? s5::ChooseMethod(g.methods, w.mode == kV5Login) : 0xff;
    if (in.size() >= 1) VFUZZ_CHECK(in[0] == 5);
    if (in.size() >= 2) VFUZZ_CHECK(static_cast<uint8_t>(in[1]) == method);
    size_t off = g.consumed, answered = 2;
    if (method == 0xff) {
        VFUZZ_CHECK(in.size() <= 2);
        VFUZZ_CHECK(DestOf(w, c) == nullptr);
        return;
    }
    if (method == s5::kMethodLogin) {
        auto l = s5::ParseLogin(U(sent, off), static_cast<uint32_t>(sent.size() - off));
        if (l.status == s5::TParse::Incomplete) {
            VFUZZ_CHECK(in.size() <= answered);
            VFUZZ_CHECK(DestOf(w, c) == nullptr);
            return;
        }
        bool ok = l.status == s5::TParse::Done && l.name == kUser && l.password == kPassword;
        if (in.size() >= answered + 2) {
            VFUZZ_CHECK(in[answered] == 1 && in[answered + 1] == (ok ? 0 : 1));
        }
        answered += 2;
        if (!ok) {
            VFUZZ_CHECK(in.size() <= answered);
            VFUZZ_CHECK(DestOf(w, c) == nullptr);
            return;
        }
        off += l.consumed;
    }
    auto r = s5::ParseRequest(U(sent, off), static_cast<uint32_t>(sent.size() - off));
    const Dest* d = DestOf(w, c);
    if (r.status != s5::TParse::Done) {
        VFUZZ_CHECK(in.size() <= answered + 10);
        VFUZZ_CHECK(d == nullptr);
        if (r.status == s5::TParse::Bad && in.size() > answered + 1)
            VFUZZ_CHECK(static_cast<uint8_t>(in[answered + 1]) == r.refusal);
        return;
    }
    off += r.consumed;
    if (in.size() >= answered + 2) VFUZZ_CHECK(in[answered] == 5);
    bool granted = in.size() >= answered + 10 && in[answered + 1] == 0;
    if (in.size() >= answered + 2 && in[answered + 1] != 0) VFUZZ_CHECK(in.size() <= answered + 10);
    if (granted) VFUZZ_CHECK(d != nullptr);
    if (!d) return;
    // Nothing is dropped before the reply: the destination gets a prefix of
    // everything after the request. Chained, the upstream gets the proxy's
    // own request first: an address as SOCKS4, a name as SOCKS4a (with its
    // name and zero behind the head), both with an empty user id.
    std::string head;
    if (d->chained) {
        const char hi = static_cast<char>(r.port >> 8), lo = static_cast<char>(r.port & 0xff);
        if (auto dotted = net::DottedToAddr(r.host)) {
            const auto* a = reinterpret_cast<const char*>(&*dotted);
            head = std::string{4, 1, hi, lo, a[0], a[1], a[2], a[3], 0};
        } else {
            head = std::string{4, 1, hi, lo, 0, 0, 0, 1, 0} + r.host + std::string(1, '\0');
        }
    }
    const std::string payload = sent.substr(off);
    VFUZZ_CHECK(StartsWith(d->in, head.substr(0, d->in.size())));
    const std::string relayed = d->in.size() > head.size() ? d->in.substr(head.size()) : std::string();
    VFUZZ_CHECK(StartsWith(payload, relayed));
    // Bytes reach the destination only behind a grant (which the client
    // may not have read yet).
    if (!relayed.empty() && in.size() >= answered + 2) VFUZZ_CHECK(in[answered + 1] == 0);
    std::string fromDest = d->chained ? (d->sent.size() > 8 ? d->sent.substr(8) : std::string()) : d->sent;
    const std::string back = in.size() > answered + 10 ? in.substr(answered + 10) : std::string();
    if (granted) VFUZZ_CHECK(StartsWith(fromDest, back));
    if (settled && granted && !c.touched && !d->touched && c.fd >= 0 && d->fd >= 0) {
        VFUZZ_CHECK(relayed == payload);
        VFUZZ_CHECK(back == fromDest);
    }
}

// A method's first letter, or the empty line that may come ahead of it.
bool StartsHttp(char ch) { return ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z') || ch == '\r' || ch == '\n'; }

// Whether in is a prefix of one of the proxy's own answers.
bool OwnAnswerPrefix(const std::string& in) {
    namespace http = proxy::http;
    for (int status : {400, 403, 407, 431, 502, 504}) {
        if (StartsWith(http::Answer(status), in)) return true;
    }
    for (std::string_view text : {http::kNoIpv6Upstream, http::kBadResponse, http::kResponseTooLarge, http::kUnaskedUpgrade})
        if (StartsWith(http::Answer(http::kBadGateway, text), in)) return true;
    return false;
}

// The response as the client should see it, from what the destination
// sent: each head rewritten (interim ones first), then the rest as it is;
// a head that is no response gets the proxy's 502 in its place.
std::string ResponseSeen(const std::string& sent) {
    namespace http = proxy::http;
    std::string out;
    size_t off = 0;
    for (;;) {
        http::THeadParser p;
        off += p.Feed(U(sent, off), sent.size() - off);
        if (p.Result() == http::THeadParser::State::More) return out;
        if (p.Result() == http::THeadParser::State::TooLarge)
            return out + http::Answer(http::kBadGateway, http::kResponseTooLarge);
        const int status = p.Result() == http::THeadParser::State::Done ? http::StatusOf(p.StartLine()) : 0;
        if (status == 0 || http::ConnectionNamesEndToEnd(p.Headers()))
            return out + http::Answer(http::kBadGateway, http::kBadResponse);
        // No Upgrade goes on: a 101 is none the client asked for.
        if (status == 101) return out + http::Answer(http::kBadGateway, http::kUnaskedUpgrade);
        out += http::ResponseHead(p.StartLine(), p.Headers());
        if (status >= 200) return out + sent.substr(off);
    }
}

// An HTTP client: the head as the proxy reads it from the same bytes, and
// what both ends must have got.
void CheckHttp(const World& w, const Client& c, bool settled) {
    namespace http = proxy::http;
    const std::string& in = c.in;
    const Dest* d = DestOf(w, c);
    http::THeadParser p;
    size_t end = p.Feed(U(c.sent), c.sent.size());
    if (p.Result() == http::THeadParser::State::More) {
        VFUZZ_CHECK(in.empty());
        VFUZZ_CHECK(d == nullptr);
        return;
    }
    auto line = http::ParseRequestLine(p.StartLine());
    const bool connect = line && line->method == "CONNECT";
    auto target = !line ? std::nullopt : connect ? http::ParseAuthority(line->target) : http::ParseAbsolute(line->target);
    auto body = connect || !line ? std::nullopt : http::RequestBody(p.Headers());
    if (p.Result() != http::THeadParser::State::Done || !target || (!connect && !body) ||
        http::ConnectionNamesEndToEnd(p.Headers()))
        VFUZZ_CHECK(d == nullptr);
    if (!d) {
        VFUZZ_CHECK(OwnAnswerPrefix(in));
        return;
    }
    const std::string established = http::kEstablished;
    // What the destination should get: a tunnel's bytes as they came, a
    // forwarded request in origin form and its body, no more.
    std::string expected = c.sent.substr(end);
    // A kept connection's later requests and its responses follow the
    // stage's own rules, which its table tests check; here only the first
    // request's bytes are.
    const bool kept = !connect && http::ClientKeep(*line, p.Headers()) != http::TKeep::Close;
    if (!connect) {
        http::TBodyFramer f = *body;
        size_t n = f.Feed(U(expected), expected.size());
        expected = http::ForwardHead(*line, *target, p.Headers(), kept) + expected.substr(0, n);
        // A body whose framing breaks resets both sides: only a prefix counts.
        if (f.Result() == http::TBodyFramer::State::Bad) settled = false;
    }
    // Chained, the upstream gets the proxy's SOCKS4 request for 127.0.0.1
    // first, and answers with 8 bytes of its own.
    const size_t chainHead = d->chained ? 9 : 0;
    const std::string relayed = d->in.size() > chainHead ? d->in.substr(chainHead) : std::string();
    if (kept) {
        VFUZZ_CHECK(StartsWith(expected, relayed) || StartsWith(relayed, expected));
        return;
    }
    VFUZZ_CHECK(StartsWith(expected, relayed));
    std::string fromDest = d->chained ? (d->sent.size() > 8 ? d->sent.substr(8) : std::string()) : d->sent;
    const std::string seen = connect ? established + fromDest : ResponseSeen(fromDest);
    VFUZZ_CHECK(StartsWith(seen, in) || OwnAnswerPrefix(in));
    // Once settled, an untouched pair that was let through has passed on
    // every byte it should.
    const bool upstreamGranted = !d->chained || (d->sent.size() >= 8 && d->sent[1] == 90);
    const bool through = connect ? StartsWith(in, established) : in.empty() || !OwnAnswerPrefix(in);
    if (settled && upstreamGranted && through && !c.touched && !d->touched && c.fd >= 0 && d->fd >= 0)
        VFUZZ_CHECK(relayed == expected);
}

void CheckStreams(const World& w, const std::vector<Client>& clients, bool settled) {
    for (const Client& c : clients) {
        const std::string& in = c.in;
        if (w.http && !c.sent.empty() && StartsHttp(c.sent[0])) {
            CheckHttp(w, c, settled);
            continue;
        }
        if (w.mode != kV4 && !c.sent.empty() && c.sent[0] == 5) {
            CheckSocks5(w, c, settled);
            continue;
        }
        bool badRequest = c.sent.size() >= 9 && (c.sent[0] != 4 || c.sent[1] != 1);
        if (badRequest) VFUZZ_CHECK(in.empty());
        if (in.size() >= 1) VFUZZ_CHECK(in[0] == 0);
        if (in.size() >= 2) VFUZZ_CHECK(in[1] == 90 || in[1] == 91);
        if (in.size() >= 2 && in[1] == 91) VFUZZ_CHECK(in.size() <= 8);
        const Dest* d = DestOf(w, c);
        bool granted = in.size() >= 8 && in[1] == 90;
        if (granted) VFUZZ_CHECK(d != nullptr);
        // A malformed name is refused, and never opens anything.
        Parsed req = badRequest ? Parsed{} : Parse(c.sent);
        if (req.is4a && !req.valid) {
            VFUZZ_CHECK(d == nullptr);
            VFUZZ_CHECK(in.size() < 2 || in[1] == 91);
        }
        if (!d) continue;
        // What came before the outbound connection was up is dropped (a
        // relay step has nobody to pass it to); what follows is passed on.
        // Chained, the upstream gets the proxy's own request: SOCKS4a for a
        // name, with an empty user id.
        std::string head;
        auto dotted = req.is4a ? net::DottedToAddr(req.name) : std::nullopt;
        if (d->chained && dotted) {
            // A name that is an address goes on as one.
            const auto* a = reinterpret_cast<const char*>(&*dotted);
            head = std::string{4, 1, c.sent[2], c.sent[3], a[0], a[1], a[2], a[3], 0};
        } else if (d->chained && req.is4a) {
            head = std::string{4, 1, c.sent[2], c.sent[3], 0, 0, 0, 1, 0} + req.name + std::string(1, '\0');
        }
        else if (d->chained)
            head = c.sent.substr(0, 8) + std::string(1, '\0');
        const std::string payload = Payload(c.sent);
        VFUZZ_CHECK(StartsWith(d->in, head.substr(0, d->in.size())));
        const std::string relayed = d->in.size() > head.size() ? d->in.substr(head.size()) : std::string();
        VFUZZ_CHECK(payload.find(relayed) != std::string::npos);
        std::string fromDest = d->chained ? (d->sent.size() > 8 ? d->sent.substr(8) : std::string()) : d->sent;
        if (granted) VFUZZ_CHECK(StartsWith(fromDest, in.substr(8)));
        if (settled && granted && !c.touched && !d->touched && c.fd >= 0 && d->fd >= 0) {
            VFUZZ_CHECK(d->in.size() >= head.size() && payload.size() >= relayed.size());
            VFUZZ_CHECK(payload.compare(payload.size() - relayed.size(), std::string::npos, relayed) == 0);
            // Everything the client sent once it held the grant has arrived.
            size_t end = req.is4a ? req.end : DataFrom(c.sent);
            size_t from = end == std::string::npos ? end : std::max(c.sentAtGrant, end);
            if (end != std::string::npos && from < c.sent.size()) {
                const std::string required = c.sent.substr(from);
                VFUZZ_CHECK(relayed.size() >= required.size());
                VFUZZ_CHECK(relayed.compare(relayed.size() - required.size(), std::string::npos, required) == 0);
            }
            VFUZZ_CHECK(in.substr(8) == fromDest);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vfuzz::Input in(data, size);
    World world;
    g_world = &world;
    std::vector<Client> clients;
    bool stopped = false;
    bool limited = false;
    {
        net::EventLoop loop;
        ui::TApplication app{loop};
        ui::TScriptedDialogs dialogs;
        app.SetDialogs(&dialogs);
        auto form = std::make_unique<FuzzForm>(app);
        app.SetMainForm(form.get());
        app.RunHandler([&] { form->FormCreate(); });
        const uint8_t switches = in.Empty() ? 0 : in.Byte();
        world.socks4a = switches & 1;
        world.http = switches & 2;
        form->Relay1.Settings.Socks4A = world.socks4a;
        form->Relay1.Settings.Http = world.http;
        // The class Start would give the server's sockets.
        form->BinaryServer1.SetSocketClass(net::SocketClassOf<app::MySBufferedSocket>());
        world.server = &form->BinaryServer1;
        // Which client a new outbound connection belongs to.
        auto onRead = form->BinaryServer1.OnRead;
        form->BinaryServer1.OnRead = [&world, onRead](net::TSockCtrl* c, net::TSocketBase* s) {
            net::TSocketBase* outer = world.reading;
            world.reading = s;
            onRead(c, s);
            world.reading = outer;
        };
        // A full read buffer takes a request in too (a long HTTP head).
        auto onFull = form->BinaryServer1.OnReadBufferFull;
        form->BinaryServer1.OnReadBufferFull = [&world, onFull](buffsock::TBufferedSocketBase* s) {
            net::TSocketBase* outer = world.reading;
            world.reading = s;
            onFull(s);
            world.reading = outer;
        };

        auto addClient = [&] {
            if (clients.size() >= 6) return;
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) Die("socketpair");
            sockaddr_in peer{};
            peer.sin_family = AF_INET;
            peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            peer.sin_port = htons(static_cast<uint16_t>(40000 + clients.size()));
            Client c;
            c.fd = sv[1];
            app.RunHandler([&] { form->BinaryServer1.Adopt(sv[0], peer); });
            int32_t n = form->BinaryServer1.ClientCount();
            if (n > 0) c.serial = form->BinaryServer1.Clients(n - 1)->Serial();
            clients.push_back(std::move(c));
        };
        auto pumpAll = [&] {
            bool moved = false;
            for (Client& c : clients) {
                moved = Pump(c.fd, c.in) || moved;
                if (c.sentAtGrant == std::string::npos && c.in.size() >= 8 && c.in[1] == 90) c.sentAtGrant = c.sent.size();
            }
            for (Dest& d : world.dests) moved = Pump(d.fd, d.in) || moved;
            return moved;
        };

        addClient();
        while (!in.Empty()) {
            uint8_t op = in.Byte();
            uint8_t arg = in.Byte();
            Client* c = clients.empty() ? nullptr : &clients[arg % clients.size()];
            Dest* d = world.dests.empty() ? nullptr : &world.dests[arg % world.dests.size()];
            // The HTTP requests only with -HTTP, so older inputs keep their meaning.
            switch (world.http ? op % 18 : op % 16) {
            case 0:
                if (c) Send(c->fd, in.Bytes(48), c->sent);
                break;
            case 1: {  // a well-formed request with a user id
                std::string req = {4, 1, 0, static_cast<char>(arg), 127, 0, 0, 1};
                if (c) Send(c->fd, req + in.Bytes(8) + std::string(1, '\0'), c->sent);
                break;
            }
            case 2:
            case 3:
                loop.RunOnce(0);
                break;
            case 4:
                pumpAll();
                break;
            case 5:
                if (d) Send(d->fd, in.Bytes(48), d->sent);
                break;
            case 6:
                if (c) {
                    c->touched = true;
                    End(c->fd, in.Byte());
                }
                break;
            case 7:
                if (d) {
                    d->touched = true;
                    End(d->fd, in.Byte());
                }
                break;
            case 8:
                addClient();
                break;
            case 9:
                world.plan = static_cast<Plan>(arg % 3);
                break;
            case 10:
                app.RunHandler([&] { form->Timer1Timer(); });
                break;
            case 11: {  // a limit of 1 to 4 KPM in one direction, or none
                limited = true;
                ui::TEdit& edt = arg & 1 ? form->LRcvEdt : form->LSndEdt;
                ui::TCheckBox& chk = arg & 1 ? form->LRcvChk : form->LSndChk;
                app.RunHandler([&] {
                    // As in the window: the edit is disabled while its box is ticked.
                    if (!chk.Checked()) edt.SetText(std::to_string(1 + (arg >> 1) % 4));
                    chk.SetChecked(!chk.Checked());
                });
                break;
            }
            case 14:
                // Only before any client has sent: the mode is the proxy's
                // setting for all of them.
                if (std::all_of(clients.begin(), clients.end(), [](const Client& k) { return k.sent.empty(); })) {
                    world.mode = static_cast<Mode>(arg % 3);
                    form->Relay1.Settings.Socks5 = world.mode != kV4;
                    form->Relay1.Settings.Logins.reset();
                    if (world.mode == kV5Login)
                        form->Relay1.Settings.Logins = std::make_shared<const proxy::TLogins>(
                            proxy::TLogins::Parse(std::string(kUser) + ":" + kUserHash + "\n", "fuzz"));
                }
                break;
            case 15: {  // a SOCKS5 handshake, whole or in part, right or wrong
                if (!c) break;
                std::string h = arg & 1 ? std::string{5, 1, 2} : std::string{5, 1, 0};
                if (arg & 1) {
                    std::string pw = arg & 2 ? std::string("bad") : std::string(kPassword);
                    h += std::string{1, 1} + kUser + std::string(1, static_cast<char>(pw.size())) + pw;
                }
                if (arg & 4)
                    h += std::string{5, 1, 0, 3, 9} + "localhost" + std::string{0, static_cast<char>(arg)};
                else
                    h += std::string{5, 1, 0, 1, 127, 0, 0, 1, 0, static_cast<char>(arg)};
                if (arg & 8) h = h.substr(0, h.size() - 1 - (in.Byte() % h.size()));
                Send(c->fd, h + in.Bytes(16), c->sent);
                break;
            }
            case 12:
                if (arg % 8 == 0) {
                    stopped = true;
                    app.RunHandler([&] { form->StopButClick(); });
                } else {
                    app.RunHandler([&] {
                        form->UpstreamHost = "127.0.0.5";
                        form->UpstreamPort = "1080";
                        form->SOCKSChk.SetChecked(!form->SOCKSChk.Checked());
                    });
                }
                break;
            case 16:
            case 17: {  // an HTTP request, whole or cut, right or wrong
                if (!c) break;
                const std::string port = std::to_string(1 + arg);
                const std::string heads[] = {
                    "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: x\r\n\r\n",
                    "GET http://127.0.0.1:" + port + "/p?q HTTP/1.1\r\nProxy-Connection: keep-alive\r\n"
                    "Connection: X-A\r\nX-A: 1\r\n\r\n",
                    "POST http://127.0.0.1:" + port + "/ HTTP/1.0\r\nContent-Length: 5\r\n\r\n",
                    "PUT http://127.0.0.1:" + port + "/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                    "POST http://127.0.0.1:" + port + "/ HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
                    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                    "GET http://127.0.0.1:" + port + "/ HTTP/1.1\r\nA: b\r\n c\r\n\r\n",
                    "CONNECT [::1]:" + port + " HTTP/1.1\r\n\r\n",
                };
                // An empty line ahead of the request; a Connection that
                // names the framing.
                const std::string more[] = {
                    "\r\nGET http://127.0.0.1:" + port + "/ HTTP/1.1\r\n\r\n",
                    "POST http://127.0.0.1:" + port + "/ HTTP/1.1\r\nConnection: Content-Length\r\nContent-Length: 3\r\n\r\n",
                };
                const size_t pick = (arg >> 1) % 8;
                std::string h = (arg & 0x80) && pick < 2 ? more[pick] : heads[pick];
                if (arg & 1) h = h.substr(0, h.size() - 1 - (in.Byte() % h.size()));
                Send(c->fd, h + in.Bytes(24), c->sent);
                break;
            }
            case 13: {  // a SOCKS4a request: user id, then a name (or none)
                std::string req = {4, 1, 0, static_cast<char>(arg), 0, 0, 0, static_cast<char>(1 + arg % 255)};
                std::string id = in.Bytes(8), name = in.Bytes(255);
                if (in.Byte() & 1) name += in.Bytes(40);  // past the limit
                id.erase(std::remove(id.begin(), id.end(), '\0'), id.end());
                if (c) Send(c->fd, req + id + std::string(1, '\0') + name + std::string(1, '\0'), c->sent);
                break;
            }
            }
            Attribute(world, form->BinaryServer1);
            CheckStreams(world, clients, false);
        }

        // Settle: passes, ticks and reads until nothing moves any more.
        for (int quiet = 0, round = 0; quiet < 3 && round < 400; ++round) {
            const bool checking = LoginPending();
            loop.RunOnce(checking ? 5 : 0);
            if (checking) quiet = -1;
            if (limited) app.RunHandler([&] { form->Timer1Timer(); });
            quiet = pumpAll() ? 0 : quiet + 1;
        }
        Attribute(world, form->BinaryServer1);
        CheckStreams(world, clients, !stopped);
        for (const std::string& m : dialogs.Messages) std::fprintf(stderr, "message: %s\n", m.c_str());

        app.SetMainForm(nullptr);
        world.server = nullptr;
        form.reset();
        loop.RunOnce(0);
        app.SetDialogs(nullptr);
    }
    for (Client& c : clients)
        if (c.fd >= 0) ::close(c.fd);
    for (Dest& d : world.dests)
        if (d.fd >= 0) ::close(d.fd);
    g_world = nullptr;
    return 0;
}
