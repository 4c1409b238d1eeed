#pragma once
// The permitted-host file: one entry per line.

#include <string>
#include <vector>

namespace app {

// An entry ends at a carriage return (a line feed right after it is
// skipped), at a line feed alone, or at the end; character 26 ends the
// file. Entries stay as they are: blanks, empty lines and duplicates too.
std::vector<std::string> ParseHostEntries(const std::string& content);

// The entries of the named file, read as a text file. Raises EInOutError
// when it cannot be opened for reading (missing, a directory, no access);
// a read error after that ends the list where it happened.
std::vector<std::string> ReadHostFile(const std::string& name);

}  // namespace app
