// Every inotify call of the device watch lives here.
#include "serial/device_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "serial/port_discovery.h"

namespace {

constexpr std::uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() > suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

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

    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0)
        return false;
    devWatch_ = inotify_add_watch(fd_, devDir.c_str(), kEntryEvents | IN_ONLYDIR);
    // A chip that writes its file in place is announced once the file is complete: IN_CLOSE_WRITE.
    announcementWatch_ =
        inotify_add_watch(fd_, folder.c_str(), kEntryEvents | IN_CLOSE_WRITE | IN_ONLYDIR);
    if (devWatch_ < 0 || announcementWatch_ < 0) {
        Stop();
        return false;
    }
    return true;
}

bool DeviceWatch::TakeChanges()
{
    if (fd_ < 0)
        return false;
    bool relevant = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t got = read(fd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;  // EAGAIN: nothing more pending
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                relevant = true;
                continue;
            }
            const std::string name = event->len > 0 ? event->name : "";
            if (event->wd == devWatch_)
                relevant |= name.rfind("tty", 0) == 0;
            else if (event->wd == announcementWatch_)
                relevant |= EndsWith(name, ".port") || (event->mask & IN_IGNORED) != 0;
        }
    }
    return relevant;
}

void DeviceWatch::Stop()
{
    if (fd_ >= 0)
        close(fd_);  // closing drops the watches with it
    fd_ = -1;
    devWatch_ = -1;
    announcementWatch_ = -1;
}
