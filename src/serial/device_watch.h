// Notice of serial devices coming and going: tty nodes in /dev and the announcements of running
// virtual chips. The main frame re-applies the connection settings when TakeChanges says so.
//
// Offers: DeviceWatch, a readable descriptor for a socket notifier or poll, and TakeChanges.
// Called by: the main frame, and tests over a scratch folder.
// Threads: one thread at a time per DeviceWatch (the UI thread in the program).
#pragma once

#include <string>

class DeviceWatch {
public:
    DeviceWatch() = default;
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;
    ~DeviceWatch();

    // Watches `devDir` for tty-like nodes that are created or removed, and the announcement folder
    // for "<pid>.port" files that come or go. An empty `announcementFolder` means the one port
    // discovery reads (its override, else VirtualChipAnnouncementFolder()). A missing folder is
    // created (mode 0700, parents too). False, with nothing running, when either watch fails;
    // a second Start replaces the first.
    bool Start(const std::string& devDir = "/dev", const std::string& announcementFolder = "");
    // Readable while changes are pending; -1 when not started.
    int fd() const { return fd_; }
    // Reads every pending event without blocking; true if a relevant entry came or went (or the
    // kernel dropped events, which may have been relevant).
    bool TakeChanges();
    void Stop();

private:
    int fd_ = -1;
    int devWatch_ = -1;
    int announcementWatch_ = -1;
};
