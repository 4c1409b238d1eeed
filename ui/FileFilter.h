#pragma once
// The dialog filter text split into its choices, for a front end.

#include <string>
#include <vector>

namespace ui {

struct TFilterItem {
    std::string Description;
    std::vector<std::string> Patterns;  // "*.*" becomes "*"
};

// "Log Files (*.log)|*.log|All Files (*.*)|*.*" gives two items. On Linux
// "*.*" would hide names without an extension, so it is given as "*".
std::vector<TFilterItem> ParseFilter(const std::string& filter);

}  // namespace ui
