#pragma once
// An HTTP/1.x message head (a request's or a response's) read as its bytes
// come, cut anywhere: the start line and the header fields, up to the empty
// line and never a byte beyond it. Plain code, no sockets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace proxy::http {

// Longest start line or header field (folded lines joined), most header
// fields, and most bytes of a whole head (line ends and the empty line
// included), as nginx's default buffers allow: what a head may keep in
// memory stays bounded.
constexpr size_t kMaxLine = 16384;
constexpr size_t kMaxHeaders = 100;
constexpr size_t kMaxHead = 32768;

struct THeader {
    std::string name;   // as sent
    std::string value;  // without the whitespace around it
};

class THeadParser {
public:
    // TooLarge: over one of the bounds above; Bad: anything else malformed.
    enum class State { More, Done, Bad, TooLarge };

    // Takes bytes up to the head's end; returns how many it took. Once
    // decided it takes nothing more.
    size_t Feed(const uint8_t* data, size_t n);
    State Result() const { return state_; }
    const std::string& StartLine() const { return start_; }
    const std::vector<THeader>& Headers() const { return headers_; }
    // Ready for the next head (after an interim response).
    void Reset() { *this = THeadParser{}; }

private:
    void EndLine();
    void Fail() { state_ = State::Bad; }
    void Overflow() { state_ = State::TooLarge; }

    std::string line_;  // the line being read, without its end
    std::string start_;
    std::vector<THeader> headers_;
    size_t length_ = 0;  // bytes taken so far
    bool emptyLineSeen_ = false;
    State state_ = State::More;
};

// Case-insensitive comparison of ASCII names.
bool SameName(std::string_view a, std::string_view b);
// A token of RFC 9110 (field names, methods, connection options).
bool IsToken(std::string_view s);

}  // namespace proxy::http
