// Seven-byte dates with the local zone offset.
#include "base/iso_date.h"

void iso_date7(uint8_t* out, time_t t) {
    struct tm local{};
    localtime_r(&t, &local);
    out[0] = static_cast<uint8_t>(local.tm_year);
    out[1] = static_cast<uint8_t>(local.tm_mon + 1);
    out[2] = static_cast<uint8_t>(local.tm_mday);
    out[3] = static_cast<uint8_t>(local.tm_hour);
    out[4] = static_cast<uint8_t>(local.tm_min);
    out[5] = static_cast<uint8_t>(local.tm_sec);
    out[6] = static_cast<uint8_t>(static_cast<int8_t>(local.tm_gmtoff / (15 * 60)));
}
