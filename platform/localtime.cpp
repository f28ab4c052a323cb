/*
 * Converts between local calendar dates and UTC seconds through the C library, whose years count
 * from 1900 and months from 0.
 */
#include "platform/localtime.h"

#include <ctime>

namespace platform {

bool localMidnightToUtc(int year, int month, int day, int64_t& secondsOut) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    // A day past the month's end does not fail: mktime carries it over, so 32 January becomes 1
    // February.
    t.tm_mday = day;
    t.tm_isdst = -1;  // let the zone rules decide
    const time_t when = std::mktime(&t);
    if (when == static_cast<time_t>(-1)) return false;
    secondsOut = static_cast<int64_t>(when);
    return true;
}

bool localDateOf(int64_t utcSeconds, int& year, int& month, int& day) {
    const time_t when = static_cast<time_t>(utcSeconds);
    std::tm t{};
    if (localtime_r(&when, &t) == nullptr) return false;
    year = t.tm_year + 1900;
    month = t.tm_mon + 1;
    day = t.tm_mday;
    return true;
}

int64_t wallClockSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace platform
