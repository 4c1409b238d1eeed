/*
 * Compares the process's soft descriptor limit with what the admitted pairs may use and lifts it
 * as far as the hard limit allows.
 */
#include "app/Descriptors.h"

#include <cstdio>
#include <sys/resource.h>

namespace app {

long EnsureDescriptors(int32_t maxConnections) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
    const rlim_t need = static_cast<rlim_t>(maxConnections) * kDescriptorsPerPair + kDescriptorsSpare;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < need) {
        rlimit raised = lim;
        // With 1000 connections need is 1000 * 6 + 64 = 6064: a hard limit of 4096 caps the raise
        // at 4096, and the warning follows.
        raised.rlim_cur = (lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= need) ? need : lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
        if (lim.rlim_cur < need)
            std::fprintf(stderr,
                         "Warning: %d connections need %lu descriptors; the limit is %lu, so some will be "
                         "refused (raise it with ulimit -n or LimitNOFILE=)\n",
                         maxConnections, static_cast<unsigned long>(need), static_cast<unsigned long>(lim.rlim_cur));
    }
    // -1 stands for no limit here, and for a failed query above.
    return lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(lim.rlim_cur);
}

}  // namespace app
