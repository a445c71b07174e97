// Every sysfs and device-folder read of port discovery lives here.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "serial/port_discovery.h"

namespace {

bool Exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string FirstLine(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    return line;
}

// ttyS2 before ttyS10: runs of digits compare by value.
bool NaturalLess(const std::string& a, const std::string& b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (da && db) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei])))
                ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej])))
                ++ej;
            std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

// Names listed in console/active ("tty0 ttyS0"): the consoles the kernel writes to now.
std::vector<std::string> ActiveConsoles(const std::string& ttyClass)
{
    std::ifstream file(ttyClass + "/console/active");
    std::vector<std::string> names;
    for (std::string name; file >> name;)
        names.push_back(name);
    return names;
}

}  // namespace

std::vector<std::string> ListSysfsSerialDevices(const std::string& ttyClass,
                                                const std::string& devDir)
{
    const std::vector<std::string> consoles = ActiveConsoles(ttyClass);
    std::vector<std::string> names;
    DIR* dir = opendir(ttyClass.c_str());
    if (dir == nullptr)
        return {};
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string tty = ttyClass + "/" + name;
        // Virtual consoles, pseudo-terminals and the like have no driver behind them.
        if (!Exists(tty + "/device/driver"))
            continue;
        // The kernel lists every on-board port it reserved; type 0 means no UART answered there.
        if (Exists(tty + "/type") && FirstLine(tty + "/type") == "0")
            continue;
        // Reconfiguring or toggling the lines of the system console would disturb it.
        if (FirstLine(tty + "/console") == "Y" ||
            std::find(consoles.begin(), consoles.end(), name) != consoles.end())
            continue;
        if (!Exists(devDir + "/" + name))
            continue;
        names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end(), NaturalLess);
    for (std::string& name : names)
        name = devDir + "/" + name;
    return names;
}

namespace {

std::string RealPath(const std::string& path)
{
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return {};
    std::string out = resolved;
    free(resolved);
    return out;
}

}  // namespace

std::string FindByIdLink(const std::string& devDir, const std::string& devicePath)
{
    const std::string device = RealPath(devicePath);
    const std::string folder = devDir + "/serial/by-id";
    DIR* dir = device.empty() ? nullptr : opendir(folder.c_str());
    if (dir == nullptr)
        return {};
    std::vector<std::string> links;
    while (dirent* entry = readdir(dir)) {
        const std::string link = folder + "/" + entry->d_name;
        if (entry->d_name[0] != '.' && RealPath(link) == device)
            links.push_back(link);
    }
    closedir(dir);
    // One adapter may have several (one per interface name); the first by name is kept.
    std::sort(links.begin(), links.end());
    return links.empty() ? std::string() : links.front();
}
