#pragma once
// File errors: a code and the text shown for it.

#include "net/SockError.h"

#include <string>

namespace ui {

class EInOutError : public net::Exception {
public:
    explicit EInOutError(int code);
    int ErrorCode;
};

// Codes used here. Only three have a text of their own ("File access
// denied", "Disk full", "Invalid filename"); the others show "I/O error %d".
enum : int {
    ioFileNotFound = 2,
    ioTooManyOpenFiles = 4,
    ioAccessDenied = 5,
    ioInvalidHandle = 6,
    ioNotEnoughMemory = 8,
    ioWriteFault = 29,
    ioReadFault = 30,
    ioGeneralFailure = 31,
    ioSharingViolation = 32,
    ioInvalidParameter = 87,
    ioDiskFull = 101,
    ioFileNotAssigned = 102,
    ioFileNotOpen = 103,
    ioNotOpenForInput = 104,
    ioNotOpenForOutput = 105,
    ioInvalidFilename = 123,
};

std::string InOutErrorText(int code);

// The code for an errno of a read or write on an open file. Opening needs
// the name as well (ENOENT is a missing file or a missing folder, and a
// missing folder is an invalid name).
int ErrnoToInOut(int err, bool writing);

}  // namespace ui
