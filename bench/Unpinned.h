#pragma once
// The benchmark with nothing pinned: every proxy free to use every
// processor, the load on the processors from 3 on; Vantrelo -THREADS1 and
// -THREADS0, microsocks and Dante in one run, as a new user would see them.

#include <string>

namespace bench {

// only: a comma-separated choice of the figures one, streams, conn, rtt
// and held (empty: all); a figure left out reads 0, and held's table is not printed.
int RunUnpinned(const std::string& vantrelo, double scale, const std::string& only);

}  // namespace bench
