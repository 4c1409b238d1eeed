/*
 * Checks the text that DateTimeToStr makes of fixed times, and that Now gives a plausible present.
 */
#include "ui/DateTime.h"

#include <gtest/gtest.h>

namespace {

// Takes the calendar year and a month counted from 1, and stores them as std::tm counts: 2024
// becomes 124 and March becomes 2. The weekday and day of the year stay 0.
std::tm At(int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return t;
}

TEST(uiDateTime, ShortDateBlankLongTimeAndTheDateAloneAtMidnight) {
    struct Case {
        std::tm t;
        const char* text;
    };
    const Case cases[] = {
        {At(2024, 3, 5, 14, 7, 9), "03/05/24 14:07:09"},
        {At(2024, 12, 31, 0, 0, 0), "12/31/24"},
        {At(2024, 12, 31, 0, 0, 1), "12/31/24 00:00:01"},
        {At(2024, 12, 31, 0, 1, 0), "12/31/24 00:01:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ui::DateTimeToStr(c.t, "C"), c.text);
        // An unknown locale falls back to "C".
        EXPECT_EQ(ui::DateTimeToStr(c.t, "xx_NOWHERE.UTF-8"), c.text);
    }
}

TEST(uiDateTime, NowIsTheLocalTime) {
    std::tm t = ui::Now();
    EXPECT_GE(t.tm_year, 124);
    EXPECT_FALSE(ui::DateTimeToStr(t).empty());
}

}  // namespace
