#pragma once
// Programme times of catalogue items: the one strict RFC 3339 UTC form the
// player reads, and the local day ranges asked of a station's programme.
#include <cstdint>
#include <string>

#include "plugins/json.h"

struct CalendarDate {
    int32_t year = 0;
    int month = 0;
    int day = 0;
};

struct DayRange {
    int64_t startMs = 0;
    int64_t endMs = 0;
    bool valid = false;
};

struct EpochMs {
    int64_t ms = 0;
    bool valid = false;
};

// Seconds since 1970 of "YYYY-MM-DDTHH:MM:SS[.fraction]Z"; 0 when not readable.
int64_t parseRfc3339Utc(const std::string& text);
// Days since 1970-01-01 in the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t year, int month, int day);
CalendarDate civilFromDays(int64_t days);
// The date exists and its year lies from 1971 to 9999.
bool isValidDate(int64_t year, int month, int day);
// 1 when the object has the member and it is not a readable time, else 0.
int isUnreadableItemTime(const plugins::Json& value, const char* member);
// Unreadable "startsAt", "endsAt" and "now"."endsAt" of one item.
size_t countUnreadableTimes(const plugins::Json& item);
// Local midnight that starts the date, in the current time zone.
EpochMs localDateToEpochMs(const CalendarDate& date);
// The local day of the date, from its midnight to the next one.
DayRange localDayRangeUtc(const CalendarDate& date);
// {"reference", "limit": 200} plus today's local "fromMs"/"toMs" when known.
plugins::Json programmeBrowseParams(const std::string& reference);
