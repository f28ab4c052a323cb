/*
 * Turns programme times and calendar dates into numbers the checker can compare, and asks for
 * today's programme by the local day. Both directions go through a count of days since 1970: the
 * time parser multiplies it by 86400, and the day range adds one to it to reach the next date.
 * Failure is told by value, as 0 or as a result whose valid flag stays false, so callers must test
 * before using a number.
 */
#include "checker/programme_time.h"

#include "platform/localtime.h"

namespace {

// The caller must have checked the length; out is written only when all the characters read are
// digits.
bool readDigits(const std::string& text, size_t from, size_t count, int& out) {
    int value = 0;
    for (size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    out = value;
    return true;
}

bool isLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// Years are counted from March, so a leap day falls at the end of the year. 1970-01-01 becomes
// month 10 of 1969: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
int64_t daysFromCivil(int64_t y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    // Division truncates towards zero, so negative years are shifted first: year -1 gives era -1,
    // not 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

CalendarDate civilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return CalendarDate{static_cast<int32_t>(year), month, day};
}

bool isValidDate(int64_t year, int month, int day) {
    static const int kLength[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Starting at 1971 keeps accepted times above zero, which leaves 0 free as the parser's
    // failure value; it also refuses a default CalendarDate.
    if (year < 1971 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
    const int length = month == 2 && isLeapYear(year) ? 29 : kLength[month - 1];
    return day <= length;
}

int64_t parseRfc3339Utc(const std::string& t) {
    const size_t n = t.size();
    // The fixed positions up to 19 are read below without further checks, so shorter text must
    // leave here.
    if (n <= 19) return 0;
    if (t[n - 1] != 'Z' && t[n - 1] != 'z') return 0;
    if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':') return 0;
    if (n != 20) {
        // Lengths 22 to 30 mean one to nine fraction digits; they are checked, then left out of
        // the result.
        if (n < 22 || n > 30 || t[19] != '.') return 0;
        for (size_t i = 20; i + 1 < n; ++i)
            if (t[i] < '0' || t[i] > '9') return 0;
    }
    int year, month, day, hour, minute, second;
    if (!readDigits(t, 0, 4, year) || !readDigits(t, 5, 2, month) || !readDigits(t, 8, 2, day) ||
        !readDigits(t, 11, 2, hour) || !readDigits(t, 14, 2, minute) || !readDigits(t, 17, 2, second))
        return 0;
    if (!isValidDate(year, month, day) || year > 3000 || hour > 23 || minute > 59 || second > 59) return 0;
    return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

int isUnreadableItemTime(const plugins::Json& value, const char* member) {
    if (!value.is_object()) return 0;
    const auto it = value.find(member);
    if (it == value.end()) return 0;
    if (!it->is_string()) return 1;
    return parseRfc3339Utc(it->get<std::string>()) == 0 ? 1 : 0;
}

size_t countUnreadableTimes(const plugins::Json& item) {
    size_t count = static_cast<size_t>(isUnreadableItemTime(item, "startsAt") + isUnreadableItemTime(item, "endsAt"));
    if (item.is_object()) {
        const auto now = item.find("now");
        if (now != item.end()) count += static_cast<size_t>(isUnreadableItemTime(*now, "endsAt"));
    }
    return count;
}

EpochMs localDateToEpochMs(const CalendarDate& date) {
    int64_t seconds = 0;
    if (!platform::localMidnightToUtc(date.year, date.month, date.day, seconds)) return {};
    return EpochMs{seconds * 1000, true};
}

DayRange localDayRangeUtc(const CalendarDate& date) {
    if (!isValidDate(date.year, date.month, date.day)) return {};
    const EpochMs start = localDateToEpochMs(date);
    // The end is the next date's own midnight, not start plus 24 hours, so a day with a clock
    // change gets its real length. Going through the day count also carries 31 December into 1
    // January.
    const EpochMs end = localDateToEpochMs(civilFromDays(daysFromCivil(date.year, date.month, date.day) + 1));
    if (!start.valid || !end.valid || start.ms < 0 || start.ms >= end.ms) return {};
    return DayRange{start.ms, end.ms, true};
}

plugins::Json programmeBrowseParams(const std::string& reference) {
    plugins::Json params = {{"reference", reference}, {"limit", 200}};
    CalendarDate today;
    int y = 0, m = 0, d = 0;
    if (platform::localDateOf(platform::wallClockSeconds(), y, m, d)) today = CalendarDate{y, m, d};
    // If the local date is unknown, today keeps year 0, the range is invalid and the request goes
    // out without day limits.
    const DayRange range = localDayRangeUtc(today);
    if (range.valid) {
        params["fromMs"] = range.startMs;
        params["toMs"] = range.endMs;
    }
    return params;
}
