// The settings record the unit tests fill and hand to the code under test, as
// the run driver hands the one it owns to each phase. Tests reset it to
// run_settings{} where they need defaults.
#pragma once

#include "base/settings.h"

inline run_settings settings;
