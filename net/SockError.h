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

// The socket error numbers the code acts on; the table of descriptions
// holds them all.
enum TSockErrorCode : int {
    kErrInterrupted = 10004,
    kErrAccess = 10013,
    kErrWouldBlock = 10035,
    kErrInUse = 10048,
    kErrConnAborted = 10053,
    kErrConnReset = 10054,
    kErrNoBuffers = 10055,
    kErrIsConnected = 10056,
    kErrTimedOut = 10060,
    kErrRefused = 10061,
    kErrHostNotFound = 11001,
    kErrNoData = 11004,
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
