#pragma once
// The relay benchmark's figures per path, the closing table and the
// targets.

#include "RelayLoad.h"
#include "RelayPeers.h"

#include <array>
#include <string>

namespace bench {

enum Path { kDirect, kVantrelo, kCopy, kDante, kPaths };

struct Figures {
    std::string name;
    bool relay = false;               // false for direct loopback: no process in between
    double one[2] = {0, 0};           // MiB/s, indexed by Way
    Multi streams8[2], streams32[2];  // indexed by Way
    Rate conn1, conn16;
    Latency idle, bulk;
    double cpuPerGiB[2] = {-1, -1};    // indexed by Way; negative: not measured
    double callsPerMiB[2] = {-1, -1};  // indexed by Way
    double callsPerConn = -1;
    Memory atStart, beforePairs, withPairs, held;
    int pairs = 0;

    double UserKiBPerPair() const;
    double PipesPerPair() const;
    double PipeKiBPerPair() const;
};

using AllFigures = std::array<Figures, kPaths>;

// A table in the layout of the closing notes (Markdown), with the ratios.
void PrintTable(const AllFigures& f);
// Each target: met or missed, with the figures it was judged on.
void PrintTargets(const AllFigures& f);

}  // namespace bench
