#pragma once
// Socket error numbers as the system's messages use them, their
// descriptions, and the exception classes of the lowest layer.

#include <stdexcept>
#include <string>

namespace net {

// The general exception class of every layer: it carries only a message.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& msg) : std::runtime_error(msg) {}
};

// Socket failures; Code is the socket error number (0 when none applies).
class ESockError : public Exception {
public:
    ESockError(const std::string& msg, int code) : Exception(msg), Code(code) {}
    int Code;
};

// errno (or a resolver EAI_* code through ResolverToSock) to the number.
int ErrnoToSock(int err);
int ResolverToSock(int eai);

// The description of a number, or "Unknown Error N".
std::string SockErrorDesc(int code);

// Fills "Error %d (%s) ..." with the number and its description.
std::string SockErrorText(const std::string& fmt, int code);

// Raises ESockError with the formatted text; an empty format gives the
// description alone.
[[noreturn]] void RaiseSockError(const std::string& fmt, int code);

}  // namespace net
