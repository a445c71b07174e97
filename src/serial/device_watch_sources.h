// The two sources of the device watch, each with its platform calls in a file of its own.
// Internal to the serial layer.
#pragma once

#include <string>

namespace watch_sources {

// inotify on the device folder (when `devDir` is not empty) and the announcement folder (when
// `folder` is not empty).
struct Inotify {
    int fd = -1;
    int devWatch = -1;
    int announcementWatch = -1;
};
bool OpenInotify(Inotify& source, const std::string& devDir, const std::string& folder);
// Reads every pending event; true if a tty node or an announcement came or went.
bool TakeInotify(Inotify& source);
void CloseInotify(Inotify& source);

// udev's announcements of tty devices, sent once its rules have run (the node has its group and
// its links). Null when no udev daemon runs to send them.
struct UdevMonitor;
UdevMonitor* OpenUdevMonitor();
int UdevMonitorFd(const UdevMonitor* monitor);
// Reads every pending announcement; true if a tty device was added or removed.
bool TakeUdev(UdevMonitor* monitor);
void CloseUdevMonitor(UdevMonitor* monitor);

}  // namespace watch_sources
