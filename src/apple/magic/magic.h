// A matcher for magic files in the classic format: one rule per line (offset,
// type, optional mask, relation and value, description), continuation lines
// led by '>'. Only top-level rules decide; the first that matches names the
// file with its description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class magic_type : uint8_t {
    byte_ = 1,
    short_ = 2,
    long_ = 4,
    string_ = 5,
    date = 6,
    beshort = 7,
    belong = 8,
    bedate = 9,
    leshort = 10,
    lelong = 11,
    ledate = 12,
};

struct magic_rule {
    bool indirect = false;
    bool is_unsigned = false;
    bool relative = false;
    int level = 0;
    uint32_t offset = 0;
    uint8_t indirect_size = 4;  // bytes of the pointer read at an indirect offset
    int32_t indirect_addend = 0;
    char relation = '=';
    magic_type type = magic_type::byte_;
    uint32_t value = 0;
    std::string string_value;  // at most 31 bytes
    uint32_t mask = 0xFFFFFFFF;
    bool no_space = false;
    std::string description;  // at most 49 characters
};

class magic_rules {
  public:
    // Parses the lines of a magic file; false when any line is refused.
    bool parse(std::string_view text);
    // Reads and parses a magic file; false when it cannot be read or parsed.
    bool load(const std::string& path);
    // The description of the first top-level rule the bytes match; data
    // already holds the NUL the lookup appends.
    std::optional<std::string> match(const uint8_t* data, size_t size) const;
    // The first (up to) 8192 bytes of a non-empty regular file, matched.
    std::optional<std::string> lookup(const std::string& path) const;

    const std::vector<magic_rule>& rules() const { return rules_; }

  private:
    bool parse_line(std::string_view line);
    std::vector<magic_rule> rules_;
};
