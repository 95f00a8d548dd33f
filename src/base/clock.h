// The run's one clock. Every date the run records of its own (descriptors,
// version block, made-up entries, UDF and HFS dates) comes from it; with
// SOURCE_DATE_EPOCH set it stands still at that instant and dates are
// recorded in UTC, so that two runs over the same tree give the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

#include "base/iso_date.h"

// The environment variable of the reproducible-builds convention.
inline constexpr const char* source_date_epoch_variable = "SOURCE_DATE_EPOCH";
// The last second every recorded date form holds: the seven-byte date keeps
// the year as years since 1900 in one byte (ECMA-119 9.1.5).
inline constexpr time_t latest_recordable_time = 5869583999;  // 2155-12-31 23:59:59 UTC

struct run_clock {
    // The instant SOURCE_DATE_EPOCH gives; none: the wall clock.
    std::optional<time_t> fixed;

    // "Now" as the image records it: the fixed instant, or the wall clock.
    time_t now() const { return fixed ? *fixed : wall_time(); }
    // The wall clock whatever is fixed: for elapsed time, which no image holds.
    time_t wall_time() const { return time(nullptr); }
    // The zone every date of the image is broken down in.
    date_zone zone() const { return fixed ? date_zone::utc : date_zone::local; }
    // Processor time the run has used so far, in microseconds; 0 with a fixed
    // instant, since no byte of a reproducible image may depend on it.
    uint64_t processor_microseconds() const;
    // The seven-byte date of t in the run's zone, as iso_date7 writes it. A
    // run keeps its zone, so recent results are kept and reused: entries
    // made together share their times, and breaking a time down in the local
    // zone costs a walk through the zone's rules. For one thread.
    void date7(uint8_t* out, time_t t) const;

    // The results date7 keeps, by time (public, so that a clock stays an
    // aggregate: run_clock{instant}).
    struct recent_date {
        time_t t = 0;
        date_zone zone = date_zone::utc;
        bool valid = false;
        uint8_t date[7]{};
    };
    mutable std::array<recent_date, 64> recent_dates{};
};

// The instant of a SOURCE_DATE_EPOCH value: a plain decimal number of
// seconds (digits only) from 0 to latest_recordable_time; none otherwise.
std::optional<time_t> parse_source_date_epoch(std::string_view text);

// The clock of a run started with this environment: fixed when
// SOURCE_DATE_EPOCH is set; a value it cannot use ends the run with status 1.
run_clock clock_from_environment();
