// The device watch: its two sources behind one descriptor.
#include "serial/device_watch.h"

#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "serial/port_discovery.h"

namespace {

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
    if (std::string problem = PrepareAnnouncementFolder(folder); !problem.empty()) {
        struct stat st {};
        if (lstat(folder.c_str(), &st) != 0)
            return false;  // could not be made
        // Someone else's folder is never read; the machine's ports are still watched.
        WarnAboutAnnouncementFolder(folder, problem);
        folder.clear();
    }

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
