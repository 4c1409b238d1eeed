#pragma once
// A quiet pair beside bulk: its round trip beside 8 downloads through the
// same proxy, what the downloads move meanwhile and alone, and the system
// calls of one SOCKS5 connection, for Vantrelo on one loop and with
// -THREADS0 and for microsocks, in one run on the processors this program
// may use (nothing is pinned apart).

#include <string>

namespace bench {

// base: another build of the program (empty: none), measured beside this
// one in the same rounds; rounds: interleaved rounds, medians printed.
int RunTurn(const std::string& vantrelo, const std::string& base, double scale, int rounds);

}  // namespace bench
