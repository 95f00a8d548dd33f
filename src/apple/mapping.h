// HFS type and creator for files without Macintosh information: a mapping
// file of name extensions (-map), the rules of a magic file (-magic) and the
// defaults (-hfs-type, -hfs-creator).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class magic_rules;

using four_char_code = std::array<char, 5>;

// Four characters and a NUL from text (at most 4 taken, spaces filling up).
four_char_code make_code(std::string_view text);

struct type_creator {
    four_char_code type{};
    four_char_code creator{};
    uint16_t finder_flags = 0;
};

class type_creator_map {
  public:
    type_creator_map();
    ~type_creator_map();
    type_creator_map(const type_creator_map&) = delete;
    type_creator_map& operator=(const type_creator_map&) = delete;

    void set_default(std::string_view type, std::string_view creator);
    // Reads a mapping file; a line that does not parse is reported and
    // skipped. Ends the run when the file cannot be opened.
    void load_map(const std::string& path);
    // Reads a magic file; ends the run when it cannot be opened or a line of
    // it does not parse.
    void load_magic(const std::string& path);
    // With magic_first the magic rules are asked before the extensions (-map
    // given after -magic); otherwise only when no extension matches.
    void set_magic_first(bool magic_first) { magic_first_ = magic_first; }

    // Type and creator of the file `name` at source path `path`.
    type_creator lookup(std::string_view name, const std::string& path);

    // What the last lookups left behind: the entry searches start from.
    size_t cursor() const { return cursor_; }
    size_t size() const { return entries_.size(); }

  private:
    struct entry {
        std::string extension;
        four_char_code type{};
        four_char_code creator{};
    };
    bool magic_codes(const std::string& path, type_creator& out) const;

    std::vector<entry> entries_;
    bool have_map_ = false;
    size_t shortest_ = 4096;
    size_t cursor_ = 0;
    entry default_entry_;
    std::unique_ptr<magic_rules> magic_;
    bool magic_first_ = false;
};
