// Port discovery, the parts beyond EnumerateSerialPorts: where running virtual chips announce
// themselves, and the roots the discovery reads, which tests point at a scratch tree.
//
// Offers: VirtualChipAnnouncementFolder (the one rule the virtual chip writes by and discovery
// reads by), PortDiscoveryRoots with a process-wide override, EnumerateSerialPortsIn and
// ListSerialPortsIn, the two sources on their own, and the pieces of a PortInfo (its name, its
// by-id link, what udev knows).
// Called by: EnumerateSerialPorts (serial.h), the virtual chip, and tests.
// Threads: any; the override is guarded.
#pragma once

#include <string>
#include <vector>

#include "serial/serial.h"

// ${XDG_RUNTIME_DIR}/kelbri/vchips, or /tmp/kelbri-<uid>/vchips when XDG_RUNTIME_DIR is unset or
// empty. A running chip keeps "<pid>.port" there, whose first line is its pseudo-terminal's path.
std::string VirtualChipAnnouncementFolder();

// Why `folder` may not hold announcements (empty when it may): it and its parent must be folders,
// not links, owned by this user and closed to everyone else (no group or other bits).
std::string AnnouncementFolderProblem(const std::string& folder);
// Creates what is missing of `folder` with mode 0700, then judges it as above.
std::string PrepareAnnouncementFolder(const std::string& folder);
// One warning line on standard error per folder and process.
void WarnAboutAnnouncementFolder(const std::string& folder, const std::string& problem);

struct PortDiscoveryRoots {
    std::string ttyClass = "/sys/class/tty";
    std::string devDir = "/dev";
    std::string announcementFolder;  // empty: VirtualChipAnnouncementFolder() at the time of use
};

// EnumerateSerialPorts reads these roots; tests install a scratch tree and reset it afterwards.
void SetPortDiscoveryRoots(const PortDiscoveryRoots& roots);
void ResetPortDiscoveryRoots();
PortDiscoveryRoots CurrentPortDiscoveryRoots();

int EnumerateSerialPortsIn(const PortDiscoveryRoots& roots, std::string names[kMaxPorts]);
std::vector<PortInfo> ListSerialPortsIn(const PortDiscoveryRoots& roots);

// The name of `path` under `devDir`, else under /dev ("ttyUSB0", "pts/3"); else the path itself.
std::string PortNameUnder(const std::string& devDir, const std::string& path);

// Device paths (devDir/<name>) of the ttys with hardware behind them, in natural order of their
// names (ttyS2 before ttyS10). Skipped: ttys without a driver (virtual consoles), ports whose UART
// type reads 0 (the kernel lists on-board ports it found no chip for), the active system console,
// and names without a device node.
std::vector<std::string> ListSysfsSerialDevices(const std::string& ttyClass,
                                                const std::string& devDir);

// Pseudo-terminal paths of the announced virtual chips whose process is alive, by process id.
// Only a fit folder is read (else one warning line), only regular files of this user of at most
// a line, and only paths /dev/pts/<n> of a character device that belongs to this user.
std::vector<std::string> ListAnnouncedVirtualChips(const std::string& folder);
// The same, each with the announcement file that names it (folder/<pid>.port).
struct AnnouncedChip {
    std::string announcement;
    std::string path;
    std::string link;  // the chip's --link to its path, announced as a second line "link PATH"
};
std::vector<AnnouncedChip> ListAnnouncedChips(const std::string& folder);

// The link under devDir/serial/by-id that leads to `devicePath`; empty when there is none.
std::string FindByIdLink(const std::string& devDir, const std::string& devicePath);

// What udev knows of the tty `name` of the class folder `ttyClass`: the USB ids and strings of
// the adapter (its own, else the hardware database's), its serial number, the port's driver and
// its by-id link. Fills only what udev knows; a class folder outside /sys gives nothing.
void DescribeFromUdev(const std::string& ttyClass, const std::string& name, PortInfo& info);
