// The System Use area of ISO 9660 directory records: the CD-ROM XA record, the
// Apple AA entry, the Rock Ridge entries with their continuation areas, and the
// one extension record (ER) the root points to. The entry layouts are in
// format/susp.h.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/susp.h"
#include "tree/su_request.h"

struct dir_item;
struct run_settings;
struct tree_context;

// Builds the System Use bytes of item into item->su_data, su_size and
// su_total_size, and sets the record length and name length bytes of its
// ISO record. whole_name is the source path (empty for synthesized entries),
// rr_name the Rock Ridge name, attributes the entry's own status after
// rationalize_status(), extra what the caller asks for beyond the usual
// entries. Returns the total bytes (0 for an item hidden from ISO 9660).
// Callers test that Rock Ridge or XA is on.
uint32_t build_system_use(tree_context& ctx, const std::string& whole_name, const std::string& rr_name,
                          dir_item* item, const struct stat& attributes, su_request extra);

// The 16-bit CD-ROM XA attribute word for a file mode.
uint16_t xa_attributes(uint32_t mode);

// The extension record at the start of a zero-filled 2048-byte sector;
// length receives its size in bytes.
std::vector<uint8_t> build_extension_record(std::string_view identifier, std::string_view descriptor,
                                            std::string_view source, uint32_t& length);

// Owner, group and mode replacement of -r, -xa, -uid, -gid, -file-mode and
// -dir-mode, applied to every status record the scanner obtains.
void rationalize_status(const run_settings& settings, struct stat& st);
