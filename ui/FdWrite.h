#pragma once
// Unbuffered output to a descriptor: what is written is out at once.

#include <string_view>

namespace ui {

// Writes all of text, retrying after interruptions; false on an error.
bool WriteAll(int fd, std::string_view text);
// text and a line feed, in one write where possible.
bool WriteLine(int fd, std::string_view text);

}  // namespace ui
