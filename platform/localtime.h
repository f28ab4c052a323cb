#pragma once
// Local time of the current time zone (the C library's zone database, TZ).
#include <cstdint>

namespace platform {

// Seconds since 1970 UTC of local midnight that starts the given date; false
// when the conversion fails.
bool localMidnightToUtc(int year, int month, int day, int64_t& secondsOut);
// The local calendar date of a moment given in seconds since 1970 UTC.
bool localDateOf(int64_t utcSeconds, int& year, int& month, int& day);
// The current time in seconds since 1970 UTC.
int64_t wallClockSeconds();

}  // namespace platform
