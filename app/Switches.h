#pragma once
// Command-line switches: a word matches a switch when its first characters,
// upper-cased, are the switch; anything may follow.

#include <string>
#include <vector>

namespace app {

bool HasSwitch(const std::string& word, const char* sw);
bool AnySwitch(const std::vector<std::string>& words, const char* sw);

// The first word the program cannot take, as a message that names its
// switch; empty when there is none. The program then ends with status 2
// before anything else happens. A limit takes a whole number, 0 or more,
// in the limit box's own syntax. An empty -LOG asks for the file with the
// save dialog; without a window (no dialog) it needs the file's name.
std::string UsageError(const std::vector<std::string>& words, bool withDialog);

// Every switch the program takes, as HasSwitch matches it; a new switch is
// one more line of this table (Switches.cpp).
extern const char* const kKnownSwitches[];
extern const size_t kKnownSwitchCount;

// The words no switch matches, in their order; the word after -RH is its
// port and counts as known. They are named and ignored, never an error.
std::vector<std::string> UnknownWords(const std::vector<std::string>& words);

// --help and -h (as other programs take them), or -HELP.
bool WantsHelp(const std::vector<std::string>& words);
// --version or -VERSION.
bool WantsVersion(const std::vector<std::string>& words);

}  // namespace app
