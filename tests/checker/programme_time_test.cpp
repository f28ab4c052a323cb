/*
 * Checks how UTC timestamps become epoch seconds, how calendar dates map to day numbers, how
 * unreadable times in JSON items are counted, and which milliseconds a local day covers. Many
 * expected values are built from daysFromCivil, which is itself pinned to literal numbers here.
 * Local days depend on the process-wide TZ variable, so the tests that use them set the zone
 * first.
 */
#include "checker/programme_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

void useZone(const char* zone) {
    // The zone applies to the whole process and is not put back, so a test that depends on it has
    // to choose its own.
    setenv("TZ", zone, 1);
    tzset();
}

TEST(ProgrammeTime, ReadableAndUnreadableTexts) {
    const int64_t base = daysFromCivil(2026, 12, 7) * 86400 + 18 * 3600;
    const struct {
        const char* text;
        // Zero stands for a refused text. Fractions of one and nine digits are dropped, while none
        // or ten are refused; 1970-01-02 and 3001-01-01 are real dates, yet give 0 too.
        int64_t want;
    } cases[] = {
        {"2026-12-07T18:00:00Z", base},
        {"2026-12-07t18:00:00z", base},
        {"2026-12-07T18:00:00.5Z", base},
        {"2026-12-07T18:00:00.123456789Z", base},
        {"2026-12-07T18:00:00.Z", 0},
        {"2026-12-07T18:00:00.1234567890Z", 0},
        {"2026-12-07T18:00:00+01:00", 0},
        {"2026-12-07 18:00:00Z", 0},
        {"2027-02-29T00:00:00Z", 0},
        {"2028-02-29T00:00:00Z", daysFromCivil(2028, 2, 29) * 86400},
        {"1970-01-02T00:00:00Z", 0},
        {"3001-01-01T00:00:00Z", 0},
        {"2026-12-07T24:00:00Z", 0},
        {"2026-12-07T23:59:60Z", 0},
        {"2026-12-07T18:00:0xZ", 0},
        {"2026-12-07T18:00:00", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parseRfc3339Utc(c.text), c.want) << c.text;
    // 20794 days * 86400 + 64800 seconds: the literal catches a wrong base, which the table alone
    // could miss.
    EXPECT_EQ(base, 1796666400);
}

TEST(ProgrammeTime, CalendarArithmetic) {
    EXPECT_EQ(daysFromCivil(1970, 1, 1), 0);
    EXPECT_EQ(daysFromCivil(1969, 12, 31), -1);
    EXPECT_EQ(daysFromCivil(2000, 3, 1), 11017);
    // 59 is 1 March 1970, 11016 is 29 February 2000 and 2932896 is 31 December 9999.
    for (int64_t d : {-800000, -1, 0, 59, 11016, 11017, 20000, 2932896}) {
        const CalendarDate c = civilFromDays(d);
        EXPECT_EQ(daysFromCivil(c.year, c.month, c.day), d);
    }
    EXPECT_TRUE(isValidDate(1971, 1, 1));
    EXPECT_FALSE(isValidDate(1970, 12, 31));
    EXPECT_TRUE(isValidDate(9999, 12, 31));
    EXPECT_FALSE(isValidDate(10000, 1, 1));
    EXPECT_FALSE(isValidDate(1900, 2, 29));
    EXPECT_TRUE(isValidDate(2000, 2, 29));
    EXPECT_FALSE(isValidDate(2026, 4, 31));
    EXPECT_FALSE(isValidDate(2026, 13, 1));
}

TEST(ProgrammeTime, UnreadableTimesOfItems) {
    using plugins::Json;
    const struct {
        Json item;
        // A missing time is not counted. Both times inside "now" are unreadable, yet the count is
        // 1, not 2.
        size_t want;
    } cases[] = {
        {Json{{"startsAt", 5}, {"endsAt", "tomorrow"}}, 2},
        {Json{{"title", "x"}}, 0},
        {Json{{"startsAt", "2026-12-07T18:00:00Z"}, {"endsAt", "2026-12-07T19:00:00Z"}}, 0},
        {Json{{"now", {{"startsAt", 1}, {"endsAt", "bad"}}}}, 1},
        {Json{{"now", "not an object"}}, 0},
        {Json::array(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(countUnreadableTimes(c.item), c.want) << c.item.dump();
}

TEST(ProgrammeTime, LocalDaysFollowTheZoneRules) {
    useZone("Europe/Prague");
    const DayRange normal = localDayRangeUtc({2026, 12, 7});
    ASSERT_TRUE(normal.valid);
    // Prague is at UTC+1 in December, so local midnight is 23:00 UTC of the day before.
    EXPECT_EQ(normal.startMs, (daysFromCivil(2026, 12, 7) * 86400 - 3600) * 1000);
    EXPECT_EQ(normal.endMs - normal.startMs, 24LL * 3600 * 1000);
    const DayRange spring = localDayRangeUtc({2026, 3, 29});
    ASSERT_TRUE(spring.valid);
    // The clocks skip an hour this day, so the end must be the next local midnight, not the start
    // plus 24 hours.
    EXPECT_EQ(spring.endMs - spring.startMs, 23LL * 3600 * 1000);
    const DayRange autumn = localDayRangeUtc({2026, 10, 25});
    ASSERT_TRUE(autumn.valid);
    EXPECT_EQ(autumn.endMs - autumn.startMs, 25LL * 3600 * 1000);
    EXPECT_FALSE(localDayRangeUtc({2026, 2, 30}).valid);
    useZone("UTC");
    EXPECT_EQ(localDayRangeUtc({2026, 12, 31}).endMs, daysFromCivil(2027, 1, 1) * 86400 * 1000);
}

TEST(ProgrammeTime, BrowseParamsCarryTodaysRange) {
    useZone("UTC");
    const plugins::Json p = programmeBrowseParams("station:1");
    EXPECT_EQ(p["reference"], "station:1");
    EXPECT_EQ(p["limit"], 200);
    ASSERT_TRUE(p.contains("fromMs"));
    const int64_t now = static_cast<int64_t>(std::time(nullptr)) * 1000;
    EXPECT_LE(p["fromMs"].get<int64_t>(), now);
    EXPECT_GT(p["toMs"].get<int64_t>(), now);
    EXPECT_EQ(p["toMs"].get<int64_t>() - p["fromMs"].get<int64_t>(), 86400000);
    EXPECT_EQ(p["fromMs"].get<int64_t>() % 86400000, 0);
}

}  // namespace
