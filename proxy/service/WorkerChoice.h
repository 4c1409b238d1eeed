#pragma once
// Which worker takes a new client: the one that holds the fewest. The
// accepting worker wins a tie, so a lone client's connections never cross
// to another thread; among the others, the search starts one further each
// time, so equals take turns.

#include <cstddef>
#include <cstdint>

namespace proxy {

// n workers, numbered 0 to n-1; self: the accepting one; start: where the
// search of the others begins; held(i): what worker i holds now.
template <class HeldOf>
size_t FewestHeld(size_t n, size_t self, size_t start, HeldOf&& held) {
    size_t best = self;
    int32_t least = held(self);
    for (size_t k = 0; k < n && least > 0; ++k) {
        const size_t i = (start + k) % n;
        const int32_t h = held(i);
        if (h < least) {
            least = h;
            best = i;
        }
    }
    return best;
}

}  // namespace proxy
