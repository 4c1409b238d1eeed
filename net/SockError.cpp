/*
 * Turns failed calls into the socket error numbers the net code shares, and those numbers into
 * text and exceptions. ErrnoToSock translates an errno and ResolverToSock an EAI_* result;
 * SockErrorDesc finds the description of the number, SockErrorText puts both into a format, and
 * RaiseSockError throws the text together with the number. The tables are constant and no state is
 * kept, but translating EAI_SYSTEM reads the current errno.
 */
#include "net/SockError.h"

#include <cerrno>
#include <netdb.h>

namespace net {

namespace {

struct Desc {
    int code;
    const char* text;
};

constexpr Desc kDescs[] = {
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation, already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Bad protocol option"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Net dropped connection or reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references, can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No Route to Host"},
    {10066, "Directory not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disc Quota Exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network SubSystem is unavailable"},
    {10092, "WINSOCK DLL Version out of range"},
    {10093, "Successful WSASTARTUP not yet performed"},
    {10101, "Socket Disconnected"},
    {11001, "Host not found"},
    {11002, "Non-Authoritative Host not found"},
    {11003, "Non-Recoverable errors: FORMERR, REFUSED, NOTIMP"},
    {11004, "Valid name, no data record of requested type"},
};

struct Map {
    int err;
    int code;
};

// Not reversible: ECONNRESET and EPIPE both become 10054, and ENOBUFS and ENOMEM both become
// 10055.
constexpr Map kErrno[] = {
    {EINTR, 10004},        {EBADF, 10009},           {EACCES, 10013},          {EFAULT, 10014},
    {EINVAL, 10022},       {EMFILE, 10024},          {EAGAIN, 10035},          {EINPROGRESS, 10036},
    {EALREADY, 10037},     {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039},    {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},   {ENOPROTOOPT, 10042},     {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},       {ENETUNREACH, 10051},     {ENETRESET, 10052},
    {ECONNABORTED, 10053}, {ECONNRESET, 10054},      {EPIPE, 10054},           {ENOBUFS, 10055},
    {ENOMEM, 10055},       {EISCONN, 10056},         {ENOTCONN, 10057},        {ESHUTDOWN, 10058},
    {ETOOMANYREFS, 10059}, {ETIMEDOUT, 10060},       {ECONNREFUSED, 10061},    {ELOOP, 10062},
    {ENAMETOOLONG, 10063}, {EHOSTDOWN, 10064},       {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},
    {EUSERS, 10068},       {EDQUOT, 10069},          {ESTALE, 10070},          {EREMOTE, 10071},
};

}  // namespace

int ErrnoToSock(int err) {
    if (err == 0) return 0;
    // POSIX lets EWOULDBLOCK differ from EAGAIN, and only EAGAIN has a row in the table.
    if (err == EWOULDBLOCK) return 10035;
    for (const auto& m : kErrno)
        if (m.err == err) return m.code;
    // An errno without a row keeps its own value, so a failure does not turn into 0. EIO, 5 on
    // Linux, comes back as 5 and is described as "Unknown Error 5".
    return err;
}

int ResolverToSock(int eai) {
    switch (eai) {
    case 0: return 0;
    case EAI_NONAME: return 11001;
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
#ifdef EAI_NODATA
    case EAI_NODATA: return 11004;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return 11004;
#endif
    // The real cause is in errno here, so this has to run right after the resolver call, before
    // anything else overwrites it.
    case EAI_SYSTEM: return ErrnoToSock(errno);
    // glibc's EAI_* codes are negative; dropping the sign turns -8 into 8 and keeps the result
    // nonzero.
    default: return eai < 0 ? -eai : eai;
    }
}

std::string SockErrorDesc(int code) {
    for (const auto& d : kDescs)
        if (d.code == code) return d.text;
    return "Unknown Error " + std::to_string(code);
}

std::string SockErrorText(const std::string& fmt, int code) {
    std::string out;
    out.reserve(fmt.size() + 48);
    for (size_t i = 0; i < fmt.size(); ++i) {
        // Only %d and %s are replaced, wherever and however often they stand: "Error %d (%s)
        // sending" with 10054 becomes "Error 10054 (Connection reset by peer) sending". Any other
        // % is copied, one at the very end included, and %% is no escape: "%%d" gives a % followed
        // by the number.
        if (fmt[i] == '%' && i + 1 < fmt.size() && (fmt[i + 1] == 'd' || fmt[i + 1] == 's')) {
            out += fmt[i + 1] == 'd' ? std::to_string(code) : SockErrorDesc(code);
            ++i;
        } else {
            out += fmt[i];
        }
    }
    return out;
}

void RaiseSockError(const std::string& fmt, int code) {
    // The number also travels in Code, so a handler can test it without parsing the text.
    throw ESockError(fmt.empty() ? SockErrorDesc(code) : SockErrorText(fmt, code), code);
}

}  // namespace net
