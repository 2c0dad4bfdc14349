#pragma once
// Dates as the pages show and read them, in the host's local time.

#include <string>

#include "engine286/datetime.h"

// "2026/12/12"; nothing for a missing date.
std::string shortDate(const dbDateTime& date);
// "2026/12/12 14:05"; nothing for a missing date.
std::string shortDateTime(const dbDateTime& date);
// "2026-12-12", as a date input of a form holds it; nothing for a missing date.
std::string inputDate(const dbDateTime& date);
// Local midnight of the day `days` days after the day of `date`.
dbDateTime dayStart(const dbDateTime& date, int days = 0);
// Reads a day typed as 2026-12-12, 2026/12/12 or 2026/1/2 (years 1970 to
// 2037) into the local midnight of that day; false for anything else.
bool parseDay(const char* text, dbDateTime& day);
