// Seven-byte dates in the local zone or in UTC.
#include "base/iso_date.h"

struct tm break_down(time_t t, date_zone zone) {
    struct tm parts {};
    if (zone == date_zone::utc)
        gmtime_r(&t, &parts);
    else
        localtime_r(&t, &parts);
    return parts;
}

void iso_date7(uint8_t* out, time_t t, date_zone zone) {
    struct tm local = break_down(t, zone);
    out[0] = static_cast<uint8_t>(local.tm_year);
    // tm_mon counts months from 0, while the date field counts from 1.
    out[1] = static_cast<uint8_t>(local.tm_mon + 1);
    out[2] = static_cast<uint8_t>(local.tm_mday);
    out[3] = static_cast<uint8_t>(local.tm_hour);
    out[4] = static_cast<uint8_t>(local.tm_min);
    out[5] = static_cast<uint8_t>(local.tm_sec);
    // tm_gmtoff is in seconds east of UTC: five hours west is -18000 / 900 = -20, stored as the
    // two's complement byte 0xEC.
    out[6] = static_cast<uint8_t>(static_cast<int8_t>(local.tm_gmtoff / (15 * 60)));
}
