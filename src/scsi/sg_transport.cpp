// SG_IO on Linux (the sg driver's version 3 interface, which the block layer also offers on SCSI
// block devices): one ioctl per command, with the kernel's sense buffer, residual and host and
// driver status turned into a command_result.
#include "scsi/sg_transport.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Used when the driver does not say: what every SCSI host adapter moves in one command.
constexpr size_t fallback_transfer = 32768;

// Driver status values of the sg interface (driver_status, low nibble).
constexpr unsigned driver_ok = 0x00, driver_sense = 0x08, driver_timeout = 0x06;

class sg_transport final : public scsi_transport {
  public:
    sg_transport(int fd, bool generic_node) : fd_(fd), generic_node_(generic_node) {}
    ~sg_transport() override { ::close(fd_); }
    sg_transport(const sg_transport&) = delete;
    sg_transport& operator=(const sg_transport&) = delete;

    command_result execute(const scsi_command& command) override {
        command_result result;
        uint8_t sense[64] = {};
        sg_io_hdr_t hdr;
        std::memset(&hdr, 0, sizeof hdr);
        hdr.interface_id = 'S';
        hdr.cmd_len = static_cast<unsigned char>(command.cdb.size());
        hdr.cmdp = const_cast<unsigned char*>(command.cdb.data());
        hdr.dxfer_direction = command.direction == data_direction::none ? SG_DXFER_NONE : SG_DXFER_FROM_DEV;
        hdr.dxfer_len = static_cast<unsigned>(command.data.size());
        hdr.dxferp = command.data.empty() ? nullptr : command.data.data();
        hdr.mx_sb_len = sizeof sense;
        hdr.sbp = sense;
        hdr.timeout = command.timeout_ms;
        int rc;
        do rc = ::ioctl(fd_, SG_IO, &hdr);
        while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            result.transport_error = errno;
            return result;
        }
        result.status = hdr.status;
        result.residual = hdr.resid > 0 ? static_cast<size_t>(hdr.resid) : 0;
        if (hdr.sb_len_wr > 0)
            result.sense.assign(sense, sense + std::min<size_t>(hdr.sb_len_wr, sizeof sense));
        unsigned driver = hdr.driver_status & 0x0F;
        if (hdr.host_status != 0 || (driver != driver_ok && driver != driver_sense))
            result.transport_error = driver == driver_timeout ? ETIMEDOUT : EIO;
        // A device that reports sense data without its status still failed the command.
        if (result.status == 0 && !result.sense.empty() && (hdr.info & SG_INFO_OK_MASK) != SG_INFO_OK)
            result.status = 0x02;
        return result;
    }

    size_t max_transfer() const override {
        if (generic_node_) {
            // The sg driver answers in bytes.
            int bytes = 0;
            if (::ioctl(fd_, BLKSECTGET, &bytes) == 0 && bytes > 0) return static_cast<size_t>(bytes);
        } else {
            // A block device answers in 512-byte sectors.
            unsigned short sectors = 0;
            if (::ioctl(fd_, BLKSECTGET, &sectors) == 0 && sectors > 0) return size_t{sectors} * 512;
        }
        return fallback_transfer;
    }

    bool reserve_buffer(size_t bytes) override {
        // A block device has no reserved buffer; the kernel maps each transfer as it comes.
        if (!generic_node_) return true;
        int size = static_cast<int>(bytes);
        return ::ioctl(fd_, SG_SET_RESERVED_SIZE, &size) == 0;
    }

  private:
    int fd_;
    bool generic_node_;
};

// Write access is what the sg driver asks for commands outside its read-only list; reading
// needs none, so a node opened read-only still serves.
int open_node(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    return fd;
}

}  // namespace

std::unique_ptr<scsi_transport> open_sg_node(const std::string& path, std::string& error) {
    // Only device nodes are opened at all: opening a fifo or a file with the privilege the
    // program may hold for drives would be an effect of its own.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) {
        error = "'" + path + "' is not a SCSI device";
        errno = ENOTTY;
        return nullptr;
    }
    int fd = open_node(path);
    if (fd < 0) {
        int err = errno;
        error = "Cannot open '" + path + "'";
        errno = err;
        return nullptr;
    }
    int version = 0;
    bool node = ::fstat(fd, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
    if (!node || ::ioctl(fd, SG_GET_VERSION_NUM, &version) != 0 || version < 30000) {
        ::close(fd);
        error = "'" + path + "' is not a SCSI device";
        errno = ENOTTY;
        return nullptr;
    }
    return std::make_unique<sg_transport>(fd, S_ISCHR(st.st_mode));
}

std::vector<sg_device> list_sg_devices(bool* denied) {
    if (denied != nullptr) *denied = false;
    std::vector<std::pair<int, std::string>> nodes;
    if (DIR* dir = ::opendir("/dev")) {
        while (dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (std::strncmp(name, "sg", 2) != 0 || name[2] == '\0') continue;
            char* end = nullptr;
            long number = std::strtol(name + 2, &end, 10);
            if (*end != '\0' || number < 0) continue;
            nodes.emplace_back(static_cast<int>(number), std::string("/dev/") + name);
        }
        ::closedir(dir);
    }
    std::sort(nodes.begin(), nodes.end());
    std::vector<sg_device> devices;
    for (const auto& [number, node] : nodes) {
        int fd = open_node(node);
        if (fd < 0) {
            if (denied != nullptr && (errno == EACCES || errno == EPERM)) *denied = true;
            continue;
        }
        sg_scsi_id id;
        std::memset(&id, 0, sizeof id);
        if (::ioctl(fd, SG_GET_SCSI_ID, &id) == 0)
            devices.push_back({node, {id.host_no, id.scsi_id, id.lun}, id.scsi_type});
        ::close(fd);
    }
    return devices;
}

std::unique_ptr<scsi_transport> open_sg_address(const scsi_address& address, std::string& error) {
    bool denied = false;
    for (const sg_device& device : list_sg_devices(&denied)) {
        const scsi_address& a = device.address;
        if (a.bus == address.bus && a.target == address.target && a.lun == address.lun)
            return open_sg_node(device.node, error);
    }
    char text[96];
    std::snprintf(text, sizeof text, "No SCSI device at %d,%d,%d%s", address.bus, address.target, address.lun,
                  denied ? " among the /dev/sg* nodes this user may open" : "");
    error = text;
    errno = denied ? EACCES : ENODEV;
    return nullptr;
}
