#include "proxy/intake/Socks4aName.h"

namespace proxy {

bool IsSocks4a(const uint8_t* head) { return head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0; }

size_t Socks4aTail::Feed(const uint8_t* data, size_t n) {
    size_t i = 0;
    while (i < n && state_ == State::More) {
        uint8_t b = data[i++];
        if (!userIdDone_) {
            userIdDone_ = b == 0;
        } else if (b == 0) {
            state_ = name_.empty() ? State::Bad : State::Done;
        } else if (name_.size() == kMaxName) {
            state_ = State::Bad;  // no zero within the limit
        } else {
            name_ += static_cast<char>(b);
        }
    }
    return i;
}

}  // namespace proxy
