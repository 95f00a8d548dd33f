// Reading SOURCE_DATE_EPOCH (reproducible-builds.org), the processor time
// of the run and the dates it records.
#include "base/clock.h"

#include <cstdlib>
#include <cstring>

#include "base/diag.h"

// Supplies the run's dates and processor time, steered by whether an instant is fixed.
// clock_from_environment sets that instant from a checked variable, and the other methods follow
// it. date7 keeps results in slots chosen by time modulo 64: 100 and 164 both use slot 36 and
// replace each other, so time and zone are compared before reuse.
void run_clock::date7(uint8_t* out, time_t t) const {
    recent_date& slot = recent_dates[static_cast<uint64_t>(t) % recent_dates.size()];
    if (!slot.valid || slot.t != t || slot.zone != zone()) {
        slot = {t, zone(), true, {}};
        iso_date7(slot.date, t, slot.zone);
    }
    std::memcpy(out, slot.date, sizeof slot.date);
}

uint64_t run_clock::processor_microseconds() const {
    if (fixed) return 0;
    return static_cast<uint64_t>(std::clock()) * 1000000u / CLOCKS_PER_SEC;
}

std::optional<time_t> parse_source_date_epoch(std::string_view text) {
    if (text.empty()) return std::nullopt;
    time_t value = 0;
    for (char c : text) {
        // Signs and blanks are refused too, while leading zeros pass: "0012" gives 12.
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked at every digit, so that a long number cannot overflow.
        if (value > latest_recordable_time) return std::nullopt;
    }
    return value;
}

run_clock clock_from_environment() {
    run_clock clock;
    const char* value = std::getenv(source_date_epoch_variable);
    if (value == nullptr) return clock;
    // A variable that is set but empty also fails to parse and ends the run; only an unset one
    // selects the wall clock.
    clock.fixed = parse_source_date_epoch(value);
    if (!clock.fixed) {
        warn(-1,
             "%s must be a plain decimal number of seconds since 1970-01-01 UTC from 0 to %lld, not '%s'.\n",
             source_date_epoch_variable, static_cast<long long>(latest_recordable_time), value);
        throw fatal_exit{1};
    }
    return clock;
}
