// The SOCKS4a tail: user id, then a name of 1 to 255 bytes, each up to its
// zero; fed in every split, it takes the same bytes and decides the same.
#include "proxy/intake/Socks4aName.h"

#include <gtest/gtest.h>

namespace {

using proxy::Socks4aTail;
using State = Socks4aTail::State;

// Checks which SOCKS4 heads ask for a name, then how the tail after such a head is read. The
// second test feeds each byte string to a fresh Socks4aTail in pieces of several sizes, adding up
// what Feed takes, and compares state, name and total with the table.
TEST(Socks4aName, OnlyAddressesWithZeroFirstBytesAndANonZeroLastAskForAName) {
    const struct {
        uint8_t addr[4];
        bool named;
    } cases[] = {{{0, 0, 0, 1}, true}, {{0, 0, 0, 255}, true}, {{0, 0, 0, 0}, false},
                 {{0, 0, 1, 1}, false}, {{127, 0, 0, 1}, false}, {{1, 0, 0, 1}, false}};
    for (const auto& k : cases) {
        uint8_t head[8] = {4, 1, 0, 80, k.addr[0], k.addr[1], k.addr[2], k.addr[3]};
        EXPECT_EQ(proxy::IsSocks4a(head), k.named) << int(k.addr[3]);
    }
}

TEST(Socks4aName, EveryWayOfCuttingTheBytesGivesTheSameResult) {
    const std::string tooLong(256, 'n'), longest(255, 'n');
    const struct {
        const char* what;
        // Given with an explicit length, because the text holds zero bytes at which a plain C
        // string would end.
        std::string bytes;
        State state;
        std::string name;
        // The user id and name count with their zeros: "id", 0, "host.test", 0 is 3 + 10 = 13. A
        // name that is too long is refused at its 256th byte, so 1 + 256 = 257 and its closing
        // zero is left.
        size_t taken;  // bytes of the request; the rest is not touched
    } cases[] = {
        {"name", std::string("id\0host.test\0rest", 18), State::Done, "host.test", 13},
        {"empty user id", std::string("\0h\0", 3), State::Done, "h", 3},
        {"longest name", std::string("\0", 1) + longest + std::string("\0x", 2), State::Done, longest, 257},
        {"empty name", std::string("id\0\0rest", 8), State::Bad, "", 4},
        {"too long", std::string("\0", 1) + tooLong + std::string("\0", 1), State::Bad, longest, 257},
        {"no zero yet", std::string("id\0host", 7), State::More, "host", 7},
        {"user id not ended", std::string(3000, 'u'), State::More, "", 3000},
    };
    for (const auto& k : cases) {
        // The whole string at once, then pieces of 1, 2 and 7, so that a cut can fall inside the
        // user id, the name or next to a zero.
        for (size_t piece : {k.bytes.size(), size_t(1), size_t(2), size_t(7)}) {
            SCOPED_TRACE(std::string(k.what) + ", pieces of " + std::to_string(piece));
            Socks4aTail tail;
            size_t taken = 0;
            for (size_t at = 0; at < k.bytes.size(); at += piece) {
                size_t n = std::min(piece, k.bytes.size() - at);
                size_t used = tail.Feed(reinterpret_cast<const uint8_t*>(k.bytes.data()) + at, n);
                taken += used;
                // Taking less than offered is only allowed once the state is decided.
                if (used < n) {
                    EXPECT_NE(tail.Result(), State::More) << "stopped early without a decision";
                    break;
                }
            }
            EXPECT_EQ(tail.Result(), k.state);
            EXPECT_EQ(tail.Name(), k.name);
            EXPECT_EQ(taken, k.taken);
            // While the state is More a further byte would rightly be taken, so the length offered
            // is then 0.
            EXPECT_EQ(tail.Feed(reinterpret_cast<const uint8_t*>("x"), tail.Result() == State::More ? 0 : 1), 0u)
                << "nothing is taken after the decision";
        }
    }
}

}  // namespace
