// The built-in character sets as data: a name and one UCS-2 value per local
// code, in registration order. The values are generated (builtin_tables.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

struct builtin_table {
    const char* name;
    uint16_t to_unicode[256];
};

inline constexpr size_t builtin_table_count = 37;
extern const builtin_table builtin_tables[builtin_table_count];
