#pragma once
// GET /metrics over HTTP/1.1 on the proxy's own loop, with buffered
// sockets of its own. Anything else gets a 404; a request that cannot be
// read gets a 400 and a close. It has no login: whoever reaches the
// address may read the figures.

#include "buffsock/BufferedComponents.h"
#include "net/EventLoop.h"

#include <chrono>
#include <sys/socket.h>
#include <functional>
#include <string>

namespace proxy {

class TMetricsServer {
public:
    // body: the metrics text of the moment of a scrape.
    TMetricsServer(net::EventLoop& loop, std::function<std::string()> body);
    ~TMetricsServer();
    TMetricsServer(const TMetricsServer&) = delete;
    TMetricsServer& operator=(const TMetricsServer&) = delete;

    // Listens on "address:port" ("[::1]:9100" for IPv6); raises on failure.
    void Listen(const std::string& addressAndPort);
    void Close();
    // The port listened on (the system's choice for port 0).
    std::string Port() const { return server_.Port(); }
    // The listener's bound address; false before Listen.
    bool Bound(sockaddr_storage& bound, socklen_t& len) const;
    int32_t Connections() const { return server_.ClientCount(); }
    uint64_t Scrapes() const { return scrapes_; }

    // Request head bytes at most, and how long a client may take to send
    // it: short, since a few silent clients would otherwise hold every
    // place and keep the scraper out.
    static constexpr uint32_t kMaxHead = 8192;
    std::chrono::milliseconds HeadTimeout{2000};

private:
    void Read(net::TSocketBase* socket);
    void Sweep();
    void BadRequest(buffsock::TBufferedSocket& s);

    net::EventLoop& loop_;
    std::function<std::string()> body_;
    buffsock::TBinaryServer server_;
    net::TimerId sweep_ = 0;
    uint64_t scrapes_ = 0;
};

// "address:port" split; false when it is not of that form.
bool SplitHostPort(const std::string& text, std::string& address, std::string& port);

}  // namespace proxy
