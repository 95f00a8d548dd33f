// Magic-file rules: the parser of the rule lines and the matcher that tries
// the top-level rules against the first bytes of a file.
#include "apple/magic/magic.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/diag.h"
#include "base/file_io.h"

namespace {

// Turns magic-file text into rules and finds the description that fits a file's first bytes.
// Loading reads the whole rule file, cuts it into lines and appends one rule per accepted line to
// rules_, the state that parsing and matching share, so rules must be loaded before a lookup.
// Matching walks the rules in file order and returns the description of the first level 0 rule
// that holds; deeper rules are stored but passed over. Numbers from the rule line and from the
// data go through the same sign extension, so that both sides compare as equal 32-bit values.
constexpr size_t max_string = 31;
constexpr size_t max_description = 49;
constexpr size_t max_line = 8191;
constexpr size_t lookup_bytes = 8192;
// One byte more than max_string, so the longest string value (indexes 0 to 30) and a 4-byte number
// can both be read from the window without a bounds check.
constexpr size_t fetch_bytes = 32;

struct type_name {
    const char* name;
    magic_type type;
};
// Names are compared whole and in lower case, without the leading u, which the parser strips
// first. A new type also needs a look at type_width, which gives 4 bytes to whatever it does not
// list.
constexpr std::array<type_name, 11> type_names = {{
    {"byte", magic_type::byte_},
    {"short", magic_type::short_},
    {"long", magic_type::long_},
    {"string", magic_type::string_},
    {"date", magic_type::date},
    {"beshort", magic_type::beshort},
    {"belong", magic_type::belong},
    {"bedate", magic_type::bedate},
    {"leshort", magic_type::leshort},
    {"lelong", magic_type::lelong},
    {"ledate", magic_type::ledate},
}};

int type_width(magic_type t) {
    switch (t) {
        case magic_type::byte_:
            return 1;
        case magic_type::short_:
        case magic_type::beshort:
        case magic_type::leshort:
            return 2;
        case magic_type::string_:
            return 0;
        default:
            return 4;
    }
}

// A text cursor over one line: never reads past its end.
struct line_reader {
    std::string_view text;
    size_t at = 0;

    // A NUL stands for the end of the line, so callers can test characters without a bounds check.
    // A NUL inside the text looks the same; loops that must tell them apart ask done().
    char peek(size_t ahead = 0) const { return at + ahead < text.size() ? text[at + ahead] : '\0'; }
    bool done() const { return at >= text.size(); }
    void skip_blanks() {
        while (!done() && (text[at] == ' ' || text[at] == '\t')) ++at;
    }
    // A C-style number (decimal, 0x hexadecimal, 0 octal) with an optional
    // sign; none read leaves the cursor and gives 0.
    int64_t number() {
        // Works on a copy of the cursor, so that a sign without digits after it is not consumed.
        size_t p = at;
        bool negative = false;
        if (p < text.size() && (text[p] == '-' || text[p] == '+')) negative = text[p++] == '-';
        int base = 10;
        // The prefix counts only with a hexadecimal digit behind it: "0xg" is read as octal 0 and
        // leaves the cursor on the x.
        if (p + 1 < text.size() && text[p] == '0' && (text[p + 1] == 'x' || text[p + 1] == 'X') &&
            p + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[p + 2]))) {
            base = 16;
            p += 2;
        } else if (p < text.size() && text[p] == '0') {
            // The leading zero is not skipped here but read as a digit below, so a lone "0" counts
            // as a number. "010" gives 8.
            base = 8;
        }
        uint64_t v = 0;
        size_t digits = 0;
        while (p < text.size()) {
            int d;
            char c = text[p];
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                break;
            if (d >= base) break;
            // Wraps modulo 2^32 while v stays 64 bits wide: 0x100000001 gives 1.
            v = (v * base + d) & 0xFFFFFFFFull;
            ++p;
            ++digits;
        }
        if (digits == 0) return 0;
        at = p;
        int64_t r = static_cast<int64_t>(v);
        // Negated in 64 bits; the callers' cast to uint32_t then turns -1 into 0xFFFFFFFF.
        return negative ? -r : r;
    }
};

// value sign-extended from the type's width to 32 bits unless unsigned.
uint32_t extend(uint32_t v, magic_type t, bool is_unsigned) {
    if (is_unsigned) return v;
    switch (type_width(t)) {
        case 1:
            // A byte 0xFF becomes 0xFFFFFFFF, so a signed byte rule may give its value as 255 or
            // as -1 and match the same data.
            return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(v)));
        case 2:
            return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v)));
        default:
            return v;
    }
}

