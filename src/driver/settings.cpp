// The program-wide settings record.
#include "driver/settings.h"

run_settings settings;
