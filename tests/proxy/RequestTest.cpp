// The request parser: bytes in, a connect request or a refusal out.
#include "proxy/intake/Request.h"
#include "support/Socks4.h"

#include <gtest/gtest.h>

namespace {

using proxy::ParseRequest;
using proxy::TRequest;
using Kind = TRequest::TKind;

// Runs one table of byte strings through ParseRequest. Each row gives the bytes and the kind, port
// and address they must yield, and Decides compares all of them. An eight-byte head alone must
// wait: the same head with one more byte is a connect.
struct Case {
    const char* name;
    std::string bytes;
    Kind kind;
    std::string port, address;
};

class Parse : public ::testing::TestWithParam<Case> {};

TEST_P(Parse, Decides) {
    const Case& c = GetParam();
    TRequest r = ParseRequest(reinterpret_cast<const uint8_t*>(c.bytes.data()), static_cast<uint32_t>(c.bytes.size()));
    EXPECT_EQ(r.kind, c.kind);
    // Both decisions take just the eight-byte head. NinthActs is nine bytes long and still
    // consumes 8, so what follows the head stays with the caller.
    EXPECT_EQ(r.consumed, c.kind == Kind::Incomplete ? 0u : 8u);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.address, c.address);
    if (c.kind == Kind::Connect) {
        // The raw port and address must be bytes 2 to 7 of the request, unchanged and in wire
        // order.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.portAndAddr), 6), c.bytes.substr(2, 6));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Parse,
    ::testing::Values(
        Case{"Empty", "", Kind::Incomplete, "", ""},
        Case{"EightBytesWait", vtest::Bytes({4, 1, 0, 80, 10, 0, 0, 1}), Kind::Incomplete, "", ""},
        Case{"NinthActs", vtest::Bytes({4, 1, 0, 80, 10, 0, 0, 1, 0}), Kind::Connect, "80", "10.0.0.1"},
        Case{"BigEndianPortNoLeadingZeros", vtest::Request(1080, "user", 1, "127.0.0.9"), Kind::Connect, "1080",
             "127.0.0.9"},
        Case{"HighPortAndAddress", vtest::Bytes({4, 1, 255, 255, 255, 255, 255, 255, 0}), Kind::Connect, "65535",
             "255.255.255.255"},
        Case{"Bind", vtest::Request(80, "", 2), Kind::Refused, "", ""},
        Case{"VersionFive", vtest::Bytes({5, 1, 0, 80, 127, 0, 0, 1, 0}), Kind::Refused, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
