// The SOCKS5 codec: greetings, logins and requests in, decisions and
// replies out. Every message is also fed cut short at every length, which
// must wait and never decide.
#include "proxy/intake/Socks5.h"

#include <gtest/gtest.h>

namespace {

namespace s5 = proxy::socks5;
using s5::TParse;

// Feeds hand-built SOCKS5 messages to the parsers and compares status, fields and the number of
// bytes consumed, then checks the bytes of the replies. Messages are put together as strings by
// the small helpers here, and the tables cover whole, cut short and bad input. Greeting, login and
// request each have a parser of their own, and the prefix test ties them together by cutting whole
// messages at each length. The reply tests end by reading a built reply back through the request
// parser.
std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}
// The pointer is into the string itself, so it is valid only while that string lives and is
// unchanged.
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t N(const std::string& s) { return static_cast<uint32_t>(s.size()); }

// A CONNECT to a name.
std::string NameRequest(const std::string& name, uint16_t port, int command = 1) {
    // The length goes into one byte, so a name may have at most 255 bytes: 256 would be written as
    // length 0. The port goes high byte first, 443 as 1 and 187.
    return B({5, command, 0, 3, static_cast<int>(name.size())}) + name + B({port >> 8, port & 0xff});
}

// A list with fewer methods than its count says waits for the rest, while a count of zero or a
// version other than 5 is bad at once.
TEST(Socks5Greeting, Decides) {
    struct Case {
        const char* name;
        std::string bytes;
        TParse status;
        std::vector<uint8_t> methods;
    } cases[] = {
        {"NoAuth", B({5, 1, 0}), TParse::Done, {0}},
        {"Several", B({5, 3, 0, 1, 2}), TParse::Done, {0, 1, 2}},
        {"AllMethods", B({5, 255}) + std::string(255, '\x02'), TParse::Done, std::vector<uint8_t>(255, 2)},
        {"FollowedByTheRequest", B({5, 1, 0, 5, 1, 0, 1}), TParse::Done, {0}},
        {"Empty", "", TParse::Incomplete, {}},
        {"VersionOnly", B({5}), TParse::Incomplete, {}},
        {"MethodListCutShort", B({5, 3, 0, 2}), TParse::Incomplete, {}},
        {"NoMethods", B({5, 0}), TParse::Bad, {}},
        {"VersionFour", B({4, 1, 0}), TParse::Bad, {}},
        {"VersionSix", B({6, 1, 0}), TParse::Bad, {}},
    };
    for (const auto& c : cases) {
        auto g = s5::ParseGreeting(U(c.bytes), N(c.bytes));
        EXPECT_EQ(g.status, c.status) << c.name;
        EXPECT_EQ(g.methods, c.methods) << c.name;
        // Version and count make 2 bytes, then one for each method. In FollowedByTheRequest that
        // is 3 of the 7 bytes, and the request behind it is left alone. Nothing is consumed
        // without a decision to go on.
        EXPECT_EQ(g.consumed, c.status == TParse::Done ? 2u + c.methods.size() : 0u) << c.name;
    }
}

// Without a required login only method 0 will do, and with one only method 2, wherever it stands
// in the offer. There is no falling back: {0} offered when a login is required gives 0xff, as does
// {2} when none is.
TEST(Socks5Greeting, MethodChosenByWhetherALoginIsRequired) {
    struct Case {
        std::vector<uint8_t> offered;
        bool login;
        uint8_t chosen;
    } cases[] = {
        {{0}, false, 0},       {{2, 0}, false, 0},     {{2}, false, 0xff}, {{1}, false, 0xff},
        {{0, 2}, true, 2},     {{2}, true, 2},         {{0}, true, 0xff},  {{0, 1, 3}, true, 0xff},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s5::ChooseMethod(c.offered, c.login), c.chosen);
        EXPECT_EQ(s5::MethodReply(c.chosen), (std::array<uint8_t, 2>{5, c.chosen}));
    }
}

