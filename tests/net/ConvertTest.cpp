/*
 * Table-driven checks of two text parsers that report failure through an empty optional: text to a
 * signed 32-bit integer, and IPv4 text to an address, which is compared after inet_ntop turns it
 * back into dotted form.
 */
#include "net/Convert.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

// Eight hex digits fill all 32 bits, so $FFFFFFFF reads as -1, while decimal 2147483648, one past
// the maximum, fails.
TEST(TextToInt, FollowsTheRunTimeLibraryGrammar) {
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    } cases[] = {
        {"60", true, 60},          {" 60", true, 60},         {"60 ", false, 0},       {"+8", true, 8},
        {"-8", true, -8},          {"$1E", true, 30},         {"$1e", true, 30},       {"0080", true, 80},
        {"$FFFFFFFF", true, -1},   {"-$10", true, -16},       {"$", false, 0},         {"+", false, 0},
        {"", false, 0},            {"0x10", false, 0},        {"abc", false, 0},       {"2147483647", true, 2147483647},
        {"2147483648", false, 0},  {"-2147483648", true, INT32_MIN}, {"$123456789", false, 0}, {"\t5", false, 0},
        {"1 2", false, 0},
    };
    for (const auto& c : cases) {
        auto v = net::TextToInt(c.text);
        EXPECT_EQ(v.has_value(), c.ok) << '"' << c.text << '"';
        // EXPECT_EQ carries on after a mismatch, so v is tested again before it is dereferenced.
        if (c.ok && v) {
            EXPECT_EQ(*v, c.value) << c.text;
        }
    }
}

// In a short form the last number fills the remaining bytes: 167772161 is 0x0A000001, hence
// 10.0.0.1.
TEST(DottedToAddr, AcceptsTheShortFormsAndRejectsALeadingBlank) {
    struct Case {
        const char* text;
        const char* expect;  // nullptr: not an address
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"}, {"10.1", "10.0.0.1"}, {"167772161", "10.0.0.1"},
        {"0x7f.1", "127.0.0.1"},   {" 127.0.0.1", nullptr}, {"localhost", nullptr}, {"", nullptr},
        {"256.1.1.1", nullptr},
    };
    for (const auto& c : cases) {
        auto a = net::DottedToAddr(c.text);
        if (!c.expect) {
            EXPECT_FALSE(a.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(a.has_value()) << c.text;
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &*a, buf, sizeof buf);
        EXPECT_STREQ(buf, c.expect);
    }
}

}  // namespace
