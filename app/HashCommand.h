#pragma once
// vantrelo -HASH<name>: a line for the login file of -AUTH, made from a
// password read on standard input.

#include <string>

namespace app {

// word is the -HASH word; what follows the letters is the user's name, and
// with one the line is "name:hash", without one the hash alone. Reads one
// line from in (no echo at a terminal, after a prompt on err), writes the
// line to out and returns the exit status: 0, or 1 with the reason on err.
int HashCommand(const std::string& word, int in, int out, int err);

}  // namespace app
