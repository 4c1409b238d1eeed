// The access log's line: JSON whatever bytes a client sent, times in UTC.
#include "proxy/report/AccessLine.h"

#include <gtest/gtest.h>

namespace proxy {
namespace {

// The string starts empty, so what comes back is exactly what AppendJsonString wrote, its quotes
// included.
std::string Json(const std::string& s) {
    std::string out;
    AppendJsonString(out, s);
    return out;
}

// A byte that is not part of valid UTF-8 is written as visible text with its backslash escaped, so
// a JSON reader gets the four characters \xff for the byte 0xff. Only the bad byte is replaced:
// after a lone 0xc3 the parenthesis stays. The control-character case passes its length, 15,
// because a plain literal would end at the NUL.
TEST(AccessLine, NamesAreEscapedIntoValidJson) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain.example", R"("plain.example")"},
        {"q\"b\\", R"("q\"b\\")"},
        {std::string("nul\0tab\tnl\ndel\x7f", 15), R"("nul\u0000tab\u0009nl\u000adel\u007f")"},
        {"\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\""},  // valid UTF-8 stays
        {"\xff", R"("\\xff")"},                                        // never a first byte
        {"\x80", R"("\\x80")"},                                        // a lone continuation
        {"\xc3(", R"("\\xc3(")"},                                      // a pair cut short
        {"\xc0\x80", R"("\\xc0\\x80")"},                               // overlong
        {"\xed\xa0\x80", R"("\\xed\\xa0\\x80")"},                      // a surrogate
        {"\xf4\x90\x80\x80", R"("\\xf4\\x90\\x80\\x80")"},             // beyond U+10FFFF
        {"\xe2\x82", R"("\\xe2\\x82")"},                               // cut at the end
    };
    for (const Case& c : cases) EXPECT_EQ(Json(c.in), c.out) << c.out;
}

TEST(AccessLine, TimesAreUtcWithMilliseconds) {
    using namespace std::chrono;
    EXPECT_EQ(Rfc3339(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
    // 1799016228 seconds are 20821 whole days, which lead to 3 January 2027, and 81828 seconds
    // more, which are 22:43:48; the last 123 are the milliseconds.
    EXPECT_EQ(Rfc3339(system_clock::time_point{milliseconds{1799016228123}}), "2027-01-03T22:43:48.123Z");
}

TEST(AccessLine, ALineHasEveryFieldAndAReasonOnlyWhenRefused) {
    TAccessRecord r;
    r.protocol = TClientProtocol::Socks5;
    r.client = "127.0.0.1:5000";
    r.host = "name";
    r.port = 443;
    r.sent = 7;
    r.received = 9;
    const std::string closed = AccessLine(r);
    // The whole line is compared, so the order of the fields, the empty strings of unset ones and
    // the closing newline are all fixed.
    EXPECT_EQ(closed,
              R"({"start":"1970-01-01T00:00:00.000Z","end":"1970-01-01T00:00:00.000Z","kind":"tcp",)"
              R"("protocol":"socks5","client":"127.0.0.1:5000","user":"","host":"name","port":443,)"
              R"("connected":"","route":"","sent":7,"received":9,"how":"closed"})"
              "\n");
    r.how = TEnd::Refused;
    r.reason = TRefusal::Quota;
    const std::string refused = AccessLine(r);
    // The text searched for ends with the brace, so the reason has to be the last field.
    EXPECT_NE(refused.find(R"("how":"refused","reason":"quota"})"), std::string::npos) << refused;
}

}  // namespace
}  // namespace proxy
