#include "proxy/http/HttpBody.h"

#include "proxy/intake/HttpHead.h"

#include <algorithm>

namespace proxy::http {

namespace {

int HexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
    return -1;
}

// 15 hex digits: no size that overflows, and more than anyone sends.
constexpr size_t kMaxDigits = 15;

}  // namespace

TBodyFramer TBodyFramer::Length(uint64_t n) {
    TBodyFramer f;
    f.left_ = n;
    f.state_ = n == 0 ? State::Done : State::More;
    return f;
}

TBodyFramer TBodyFramer::Chunked() {
    TBodyFramer f;
    f.chunked_ = true;
    f.state_ = State::More;
    return f;
}

size_t TBodyFramer::Feed(const uint8_t* data, size_t n) {
    if (state_ != State::More) return 0;
    if (chunked_) return FeedChunked(data, n);
    size_t take = static_cast<size_t>(std::min<uint64_t>(left_, n));
    left_ -= take;
    if (left_ == 0) state_ = State::Done;
    return take;
}

// The chunk framing of RFC 9112, section 7.1, with CRLF line ends only:
// the body reaches the origin as it came, so no line end may be read one
// way here and another way there.
size_t TBodyFramer::FeedChunked(const uint8_t* data, size_t n) {
    size_t i = 0;
    while (i < n && state_ == State::More) {
        if (step_ == Step::Data) {
            size_t take = static_cast<size_t>(std::min<uint64_t>(left_, n - i));
            i += take;
            left_ -= take;
            if (left_ == 0) step_ = Step::DataCr;
            continue;
        }
        uint8_t c = data[i++];
        switch (step_) {
        case Step::Size: {
            int v = HexValue(c);
            if (v >= 0 && lineLength_ == digits_) {
                if (++digits_ > kMaxDigits) state_ = State::Bad;
                left_ = left_ * 16 + static_cast<uint64_t>(v);
                ++lineLength_;
            } else if (digits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
                step_ = Step::Ext;
                ++lineLength_;
            } else if (digits_ > 0 && c == '\r') {
                step_ = Step::SizeLf;
            } else {
                state_ = State::Bad;
            }
            break;
        }
        case Step::Ext:
            if (c == '\r') {
                step_ = Step::SizeLf;
            } else if ((c < 0x20 && c != '\t') || c == 0x7f || ++lineLength_ > kMaxLine) {
                state_ = State::Bad;
            }
            break;
        case Step::SizeLf:
            if (c != '\n') {
                state_ = State::Bad;
                break;
            }
            lineLength_ = digits_ = 0;
            step_ = left_ == 0 ? Step::Trailer : Step::Data;
            break;
        case Step::DataCr:
            if (c == '\r') step_ = Step::DataLf;
            else state_ = State::Bad;
            break;
        case Step::DataLf:
            if (c == '\n') step_ = Step::Size;
            else state_ = State::Bad;
            break;
        case Step::Trailer:
            if (c == '\r') {
                step_ = Step::TrailerLf;
            } else if ((c < 0x20 && c != '\t') || c == 0x7f || ++lineLength_ > kMaxLine) {
                state_ = State::Bad;
            }
            break;
        case Step::TrailerLf:
            if (c != '\n') {
                state_ = State::Bad;
            } else if (lineLength_ == 0) {
                state_ = State::Done;
            } else if (++trailers_ > kMaxHeaders) {
                state_ = State::Bad;
            } else {
                lineLength_ = 0;
                step_ = Step::Trailer;
            }
            break;
        case Step::Data:
            break;
        }
    }
    return i;
}

}  // namespace proxy::http
