#pragma once
// The command-line arguments as the system hands them over. On Linux the
// shell has already split the words and removed the quotes.

#include <string>
#include <vector>

namespace ui {

// argv after the program name, in order.
std::vector<std::string> ParamList(int argc, const char* const* argv);

}  // namespace ui
