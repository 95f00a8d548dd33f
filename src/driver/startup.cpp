// Reading ".quarrowrc": where it is looked for, its KEY=value lines and the
// identification settings they preset.
#include "driver/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/diag.h"
#include "base/file_io.h"
#include "base/settings.h"

namespace {

constexpr const char* startup_name = ".quarrowrc";

// The keys in lookup order and the settings they set.
struct startup_key {
    const char* key;
    std::optional<std::string> run_settings::*text;  // or null for the HFS codes
    std::string run_settings::*code;
};

constexpr startup_key startup_keys[] = {
    {"PREP", &run_settings::preparer, nullptr},           {"PUBL", &run_settings::publisher, nullptr},
    {"APPI", &run_settings::application_id, nullptr},     {"COPY", &run_settings::copyright_file, nullptr},
    {"BIBL", &run_settings::biblio_file, nullptr},        {"ABST", &run_settings::abstract_file, nullptr},
    {"VOLS", &run_settings::volume_set_id, nullptr},      {"VOLI", &run_settings::volume_id, nullptr},
    {"SYSI", &run_settings::system_id, nullptr},          {"HFS_TYPE", nullptr, &run_settings::hfs_type},
    {"HFS_CREATOR", nullptr, &run_settings::hfs_creator},
};

// Opens a candidate the process may read; reports failures other than a
// missing file. A device is passed over, since one like /dev/zero never
// ends; a directory is opened and reports its read error.
FILE* open_candidate(const std::string& path) {
    FILE* file = nullptr;
    if (access(path.c_str(), R_OK) == 0) file = std::fopen(path.c_str(), "r");
    if (file == nullptr && errno != ENOENT) warn_errno("Cannot open '%s'.\n", path.c_str());
    struct stat st;
    if (file != nullptr && !is_file_or_pipe(file) &&
        !(fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode))) {
        warn(-1, "Cannot open '%s': not a regular file or a pipe.\n", path.c_str());
        std::fclose(file);
        file = nullptr;
    }
    return file;
}

FILE* find_startup_file(const char* program_path, std::string& used) {
    std::string candidates[4];
    int count = 0;
    candidates[count++] = startup_name;
    if (const char* rc = std::getenv("QUARROWRC"); rc != nullptr && std::strlen(rc) <= 1000)
        candidates[count++] = rc;
    if (const char* home = std::getenv("HOME");
        home != nullptr && std::strlen(home) + std::strlen(startup_name) <= 998)
        candidates[count++] = std::string(home) + "/" + startup_name;
    if (program_path != nullptr && std::strlen(program_path) <= 987) {
        std::string path = program_path;
        if (size_t slash = path.rfind('/'); slash != std::string::npos)
            candidates[count++] = path.substr(0, slash + 1) + startup_name;
    }
    for (int i = 0; i < count; ++i) {
        if (FILE* file = open_candidate(candidates[i])) {
            used = candidates[i];
            return file;
        }
    }
    return nullptr;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void read_line(run_settings& settings, const std::vector<text_setting>& given, const std::string& path,
               int line_number, char* line) {
    char* p = line;
    while (is_blank(*p)) ++p;
    if (*p == '#') return;

    char* key = p;
    while (std::isalpha(static_cast<unsigned char>(*p)) || *p == '_') {
        *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
        ++p;
    }
    int key_length = static_cast<int>(p - key);
    if (key_length == 0) {
        message("%s:%d: name required\n", path.c_str(), line_number);
        return;
    }
    while (is_blank(*p)) ++p;
    if (*p != '=') {
        message("%s:%d: equals sign required after '%.*s'\n", path.c_str(), line_number, key_length, key);
        return;
    }
    std::string name(key, key_length);
    ++p;
    while (is_blank(*p)) ++p;
    std::string value(p, std::strcspn(p, "\n"));  // trailing blanks stay

    for (const startup_key& k : startup_keys) {
        if (name == k.key) {
            // What an option set stays as the option made it.
            if (k.text != nullptr) {
                if (std::find(given.begin(), given.end(), k.text) == given.end()) settings.*k.text = value;
            } else if (!(k.code == &run_settings::hfs_type ? settings.hfs_type_given
                                                           : settings.hfs_creator_given)) {
                settings.*k.code = value;
            }
            return;
        }
    }
    message("%s:%d: field name \"%s\" unknown\n", path.c_str(), line_number, name.c_str());
}

}  // namespace

void read_startup_file(const char* program_path, run_settings& settings,
                       const std::vector<text_setting>& given) {
    std::string path;
    FILE* file = find_startup_file(program_path, path);
    if (file == nullptr) return;
    // The file presets what the options may change, so the options' level
    // does not apply to it: the default one does.
    if (run_settings{}.verbose_level > 0) message("Using \"%s\"\n", path.c_str());

    // Lines are read in pieces of at most 255 characters; each piece counts
    // as a line of its own.
    char line[256];
    int line_number = 0;
    while (std::fgets(line, sizeof line, file) != nullptr)
        read_line(settings, given, path, ++line_number, line);
    if (std::ferror(file)) warn_errno("Read error on '%s'.\n", path.c_str());
    std::fclose(file);
}
