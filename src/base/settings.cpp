// The program-wide settings record.
#include "base/settings.h"

run_settings settings;
