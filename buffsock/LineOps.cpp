// Delimited lines through the buffers of a buffered socket.
#include "buffsock/BufferedSocket.h"

#include <cstring>

namespace buffsock {

namespace {
constexpr uint32_t kNotFound = 0x7FFFFFFF;
}

// Returns the offset just past the delimiter, which is also the length of the line including it:
// "ab\r\ncd" with "\r\n" gives 4. An empty delimiter finds nothing.
uint32_t TBufferedSocketBase::FindDelimiter(uint32_t start, const std::string& delimiter) const {
    if (!readBuf_ || start >= readCount_ || delimiter.empty()) return kNotFound;
    const void* hit = memmem(readBuf_.get() + start, readCount_ - start, delimiter.data(), delimiter.size());
    if (!hit) return kNotFound;
    return static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - readBuf_.get() + delimiter.size());
}

bool TBufferedSocketBase::ReadLine(std::string& s, const std::string& delimiter, bool keepDelimiter) {
    uint32_t n = FindDelimiter(0, delimiter);
    if (n == kNotFound) return false;
    s.resize(n);
    // The delimiter is taken from the buffer too, even when it is cut from s below.
    InternalRead(s.data(), n);
    if (!keepDelimiter) s.resize(n - delimiter.size());
    return true;
}

bool TBufferedSocketBase::ReadLineZ(char* buffer, int32_t size, const std::string& delimiter, bool keepDelimiter) {
    if (size <= 0) return false;
    uint32_t n = FindDelimiter(0, delimiter);
    // One byte is kept for the terminator, and the delimiter needs room even when it is dropped:
    // "ab\r\n" takes a size of at least 5. A line that does not fit stays in the read buffer.
    if (n == kNotFound || static_cast<int64_t>(n) > static_cast<int64_t>(size) - 1) return false;
    InternalRead(buffer, n);
    buffer[keepDelimiter ? n : n - delimiter.size()] = '\0';
    return true;
}

bool TBufferedSocketBase::WriteLine(const std::string& text, const std::string& delimiter) {
    // Both parts must fit before either is queued, so a refusal leaves no half line behind; the
    // 64-bit sum cannot wrap.
    if (static_cast<uint64_t>(WriteSpace()) < static_cast<uint64_t>(text.size()) + delimiter.size()) return false;
    if (InternalWriteBlock(text.data(), static_cast<uint32_t>(text.size())) && !delimiter.empty())
        InternalWriteBlock(delimiter.data(), static_cast<uint32_t>(delimiter.size()));
    return true;
}

bool TBufferedSocketBase::WriteLineZ(const char* text, const std::string& delimiter) {
    return WriteLine(std::string(text, std::strlen(text)), delimiter);
}

}  // namespace buffsock
