// Which intake a client gets: its first byte and the switches.
#include "proxy/intake/Intake.h"

#include <gtest/gtest.h>

namespace {

using proxy::intake::Choose;
using proxy::intake::TProtocol;
using proxy::intake::TSettings;

// Socks4 is the fallback: a byte that no switched-on protocol claims still gets an intake, so 5 or
// 'G' with its switch off lands there. '@', '[' and '{' sit just outside A-Z and a-z in ASCII,
// which pins the edges of the letter range.
TEST(IntakeRegistry, TheFirstByteAndTheSwitchesChoose) {
    TSettings all;
    all.http = all.socks5 = true;
    // Left at its defaults, which the rows with none expect to have both switches off.
    const TSettings none;
    const struct {
        uint8_t first;
        const TSettings& settings;
        TProtocol protocol;
    } cases[] = {
        {4, all, TProtocol::Socks4},      {4, none, TProtocol::Socks4},
        {5, all, TProtocol::Socks5},      {5, none, TProtocol::Socks4},  // refused there
        {'G', all, TProtocol::Http},      {'g', all, TProtocol::Http},   {'Z', all, TProtocol::Http},
        {'\r', all, TProtocol::Http},     {'\n', all, TProtocol::Http},  {'G', none, TProtocol::Socks4},
        {'@', all, TProtocol::Socks4},    {'[', all, TProtocol::Socks4}, {'{', all, TProtocol::Socks4},
        {0, all, TProtocol::Socks4},      {0xc7, all, TProtocol::Socks4},
    };
    for (const auto& c : cases) {
        auto in = Choose(c.first, c.settings);
        ASSERT_NE(in, nullptr) << int(c.first);
        EXPECT_EQ(in->Protocol(), c.protocol) << int(c.first);
    }
}

}  // namespace
