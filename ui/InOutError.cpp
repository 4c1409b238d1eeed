/*
 * Turns errno values into this library's error codes, and codes into the text shown to the user.
 * The EInOutError constructor builds its message from the code and keeps the code in ErrorCode.
 */
#include "ui/InOutError.h"

#include <cerrno>

namespace ui {

std::string InOutErrorText(int code) {
    switch (code) {
        case ioAccessDenied: return "File access denied";
        case ioDiskFull: return "Disk full";
        case ioInvalidFilename: return "Invalid filename";
        // Code 2, for example, gives "I/O error 2".
        default: return "I/O error " + std::to_string(code);
    }
}

EInOutError::EInOutError(int code) : net::Exception(InOutErrorText(code)), ErrorCode(code) {}

int ErrnoToInOut(int err, bool writing) {
    switch (err) {
        case ENOENT: return ioFileNotFound;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP: return ioInvalidFilename;
        case EMFILE:
        case ENFILE: return ioTooManyOpenFiles;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR: return ioAccessDenied;
        case ETXTBSY:
        case EBUSY: return ioSharingViolation;
        case ENOSPC:
        case EDQUOT:
        // A quota or file size limit also reads as "Disk full".
        case EFBIG: return ioDiskFull;
        case EBADF: return ioInvalidHandle;
        case ENOMEM: return ioNotEnoughMemory;
        case EINVAL: return ioInvalidParameter;
        // EIO doesn't tell the direction, so the caller's flag picks 29 or 30.
        case EIO: return writing ? ioWriteFault : ioReadFault;
        default: return ioGeneralFailure;
    }
}

}  // namespace ui
