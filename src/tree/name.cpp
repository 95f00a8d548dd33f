// Maps a source name to its ISO 9660 file or directory identifier
// (ECMA-119 7.5, 7.6): base, extension and version cut to the run's limits,
// characters converted and filtered to d-characters unless relaxed.
#include "tree/name.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "base/settings.h"
#include "charset/charset.h"
#include "tree/context.h"
#include "tree/node.h"

namespace {

constexpr size_t npos = std::string::npos;

// The dot that starts the extension: the last one, unless it ends the name or
// starts a backup suffix ("~"), in which case an earlier dot keeps the real
// extension ("notes.txt.~1~", "a.b.").
size_t find_extension_dot(std::string_view name) {
    size_t last = name.rfind('.');
    if (last == npos || last == 0) return last;
    if (last + 1 == name.size() || name[last + 1] == '~') {
        size_t earlier = name.rfind('.', last - 1);
        if (earlier != npos) return earlier;
    }
    return last;
}

// What follows a ";" is a file version (ECMA-119 7.5.2) when it is at most
// five decimal digits, possibly none, of value 32767 at most.
bool is_file_version(std::string_view digits) {
    if (digits.size() > 5) return false;
    uint32_t value = 0;
    for (char d : digits) {
        if (d < '0' || d > '9') return false;
        value = value * 10 + static_cast<uint32_t>(d - '0');
    }
    return value <= 32767;
}

uint8_t convert_iso_char(const tree_context& ctx, uint8_t c) {
    const run_settings& settings = ctx.settings;
    const run_charsets& charsets = ctx.charsets;
    if (c >= 128) {
        if (settings.iso_level < 4) {
            c = '_';
        } else if (charsets.input && charsets.output) {
            c = convert_byte(c, charsets.input, charsets.output);
        }
    }
    if (c >= 'a' && c <= 'z' && !settings.allow_lowercase) c = static_cast<uint8_t>(c - 'a' + 'A');
    if (settings.relaxed_names) return c == '/' ? '_' : c;

    // d-characters (ECMA-119 7.4.1) pass, and so do the bytes only level 4
    // lets through; the rest of ASCII becomes an underscore.
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return c;
    if (c == '#' || c == '-' || c == '~') return settings.iso_translate ? '_' : c;
    if (c >= 127) return c;
    return '_';
}

}  // namespace

int map_iso_name(const tree_context& ctx, std::string_view name, dir_item* item, bool is_directory) {
    const run_settings& settings = ctx.settings;
    // Copied before the name area is cleared: a previous session's entry is
    // remapped from the old name it still holds there.
    std::string input(name);
    std::array<uint8_t, iso_dr::max_name + 1> out{};
    auto store = [&](size_t length) {
        item->iso_record.name.assign({reinterpret_cast<const char*>(out.data()), length});
    };

    if (input == "." || input == "..") {
        // ECMA-119 6.8.2.2: the directory itself is 0x00, its parent 0x01.
        out[0] = input.size() == 1 ? 0x00 : 0x01;
        store(1);
        return 1;
    }

    const int limit = std::clamp(settings.iso_name_limit, 1, iso_dr::max_name);
    size_t ext_dot = find_extension_dot(input);
    const int ext_length = ext_dot == npos ? 0 : static_cast<int>(input.size() - ext_dot);

    int before_limit = 8;
    int after_limit = 3;
    if (settings.full_names || settings.iso_level > 1) {
        if (is_directory) {
            before_limit = limit;
            after_limit = limit - 1;
        } else {
            after_limit = ext_length;
            before_limit = ext_length > limit / 2 + 1 ? limit / 2 : limit - ext_length;
        }
    }

    int pos = 0;
    // The guard keeps every setting combination inside the name area; the
    // limits above normally stop well before it.
    auto put = [&](uint8_t b) {
        if (pos < iso_dr::max_name) out[pos++] = b;
    };

    int before = 0, after = 0, total = 0;
    bool dot_written = false, cut = false;
    int version_state = 0;  // 0 none, 1 found, 2 separator written
    bool drop_version = false;

    for (size_t i = 0; i < input.size(); ++i) {
        uint8_t c = static_cast<uint8_t>(input[i]);

        // Directory identifiers carry no version (ECMA-119 7.6), so a ";n" in
        // a directory name is an ordinary character.
        if (settings.use_file_version && !is_directory && c == ';' && dot_written && version_state == 0 &&
            is_file_version(std::string_view(input).substr(i + 1))) {
            version_state = 1;
            // A version that the name limit or the name area cuts off is left
            // out whole rather than cut to a different number.
            const size_t version_bytes = input.size() - i;
            drop_version =
                cut || total >= limit || static_cast<size_t>(pos) + version_bytes > size_t{iso_dr::max_name};
        }
        if (drop_version || cut || total >= limit) continue;

        if (version_state != 0) {
            if (version_state == 1) {
                put(';');
                version_state = 2;
            }
            if (c >= '0' && c <= '9') put(c);
            continue;
        }

        if (c == '.') {
            if (!settings.allow_multidot) {
                std::string_view rest = std::string_view(input).substr(i);
                if (rest == ".tar.gz") {
                    input.replace(i, npos, ".tgz");
                    ext_dot = i;
                } else if (rest == ".ps.gz") {
                    input.replace(i, npos, ".psz");
                    ext_dot = i;
                }
            }
            if (before == 0 && !settings.leading_dots) {
                put('_');
                before = 1;
                ++total;
            } else if (i == ext_dot) {
                if (dot_written) {
                    cut = true;
                } else {
                    put('.');
                    dot_written = true;
                    ++total;
                }
            } else if (before < before_limit) {
                ++before;
                put(settings.allow_multidot ? '.' : '_');
                ++total;
            }
            continue;
        }

        if (dot_written) {
            if (after >= after_limit) continue;
            ++after;
        } else {
            if (before >= before_limit) continue;
            ++before;
        }
        put(convert_iso_char(ctx, c));
        ++total;
    }

    if (!is_directory) {
        if (!dot_written && !settings.omit_period) {
            if (before >= limit - 1 && pos > 0) {
                --before;
                --pos;
            }
            put('.');
        }
        // A version found but not written still leaves the file needing one
        // (ECMA-119 7.5.1), the same ";1" every other file gets.
        if (!settings.omit_version && version_state != 2) {
            put(';');
            put('1');
        }
    }
    out[pos] = 0;
    store(static_cast<size_t>(pos));

    if (item->name_priority == 0) item->name_priority = PRIORITY_SCANNED;
    return pos;
}