// Steps over an optional u and at most one size letter, as in "10UL", so that they do not end up
// in the next field or the description. A b or c right after a hexadecimal number was already read
// as a digit.
void skip_size_suffix(line_reader& r) {
    if (r.peek() == 'u' || r.peek() == 'U') ++r.at;
    switch (r.peek()) {
        case 'l':
        case 'L':
        case 'h':
        case 'H':
        case 's':
        case 'S':
        case 'b':
        case 'B':
        case 'c':
        case 'C':
            ++r.at;
            break;
        default:
            break;
    }
}

// The string value up to the next blank, with its escapes.
std::string string_value(line_reader& r) {
    std::string out;
    bool warned = false;
    size_t start = r.at;
    // Only a bare blank ends the value; one behind a backslash is consumed in the body and kept.
    while (!r.done() && r.peek() != ' ' && r.peek() != '\t') {
        char c = r.text[r.at++];
        // A backslash that is the line's last character has nothing to escape and stands for
        // itself.
        if (c == '\\' && !r.done()) {
            char e = r.text[r.at++];
            switch (e) {
                case 'b':
                    c = '\b';
                    break;
                case 'f':
                    c = '\f';
                    break;
                case 'n':
                    c = '\n';
                    break;
                case 'r':
                    c = '\r';
                    break;
                case 't':
                    c = '\t';
                    break;
                case 'v':
                    c = '\v';
                    break;
                case 'x': {
                    int v = 0, n = 0;
                    // Takes at most two digits: \x414 gives 'A' followed by a plain 4. At the end
                    // of the line peek() returns NUL, which is no digit and stops the loop.
                    while (n < 2 && std::isxdigit(static_cast<unsigned char>(r.peek()))) {
                        char h = r.text[r.at++];
                        v = v * 16 +
                            (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (h | 0x20) - 'a' + 10);
                        ++n;
                    }
                    c = n ? static_cast<char>(v) : 'x';
                    break;
                }
                default:
                    if (e >= '0' && e <= '7') {
                        // Up to three octal digits, the first already in hand: \101 gives 64 + 0 +
                        // 1 = 65, 'A'. Larger values such as \777 keep their low 8 bits.
                        int v = e - '0', n = 1;
                        while (n < 3 && r.peek() >= '0' && r.peek() <= '7') {
                            v = v * 8 + (r.text[r.at++] - '0');
                            ++n;
                        }
                        c = static_cast<char>(v);
                    } else {
                        c = e;
                    }
            }
        }
        // Characters beyond the limit are dropped but still read, so that the cursor reaches the
        // blank and the description is found in its place.
        if (out.size() < max_string) {
            out.push_back(c);
        } else if (!warned) {
            warned = true;
            // Copied because a string_view has no terminating NUL for %s; the text runs from the
            // value's start to the line's end.
            std::string whole(r.text.substr(start));
            message("String too long: %s\n", whole.c_str());
        }
    }
    return out;
}

