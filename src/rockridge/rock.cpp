// Builds the System Use bytes of one directory record: XA record, AA, the Rock
// Ridge entries, and the continuation areas they spill into; also the extension
// record and the attribute rationalisation applied to source status records.
#include "rockridge/rock.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/diag.h"
#include "base/iso_bytes.h"
#include "base/iso_date.h"
#include "base/settings.h"
#include "charset/charset.h"
#include "tree/context.h"
#include "tree/node.h"

namespace {

// Limits of the main area (the part inside the directory record, which may
// not exceed 255 bytes) and of a continuation area (one per sector, kept off
// the sector end).
constexpr int main_area_limit = 254;
constexpr int continuation_limit = 2040;
constexpr int min_record_base = 70;
constexpr int ce_size = sizeof(susp::ce_entry);
constexpr int max_entry_length = 255;
constexpr size_t max_link_target = 4096;

template <typename Entry>
Entry make_entry(char a, char b, uint8_t version = 1) {
    Entry e{};
    e.header.signature[0] = static_cast<uint8_t>(a);
    e.header.signature[1] = static_cast<uint8_t>(b);
    e.header.length = sizeof(Entry);
    e.header.version = version;
    return e;
}

// The System Use work area of one build: the bytes of every area in order,
// main area first, each continuation area right behind the CE that opens it.
// It grows as needed (the longest link text needs about 9 KiB); its bytes are
// the run's scratch buffer, which keeps its capacity between builds so that
// building a large tree does not allocate per entry beyond the su_data copies.
class su_work_area {
  public:
    explicit su_work_area(std::vector<uint8_t>& bytes) : bytes_(bytes) { reset(); }

    void reset() {
        bytes_.clear();
        bytes_.reserve(16384);
        area_start_ = 0;
        main_length_ = 0;
        limit_ = main_area_limit;
        record_base_ = 0;
        open_ce_ = -1;
    }
    void set_record_base(int base) { record_base_ = base; }

