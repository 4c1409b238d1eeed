/*
 * Writes text straight to a descriptor, looping until all is out.
 */
#include "ui/FdWrite.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace ui {

bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // write may take only part: 4 of 10 bytes leaves 6 for the next pass.
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool WriteLine(int fd, std::string_view text) {
    std::string line(text);
    line += '\n';
    return WriteAll(fd, line);
}

}  // namespace ui
