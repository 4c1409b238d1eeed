#pragma once
// Conversions the system's texts go through.

#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string>

namespace net {

// Text to integer: blanks, an optional sign, then decimal digits or "$"
// and 1 to 8 hexadecimal digits, and the end of the text. Hexadecimal wraps
// as two's complement; anything else is no number.
std::optional<int32_t> TextToInt(const std::string& s);

// The dotted-address grammar of the system (1 to 4 parts, each decimal,
// octal or hexadecimal); nullopt when the text is no address.
std::optional<in_addr> DottedToAddr(const std::string& s);

}  // namespace net
