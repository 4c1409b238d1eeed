#pragma once
// Where a request's body ends: after Content-Length bytes, or after the
// last chunk and its trailer. The body passes on as it came; this only
// follows its framing, looking at the chunks' size lines and skipping
// their data.

#include <cstddef>
#include <cstdint>

namespace proxy::http {

// How a client connection goes on after a response: it ends with it, or
// stays for the next request (an HTTP/1.0 client is told so in words).
enum class TKeep : uint8_t { Close, Persist, KeepAlive };

class TBodyFramer {
public:
    enum class State { More, Done, Bad };

    // No body at all.
    TBodyFramer() = default;
    static TBodyFramer Length(uint64_t n);
    static TBodyFramer Chunked();

    // How many of the n bytes belong to the body (all of them, or up to
    // its end). Once Done or Bad it takes nothing more.
    size_t Feed(const uint8_t* data, size_t n);
    State Result() const { return state_; }
    bool operator==(const TBodyFramer&) const = default;

private:
    enum class Step : uint8_t { Size, Ext, SizeLf, Data, DataCr, DataLf, Trailer, TrailerLf };
    size_t FeedChunked(const uint8_t* data, size_t n);

    bool chunked_ = false;
    Step step_ = Step::Size;
    uint64_t left_ = 0;      // bytes of the body, or of the chunk, to come
    size_t lineLength_ = 0;  // of the size line or trailer line so far
    size_t digits_ = 0;
    size_t trailers_ = 0;
    State state_ = State::Done;
};

}  // namespace proxy::http