// Name and password each follow a length byte, so they may be empty, hold zero bytes or a colon,
// and run to 255 bytes. A wrong version is refused from the first byte, as VersionZero shows with
// nothing behind it.
TEST(Socks5Login, Decides) {
    struct Case {
        const char* name;
        std::string bytes;
        TParse status;
        std::string user, password;
    } cases[] = {
        {"Plain", B({1, 3}) + "bob" + B({4}) + "pw:x", TParse::Done, "bob", "pw:x"},
        {"EmptyNameAndPassword", B({1, 0, 0}), TParse::Done, "", ""},
        {"LongestBoth", B({1, 255}) + std::string(255, 'u') + B({255}) + std::string(255, 'p'), TParse::Done,
         std::string(255, 'u'), std::string(255, 'p')},
        {"ZeroBytesKept", B({1, 2, 'a', 0, 1, 0}), TParse::Done, B({'a', 0}), B({0})},
        {"NameCutShort", B({1, 5}) + "bo", TParse::Incomplete, "", ""},
        {"PasswordLengthMissing", B({1, 3}) + "bob", TParse::Incomplete, "", ""},
        {"PasswordCutShort", B({1, 3}) + "bob" + B({4}) + "pw", TParse::Incomplete, "", ""},
        {"WrongVersion", B({5, 3}) + "bob" + B({1}) + "p", TParse::Bad, "", ""},
        {"VersionZero", B({0}), TParse::Bad, "", ""},
    };
    for (const auto& c : cases) {
        auto l = s5::ParseLogin(U(c.bytes), N(c.bytes));
        EXPECT_EQ(l.status, c.status) << c.name;
        EXPECT_EQ(l.name, c.user) << c.name;
        EXPECT_EQ(l.password, c.password) << c.name;
        // The count is compared only for a finished login, where it must cover the whole message.
        // The bad and incomplete rows leave it unchecked.
        if (c.status == TParse::Done) {
            EXPECT_EQ(l.consumed, N(c.bytes)) << c.name;
        }
    }
    // The first byte is the login's own version, 1, not the 5 of the other replies; 0 in the
    // second means accepted.
    EXPECT_EQ(s5::LoginReply(true), (std::array<uint8_t, 2>{1, 0}));
    EXPECT_EQ(s5::LoginReply(false), (std::array<uint8_t, 2>{1, 1}));
}

