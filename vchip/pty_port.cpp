// Every pseudo-terminal, inotify, eventfd and poll call of the virtual chip lives here. termios2
// (asm/termbits.h) reads and sets any rate; it cannot meet <termios.h> in one file, so the tty is
// reached through ioctl only.
#include "vchip/pty_port.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace vchip::pty {
namespace {

// Takes the message from errno, so a caller that cleans up first must put errno back before
// calling.
[[noreturn]] void Fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

int Ioctl(int fd, unsigned long request, void* arg)
{
    int r;
    // A signal can interrupt the call before it is done, so only EINTR is retried; other errors go
    // back to the caller with errno intact.
    do {
        r = ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

Port OpenPort()
{
    Port port;
    port.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port.master < 0)
        Fail("posix_openpt");
    char name[128];
    if (grantpt(port.master) != 0 || unlockpt(port.master) != 0 ||
        ptsname_r(port.master, name, sizeof name) != 0) {
        // close may overwrite errno, so the cause of the failure is kept across it for Fail to
        // report.
        int err = errno;
        close(port.master);
        errno = err;
        Fail("pseudo-terminal setup");
    }
    port.path = name;
    port.slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port.slave < 0) {
        int err = errno;
        close(port.master);
        errno = err;
        Fail("open pseudo-terminal slave");
    }
    struct stat st {};
    fstat(port.slave, &st);
    // The device number identifies the slave whichever descriptor refers to it; IsSlave compares
    // against it.
    port.device = st.st_rdev;

    // Raw from the start, so that nothing the chip sends is echoed or translated before the host
    // configures the port itself.
    struct termios2 tio {};
    if (Ioctl(port.slave, TCGETS2, &tio) == 0) {
        tio.c_iflag = 0;
        tio.c_oflag = 0;
        tio.c_lflag = 0;
        // Both rate fields, output and input, are cleared before BOTHER goes into each; that makes
        // the kernel take the numbers in c_ospeed and c_ispeed.
        tio.c_cflag &=
            ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT) | CSIZE | PARENB | CSTOPB | HUPCL);
        tio.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
        tio.c_ispeed = tio.c_ospeed = 115200;
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        Ioctl(port.slave, TCSETS2, &tio);
    }

    // Opened after the chip's own open, so it reports the host's alone.
    port.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (port.watch >= 0 && inotify_add_watch(port.watch, name, IN_OPEN | IN_CLOSE) < 0) {
        close(port.watch);
        // A missing watch is not fatal: with -1 here ReadWatchEvents reports no events and ppoll
        // skips the entry.
        port.watch = -1;
    }
    return port;
}

void ClosePort(Port& port)
{
    if (port.watch >= 0)
        close(port.watch);
    if (port.slave >= 0)
        close(port.slave);
    if (port.master >= 0)
        close(port.master);
    // Back to -1 descriptors and an empty path, so a second call closes nothing.
    port = Port{};
}

// A rate the host set with BOTHER reads back here as itself in c_ospeed, as one set by a B
// constant does (checked on this kernel from 576000 to 3000000).
unsigned HostRate(const Port& port)
{
    struct termios2 tio {};
    if (port.master < 0 || Ioctl(port.master, TCGETS2, &tio) != 0)
        return 0;
    return tio.c_ospeed;
}

bool IsSlave(const Port& port, int fd)
{
    struct stat st {};
    // st_rdev means something only for device files, hence the S_ISCHR test before the comparison.
    return port.slave >= 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == port.device;
}

void ReleaseExclusive(const Port& port)
{
    if (port.slave >= 0)
        Ioctl(port.slave, TIOCNXCL, nullptr);
}

WatchEvents ReadWatchEvents(const Port& port)
{
    WatchEvents events;
    if (port.watch < 0)
        return events;
    alignas(inotify_event) char buffer[4096];
    // One read may not hold the whole queue, so it goes on until the non-blocking read has nothing
    // more to give.
    for (;;) {
        ssize_t n = read(port.watch, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (char* p = buffer; p < buffer + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            if (e->mask & IN_OPEN)
                ++events.opens;
            if (e->mask & IN_CLOSE)
                ++events.closes;
            // Records vary in length: a fixed header, then e->len bytes of name, which may be 0.
            p += sizeof(inotify_event) + e->len;
        }
    }
    return events;
}

std::size_t Unread(const Port& port)
{
    int n = 0;
    if (port.master < 0 || ioctl(port.master, FIONREAD, &n) != 0 || n < 0)
        return 0;
    return static_cast<std::size_t>(n);
}

long ReadSome(const Port& port, std::uint8_t* dest, std::size_t max)
{
    for (;;) {
        ssize_t r = read(port.master, dest, max);
        if (r >= 0)
            return static_cast<long>(r);
        if (errno == EINTR)
            continue;
        // An empty queue is no failure: it gives 0, and -1 is left for errors that waiting will
        // not cure.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return -1;
    }
}

std::size_t WriteSome(const Port& port, const std::uint8_t* bytes, std::size_t count)
{
    for (;;) {
        ssize_t r = write(port.master, bytes, count);
        if (r >= 0)
            return static_cast<std::size_t>(r);
        // Errors other than EINTR also give 0, so the result alone does not tell a full queue from
        // a failed port.
        if (errno != EINTR)
            return 0;
    }
}

int OpenWaker()
{
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        Fail("eventfd");
    return fd;
}

void Wake(int waker)
{
    // An eventfd takes exactly 8 bytes and adds them to its counter, so several wakes before the
    // next wait merge into one.
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = write(waker, &one, sizeof one);
}

void CloseWaker(int waker)
{
    if (waker >= 0)
        close(waker);
}

Ready WaitFor(int waker, const Port& port, std::chrono::nanoseconds timeout)
{
    // The order here fixes the indices used below. ppoll ignores a negative descriptor and leaves
    // its revents 0, so an absent master or watch is never ready.
    struct pollfd fds[3] = {{waker, POLLIN, 0}, {port.master, POLLIN, 0}, {port.watch, POLLIN, 0}};
    struct timespec ts {};
    struct timespec* limit = nullptr;
    if (timeout.count() >= 0) {
        // tv_nsec must stay below one second: 1500000000 ns becomes 1 s and 500000000 ns.
        ts.tv_sec = static_cast<time_t>(timeout.count() / 1000000000);
        ts.tv_nsec = static_cast<long>(timeout.count() % 1000000000);
        limit = &ts;
    }
    Ready ready;
    int r = ppoll(fds, 3, limit, nullptr);
    // A timeout and an interrupting signal both end here with nothing ready, so the wait can end
    // early.
    if (r <= 0)
        return ready;
    if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        // Reading sets the counter back to 0; otherwise the next wait would return at once.
        [[maybe_unused]] ssize_t n = read(waker, &count, sizeof count);
        ready.waker = true;
    }
    // Any event counts, hang-up and error included, so that a failing port also ends the wait.
    // Input and watch events are not consumed here; the caller has to read them.
    ready.input = fds[1].revents != 0;
    ready.watch = fds[2].revents != 0;
    return ready;
}

void TightenTimerSlack()
{
    // The slack is in nanoseconds; 1 is the smallest usable value, as 0 would restore the default.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
}

}  // namespace vchip::pty
