// Reading the directories of the previous session into tree entries: the
// records with their System Use bytes, Rock Ridge names (NM across CE), old
// translation tables, associated files and the old-name check. Every length
// and place comes from an image nobody vouches for and is checked first.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "format/iso9660.h"

struct dir_item;
struct image_context;
struct multisession_state;

// One old directory, read.
struct old_directory {
    std::vector<dir_item*> entries;  // in record order; taken ones become null
    bool rock_ridge_seen = false;
};

// Reads the old directory of record `dir` (named `path` in messages) into
// entries. Damage ends the run with a message naming the directory.
old_directory read_old_directory(image_context& ctx, multisession_state& ms,
                                 const iso9660::directory_record_header& dir, const std::string& path);

// Reads `count` sectors from `sector` of the previous session.
std::vector<uint8_t> read_old_sectors(multisession_state& ms, uint64_t sector, uint32_t count);

// One System Use entry met in a walk: the whole entry, header included.
// Returns whether the walk goes on. A reference to the caller's callable,
// which outlives the walk: a walk runs for every old entry, and a
// std::function would allocate for most of the callables handed to it.
class su_visit {
  public:
    template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, su_visit> &&
             std::is_invocable_r_v<bool, F&, std::span<const uint8_t>>) su_visit(F&& f)
        : object_(static_cast<const void*>(&f)), call_([](const void* o, std::span<const uint8_t> e) {
              return (*static_cast<std::remove_reference_t<F>*>(const_cast<void*>(o)))(e);
          }) {}
    bool operator()(std::span<const uint8_t> entry) const { return call_(object_, entry); }

  private:
    const void* object_;
    bool (*call_)(const void*, std::span<const uint8_t>);
};

// Walks the System Use bytes of an old entry (a leading XA record skipped,
// checked for corruption as the Rock Ridge reading demands) and then the
// continuation areas its CE entries lead to, while visit returns true.
// `item` names the entry in messages (may be null), `where` its directory.
// Without start_checks the area is walked from its first byte as it is.
void walk_old_system_use(multisession_state& ms, std::span<const uint8_t> su, const dir_item* item,
                         const std::string& where, const su_visit& visit, bool start_checks = true);

// Ends the import: the message names the old directory, then "Cannot merge
// previous session.\n" ends the run.
[[noreturn]] void damaged_session(const std::string& path, const std::string& what);

// Writes "**BAD RRVERSION (%d) for %c%c\n" for an entry of another version
// than 1 or 2 and returns false; true for a good one.
bool rr_version_ok(std::span<const uint8_t> entry);
