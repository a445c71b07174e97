// Every inotify call of the device watch lives here.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "serial/device_watch_sources.h"

namespace watch_sources {
namespace {

// A file renamed into or out of a folder raises only the move events, so they count like creation
// and deletion.
constexpr std::uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

bool EndsWith(const std::string& text, const std::string& suffix)
{
    // The size must be strictly greater, so a bare ".port" fails; "12.port" (7 characters against
    // 5) is compared from index 2.
    return text.size() > suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool OpenInotify(Inotify& source, const std::string& devDir, const std::string& folder)
{
    CloseInotify(source);
    source.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (source.fd < 0)
        return false;
    if (!devDir.empty())
        source.devWatch = inotify_add_watch(source.fd, devDir.c_str(), kEntryEvents | IN_ONLYDIR);
    // A chip that writes its file in place is announced once the file is complete: IN_CLOSE_WRITE.
    if (!folder.empty())
        source.announcementWatch = inotify_add_watch(source.fd, folder.c_str(),
                                                     kEntryEvents | IN_CLOSE_WRITE | IN_ONLYDIR);
    // A watch left at -1 is a failure only if its folder was asked for; an empty path leaves it so
    // on purpose.
    if ((!devDir.empty() && source.devWatch < 0) ||
        (!folder.empty() && source.announcementWatch < 0)) {
        CloseInotify(source);
        return false;
    }
    return true;
}

bool TakeInotify(Inotify& source)
{
    if (source.fd < 0)
        return false;
    bool relevant = false;
    // Room for many events per read; one with the longest name (255 bytes) needs 272.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t got = read(source.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;  // EAGAIN: nothing more pending
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Step on before any `continue`, or the loop would stay on the same event; `len`
            // includes the name's padding.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // The overflow event carries wd -1, which an unused watch also holds, so it is handled
            // before the wd comparisons.
            if (event->mask & IN_Q_OVERFLOW) {
                relevant = true;
                continue;
            }
            const std::string name = event->len > 0 ? event->name : "";
            if (event->wd == source.devWatch)
                relevant |= name.rfind("tty", 0) == 0;
            else if (event->wd == source.announcementWatch)
                relevant |= EndsWith(name, ".port") || (event->mask & IN_IGNORED) != 0;
        }
    }
    return relevant;
}

void CloseInotify(Inotify& source)
{
    if (source.fd >= 0)
        close(source.fd);  // closing drops the watches with it
    // Back to -1 everywhere, so a repeated close does nothing and TakeInotify returns false.
    source = Inotify{};
}

}  // namespace watch_sources
