// Every libudev call of the device watch lives here.
#include <libudev.h>
#include <unistd.h>

#include <cstring>

#include "serial/device_watch_sources.h"

namespace watch_sources {

struct UdevMonitor {
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
};

UdevMonitor* OpenUdevMonitor()
{
    // Without the daemon no announcement ever comes, and the device folder is watched instead.
    if (access("/run/udev/control", F_OK) != 0)
        return nullptr;
    auto* source = new UdevMonitor;
    source->context = udev_new();
    if (source->context != nullptr)
        source->monitor = udev_monitor_new_from_netlink(source->context, "udev");
    if (source->monitor == nullptr ||
        udev_monitor_filter_add_match_subsystem_devtype(source->monitor, "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(source->monitor) < 0) {
        CloseUdevMonitor(source);
        return nullptr;
    }
    return source;
}

int UdevMonitorFd(const UdevMonitor* source)
{
    return source != nullptr ? udev_monitor_get_fd(source->monitor) : -1;
}

bool TakeUdev(UdevMonitor* source)
{
    if (source == nullptr)
        return false;
    bool relevant = false;
    // The socket does not block: receive answers null once nothing is pending.
    while (udev_device* device = udev_monitor_receive_device(source->monitor)) {
        const char* action = udev_device_get_action(device);
        const char* name = udev_device_get_sysname(device);
        if (action != nullptr && name != nullptr && std::strncmp(name, "tty", 3) == 0 &&
            (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0))
            relevant = true;
        udev_device_unref(device);
    }
    return relevant;
}

void CloseUdevMonitor(UdevMonitor* source)
{
    if (source == nullptr)
        return;
    if (source->monitor != nullptr)
        udev_monitor_unref(source->monitor);
    if (source->context != nullptr)
        udev_unref(source->context);
    delete source;
}

}  // namespace watch_sources