    int position() const { return static_cast<int>(bytes_.size()); }
    int area_used() const { return position() - area_start_; }
    // Bytes left in the current area once room for a closing CE is kept.
    int room() const { return limit_ - record_base_ - area_used() - ce_size; }
    uint8_t* at(int pos) { return bytes_.data() + pos; }
    bool has_ce() const { return main_length_ != 0; }
    int main_length() const { return main_length_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

    void append(const void* data, size_t n) {
        size_t at = bytes_.size();
        bytes_.resize(at + n);
        std::memcpy(bytes_.data() + at, data, n);
    }
    template <typename Entry>
    void append_entry(const Entry& e) {
        append(&e, sizeof e);
    }

    // Whether size more bytes (and a CE) fit in the current area.
    bool fits(int size) const { return size <= room(); }
    // Takes back the bytes from pos on (all of them in the current area).
    void truncate(int pos) { bytes_.resize(pos); }

    // Opens a continuation area unless size more bytes (and a CE) still fit
    // in the current one. Returns whether an area was opened.
    bool ask(int size, const char* label, int place) {
        if (fits(size)) return false;
        add_continuation(label, place);
        return true;
    }

    // Ends the current area with a CE and starts a continuation area behind
    // it. The CE's block and offset are filled when the directory is written.
    void add_continuation(const char* label, int place) {
        if (room() < 0) {
            warn(-1, "Panic: no space, cannot add RR CE entry (%d bytes mising) for %s line %d.\n", -room(),
                 label, place);
            warn(-1, "currlen: %d ipnt: %d, recstart: %d\n", record_base_, position(), area_start_);
            warn(-1, "Send  bug report to the maintainer.\n");
            fatal(-1, "Aborting.\n");
        }
        // The open area's length includes the CE now added at its end.
        if (open_ce_ >= 0) set_open_ce_length(area_used() + ce_size);
        open_ce_ = position();
        append_entry(make_entry<susp::ce_entry>('C', 'E'));
        area_start_ = position();
        record_base_ = 0;
        if (main_length_ == 0) main_length_ = position();
        limit_ = continuation_limit;
    }

    // The last area's CE gets the area's final length.
    void close() {
        if (open_ce_ >= 0) set_open_ce_length(area_used());
    }

  private:
    void set_open_ce_length(int length) {
        iso_put_both32(at(open_ce_) + offsetof(susp::ce_entry, length), static_cast<uint32_t>(length));
    }

    std::vector<uint8_t>& bytes_;
    int area_start_ = 0;
    int main_length_ = 0;
    int limit_ = main_area_limit;
    int record_base_ = 0;
    int open_ce_ = -1;  // position of the CE that opened the current area
};

uint8_t output_name_byte(const run_charsets& charsets, uint8_t c, const charset_table* from) {
    // Without selected tables (runs before charset selection) names pass as they are.
    uint8_t out = from && charsets.output ? convert_byte(c, from, charsets.output) : c;
    return out == '/' ? '_' : out;
}

// NM entries for name: pieces sized to fit the current area, every piece that
// does not complete the name followed by a new continuation area.
void write_name(const run_charsets& charsets, su_work_area& work, const std::string& name,
                const charset_table* from) {
    work.ask(6, "NM", 355);
    int left = static_cast<int>(name.size());
    size_t next = 0;
    while (true) {
        int r = left;
        bool short_piece = false;
        // 33: the NM header (5) and room for a CE (28).
        int fits = work.room() - static_cast<int>(sizeof(rrip::nm_entry));
        if (left > fits) {
            r = fits;
            short_piece = true;
        }
        if (r > rrip::nm_max_piece) {
            r = rrip::nm_max_piece;
            short_piece = true;
        }
        if (r < 0) fatal(-1, "Negative RR name length residual: %d\n", r);

        auto nm = make_entry<rrip::nm_entry>('N', 'M');
        nm.header.length = static_cast<uint8_t>(sizeof nm + r);
        nm.flags = r != left ? rrip::NM_CONTINUE : 0;
        work.append_entry(nm);
        uint8_t piece[rrip::nm_max_piece];
        for (int i = 0; i < r; i++)
            piece[i] = output_name_byte(charsets, static_cast<uint8_t>(name[next + i]), from);
        work.append(piece, static_cast<size_t>(r));
        next += r;
        left -= r;
        if (left == 0) break;
        if (short_piece) work.add_continuation("NM", 396);
    }
}

std::string read_link_target(const std::string& path) {
    if (path.empty()) return {};
    std::string buf(max_link_target, '\0');
    ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n <= 0) return {};
    buf.resize(static_cast<size_t>(n));
    // The text ends at its first NUL.
    buf.resize(std::strlen(buf.c_str()));
    return buf;
}

// SL entries for the link target. Components are taken one after the other;
// an entry ends when a continuation area is opened, when a piece of a
// component is cut for space, or when it reaches the 255 bytes its length
// byte allows; the rest of the link goes on in the next entry.
//
// Readers differ in what they put between two SL entries when the first one
// ends with a complete component: the Linux kernel a "/", as RRIP 1.12 means
// it, libarchive nothing. So an entry that the link goes on from always ends
// in a component record with CONTINUE, which both read alike: mostly the
// last component is cut and goes on in the next entry; behind a "..", "." or
// root record, or with -no-split-symlink-components, an empty record with
// CONTINUE follows instead.
void write_link(const run_settings& settings, su_work_area& work, const std::string& target) {
    const size_t n = target.size();
    if (!settings.split_symlink_fields) {
        int w = 0;
        for (char c : target) w += c == '/' ? 4 : 1;
        if (w > 250)
            message("symbolic link ``%s'' to long for one SL System Use Field, splitting", target.c_str());
        work.ask(w + 20, "SL+", 514);
    }

    size_t pos = 0;              // first byte of the target not yet written
    bool mid_component = false;  // pos is inside an ordinary component that was cut
    while (pos < n) {
        work.ask(20, "SL", 518);
        const int entry_start = work.position();
        work.append_entry(make_entry<rrip::sl_entry>('S', 'L'));
        int entry_length = sizeof(rrip::sl_entry);

        // The entry's last component record: its place in the work area
        // (-1: none yet), where its text starts in the target, and whether it
        // goes on with a component begun before it.
        int last = -1;
        size_t last_text = 0;
        bool last_mid = false;
        auto add_record = [&](uint8_t flags, size_t text, int length, bool continues_component) {
            last = work.position();
            last_text = text;
            last_mid = continues_component;
            rrip::sl_component rec{flags, static_cast<uint8_t>(length)};
            work.append(&rec, sizeof rec);
            work.append(target.data() + text, length);
            entry_length += 2 + length;
        };
        // Makes the entry end in a record with CONTINUE before the link goes
        // on in another entry.
        auto seal = [&] {
            if (last < 0 || (work.at(last)[0] & rrip::SLC_CONTINUE)) return;
            const bool special = work.at(last)[0] != 0;
            const bool room = work.fits(2) && entry_length + 2 <= max_entry_length;
            // A whole component that fills the entry alone is cut even with
            // -no-split-symlink-components: moving it on would not make room.
            const bool alone = last == entry_start + static_cast<int>(sizeof(rrip::sl_entry));
            if (!special && (settings.split_symlink_components || (!room && alone))) {
                // The component's last byte goes on in the next entry.
                uint8_t* rec = work.at(last);
                rec[0] = rrip::SLC_CONTINUE;
                rec[1]--;
                pos = last_text + rec[1];
                mid_component = true;
                work.truncate(work.position() - 1);
                entry_length--;
                return;
            }
            if (!room) {
                // The last record moves on to the next entry and makes room.
                entry_length -= work.position() - last;
                work.truncate(last);
                pos = last_text;
                mid_component = last_mid;
            }
            rrip::sl_component empty{rrip::SLC_CONTINUE, 0};
            work.append(&empty, sizeof empty);
            entry_length += 2;
        };

        while (true) {
            size_t slash = target.find('/', pos);
            size_t end = slash == std::string::npos ? n : slash;
            std::string_view comp(target.data() + pos, end - pos);

            uint8_t special = 0;
            const char* label = nullptr;
            int place = 0;
            if (!mid_component) {
                if (comp == "..") {
                    special = rrip::SLC_PARENT, label = "SL-parent", place = 541;
                } else if (comp == ".") {
                    special = rrip::SLC_CURRENT, label = "SL-current", place = 559;
                } else if (comp.empty()) {
                    special = rrip::SLC_ROOT, label = "SL-root", place = 577;
                }
            }

            if (special) {
                if (entry_length + 2 > max_entry_length) {
                    seal();
                    break;
                }
                if (!work.fits(2)) {
                    seal();
                    work.add_continuation(label, place);
                    break;
                }
                add_record(special, pos, 0, false);
            } else {
                // Asking for the whole component only makes sense if it can
                // fit a fresh continuation area; otherwise it would open one
                // area after another.
                int want = 6;
                if (!settings.split_symlink_components) {
                    int whole = static_cast<int>(comp.size()) + 6;
                    if (whole + ce_size + static_cast<int>(sizeof(rrip::sl_entry)) <= continuation_limit)
                        want = whole;
                }
                if (!work.fits(want)) {
                    seal();
                    work.add_continuation("SL++", 601);
                    break;
                }
                const size_t start = pos;
                bool entry_ends = false;
                while (pos < end) {
                    int piece = static_cast<int>(std::min<size_t>(end - pos, rrip::sl_max_piece));
                    // 30: the component record header (2) and room for a CE.
                    bool area_full = false, entry_full = false;
                    int fits = work.room() - 2;
                    if (piece > fits) {
                        piece = fits;
                        area_full = true;
                    }
                    // A continuation area can hold more than one SL entry may:
                    // the piece then fills the entry and the component goes on
                    // in the next one.
                    int entry_room = max_entry_length - entry_length - 2;
                    if (piece > entry_room) {
                        piece = entry_room;
                        entry_full = true;
                        area_full = false;
                    }
                    if (piece <= 0) {
                        mid_component = mid_component || pos != start;
                        seal();
                        if (area_full) work.add_continuation("SL-path-split", 647);
                        entry_ends = true;
                        break;
                    }
                    add_record(pos + piece < end ? rrip::SLC_CONTINUE : 0, pos, piece,
                               mid_component || pos != start);
                    pos += piece;
                    if (area_full) work.add_continuation("SL-path-split", 647);
                    if (area_full || entry_full) break;
                }
                if (entry_ends) break;
                if (pos < end) {
                    mid_component = true;
                    break;
                }
                mid_component = false;
            }
            // The component is complete: step over its "/". A component at the
            // end of the text, or a "/" that is the last byte, ends the link.
            pos = end == n ? n : end + 1;
            if (pos >= n) break;
        }
        uint8_t* entry = work.at(entry_start);
        entry[offsetof(rrip::sl_entry, header.length)] = static_cast<uint8_t>(entry_length);
        if (pos < n) entry[offsetof(rrip::sl_entry, flags)] = rrip::SL_CONTINUE;
    }
}

// The ZF entry of a regular file that already holds zisofs-compressed data.
bool probe_zisofs(const std::string& path, zisofs::file_header& header) {
    if (path.empty()) return false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
    auto* p = reinterpret_cast<uint8_t*>(&header);
    while (got < sizeof header) {
        ssize_t r = read(fd, p + got, sizeof header - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    close(fd);
    return got == sizeof header && std::memcmp(header.magic, zisofs::magic, sizeof zisofs::magic) == 0;
}

bool is_dot_name(const std::string& name) { return name == "." || name == ".."; }

}  // namespace

uint16_t xa_attributes(uint32_t mode) {
    uint16_t a = 0x0800;  // mode 2 form 1
    if (mode & 0400) a |= 0x0001;
    if (mode & 0100) a |= 0x0004;
    if (mode & 0040) a |= 0x0010;
    if (mode & 0010) a |= 0x0040;
    if (mode & 0004) a |= 0x0100;
    if (mode & 0001) a |= 0x0400;
    if (S_ISDIR(mode)) a |= 0x8000;
    return a;
}

uint32_t build_system_use(tree_context& ctx, const std::string& whole_name, const std::string& rr_name,
                          dir_item* item, const struct stat& attributes, su_request extra) {
    const run_settings& settings = ctx.settings;
    const system_use_hooks& su_hooks = ctx.su_hooks;
    const mode_t mode = attributes.st_mode;
    su_work_area work(ctx.system_use_scratch);
    if (settings.xa_records) {
        cdxa::xa_record xa{};
        iso_put_msb16(xa.owner_group, attributes.st_gid);
        iso_put_msb16(xa.owner_user, attributes.st_uid);
        iso_put_msb16(xa.attributes, xa_attributes(mode));
        xa.signature[0] = 'X';
        xa.signature[1] = 'A';
        work.append_entry(xa);
    }

    if (item->item_flags & ITEM_NO_ISO) {
        item->su_data.clear();
        item->su_size = item->su_total_size = 0;
        return 0;
    }

    iso_record_image& rec = item->iso_record;
    int name_length = 1;
    if (!is_dot_name(rr_name)) name_length = static_cast<int>(strnlen(rec.name_text(), iso_dr::max_name));
    int record_length = static_cast<int>(iso9660::system_use_offset(static_cast<size_t>(name_length)));
    rec.header.file_id_length = static_cast<uint8_t>(name_length);
    rec.header.length = static_cast<uint8_t>(record_length);
    work.set_record_base(std::max(record_length, min_record_base));

    finder_entry_data finder;
    if (S_ISREG(mode) && settings.apple && item->mac && su_hooks.finder_data &&
        su_hooks.finder_data(*item, finder)) {
        work.ask(sizeof(apple_iso::aa_entry), "AA", 284);
        auto aa = make_entry<apple_iso::aa_entry>('A', 'A', 2);
        std::memcpy(aa.file_type, finder.file_type.data(), 4);
        std::memcpy(aa.file_creator, finder.file_creator.data(), 4);
        iso_put_msb16(aa.finder_flags, finder.finder_flags);
        work.append_entry(aa);
    }

    if (settings.rock_ridge) {
        if (has_request(extra, su_request::sp)) {
            auto sp = make_entry<susp::sp_entry>('S', 'P');
            sp.check_bytes[0] = 0xBE;
            sp.check_bytes[1] = 0xEF;
            sp.len_skp = settings.xa_records ? sizeof(cdxa::xa_record) : 0;
            work.append_entry(sp);
        }

        work.ask(sizeof(rrip::rr_entry), "RR", 326);
        const int rr_pos = work.position();
        work.append_entry(make_entry<rrip::rr_entry>('R', 'R'));
        uint8_t flags = 0;

        if (!is_dot_name(rr_name)) {
            if (settings.mac_name && item->mac && item->hfs_file_kind() != 0 && su_hooks.hfs_name)
                write_name(ctx.charsets, work, su_hooks.hfs_name(*item), ctx.charsets.hfs_input);
            else
                write_name(ctx.charsets, work, rr_name, ctx.charsets.input);
            flags |= rrip::RR_NM;
        }

        work.ask(sizeof(rrip::px_entry), "PX", 402);
        auto px = make_entry<rrip::px_entry>('P', 'X');
        px.file_mode.set(mode);
        px.links.set(static_cast<uint32_t>(attributes.st_nlink));
        px.user_id.set(attributes.st_uid);
        px.group_id.set(attributes.st_gid);
        work.append_entry(px);
        flags |= rrip::RR_PX;

        if (S_ISCHR(mode) || S_ISBLK(mode)) {
            // major()/minor() rather than bits 8-15 and 0-7 of the device id:
            // the same numbers for small devices, and not truncated for the
            // 12-bit majors and 20-bit minors of today's kernels.
            work.ask(sizeof(rrip::pn_entry), "PN", 427);
            auto pn = make_entry<rrip::pn_entry>('P', 'N');
            pn.dev_high.set(major(attributes.st_rdev));
            pn.dev_low.set(minor(attributes.st_rdev));
            work.append_entry(pn);
            flags |= rrip::RR_PN;
        }

        if (S_ISLNK(mode)) {
            write_link(settings, work, read_link_target(whole_name));
            flags |= rrip::RR_SL;
            rec.header.data_length.set(0);
        }

        work.ask(sizeof(rrip::tf_entry), "TF", 679);
        auto tf = make_entry<rrip::tf_entry>('T', 'F');
        tf.flags = rrip::TF_MODIFY | rrip::TF_ACCESS | rrip::TF_ATTRIBUTES;
        // A reproducible image holds only the modification time: the access
        // time moves whenever the tree is read, the change time whenever it
        // is copied, so neither survives to a second run or another machine.
        const bool reproducible = ctx.clock.fixed.has_value();
        ctx.clock.date7(tf.modify, attributes.st_mtime);
        ctx.clock.date7(tf.access, reproducible ? attributes.st_mtime : attributes.st_atime);
        ctx.clock.date7(tf.attributes, reproducible ? attributes.st_mtime : attributes.st_ctime);
        work.append_entry(tf);
        flags |= rrip::RR_TF;

        if (has_request(extra, su_request::re)) {
            work.ask(sizeof(rrip::re_entry), "RE", 705);
            work.append_entry(make_entry<rrip::re_entry>('R', 'E'));
            flags |= rrip::RR_RE;
        }
        // The locations are filled once the directories have their extents.
        if (has_request(extra, su_request::pl)) {
            work.ask(sizeof(rrip::location_entry), "PL", 715);
            work.append_entry(make_entry<rrip::location_entry>('P', 'L'));
            flags |= rrip::RR_PL;
        }
        if (has_request(extra, su_request::cl)) {
            work.ask(sizeof(rrip::location_entry), "CL", 728);
            work.append_entry(make_entry<rrip::location_entry>('C', 'L'));
            flags |= rrip::RR_CL;
        }

        zisofs::file_header header;
        if (settings.transparent_compression && S_ISREG(mode) && probe_zisofs(whole_name, header)) {
            work.ask(sizeof(zisofs::zf_entry), "ZF", 794);
            auto zf = make_entry<zisofs::zf_entry>('Z', 'F');
            zf.algorithm[0] = 'p';
            zf.algorithm[1] = 'z';
            zf.header_size = header.header_size;
            zf.block_size_log2 = header.block_size_log2;
            zf.uncompressed_size.set(iso_get_lsb32(header.uncompressed_size));
            work.append_entry(zf);
        }

        // An empty area for the extension record; its CE is aimed at the
        // record's sector when that is placed.
        if (has_request(extra, su_request::er_ce)) work.add_continuation("ER", 814);

        work.at(rr_pos)[offsetof(rrip::rr_entry, flags)] = flags;
        work.close();
    }

    item->su_data.assign(work.bytes(), ctx.records.system_use);
    item->su_total_size = static_cast<uint32_t>(work.position());
    item->su_size = work.has_ce() ? static_cast<uint32_t>(work.main_length()) : item->su_total_size;
    return item->su_total_size;
}

std::vector<uint8_t> build_extension_record(std::string_view identifier, std::string_view descriptor,
                                            std::string_view source, uint32_t& length) {
    size_t total = sizeof(susp::er_entry) + identifier.size() + descriptor.size() + source.size();
    // The entry's length is one byte (SUSP 1.12 4.1), so 255 is the real limit
    // well before the 2048 bytes of its sector.
    if (total > max_entry_length) fatal(-1, "Extension record too long\n");
    std::vector<uint8_t> sector(2048, 0);
    auto er = make_entry<susp::er_entry>('E', 'R');
    er.header.length = static_cast<uint8_t>(total);
    er.len_id = static_cast<uint8_t>(identifier.size());
    er.len_des = static_cast<uint8_t>(descriptor.size());
    er.len_src = static_cast<uint8_t>(source.size());
    er.ext_ver = 1;
    uint8_t* p = sector.data();
    std::memcpy(p, &er, sizeof er);
    p += sizeof er;
    for (std::string_view text : {identifier, descriptor, source}) {
        std::memcpy(p, text.data(), text.size());
        p += text.size();
    }
    length = static_cast<uint32_t>(total);
    return sector;
}

void rationalize_status(const run_settings& settings, struct stat& st) {
    if (!settings.rationalize_attributes) return;
    if (settings.force_uid) st.st_uid = settings.uid_value;
    if (settings.force_gid) st.st_gid = settings.gid_value;

    const mode_t mode = st.st_mode;
    bool change;
    if (S_ISREG(mode))
        change = settings.force_file_mode;
    else if (S_ISDIR(mode))
        change = settings.force_dir_mode;
    else
        change = settings.force_file_mode || settings.force_dir_mode;
    if (!change) return;

    if (S_ISREG(mode) && settings.file_mode_value != 0) {
        st.st_mode = S_IFREG | settings.file_mode_value;
    } else if (S_ISDIR(mode) && settings.dir_mode_value != 0) {
        st.st_mode = S_IFDIR | settings.dir_mode_value;
    } else {
        mode_t m = mode | 0444;
        if (mode & 0111) m |= 0555;
        st.st_mode = m & ~static_cast<mode_t>(07222);
    }
}
