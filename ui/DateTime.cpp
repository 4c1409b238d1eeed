/*
 * Formats a broken-down time with the date and time patterns of a chosen locale. DateTimeToStr
 * picks the locale object, Text asks it for the patterns, and Format expands each one.
 */
#include "ui/DateTime.h"

#include <clocale>
#include <langinfo.h>
#include <locale.h>

namespace ui {

namespace {

// Owns a locale_t; "C" when the name is unknown.
class TTimeLocale {
public:
    explicit TTimeLocale(const std::string& name) {
        loc_ = newlocale(LC_TIME_MASK, name.c_str(), static_cast<locale_t>(0));
        if (!loc_) loc_ = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    }
    ~TTimeLocale() {
        if (loc_) freelocale(loc_);
    }
    TTimeLocale(const TTimeLocale&) = delete;
    TTimeLocale& operator=(const TTimeLocale&) = delete;
    locale_t Get() const { return loc_; }

private:
    locale_t loc_;
};

std::string Format(const char* fmt, const std::tm& t, locale_t loc) {
    char buf[256];
    // Returns 0 when the result does not fit, leaving buf unspecified; building from n then gives
    // an empty string.
    size_t n = strftime_l(buf, sizeof buf, fmt, &t, loc);
    return std::string(buf, n);
}

std::string Text(const std::tm& t, locale_t loc) {
    std::string s = Format(nl_langinfo_l(D_FMT, loc), t, loc);
    // In the "C" locale 5 March 2024 14:07:09 gives "03/05/24 14:07:09"; at 00:00:00 it is
    // "03/05/24" alone.
    if (t.tm_hour == 0 && t.tm_min == 0 && t.tm_sec == 0) return s;
    return s + " " + Format(nl_langinfo_l(T_FMT, loc), t, loc);
}

}  // namespace

std::tm Now() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    return t;
}

std::string DateTimeToStr(const std::tm& t) {
    // Read once: the environment does not change while the program runs.
    static const TTimeLocale env("");
    return Text(t, env.Get());
}

std::string DateTimeToStr(const std::tm& t, const std::string& localeName) {
    TTimeLocale loc(localeName);
    return Text(t, loc.Get());
}

}  // namespace ui