uint32_t get_le(const uint8_t* p, int width) {
    uint32_t v = 0;
    // Starts at the highest byte: 34 12 gives 0x1234.
    for (int i = width - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
uint32_t get_be(const uint8_t* p, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | p[i];
    return v;
}

// The 32 bytes at offset of the data, zero-filled where it ends; how many
// were really there.
size_t fetch(const uint8_t* data, size_t size, uint64_t offset, std::array<uint8_t, fetch_bytes>& out) {
    out.fill(0);
    // Tested first, since size - offset would wrap for an offset beyond the data.
    if (offset >= size) return 0;
    size_t n = size - offset < fetch_bytes ? size - offset : fetch_bytes;
    std::memcpy(out.data(), data + offset, n);
    return n;
}

}  // namespace

// Reads the fields from left to right: level, offset, type, mask, relation, value, description.
// The rule is built locally and appended only at the end, so a rejected line leaves rules_
// unchanged.
bool magic_rules::parse_line(std::string_view line) {
    magic_rule rule;
    line_reader r{line};
    while (r.peek() == '>') {
        ++rule.level;
        ++r.at;
    }
    // Only deeper levels may have a relative or indirect offset. On a level 0 line the '(' stays
    // unread, the offset becomes 0, the type name comes out empty and the line is rejected.
    if (rule.level > 0) {
        if (r.peek() == '&') {
            rule.relative = true;
            ++r.at;
        } else if (r.peek() == '(') {
            rule.indirect = true;
            ++r.at;
        }
    }
    rule.offset = static_cast<uint32_t>(r.number());
    if (rule.indirect) {
        // For "(0x3c.l+4)" the offset is 60, the pointer size 4 and the addend 4. Without a dot
        // the rule's preset size stays.
        if (r.peek() == '.') {
            ++r.at;
            switch (r.peek()) {
                case 'b':
                case 'B':
                case 'c':
                case 'C':
                    rule.indirect_size = 1;
                    break;
                case 'h':
                case 'H':
                case 's':
                case 'S':
                    rule.indirect_size = 2;
                    break;
                case 'l':
                case 'L':
                    rule.indirect_size = 4;
                    break;
                default:
                    return false;
            }
            ++r.at;
        }
        if (r.peek() == '+' || r.peek() == '-') rule.indirect_addend = static_cast<int32_t>(r.number());
        if (r.peek() != ')') return false;
        ++r.at;
    }
    r.skip_blanks();

    // No name in the table starts with u, so the prefix is unambiguous: "ubeshort" is an unsigned
    // beshort.
    if (r.peek() == 'u') {
        rule.is_unsigned = true;
        ++r.at;
    }
    size_t name_start = r.at;
    while (std::isalnum(static_cast<unsigned char>(r.peek()))) ++r.at;
    std::string_view name = line.substr(name_start, r.at - name_start);
    bool known = false;
    for (const type_name& t : type_names) {
        if (name == t.name) {
            rule.type = t.type;
            known = true;
        }
    }
    if (!known) return false;
    const bool is_string = rule.type == magic_type::string_;

    if (r.peek() == '&') {
        ++r.at;
        // Extended like the data it is applied to: 0xFF00 on a signed short becomes 0xFFFFFF00 and
        // keeps the copied sign bits.
        rule.mask = extend(static_cast<uint32_t>(r.number()), rule.type, rule.is_unsigned);
        skip_size_suffix(r);
    }
    r.skip_blanks();

    switch (r.peek()) {
        case '=':
        case '<':
        case '>':
        case '&':
        case '^':
            rule.relation = r.text[r.at++];
            break;
        case '!':
            // For a string the '!' is not a relation and stays as the first character of the
            // value.
            if (!is_string) rule.relation = r.text[r.at++];
            break;
        case 'x':
            // An x is the match-anything relation only with a blank behind it; otherwise a string
            // value such as "xyz" would lose its first letter.
            if (r.peek(1) == ' ' || r.peek(1) == '\t') {
                rule.relation = 'x';
                ++r.at;
            }
            break;
        default:
            break;
    }
    if (rule.relation != 'x') {
        if (is_string) {
            rule.string_value = string_value(r);
        } else {
            rule.value = extend(static_cast<uint32_t>(r.number()), rule.type, rule.is_unsigned);
            skip_size_suffix(r);
        }
    }
    r.skip_blanks();

    std::string_view rest = line.substr(r.at < line.size() ? r.at : line.size());
    // A backspace, raw or written as \\b, is a flag and not part of the description.
    if (!rest.empty() && rest[0] == '\b') {
        rule.no_space = true;
        rest.remove_prefix(1);
    } else if (rest.starts_with("\\b")) {
        rule.no_space = true;
        rest.remove_prefix(2);
    }
    rule.description = std::string(rest.substr(0, max_description));
    rules_.push_back(std::move(rule));
    return true;
}

// Stops at the first rejected line; the rules of the lines before it stay in rules_.
bool magic_rules::parse(std::string_view text) {
    // Lines are taken as a line reader with an 8192-byte buffer gives them: up
    // to and with the newline, or 8191 bytes of a longer line at a time.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // npos is tested before the addition, since npos + 1 wraps to 0 and the loop would not
        // advance.
        end = end == std::string_view::npos ? text.size() : end + 1;
        if (end - start > max_line) end = start + max_line;
        std::string_view line = text.substr(start, end - start);
        start = end;
        if (line.size() <= 1 || line[0] == '#') continue;
        // The last character, the newline of a whole line, is dropped.
        if (!parse_line(line.substr(0, line.size() - 1))) return false;
    }
    return true;
}

