// The run's clock: which SOURCE_DATE_EPOCH values fix the instant, and that a
// fixed clock stands still while the wall clock does not.
#include "base/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

TEST(Clock, SourceDateEpochTakesOnlyPlainDecimalSecondsInRange) {
    const struct {
        const char* text;
        bool accepted;
        time_t value;
    } cases[] = {
        {"0", true, 0},
        {"1700000000", true, 1700000000},
        {"0001700000000", true, 1700000000},
        {"5869583999", true, latest_recordable_time},
        {"5869584000", false, 0},                  // 2156: no seven-byte date holds it
        {"99999999999999999999999999", false, 0},  // would overflow time_t
        {"", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"1.5", false, 0},
        {"0x10", false, 0},
        {"1e9", false, 0},
    };
    for (const auto& c : cases) {
        std::optional<time_t> got = parse_source_date_epoch(c.text);
        EXPECT_EQ(got.has_value(), c.accepted) << '"' << c.text << '"';
        if (got && c.accepted) {
            EXPECT_EQ(*got, c.value) << c.text;
        }
    }
}

TEST(Clock, FixedInstantIsRecordedInUtcAndHidesTheProcessorTime) {
    run_clock wall;
    EXPECT_EQ(wall.zone(), date_zone::local);
    EXPECT_GE(wall.now(), 1700000000);

    run_clock fixed{1234567890};
    EXPECT_EQ(fixed.now(), 1234567890);
    EXPECT_EQ(fixed.zone(), date_zone::utc);
    EXPECT_EQ(fixed.processor_microseconds(), 0u);
    EXPECT_GE(fixed.wall_time(), 1700000000);
}

// Kept dates must be the dates: times that share a slot of the kept results
// (64 seconds apart), a time asked for again after its slot was taken, and
// a clock fixed after it kept local dates.
TEST(Clock, KeptDatesAreTheDatesOfTheirTimes) {
    const time_t times[] = {1234567890, 1234567890 + 64, 1234567890, 0, 1234567891, 1234567890 + 64 * 1000};
    // A local zone that is not UTC, so that a local date kept past the fix shows.
    const char* saved = getenv("TZ");
    std::string before = saved ? saved : "";
    setenv("TZ", "QRW-5:30", 1);
    tzset();
    for (bool fix_later : {false, true}) {
        run_clock clock;
        for (int round = 0; round < 2; ++round) {
            for (time_t t : times) {
                uint8_t kept[7], made[7];
                clock.date7(kept, t);
                iso_date7(made, t, clock.zone());
                EXPECT_EQ(std::string(kept, kept + 7), std::string(made, made + 7))
                    << t << " round " << round;
            }
            if (fix_later) clock.fixed = 1700000000;
        }
    }
    if (saved)
        setenv("TZ", before.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
