// The run's clock: which SOURCE_DATE_EPOCH values fix the instant, and that a
// fixed clock stands still while the wall clock does not.
#include "base/clock.h"

#include <gtest/gtest.h>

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
