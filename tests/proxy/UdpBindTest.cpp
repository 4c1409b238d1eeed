// The datagram header of a UDP association, the replies of a BIND, and
// the wheel that finds idle pairs and associations.
#include "proxy/intake/BindReply.h"
#include "proxy/relay/IdleWheel.h"
#include "proxy/intake/UdpHeader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

namespace proxy {
namespace {

namespace s5 = socks5;
using Bytes = std::vector<uint8_t>;

// Checks the header in front of each relayed datagram and the replies that name a bound address.
// Parsing is driven by a table of whole, cut short and unusable headers; building is checked byte
// for byte and then by parsing the result again. The BIND test builds the version 4 and version 5
// replies from the same address and port. Small helpers join byte vectors, write a name header
// without its port, and turn text into an address.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The vector starts zeroed, which gives the two reserved bytes and fragment number 0. Callers add
// the two port bytes, or fewer to cut the header short. The name may have at most 255 bytes, as
// its length is one byte.
Bytes Name(const std::string& name) {
    Bytes b(5 + name.size());
    b[3] = 3;
    b[4] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), b.begin() + 5);
    return b;
}
// The result is dereferenced unchecked, so the text must be a valid IP literal.
net::TIpAddress Ip(const char* text) { return *net::ParseIpLiteral(text); }

