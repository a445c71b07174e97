// Which ports the panel offers: the machine's serial devices, then the running virtual chips.
#include "serial/port_discovery.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <utility>

namespace {

std::mutex& RootsMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::optional<PortDiscoveryRoots>& RootsOverride()
{
    static std::optional<PortDiscoveryRoots> roots;
    return roots;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool ProcessAlive(long pid)
{
    if (pid <= 0)
        return false;
    // EPERM: the process exists but belongs to someone else.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// "<digits>.port" gives the pid; anything else is not an announcement.
long PidOfAnnouncement(const std::string& name)
{
    static const std::string suffix = ".port";
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return -1;
    std::string digits = name.substr(0, name.size() - suffix.size());
    if (digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    return std::strtol(digits.c_str(), nullptr, 10);
}

}  // namespace

std::string VirtualChipAnnouncementFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] != '\0')
        return std::string(runtime) + "/kelbri/vchips";
    return "/tmp/kelbri-" + std::to_string(getuid()) + "/vchips";
}

void SetPortDiscoveryRoots(const PortDiscoveryRoots& roots)
{
    std::lock_guard lock(RootsMutex());
    RootsOverride() = roots;
}

void ResetPortDiscoveryRoots()
{
    std::lock_guard lock(RootsMutex());
    RootsOverride().reset();
}

PortDiscoveryRoots CurrentPortDiscoveryRoots()
{
    std::lock_guard lock(RootsMutex());
    return RootsOverride().value_or(PortDiscoveryRoots{});
}

std::vector<std::string> ListAnnouncedVirtualChips(const std::string& folder)
{
    std::vector<std::pair<long, std::string>> chips;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return {};
    while (dirent* entry = readdir(dir)) {
        long pid = PidOfAnnouncement(entry->d_name);
        if (!ProcessAlive(pid))
            continue;  // a chip that was killed could not take its entry away
        std::ifstream file(folder + "/" + entry->d_name);
        std::string path;
        if (!std::getline(file, path))
            continue;
        while (!path.empty() && (path.back() == '\r' || path.back() == ' '))
            path.pop_back();
        if (path.empty() || !Exists(path))
            continue;
        chips.emplace_back(pid, path);
    }
    closedir(dir);
    std::sort(chips.begin(), chips.end());
    std::vector<std::string> paths;
    for (auto& chip : chips)
        paths.push_back(std::move(chip.second));
    return paths;
}

std::string PortNameUnder(const std::string& devDir, const std::string& path)
{
    for (const std::string& folder : {devDir, std::string("/dev")}) {
        if (!folder.empty() && path.size() > folder.size() + 1 &&
            path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/')
            return path.substr(folder.size() + 1);
    }
    return path;
}

std::vector<PortInfo> ListSerialPortsIn(const PortDiscoveryRoots& roots)
{
    std::vector<PortInfo> ports;
    for (const std::string& path : ListSysfsSerialDevices(roots.ttyClass, roots.devDir)) {
        PortInfo info;
        info.devicePath = path;
        info.name = PortNameUnder(roots.devDir, path);
        DescribeFromUdev(roots.ttyClass, path.substr(path.rfind('/') + 1), info);
        // Without a udev daemon its links are still there when something else made them.
        if (info.byIdPath.empty())
            info.byIdPath = FindByIdLink(roots.devDir, path);
        ports.push_back(std::move(info));
    }
    const std::string folder = roots.announcementFolder.empty() ? VirtualChipAnnouncementFolder()
                                                                : roots.announcementFolder;
    for (const std::string& path : ListAnnouncedVirtualChips(folder)) {
        PortInfo info;
        info.devicePath = path;
        info.name = PortNameUnder(roots.devDir, path);
        info.virtualChip = true;
        ports.push_back(std::move(info));
    }
    return ports;
}

std::vector<PortInfo> ListSerialPorts()
{
    return ListSerialPortsIn(CurrentPortDiscoveryRoots());
}

std::string PortDevicePath(const std::string& name)
{
    if (name.empty() || name.front() == '/')
        return name;
    return CurrentPortDiscoveryRoots().devDir + "/" + name;
}

int EnumerateSerialPortsIn(const PortDiscoveryRoots& roots, std::string names[kMaxPorts])
{
    int count = 0;
    for (const PortInfo& port : ListSerialPortsIn(roots)) {
        if (count == kMaxPorts)
            break;
        names[count++] = port.devicePath;
    }
    return count;
}

int EnumerateSerialPorts(std::string names[kMaxPorts])
{
    return EnumerateSerialPortsIn(CurrentPortDiscoveryRoots(), names);
}
