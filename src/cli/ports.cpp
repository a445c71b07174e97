/*
 * Lists the serial ports and turns what the user typed into a path to open. ResolvePort takes an
 * empty request as the only port present, a path as it stands, and a bare name as a device or
 * by-id name under the discovery root. It throws CommandError when nothing fits, and PortName
 * gives the short name for display.
 */
#include <sys/stat.h>

#include <cstdio>

#include "cli/cli.h"
#include "serial/port_discovery.h"
#include "serial/serial.h"

namespace cli {

namespace {

bool Exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string Joined(const std::vector<PortEntry>& ports)
{
    std::string text;
    for (const PortEntry& p : ports)
        text += (text.empty() ? "" : ", ") + p.path;
    return text;
}

}  // namespace

std::vector<PortEntry> ListPorts()
{
    std::vector<PortEntry> ports;
    for (const PortInfo& info : ListSerialPorts()) {
        PortEntry entry;
        entry.path = info.devicePath;
        entry.name = info.name;
        entry.byId = info.byIdPath;
        entry.virtualChip = info.virtualChip;
        // Two zero IDs mean the port has none, so both strings stay empty instead of reading
        // "0000".
        if (info.vendorId != 0 || info.productId != 0) {
            char id[8];
            std::snprintf(id, sizeof id, "%04x", info.vendorId);
            entry.vendorId = id;
            std::snprintf(id, sizeof id, "%04x", info.productId);
            entry.productId = id;
        }
        entry.manufacturer = info.manufacturer;
        entry.product = info.product;
        entry.serial = info.serial;
        entry.driver = info.driver;
        ports.push_back(entry);
    }
    return ports;
}

std::string PortName(const std::string& path)
{
    const std::string dev = CurrentPortDiscoveryRoots().devDir + "/";
    // With /dev as the root, /dev/ttyUSB0 becomes ttyUSB0. A path outside the root, or the root
    // alone, is returned whole.
    if (path.rfind(dev, 0) == 0 && path.size() > dev.size())
        return path.substr(dev.size());
    return path;
}

std::string ResolvePort(const std::string& requested)
{
    const std::string dev = CurrentPortDiscoveryRoots().devDir;
    if (requested.empty()) {
        std::vector<PortEntry> ports = ListPorts();
        if (ports.empty())
            throw CommandError(kExitNoConnection,
                               "no serial port found (is the adapter plugged in? see "
                               "kelbri-cli ports)");
        if (ports.size() > 1)
            throw CommandError(kExitUsage,
                               "several ports present, choose one with -p: " + Joined(ports));
        return ports.front().path;
    }
    // Text that starts as a path is never looked up under the root, so a missing path fails at
    // once.
    if (requested.front() == '/' || requested.rfind("./", 0) == 0) {
        if (!Exists(requested))
            throw CommandError(kExitNoConnection, "no such port: " + requested);
        return requested;
    }
    // The device name is tried before the by-id name, so it wins when both exist.
    for (const std::string& candidate :
         {PortDevicePath(requested), dev + "/serial/by-id/" + requested})
        if (Exists(candidate))
            return candidate;
    throw CommandError(kExitNoConnection, "no such port: " + requested + " (neither " + dev + "/" +
                                              requested + " nor " + dev + "/serial/by-id/" +
                                              requested + "; see kelbri-cli ports)");
}

}  // namespace cli
