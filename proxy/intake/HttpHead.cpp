#include "proxy/intake/HttpHead.h"

#include <cstring>

namespace proxy::http {

namespace {

bool IsTchar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Bytes no field or start line may carry: NUL, a bare CR, other controls
// than the tab, DEL.
bool HasControl(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    return false;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x |= 0x20;
        if (y >= 'A' && y <= 'Z') y |= 0x20;
        if (x != y) return false;
    }
    return true;
}

bool IsToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!IsTchar(c)) return false;
    return true;
}

size_t THeadParser::Feed(const uint8_t* data, size_t n) {
    size_t taken = 0;
    while (state_ == State::More && taken < n) {
        const void* lf = std::memchr(data + taken, '\n', n - taken);
        size_t end = lf ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - data) : n;
        size_t piece = end - taken;
        const size_t withEnd = piece + (lf ? 1 : 0);
        // One more for the CR that may end the line.
        if (line_.size() + piece > kMaxLine + 1 || length_ + withEnd > kMaxHead) {
            Overflow();
            return taken;
        }
        line_.append(reinterpret_cast<const char*>(data + taken), piece);
        length_ += withEnd;
        taken = end;
        if (!lf) break;
        ++taken;
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        EndLine();
        line_.clear();
    }
    return taken;
}

void THeadParser::EndLine() {
    if (line_.size() > kMaxLine) return Overflow();
    if (HasControl(line_)) return Fail();
    if (start_.empty()) {
        // One empty line ahead of a request is tolerated, as RFC 9112 asks.
        if (line_.empty()) {
            if (emptyLineSeen_) Fail();
            emptyLineSeen_ = true;
            return;
        }
        if (line_.front() == ' ' || line_.front() == '\t') return Fail();
        start_ = line_;
        return;
    }
    if (line_.empty()) {
        state_ = State::Done;
        return;
    }
    if (line_.front() == ' ' || line_.front() == '\t') {
        // An obsolete line folding: the value goes on after one space.
        if (headers_.empty()) return Fail();
        THeader& h = headers_.back();
        std::string_view more = Trim(line_);
        if (!more.empty()) {
            if (!h.value.empty()) h.value.push_back(' ');
            h.value.append(more);
        }
        if (h.name.size() + h.value.size() + 2 > kMaxLine) Overflow();
        return;
    }
    size_t colon = line_.find(':');
    if (colon == std::string::npos) return Fail();
    std::string_view name(line_.data(), colon);
    // No whitespace between the name and the colon (RFC 9112, 5.1).
    if (!IsToken(name)) return Fail();
    if (headers_.size() >= kMaxHeaders) return Overflow();
    headers_.push_back(THeader{std::string(name), std::string(Trim(std::string_view(line_).substr(colon + 1)))});
}

}  // namespace proxy::http
