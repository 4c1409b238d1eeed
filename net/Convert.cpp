/*
 * Turns text into a 32-bit integer, digit by digit, or into an IPv4 address through inet_aton,
 * answering nullopt for text that does not fit.
 */
#include "net/Convert.h"

#include <arpa/inet.h>
#include <cctype>

namespace net {

std::optional<int32_t> TextToInt(const std::string& s) {
    size_t i = 0, n = s.size();
    while (i < n && s[i] == ' ') ++i;
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i >= n) return std::nullopt;
    if (s[i] == '$') {
        ++i;
        size_t digits = n - i;
        if (digits == 0 || digits > 8) return std::nullopt;
        uint32_t v = 0;
        for (; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (!std::isxdigit(c)) return std::nullopt;
            v = v * 16 + static_cast<uint32_t>(std::isdigit(c) ? c - '0' : (std::tolower(c) - 'a' + 10));
        }
        // "-$1" becomes 0xFFFFFFFF, which is -1.
        if (neg) v = 0u - v;
        return static_cast<int32_t>(v);
    }
    int64_t v = 0;
    for (; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (!std::isdigit(c)) return std::nullopt;
        v = v * 10 + (c - '0');
        // Lets 2147483648 through, since a minus sign may still make it the lowest int32_t;
        // stopping here also keeps v from overflowing on long input.
        if (v > 2147483648LL) return std::nullopt;
    }
    if (neg) v = -v;
    if (v > 2147483647LL || v < -2147483648LL) return std::nullopt;
    return static_cast<int32_t>(v);
}

std::optional<in_addr> DottedToAddr(const std::string& s) {
    in_addr a{};
    // c_str() is read up to the first NUL, so text after an embedded one would go unnoticed.
    if (s.empty() || s.find('\0') != std::string::npos) return std::nullopt;
    if (inet_aton(s.c_str(), &a) == 0) return std::nullopt;
    return a;
}

}  // namespace net