bool magic_rules::load(const std::string& path) {
    file_ptr f(std::fopen(path.c_str(), "r"));
    if (!f || !is_file_or_pipe(f.get())) return false;
    std::string text;
    std::array<char, 65536> buffer;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), f.get())) > 0) text.append(buffer.data(), n);
    // fread also returns 0 on an error, so this keeps a partly read file from being parsed as a
    // whole one.
    if (std::ferror(f.get())) return false;
    return parse(text);
}

std::optional<std::string> magic_rules::match(const uint8_t* data, size_t size) const {
    for (const magic_rule& rule : rules_) {
        if (rule.level != 0) continue;
        std::array<uint8_t, fetch_bytes> bytes;
        // An offset beyond the data does not skip the rule: it is compared with zero bytes.
        fetch(data, size, rule.offset, bytes);
        if (rule.indirect) {
            uint32_t pointer = get_le(bytes.data(), rule.indirect_size);
            // Added in 64 bits, so that a negative result shows as such instead of wrapping.
            // Unlike a direct offset, the target must have all 32 bytes present.
            int64_t at = int64_t{pointer} + rule.indirect_addend;
            if (at < 0 || fetch(data, size, static_cast<uint64_t>(at), bytes) < fetch_bytes) continue;
        }

        bool matched = false;
        if (rule.type == magic_type::string_) {
            if (rule.string_value == "x") {
                message("BOINK");
                return rule.description;
            }
            // The data is cut at byte 31 and at its first newline.
            size_t held = max_string;
            for (size_t i = 0; i < max_string; ++i) {
                if (bytes[i] == '\n') {
                    held = i;
                    break;
                }
            }
            // Holds the first difference between data and value, and the loop ends with the value,
            // so "PK" matches any data that starts with PK. Data behind the cut counts as 0: value
            // "abc" against "ab" and a newline gives 0 - 99, which satisfies '<'.
            int diff = 0;
            for (size_t i = 0; i < rule.string_value.size() && diff == 0; ++i) {
                int d = i < held ? bytes[i] : 0;
                diff = d - static_cast<uint8_t>(rule.string_value[i]);
            }
            switch (rule.relation) {
                case '=':
                    matched = diff == 0;
                    break;
                case '<':
                    matched = diff < 0;
                    break;
                case '>':
                    matched = diff > 0;
                    break;
                case 'x':
                    matched = true;
                    break;
                default:
                    matched = false;
            }
        } else {
            int width = type_width(rule.type);
            uint32_t raw;
            switch (rule.type) {
                case magic_type::beshort:
                case magic_type::belong:
                case magic_type::bedate:
                    raw = get_be(bytes.data(), width);
                    break;
                default:
                    // Host order; the host is little-endian.
                    raw = get_le(bytes.data(), width);
            }
            // Only the data is masked; the rule's value is compared as it was parsed.
            uint32_t d = extend(raw, rule.type, rule.is_unsigned) & rule.mask;
            uint32_t v = rule.value;
            switch (rule.relation) {
                case '=':
                    matched = d == v;
                    break;
                case '!':
                    matched = d != v;
                    break;
                case '<':
                    // The byte 0xFF is below 0 when signed, as -1, but not when unsigned, as 255.
                    matched = rule.is_unsigned ? d < v : static_cast<int32_t>(d) < static_cast<int32_t>(v);
                    break;
                case '>':
                    matched = rule.is_unsigned ? d > v : static_cast<int32_t>(d) > static_cast<int32_t>(v);
                    break;
                case '&':
                    // Every bit of the value must be set: with value 5, data 7 matches here, while
                    // data 4 matches '^'.
                    matched = (d & v) == v;
                    break;
                case '^':
                    matched = (d & v) != v;
                    break;
                case 'x':
                    matched = true;
                    break;
                default:
                    matched = false;
            }
        }
        if (matched) return rule.description;
    }
    return std::nullopt;
}

std::optional<std::string> magic_rules::lookup(const std::string& path) const {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the
    // S_ISREG test then turns away.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    fd_closer closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return std::nullopt;
    std::array<uint8_t, lookup_bytes + 1> data;
    size_t n = read_fully(fd, data.data(), lookup_bytes);
    if (n == 0) return std::nullopt;
    // The added zero byte is counted in n, so match() treats it as data; the array has one element
    // more than the read for it.
    data[n++] = 0;
    return match(data.data(), n);
}