// Truncated, Fragment and BadAddress are told apart. A nonzero third byte is a fragment even when
// the address behind it is whole, while the first two bytes may hold anything.
TEST(UdpHeader, ParsesEveryAddressTypeAndRefusesWhatCannotBeSent) {
    const Bytes v6 = {0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb};
    const struct {
        const char* name;
        Bytes bytes;
        s5::TUdpParse status;
        // Length of the header alone, which is where the data starts: 10 for IPv4 whether or not a
        // 'q' follows, and 4 + 1 + 9 + 2 = 16 for "localhost".
        size_t size;
        std::string address;  // the address's text, or the name
        uint16_t port;
    } cases[] = {
        {"IPv4", {0, 0, 0, 1, 127, 0, 0, 1, 0, 53, 'q'}, s5::TUdpParse::Ok, 10, "127.0.0.1", 53},
        {"IPv4NoData", {0, 0, 0, 1, 127, 0, 0, 1, 0, 53}, s5::TUdpParse::Ok, 10, "127.0.0.1", 53},
        {"IPv6", Cat(v6, {'x', 'y'}), s5::TUdpParse::Ok, 22, "2001:db8::1", 443},
        {"Name", Cat(Name("localhost"), {0x1f, 0x90, 'd'}), s5::TUdpParse::Ok, 16, "localhost", 8080},
        {"Name255", Cat(Name(std::string(255, 'a')), {0, 1}), s5::TUdpParse::Ok, 262, std::string(255, 'a'), 1},
        {"ReservedBytesIgnored", {9, 9, 0, 1, 127, 0, 0, 1, 0, 7}, s5::TUdpParse::Ok, 10, "127.0.0.1", 7},
        {"Fragment", {0, 0, 1, 1, 127, 0, 0, 1, 0, 53}, s5::TUdpParse::Fragment, 0, "", 0},
        {"LastFragment", {0, 0, 0x81, 1, 127, 0, 0, 1, 0, 53}, s5::TUdpParse::Fragment, 0, "", 0},
        {"Empty", {}, s5::TUdpParse::Truncated, 0, "", 0},
        {"HeadOnly", {0, 0, 0}, s5::TUdpParse::Truncated, 0, "", 0},
        {"IPv4CutShort", {0, 0, 0, 1, 127, 0, 0, 1, 0}, s5::TUdpParse::Truncated, 0, "", 0},
        {"IPv6CutShort", Bytes(v6.begin(), v6.end() - 1), s5::TUdpParse::Truncated, 0, "", 0},
        {"NameLengthMissing", {0, 0, 0, 3}, s5::TUdpParse::Truncated, 0, "", 0},
        {"NameCutShort", Cat(Name("localhost"), {0}), s5::TUdpParse::Truncated, 0, "", 0},
        {"EmptyName", Cat(Name(""), {0, 53}), s5::TUdpParse::BadAddress, 0, "", 0},
        {"NameWithZero", Cat(Name(std::string("a\0b", 3)), {0, 53}), s5::TUdpParse::BadAddress, 0, "", 0},
        {"UnknownAddressType", {0, 0, 0, 2, 127, 0, 0, 1, 0, 53}, s5::TUdpParse::BadAddress, 0, "", 0},
    };
    for (const auto& c : cases) {
        auto h = s5::ParseUdpHeader(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(h.status, c.status) << c.name;
        // Size, address and port are only compared for a good header; in the other rows they are
        // fillers.
        if (h.status != s5::TUdpParse::Ok) continue;
        EXPECT_EQ(h.size, c.size) << c.name;
        // A name is kept as text and an IP as an address, so the address type decides which of the
        // two is read.
        EXPECT_EQ(h.addressType == s5::kAtypName ? h.name : net::IpText(h.address), c.address) << c.name;
        EXPECT_EQ(h.port, c.port) << c.name;
    }
}

// What is built parses back to the same source, for either family, and
// sits right in front of the data.
TEST(UdpHeader, BuiltHeaderEndsAtTheDataAndParsesBack) {
    const struct {
        const char* address;
        uint16_t port;
        Bytes want;
    } cases[] = {
        {"127.0.0.1", 53, {0, 0, 0, 1, 127, 0, 0, 1, 0, 53}},
        {"10.1.2.3", 65535, {0, 0, 0, 1, 10, 1, 2, 3, 0xff, 0xff}},
        {"::1", 0x1234, {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x12, 0x34}},
    };
    for (const auto& c : cases) {
        // Room for the longest header plus the four data bytes. The header is built backwards from
        // the data, so the space in front must suffice for either family.
        uint8_t buf[s5::kUdpHeaderMax + 4] = {};
        uint8_t* data = buf + s5::kUdpHeaderMax;
        std::memcpy(data, "DATA", 4);
        uint8_t* start = s5::BuildUdpHeader(data, Ip(c.address), c.port);
        // The bytes from the returned start up to the data are the whole header: 10 before the
        // data for IPv4, 22 for IPv6.
        EXPECT_EQ(Bytes(start, data), c.want) << c.address;
        // The length runs from the start of the header to the end of "DATA", so IPv4 gives 10 + 4
        // = 14.
        auto h = s5::ParseUdpHeader(start, static_cast<size_t>(data + 4 - start));
        ASSERT_EQ(h.status, s5::TUdpParse::Ok) << c.address;
        // The parsed size must lead back to the data with no gap or overlap.
        EXPECT_EQ(start + h.size, data) << c.address;
        EXPECT_EQ(h.address, Ip(c.address)) << c.address;
        EXPECT_EQ(h.port, c.port) << c.address;
    }
}

// The same port stands before the address in version 4 and after it in version 5. Port 1080 is 4 *
// 256 + 56, sent as 0x04, 0x38 in both.
TEST(BindReply, NamesTheAddressAndPortInEachVersion) {
    const struct {
        const char* address;
        uint16_t port;
        Bytes v4;
        Bytes v5;
    } cases[] = {
        {"127.0.0.1", 1080, {0, 90, 0x04, 0x38, 127, 0, 0, 1}, {5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38}},
        {"0.0.0.0", 0, {0, 90, 0, 0, 0, 0, 0, 0}, {5, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
        // Version 4 has no room for IPv6: zeros, as "use the server's".
        {"::1", 40000, {0, 90, 0x9c, 0x40, 0, 0, 0, 0},
         {5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x9c, 0x40}},
    };
    for (const auto& c : cases) {
        auto r4 = BindReply4(Ip(c.address), c.port);
        EXPECT_EQ(Bytes(r4.begin(), r4.end()), c.v4) << c.address;
        EXPECT_EQ(BindReply5(Ip(c.address), c.port), c.v5) << c.address;
    }
}


using namespace std::chrono_literals;
using WheelClock = TIdleWheel::Clock;

// Entries come out at the first tick at or after their due and not before,
// once each, whatever the number of rounds the wheel turns for them; one
// armed again for later waits for its new due.
TEST(IdleWheel, HandsOutEachEntryAtItsDueOnce) {
    const auto t0 = WheelClock::now();
    const struct {
        const char* name;
        std::chrono::milliseconds step, span;
        std::vector<std::chrono::milliseconds> dues;
    } cases[] = {
        {"within one round", 250ms, 1000ms, {250ms, 251ms, 900ms, 1000ms}},
        {"dues sharing a slot", 250ms, 1000ms, {260ms, 300ms, 499ms}},
        // The wheel has at most 4096 slots: an hour of 100 ms steps goes
        // round several times.
        {"many rounds", 100ms, 3600000ms, {100ms, 409700ms, 819300ms, 3600000ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TIdleWheel wheel(c.step, c.span, t0);
        std::vector<TIdleEntry> entries(c.dues.size());
        for (size_t i = 0; i < entries.size(); ++i) wheel.Arm(entries[i], t0 + c.dues[i]);
        EXPECT_EQ(wheel.Size(), entries.size());
        std::vector<int> seen(entries.size(), 0);
        for (auto t = t0 + c.step; t <= t0 + c.span + 2 * c.step; t += c.step) {
            wheel.Expire(t, [&](TIdleEntry& e) {
                const size_t i = static_cast<size_t>(&e - entries.data());
                ++seen[i];
                EXPECT_GE(t, t0 + c.dues[i]) << i;
                EXPECT_LT(t, t0 + c.dues[i] + c.step) << i;
            });
        }
        for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1) << i;
        EXPECT_EQ(wheel.Size(), 0u);
    }
    // Armed again from inside its due: it comes back later, not in the
    // same tick.
    TIdleWheel wheel(100ms, 1000ms, t0);
    TIdleEntry e;
    wheel.Arm(e, t0 + 100ms);
    int fired = 0;
    for (auto t = t0 + 100ms; t <= t0 + 1000ms; t += 100ms)
        wheel.Expire(t, [&](TIdleEntry& x) {
            if (++fired == 1) wheel.Arm(x, t0 + 700ms);
            else EXPECT_EQ(t, t0 + 700ms);
        });
    EXPECT_EQ(fired, 2);
}

// An entry that goes, before its due or from inside another's, is never
// handed out; a wheel that goes first lets its entries go unharmed.
TEST(IdleWheel, EntriesThatGoLeaveItAndItsEndLeavesThem) {
    const auto t0 = WheelClock::now();
    TIdleWheel wheel(100ms, 1000ms, t0);
    auto gone = std::make_unique<TIdleEntry>();
    TIdleEntry a, b, c;
    wheel.Arm(*gone, t0 + 200ms);
    wheel.Arm(a, t0 + 200ms);
    wheel.Arm(b, t0 + 200ms);
    wheel.Arm(c, t0 + 500ms);
    gone.reset();
    EXPECT_EQ(wheel.Size(), 3u);
    std::vector<TIdleEntry*> out;
    wheel.Expire(t0 + 200ms, [&](TIdleEntry& e) {
        out.push_back(&e);
        // Whichever comes first ends the other.
        (&e == &a ? b : a).Leave();
    });
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(wheel.Size(), 1u);
    auto early = std::make_unique<TIdleWheel>(100ms, 1000ms, t0);
    TIdleEntry d;
    early->Arm(d, t0 + 300ms);
    early.reset();
    EXPECT_FALSE(d.Listed());
    d.Leave();
}

}  // namespace
}  // namespace proxy
