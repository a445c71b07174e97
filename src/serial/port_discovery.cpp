// Which ports the panel offers: the machine's serial devices, then the running virtual chips.
#include "serial/port_discovery.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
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

namespace {

std::string ParentOf(const std::string& path)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : trimmed.substr(0, slash);
}

// Another user who may write in the folder, or who owns it, could announce a port of theirs and
// receive the firmware sent to it; so may one who can swap the folder through its parent.
std::string UnfitFolder(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return path + ": " + std::strerror(errno);
    if (S_ISLNK(st.st_mode))
        return path + " is a symbolic link";
    if (!S_ISDIR(st.st_mode))
        return path + " is not a folder";
    if (st.st_uid != geteuid())
        return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return path + " has mode " + mode + ", not 0700";
    }
    return {};
}

// The file holds a short line or two; anything longer is not an announcement.
constexpr std::size_t kMaxAnnouncement = 1024;

// The port's path from an announcement file, or empty; its second line, when there is one, in
// `more`. The file is opened without following a link and without waiting: a FIFO would hang the
// listing, a link to /dev/zero would never end.
std::string ReadAnnouncement(int folderFd, const char* name, std::string& more)
{
    int fd = openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat st {};
    char buffer[kMaxAnnouncement];
    ssize_t got = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
        do {
            got = read(fd, buffer, sizeof buffer);
        } while (got < 0 && errno == EINTR);
    }
    close(fd);
    if (got <= 0)
        return {};
    std::string path(buffer, static_cast<std::size_t>(got));
    const std::size_t end = path.find('\n');
    if (end == std::string::npos && static_cast<std::size_t>(got) == sizeof buffer)
        return {};
    if (end != std::string::npos) {
        const std::size_t next = path.find('\n', end + 1);
        if (next != std::string::npos)
            more = path.substr(end + 1, next - end - 1);
    }
    path.resize(std::min(end, path.size()));
    while (!path.empty() && (path.back() == '\r' || path.back() == ' '))
        path.pop_back();
    return path;
}

// A pseudo-terminal of this user: /dev/pts/<number>, a character device, not a link. (The
// serial open checks that it is a terminal before anything is written to it.) Not ptmx,
// whose open would make a new pair, and not another user's terminal.
bool IsOwnPseudoTerminal(const std::string& path)
{
    static const std::string prefix = "/dev/pts/";
    if (path.size() <= prefix.size() || path.size() > prefix.size() + 9 ||
        path.compare(0, prefix.size(), prefix) != 0 ||
        !std::all_of(path.begin() + static_cast<std::ptrdiff_t>(prefix.size()), path.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_uid == geteuid();
}

}  // namespace

std::string AnnouncementFolderProblem(const std::string& folder)
{
    // A trailing slash would make lstat follow a link.
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::string problem = UnfitFolder(path);
    if (problem.empty())
        problem = UnfitFolder(ParentOf(path));
    return problem;
}

std::string PrepareAnnouncementFolder(const std::string& folder)
{
    // mkdir -p; each new level 0700. What was there already is judged below, never changed.
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at == folder.size() || folder[at] == '/') {
            const std::string part = folder.substr(0, at);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                return part + ": " + std::strerror(errno);
        }
    }
    return AnnouncementFolderProblem(folder);
}

void WarnAboutAnnouncementFolder(const std::string& folder, const std::string& problem)
{
    static std::mutex mutex;
    static std::set<std::string> warned;
    std::lock_guard lock(mutex);
    if (!warned.insert(folder).second)
        return;
    std::fprintf(stderr, "%s: warning: ignoring the virtual chips announced in %s: %s\n",
                 program_invocation_short_name, folder.c_str(), problem.c_str());
}

std::vector<AnnouncedChip> ListAnnouncedChips(const std::string& folder)
{
    std::vector<std::pair<long, AnnouncedChip>> chips;
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0)
        return {};  // no chip has run yet
    if (std::string problem = AnnouncementFolderProblem(folder); !problem.empty()) {
        WarnAboutAnnouncementFolder(folder, problem);
        return {};
    }
    int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = folderFd < 0 ? nullptr : fdopendir(folderFd);
    if (dir == nullptr) {
        if (folderFd >= 0)
            close(folderFd);
        return {};
    }
    while (dirent* entry = readdir(dir)) {
        long pid = PidOfAnnouncement(entry->d_name);
        if (!ProcessAlive(pid))
            continue;  // a chip that was killed could not take its entry away
        std::string more;
        std::string path = ReadAnnouncement(folderFd, entry->d_name, more);
        if (!IsOwnPseudoTerminal(path))
            continue;
        // "link PATH": the chip's --link, named only while it still leads to the chip.
        std::string link;
        if (more.rfind("link /", 0) == 0) {
            link = more.substr(5);
            char target[kMaxAnnouncement];
            const ssize_t n = readlink(link.c_str(), target, sizeof target);
            if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != path)
                link.clear();
        }
        chips.push_back({pid, {folder + "/" + entry->d_name, std::move(path), std::move(link)}});
    }
    closedir(dir);
    std::sort(chips.begin(), chips.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<AnnouncedChip> found;
    for (auto& chip : chips)
        found.push_back(std::move(chip.second));
    return found;
}

std::vector<std::string> ListAnnouncedVirtualChips(const std::string& folder)
{
    std::vector<std::string> paths;
    for (AnnouncedChip& chip : ListAnnouncedChips(folder))
        paths.push_back(std::move(chip.path));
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
    for (AnnouncedChip& chip : ListAnnouncedChips(folder)) {
        PortInfo info;
        info.devicePath = chip.path;
        info.name = PortNameUnder(roots.devDir, chip.path);
        info.virtualChip = true;
        info.announcement = std::move(chip.announcement);
        info.link = std::move(chip.link);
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
