#pragma once
// HTTP CONNECT through a web proxy: the request with Host, and Basic
// credentials when a login is given; the answer's status line and headers
// up to the blank line, bounded in size. A 2xx status is the grant; the
// bytes behind the head are the destination's.

#include "socks/Handshake.h"

namespace socks {

class THttpConnect : public THandshake {
public:
    // The most an answer's head may hold, status line and headers.
    static constexpr size_t kMaxHead = 16384;

    THttpConnect(std::string user, std::string password, TTarget target);
    TFeed Begin() override;
    TFeed Feed(const uint8_t* data, size_t n) override;
    // The status of the answer once its line is in, 0 before.
    int Status() const { return status_; }

private:
    // Takes one line without its end; false: the answer is refused.
    bool Line(const std::string& line, TFeed& f);

    std::string user_;
    std::string password_;
    TTarget target_;
    size_t headSize_ = 0;
    int status_ = 0;
};

std::string Base64(const std::string& text);

}  // namespace socks
