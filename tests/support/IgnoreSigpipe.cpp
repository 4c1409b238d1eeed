// Every test program ignores SIGPIPE before its first test, as the
// program's main does: a write to a closed socket is an error code then,
// and a test never dies of it.
#include <csignal>

namespace {

struct IgnoreSigpipe {
    IgnoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }
} ignoreSigpipe;

}  // namespace
