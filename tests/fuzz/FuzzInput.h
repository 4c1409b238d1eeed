#pragma once
// A fuzzer's input read as a sequence of small choices. Past its end every
// read gives zeros, so any input is a complete run.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vfuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
    bool Empty() const { return n_ == 0; }
    uint8_t Byte() {
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }
    // Up to max bytes; the next byte tells how many.
    std::string Bytes(size_t max) { return Take(Byte() % (max + 1)); }
    std::string Take(size_t len) {
        if (len > n_) len = n_;
        std::string s(reinterpret_cast<const char*>(p_), len);
        p_ += len;
        n_ -= len;
        return s;
    }
    std::string Rest() { return Take(n_); }

private:
    const uint8_t* p_;
    size_t n_;
};

// A broken property ends the run as a crash, with its text.
#define VFUZZ_CHECK(cond)                                                         \
    do {                                                                          \
        if (!(cond)) {                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                         \
        }                                                                         \
    } while (0)

}  // namespace vfuzz