// Host comes out as text for each address type, with an IPv4-mapped IPv6 address reduced to its
// IPv4 form. Bad requests leave host empty and port 0.
TEST(Socks5Request, Decides) {
    struct Case {
        const char* name;
        std::string bytes;
        TParse status;
        // The reply code to refuse with. It is 0 for every row that is Done or Incomplete, and
        // also for a wrong version, which is bad without a code.
        uint8_t refusal;
        std::string host;
        uint16_t port;
        // Four bytes of head, the address, two of port: 4 + 4 + 2 = 10 for IPv4, 4 + 16 + 2 = 22
        // for IPv6, 4 + 1 + 9 + 2 = 16 for "localhost". A request refused for its command or name
        // is still consumed whole, but with an unknown address type its length cannot be known, so
        // the count is 0.
        uint32_t consumed;
    } cases[] = {
        {"IPv4", B({5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}), TParse::Done, 0, "127.0.0.1", 8080, 10},
        {"IPv6", B({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), TParse::Done, 0, "::1", 80,
         22},
        {"IPv6Compressed",
         B({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0}), TParse::Done, 0,
         "2001:db8::1:0:0:1", 256, 22},
        {"IPv4Mapped", B({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 2, 0, 81}), TParse::Done,
         0, "127.0.0.2", 81, 22},
        {"Name", NameRequest("localhost", 443), TParse::Done, 0, "localhost", 443, 16},
        {"Name255", NameRequest(std::string(255, 'a'), 1), TParse::Done, 0, std::string(255, 'a'), 1, 262},
        {"DataAfterIsLeft", B({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}) + "GET /", TParse::Done, 0, "127.0.0.1", 80, 10},
        {"ReservedByteIgnored", B({5, 1, 7, 1, 127, 0, 0, 1, 0, 80}), TParse::Done, 0, "127.0.0.1", 80, 10},
        {"EmptyName", NameRequest("", 80), TParse::Bad, 4, "", 0, 7},
        {"NameWithZero", NameRequest(B({'a', 0, 'b'}), 80), TParse::Bad, 4, "", 0, 10},
        // Taken whole; whether they are served is the intake's to say.
        {"Bind", B({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), TParse::Done, 0, "127.0.0.1", 80, 10},
        {"UdpAssociate", NameRequest("localhost", 53, 3), TParse::Done, 0, "localhost", 53, 16},
        {"UnknownCommand", B({5, 9, 0, 1, 127, 0, 0, 1, 0, 80}), TParse::Bad, 7, "", 0, 10},
        {"UnknownAddressType", B({5, 1, 0, 2}), TParse::Bad, 8, "", 0, 0},
        {"AddressTypeZero", B({5, 1, 0, 0, 1, 2}), TParse::Bad, 8, "", 0, 0},
        {"WrongVersion", B({4, 1, 0, 80, 127, 0, 0, 1, 0}), TParse::Bad, 0, "", 0, 0},
        {"TruncatedIPv4", B({5, 1, 0, 1, 127, 0, 0, 1, 0}), TParse::Incomplete, 0, "", 0, 0},
        {"TruncatedName", NameRequest("localhost", 80).substr(0, 10), TParse::Incomplete, 0, "", 0, 0},
        {"HeadOnly", B({5, 1, 0}), TParse::Incomplete, 0, "", 0, 0},
    };
    for (const auto& c : cases) {
        auto r = s5::ParseRequest(U(c.bytes), N(c.bytes));
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(static_cast<int>(r.refusal), static_cast<int>(c.refusal)) << c.name;
        EXPECT_EQ(r.host, c.host) << c.name;
        EXPECT_EQ(r.port, c.port) << c.name;
        EXPECT_EQ(r.consumed, c.consumed) << c.name;
        if (r.status == TParse::Done) {
            // The command is passed on as it came, which lets the caller tell CONNECT, BIND and
            // UDP ASSOCIATE apart.
            EXPECT_EQ(r.command, static_cast<uint8_t>(c.bytes[1])) << c.name;
        }
    }
}

// No prefix of a whole message decides anything: a client whose bytes come
// one at a time is never refused for it.
TEST(Socks5Codec, EveryPrefixWaits) {
    const std::string greeting = B({5, 2, 0, 2});
    const std::string login = B({1, 3}) + "bob" + B({2}) + "pw";
    // The request with an empty name is here because it is refused in the end, yet only when all 7
    // of its bytes are in. An unknown address type would not fit this list, as it is refused at
    // the fourth byte.
    const std::vector<std::string> requests = {
        B({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}), NameRequest("localhost", 80), NameRequest("", 80),
        B({5, 2, 0, 4}) + std::string(16, '\0') + B({0, 80})};
    // The loop stops one short of the full size, so the complete message is never among the
    // prefixes.
    for (uint32_t i = 0; i < greeting.size(); ++i)
        EXPECT_EQ(s5::ParseGreeting(U(greeting), i).status, TParse::Incomplete) << i;
    for (uint32_t i = 0; i < login.size(); ++i) EXPECT_EQ(s5::ParseLogin(U(login), i).status, TParse::Incomplete) << i;
    for (const auto& r : requests) {
        for (uint32_t i = 0; i < r.size(); ++i) EXPECT_EQ(s5::ParseRequest(U(r), i).status, TParse::Incomplete) << i;
        // Whole requests must decide, but not all as Done: the empty name gives Bad.
        EXPECT_NE(s5::ParseRequest(U(r), N(r)).status, TParse::Incomplete);
    }
}

TEST(Socks5Reply, CarriesTheBoundAddressOfEitherFamily) {
    auto v4 = net::ParseIpLiteral("127.0.0.1");
    auto v6 = net::ParseIpLiteral("::1");
    // The port is written high byte first, 0x1234 as 0x12, 0x34.
    EXPECT_EQ(s5::Reply(0, *v4, 0x1234), (std::vector<uint8_t>{5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34}));
    std::vector<uint8_t> six{5, 0, 0, 4};
    // Fifteen zeros and the 1 that follows are the 16 bytes of ::1; the last two bytes are port
    // 80.
    six.insert(six.end(), 15, 0);
    six.insert(six.end(), {1, 0, 80});
    EXPECT_EQ(s5::Reply(0, *v6, 80), six);
    // A reply without an address still carries one, IPv4 with address and port all zero, so its
    // length stays 10.
    EXPECT_EQ(s5::Reply(5), (std::vector<uint8_t>{5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
    // What a client reads back as its request's address parses again.
    auto again = s5::ParseRequest(s5::Reply(1, *v6, 9).data(), 22);
    // Reply and request share one layout, with the reply code where the command stands. Code 1
    // therefore reads as CONNECT, and 22 is the full length with an IPv6 address.
    EXPECT_EQ(again.host, "::1");
    EXPECT_EQ(again.port, 9);
}

// Several errors share a code, and those with no code of their own give 1. Error 0 does so too, so
// a failure without an error number is never reported as success, which is code 0.
TEST(Socks5Reply, CodeForEachFailure) {
    struct Case {
        int error;
        uint8_t code;
    } cases[] = {
        {10050, 3}, {10051, 3}, {10064, 4}, {10065, 4}, {11001, 4}, {11002, 4}, {11003, 4},
        {11004, 4}, {10061, 5}, {10060, 6}, {10047, 8}, {10054, 1}, {10048, 1}, {0, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(static_cast<int>(s5::ReplyCodeFor(c.error)), c.code) << c.error;
}

}  // namespace
