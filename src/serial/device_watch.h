// Notice of serial devices coming and going: tty devices (through udev once its rules have run,
// else as nodes in the device folder) and the announcements of running virtual chips. Nothing
// else: a USB stick coming or going is not a serial device. The main frame re-applies the
// connection settings when TakeChanges says so.
//
// Offers: DeviceWatch, a readable descriptor for a socket notifier or poll, and TakeChanges.
// Called by: the main frame, and tests over a scratch folder.
// Threads: one thread at a time per DeviceWatch, whichever thread owns it (the window's UI thread,
// a production run's thread that waits for boards).
#pragma once

#include <string>

#include "serial/device_watch_sources.h"

class DeviceWatch {
public:
    DeviceWatch() = default;
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;
    ~DeviceWatch();

    // Watches for tty devices that come or go: through udev when `devDir` is /dev and a udev
    // daemon runs, else as tty-like nodes created or removed in `devDir`; and the announcement folder
    // for "<pid>.port" files that come or go. An empty `announcementFolder` means the one port
    // discovery reads (its override, else VirtualChipAnnouncementFolder()). A missing folder is
    // created (mode 0700, parents too); one that is not fit (see AnnouncementFolderProblem) is
    // not watched, with one warning line. False, with nothing running, when either watch fails;
    // a second Start replaces the first.
    bool Start(const std::string& devDir = "/dev", const std::string& announcementFolder = "");
    // Readable while changes are pending; -1 when not started.
    int fd() const { return fd_; }
    // True when udev, not the device folder, tells of the devices.
    bool UsesUdev() const { return udev_ != nullptr; }
    // Reads every pending event without blocking; true if a relevant entry came or went (or the
    // kernel dropped events, which may have been relevant).
    bool TakeChanges();
    void Stop();

private:
    int fd_ = -1;  // an epoll set over the sources
    watch_sources::Inotify inotify_;
    watch_sources::UdevMonitor* udev_ = nullptr;
};
