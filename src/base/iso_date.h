// ECMA-119 9.1.5 seven-byte recording dates, shared by directory records,
// Rock Ridge TF entries and UDF time stamps.
#pragma once

#include <cstdint>
#include <ctime>

// Writes years since 1900, month, day, hour, minute, second in local time and
// the local offset from UTC in signed 15-minute units.
void iso_date7(uint8_t* out, time_t t);
