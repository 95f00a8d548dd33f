// Target texts of the device layer and what they open. Installed set-user-id, the program may
// open any device node as root; it then drives only CD/DVD devices (INQUIRY peripheral type 5),
// so that the privilege meant for the drive does not read a disk for the user.
#include "scsi/target.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/diag.h"

namespace {

// Resolves the text naming a drive into an opened scsi_drive, or prints the transports and devices
// for "help". open_target() strips the ATAPI prefix, tries the rest as an address and otherwise
// takes it as a node path. The opened transport then goes through drive_for_target(), which checks
// the device type when the process runs with ids other than the user's own. Failures return null,
// with the reason in error and errno.
constexpr const char atapi_prefix[] = "ATAPI:";
constexpr const char remote_prefix[] = "REMOTE:";

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

void print_help() {
    message("Transports for reading a previous session from a drive:\n");
    message("  sg       Linux SCSI generic driver (SG_IO): bus,target,lun, /dev/sgN or /dev/srN\n");
    message("  ATAPI    ATA packet drives, on Linux through the same driver: ATAPI:bus,target,lun\n");
    message("A remote transport (REMOTE:) is not built in.\n");
    // Called without the denied flag, so nodes that cannot be opened are simply absent from the
    // list.
    std::vector<sg_device> devices = list_sg_devices();
    if (devices.empty()) return;
    message("Devices (bus,target,lun node type):\n");
    for (const sg_device& d : devices)
        message("  %d,%d,%d %s %d%s\n", d.address.bus, d.address.target, d.address.lun, d.node.c_str(),
                d.type, d.type == 5 ? " (CD/DVD)" : "");
}

// SPC-4 6.4: INQUIRY, standard data; the peripheral device type is the low 5 bits of byte 0.
bool is_optical_drive(scsi_transport& transport) {
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
    uint8_t data[36] = {};
    scsi_command command;
    command.cdb = cdb;
    command.direction = data_direction::from_device;
    command.data = data;
    command.timeout_ms = 10000;
    command_result r = transport.execute(command);
    // At least one byte must have arrived for data[0] to mean anything. The top three bits are the
    // peripheral qualifier, and nonzero means no such device is connected: 0x05 passes, 0x25 does
    // not.
    return r.ok() && r.residual < sizeof data && (data[0] & 0x1F) == 0x05 && (data[0] >> 5) == 0;
}

}  // namespace

std::optional<scsi_address> parse_scsi_address(const std::string& text) {
    int numbers[3];
    const char* p = text.c_str();
    for (int i = 0; i < 3; ++i) {
        // strtol would skip blanks and accept a sign, so a digit is required first; "1, 0,0" is
        // refused.
        if (*p < '0' || *p > '9') return std::nullopt;
        char* end = nullptr;
        // strtol reports overflow only through errno and does not clear it on success.
        errno = 0;
        long value = std::strtol(p, &end, 10);
        if (errno != 0 || value > 0xFFFF) return std::nullopt;
        numbers[i] = static_cast<int>(value);
        p = end;
        if (i < 2) {
            if (*p != ',') return std::nullopt;
            ++p;
        }
    }
    if (*p != '\0') return std::nullopt;
    return scsi_address{numbers[0], numbers[1], numbers[2]};
}

std::unique_ptr<scsi_drive> open_target(const std::string& text, std::string& error) {
    error.clear();
    if (text == "help") {
        print_help();
        errno = 0;
        return nullptr;
    }
    if (starts_with(text, remote_prefix)) {
        error = "Remote targets (REMOTE:) are not supported: no remote transport is built in";
        errno = EPROTONOSUPPORT;
        return nullptr;
    }
    // sizeof counts the terminating zero, hence the minus one: six characters are removed.
    std::string rest = starts_with(text, atapi_prefix) ? text.substr(sizeof atapi_prefix - 1) : text;
    std::unique_ptr<scsi_transport> transport;
    // An address is tried first, so a relative path that looks like "1,0,0" is never opened as a
    // node.
    if (std::optional<scsi_address> address = parse_scsi_address(rest))
        transport = open_sg_address(*address, error);
    else
        transport = open_sg_node(rest, error);
    if (!transport) return nullptr;
    return drive_for_target(std::move(transport), text, error);
}

std::unique_ptr<scsi_drive> drive_for_target(std::unique_ptr<scsi_transport> transport,
                                             const std::string& text, std::string& error) {
    // With equal ids the user's own permissions decide, no INQUIRY is sent and any device type is
    // accepted.
    if ((geteuid() != getuid() || getegid() != getgid()) && !is_optical_drive(*transport)) {
        error = "'" + text + "' is not a CD/DVD drive";
        errno = EPERM;
        return nullptr;
    }
    return std::make_unique<scsi_drive>(std::move(transport));
}
