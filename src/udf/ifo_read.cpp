// The IFO reader: the fixed table at the start of the file, then, for the
// video manager, the title search pointer table wherever the file says it is,
// once it is known to lie inside the file.
#include "udf/ifo_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/diag.h"
#include "base/file_io.h"
#include "base/sector.h"
#include "format/dvd_ifo.h"

namespace {

// The path names the program builds stay within what the system takes.
constexpr size_t path_limit = 4096;

// The error text of a failed call; none for a read that met the end of the
// file.
int error_or_none() { return errno != 0 ? errno : -1; }

// Reads exactly n bytes at offset; false at the end of the file or an error.
bool read_at(int fd, uint64_t offset, void* into, size_t n) {
    auto* p = static_cast<uint8_t*>(into);
    size_t got = 0;
    errno = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// The message of every read that falls short, VTS files included.
std::optional<ifo_info> refuse_short(int err) {
    warn(err, "Faild to read VIDEO_TS.IFO\n");
    return std::nullopt;
}

}  // namespace

std::optional<ifo_info> read_ifo(const std::string& dvd_root, int title_set) {
    char name[32];
    if (title_set == 0)
        std::snprintf(name, sizeof name, "VIDEO_TS.IFO");
    else
        std::snprintf(name, sizeof name, "VTS_%02d_0.IFO", title_set);
    std::string path = dvd_root + "/VIDEO_TS/" + name;
    if (path.size() > path_limit) {
        warn(ENAMETOOLONG, "Faild to open %s\n", path.c_str());
        return std::nullopt;
    }
    // Not blocking: a named pipe in its place must not stop the run.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        warn(errno, "Faild to open %s\n", path.c_str());
        return std::nullopt;
    }
    fd_closer closer{fd};

    // The table at the start is read whole: every number used lies inside
    // it, and a file too short to hold one is refused as a short read of
    // that number would be.
    uint8_t table[sizeof(dvd_ifo::vmgi_mat)];
    static_assert(sizeof(dvd_ifo::vmgi_mat) == sizeof(dvd_ifo::vtsi_mat));
    if (!read_at(fd, 0, table, 13)) return refuse_short(error_or_none());
    const char* identifier = title_set == 0 ? dvd_ifo::vmg_identifier : dvd_ifo::vts_identifier;
    if (std::memcmp(table, identifier, 12) != 0) {
        warn(-1, "Giving up this is not a valid IFO file\n");
        return std::nullopt;
    }
    if (!read_at(fd, 0, table, sizeof table)) return refuse_short(error_or_none());

    ifo_info info;
    if (title_set != 0) {
        dvd_ifo::vtsi_mat vts;
        std::memcpy(&vts, table, sizeof vts);
        info.last_sector = vts.vts_last_sector.get();
        info.info_last_sector = vts.vtsi_last_sector.get();
        info.menu_vob_sector = vts.vtsm_vobs.get();
        info.title_vob_sector = vts.vtstt_vobs.get();
        return info;
    }
    dvd_ifo::vmgi_mat vmg;
    std::memcpy(&vmg, table, sizeof vmg);
    info.last_sector = vmg.vmg_last_sector.get();
    info.info_last_sector = vmg.vmgi_last_sector.get();
    info.title_sets = vmg.vmg_nr_of_title_sets.get();
    info.menu_vob_sector = vmg.vmgm_vobs.get();

    // The title search pointer table: its count says how far it runs, and
    // all of it must lie in the file before anything is made for it.
    uint64_t at = uint64_t{vmg.tt_srpt.get()} * SECTOR_SIZE;
    dvd_ifo::tt_srpt_header header;
    if (!read_at(fd, at, &header, sizeof header)) return refuse_short(error_or_none());
    uint32_t titles = header.nr_of_srpts.get();
    uint64_t entries_bytes = uint64_t{titles} * sizeof(dvd_ifo::title_info);
    struct stat st;
    if (::fstat(fd, &st) != 0 || at + sizeof header + entries_bytes > static_cast<uint64_t>(st.st_size))
        return refuse_short(-1);
    std::vector<dvd_ifo::title_info> entries(titles);
    if (titles != 0 && !read_at(fd, at + sizeof header, entries.data(), static_cast<size_t>(entries_bytes)))
        return refuse_short(error_or_none());
    info.title_starts.reserve(titles);
    for (const dvd_ifo::title_info& t : entries) info.title_starts.push_back(t.title_set_sector.get());
    return info;
}
