#pragma once
// Command-line switches: a word matches a switch when its first characters,
// upper-cased, are the switch; anything may follow.

#include <string>
#include <vector>

namespace app {

bool HasSwitch(const std::string& word, const char* sw);
bool AnySwitch(const std::vector<std::string>& words, const char* sw);

}  // namespace app
