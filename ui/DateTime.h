#pragma once
// The local date and time as the user's locale writes them.

#include <ctime>
#include <string>

namespace ui {

// The local time now.
std::tm Now();

// Short date, a blank, long time; the date alone at exactly midnight.
// The formats are the environment's LC_TIME (LC_ALL, LC_TIME, LANG), read
// through a locale object of its own, so that the process-wide locale and
// every other category stay as they were; an unknown locale falls back to
// "C". D_FMT and T_FMT stand in for the short date and long time.
std::string DateTimeToStr(const std::tm& t);

// The same with a named locale ("" for the environment's); for tests.
std::string DateTimeToStr(const std::tm& t, const std::string& localeName);

}  // namespace ui
