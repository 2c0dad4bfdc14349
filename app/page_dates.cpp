/*
 * Formats and parses day dates in the server's local time zone, taking dbDateTime's stamp as
 * seconds since the epoch. The formatters return an empty string for an invalid date or a failed
 * conversion. dayStart and parseDay rely on mktime to normalise the fields, and reject results
 * outside the 32-bit stamp range.
 */
#include "app/page_dates.h"

#include <cstdio>
#include <ctime>

namespace {

std::string format(const dbDateTime& date, const char* pattern)
{
    if (!date.isValid()) return "";
    time_t seconds = date.stamp;
    std::tm parts;
    if (localtime_r(&seconds, &parts) == nullptr) return "";
    char text[32];
    // strftime returns 0 when the result does not fit in the 32 bytes. That also gives the empty
    // string.
    if (std::strftime(text, sizeof text, pattern, &parts) == 0) return "";
    return text;
}

}  // namespace

std::string shortDate(const dbDateTime& date) { return format(date, "%Y/%m/%d"); }
std::string shortDateTime(const dbDateTime& date) { return format(date, "%Y/%m/%d %H:%M"); }
std::string inputDate(const dbDateTime& date) { return format(date, "%Y-%m-%d"); }

dbDateTime dayStart(const dbDateTime& date, int days)
{
    time_t seconds = date.stamp;
    std::tm parts;
    if (localtime_r(&seconds, &parts) == nullptr) return dbDateTime();
    parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
    // An overflowing day is normalised by mktime. For example, 31 January plus one day becomes 1
    // February. tm_isdst=-1 lets mktime pick daylight time for the new day.
    parts.tm_mday += days;
    parts.tm_isdst = -1;
    time_t start = std::mktime(&parts);
    // Results past INT32_MAX (in 2038) and mktime failures return a default dbDateTime.
    return start == time_t(-1) || start > INT32_MAX ? dbDateTime() : dbDateTime(int32_t(start));
}

bool parseDay(const char* text, dbDateTime& day)
{
    if (text == nullptr) return false;
    int year = 0, month = 0, date = 0, used = 0;
    char sep1 = 0, sep2 = 0;
    // %n records how many characters were read. A trailing character, as in "2024-01-05x", makes
    // text[used] non-zero and refuses the text.
    if (std::sscanf(text, "%4d%c%2d%c%2d%n", &year, &sep1, &month, &sep2, &date, &used) != 5 || text[used] != '\0')
        return false;
    // Both separators must be the same '-' or '/'. "2024-01/05" is refused.
    if (sep1 != sep2 || (sep1 != '-' && sep1 != '/')) return false;
    // Years from 1970 to 2037 keep the stamp within the 32-bit range. Day 31 is checked against
    // the month below.
    if (year < 1970 || year > 2037 || month < 1 || month > 12 || date < 1 || date > 31) return false;
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = date;
    parts.tm_isdst = -1;
    time_t start = std::mktime(&parts);
    // 2026-02-30 would roll over into March: refused.
    if (start == time_t(-1) || start < 0 || start > INT32_MAX || parts.tm_mday != date) return false;
    day = dbDateTime(int32_t(start));
    return true;
}
