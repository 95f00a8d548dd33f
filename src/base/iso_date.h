// ECMA-119 9.1.5 seven-byte recording dates, shared by directory records,
// Rock Ridge TF entries and UDF time stamps, and the zone dates are broken
// down in.
#pragma once

#include <cstdint>
#include <ctime>

// Local time with the local offset from UTC, or UTC with offset 0 (the run's
// clock says which; reproducible images use UTC).
enum class date_zone { local, utc };

// The calendar breakdown of t in the zone.
struct tm break_down(time_t t, date_zone zone);

// Writes years since 1900, month, day, hour, minute, second in the zone and
// its offset from UTC in signed 15-minute units.
void iso_date7(uint8_t* out, time_t t, date_zone zone);
