// The type/creator lookup: extensions from the mapping file, searched from
// where the last search ended, magic rules before or after them, and the
// defaults.
#include "apple/mapping.h"

#include <strings.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "apple/magic/magic.h"
#include "base/diag.h"
#include "base/file_io.h"

// Gives a file its four-character HFS type and creator. The loaders fill the extension entries,
// the defaults and the magic rules; lookup then asks these sources in the order magic_first_ sets,
// and the defaults stand when none answers. Codes shorter than four characters are filled up with
// spaces, so "TXT" becomes "TXT ". Each search moves the shared cursor_, so a result can depend on
// earlier lookups when several extensions fit one name.
four_char_code make_code(std::string_view text) {
    four_char_code code{' ', ' ', ' ', ' ', '\0'};
    for (size_t i = 0; i < 4 && i < text.size() && text[i] != '\0'; ++i) code[i] = text[i];
    return code;
}

type_creator_map::type_creator_map() {
    default_entry_.extension = "*";
    set_default("TEXT", "unix");
}
// Defined here, where magic_rules is a complete type, because unique_ptr must see the whole class
// to delete it.
type_creator_map::~type_creator_map() = default;

void type_creator_map::set_default(std::string_view type, std::string_view creator) {
    default_entry_.type = make_code(type);
    default_entry_.creator = make_code(creator);
}

void type_creator_map::load_map(const std::string& path) {
    file_ptr f(std::fopen(path.c_str(), "r"));
    if (!f) fatal(-1, "unable to open mapping file");
    have_map_ = true;
    std::array<char, 4096> line;
    while (std::fgets(line.data(), line.size(), f.get())) {
        const char* p = line.data();
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
        if (*p == '\0' || *p == '#') continue;
        // An extension, a word left unused, then 'CREA' 'TYPE' in quotes of
        // any kind; what follows is a comment. The line is at most 4095
        // bytes, so the extension fits its buffer.
        std::array<char, 4096> extension{};
        std::array<char, 4> c{}, t{};
        // The line .txt Raw 'ttxt' 'TEXT' gives .txt, creator ttxt and type TEXT. A %*1s steps
        // over blanks and one quote, while %c keeps blanks inside the quotes. Suppressed items are
        // not counted, hence nine: the extension and eight characters.
        int items = std::sscanf(line.data(), "%4095s%*s%*1s%c%c%c%c%*1s%*1s%c%c%c%c%*1s", extension.data(),
                                &c[0], &c[1], &c[2], &c[3], &t[0], &t[1], &t[2], &t[3]);
        if (items != 9) {
            message("error scanning afpfile %s - continuing", path.c_str());
            continue;
        }
        entry e;
        e.extension = extension.data();
        e.creator = {c[0], c[1], c[2], c[3], '\0'};
        e.type = {t[0], t[1], t[2], t[3], '\0'};
        // A "*" line replaces the defaults and stays out of the search; the last one read wins.
        if (e.extension == "*") {
            default_entry_.type = e.type;
            default_entry_.creator = e.creator;
            continue;
        }
        if (e.extension.size() < shortest_) shortest_ = e.extension.size();
        entries_.push_back(std::move(e));
    }
    entries_.shrink_to_fit();
}

void type_creator_map::load_magic(const std::string& path) {
    auto rules = std::make_unique<magic_rules>();
    if (!rules->load(path)) fatal(-1, "unable to open magic file");
    magic_ = std::move(rules);
}

bool type_creator_map::magic_codes(const std::string& path, type_creator& out) const {
    if (!magic_) return false;
    std::optional<std::string> description = magic_->lookup(path);
    if (!description) return false;
    std::array<char, 5> creator{}, type{};
    if (std::sscanf(description->c_str(), "%4s%4s", creator.data(), type.data()) != 2) return false;
    out.creator = make_code(creator.data());
    out.type = make_code(type.data());
    return true;
}

type_creator type_creator_map::lookup(std::string_view name, const std::string& path) {
    type_creator out;
    if (magic_first_ && magic_codes(path, out)) return out;
    if (have_map_ && !entries_.empty() && name.size() >= shortest_) {
        for (size_t tried = 0; tried < entries_.size(); ++tried) {
            // The cursor stays on a match, so a run of names with one extension hits at once. With
            // .gz and .tar.gz both listed, a.tar.gz takes whichever comes first from the cursor
            // on.
            if (cursor_ >= entries_.size()) cursor_ = 0;
            const entry& e = entries_[cursor_];
            if (e.extension.size() <= name.size() &&
                strncasecmp(name.data() + name.size() - e.extension.size(), e.extension.data(),
                            e.extension.size()) == 0) {
                out.type = e.type;
                out.creator = e.creator;
                return out;
            }
            ++cursor_;
        }
        // A full miss ends where it began, except that a start at entry 0 leaves the cursor at
        // size().
        if (cursor_ >= entries_.size()) cursor_ = 0;
    }
    out.type = default_entry_.type;
    out.creator = default_entry_.creator;
    // magic_codes writes to out only after reading both words, so a failed match leaves the
    // defaults in place.
    if (!magic_first_) magic_codes(path, out);
    return out;
}
