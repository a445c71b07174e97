// The device watch: its two sources behind one descriptor.
#include "serial/device_watch.h"

#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "serial/port_discovery.h"

namespace {

// mkdir -p with mode 0700: the folder and its parents hold one user's runtime files.
bool MakeFolder(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    std::size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolder(path.substr(0, slash)))
        return false;
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

bool AddToEpoll(int epoll, int fd)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

DeviceWatch::~DeviceWatch()
{
    Stop();
}

bool DeviceWatch::Start(const std::string& devDir, const std::string& announcementFolder)
{
    Stop();
    std::string folder = announcementFolder;
    if (folder.empty())
        folder = CurrentPortDiscoveryRoots().announcementFolder;
    if (folder.empty())
        folder = VirtualChipAnnouncementFolder();
    if (!MakeFolder(folder))
        return false;

    // udev tells of the machine's devices once their node is ready; a scratch folder, or a
    // machine without the daemon, is watched directly.
    if (devDir == "/dev")
        udev_ = watch_sources::OpenUdevMonitor();
    fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (fd_ < 0 || !watch_sources::OpenInotify(inotify_, udev_ ? std::string() : devDir, folder) ||
        !AddToEpoll(fd_, inotify_.fd) ||
        (udev_ && !AddToEpoll(fd_, watch_sources::UdevMonitorFd(udev_)))) {
        Stop();
        return false;
    }
    return true;
}

bool DeviceWatch::TakeChanges()
{
    // Both are read whole, so that the descriptor is quiet again afterwards.
    const bool nodes = watch_sources::TakeUdev(udev_);
    const bool files = watch_sources::TakeInotify(inotify_);
    return nodes || files;
}

void DeviceWatch::Stop()
{
    watch_sources::CloseInotify(inotify_);
    watch_sources::CloseUdevMonitor(udev_);
    udev_ = nullptr;
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}
