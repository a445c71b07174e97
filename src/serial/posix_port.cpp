// Every termios, ioctl and flock call of the serial port lives here.
//
// termios2 (asm/termbits.h) is used instead of <termios.h> because only it sets any rate
// (BOTHER): 14400, 76800, 128000 and 256000 have no Bxxx constant. The two headers cannot meet in
// one file, so this file speaks to the tty only through ioctl.
#include "serial/posix_port.h"

#include <optional>

#include "serial/serial.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace posix_port {

std::string GroupOf(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return {};
    if (struct group* g = getgrgid(st.st_gid))
        return g->gr_name;
    return std::to_string(st.st_gid);
}

namespace {

std::string ReasonFor(int err, const std::string& path)
{
    switch (err) {
    case EACCES:
    case EPERM: {
        std::string group = GroupOf(path);
        std::string reason = std::string("permission denied (") + std::strerror(err) + ")";
        if (!group.empty())
            reason += "; the device belongs to group \"" + group +
                      "\": add your user to it and log in again";
        return reason;
    }
    case EBUSY:
    case EWOULDBLOCK:
        return "device busy: another program holds " + path;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return "no such device: " + path;
    default:
        return std::strerror(err);
    }
}

int Ioctl(int fd, unsigned long request, void* arg)
{
    int r;
    do {
        r = ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

int OpenExclusive(const std::string& path, std::string* reason)
{
    // O_NONBLOCK: neither the open (carrier wait) nor any later read may block; O_NOCTTY: the port
    // must never become our controlling terminal.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (reason)
            *reason = ReasonFor(errno, path);
        return -1;
    }
    // Checked before any byte or modem-line change reaches it: a FIFO, /dev/null or any other
    // device that is not a terminal would take the sync byte and answer nothing.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || !isatty(fd)) {
        if (reason)
            *reason = "not a serial port: " + path;
        close(fd);
        return -1;
    }
    // TIOCEXCL keeps other opens out, but root ignores it; the advisory lock holds for root too
    // and for every program that follows the same convention.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (reason)
            *reason = ReasonFor(errno, path);
        close(fd);
        return -1;
    }
    Ioctl(fd, TIOCEXCL, nullptr);
    return fd;
}

void CloseDevice(int fd)
{
    if (fd >= 0) {
        // A pseudo-terminal outlives our close and would keep refusing every later open but
        // root's; a real port drops the flag on its last close anyway.
        Ioctl(fd, TIOCNXCL, nullptr);
        flock(fd, LOCK_UN);
        close(fd);
    }
}

// The termios masks are ints in the headers but the fields are unsigned.
constexpr tcflag_t Flags(unsigned bits)
{
    return static_cast<tcflag_t>(bits);
}

unsigned ConfigureDevice(int fd, unsigned rate)
{
    struct termios2 tio {};
    if (Ioctl(fd, TCGETS2, &tio) == 0) {
        // Raw mode: no input or output processing, no echo, no signals, reads return at once.
        tio.c_iflag &= ~Flags(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                              IXOFF | IXANY | INPCK);
        tio.c_oflag &= ~Flags(OPOST);
        tio.c_lflag &= ~Flags(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        // 8 data bits, 1 stop bit, receiver on, modem status ignored. HUPCL off: closing the port
        // must not drop DTR, which on many boards would reset the chip.
        tio.c_cflag &= ~Flags(CSIZE | CSTOPB | PARENB | PARODD | HUPCL | CRTSCTS);
        tio.c_cflag |= CS8 | CREAD | CLOCAL;
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        if (rate != 0) {
            tio.c_cflag &= ~Flags(CBAUD);
            tio.c_cflag |= BOTHER;
            tio.c_ispeed = rate;
            tio.c_ospeed = rate;
            tio.c_cflag &= ~Flags(CBAUD << IBSHIFT);
            tio.c_cflag |= BOTHER << IBSHIFT;
        }
        Ioctl(fd, TCSETS2, &tio);

        // Parity in a call of its own: a device that refuses it still gets raw mode and the rate.
        struct termios2 parity {};
        if (Ioctl(fd, TCGETS2, &parity) == 0) {
            parity.c_cflag |= PARENB;
            parity.c_cflag &= ~Flags(PARODD);
            Ioctl(fd, TCSETS2, &parity);
        }
    }

    // USB adapters hold short replies for up to 16 ms unless asked for low latency.
    struct serial_struct serial {};
    if (Ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags = static_cast<int>(static_cast<unsigned>(serial.flags) | ASYNC_LOW_LATENCY);
        Ioctl(fd, TIOCSSERIAL, &serial);
    }

    FlushBoth(fd);

    struct termios2 now {};
    if (Ioctl(fd, TCGETS2, &now) == 0)
        return now.c_ospeed;
    return 0;
}

void FlushBoth(int fd)
{
    Ioctl(fd, TCFLSH, reinterpret_cast<void*>(static_cast<long>(TCIOFLUSH)));
}

std::size_t QueuedBytes(int fd)
{
    int queued = 0;
    if (Ioctl(fd, FIONREAD, &queued) != 0 || queued < 0)
        return 0;
    return static_cast<std::size_t>(queued);
}

bool HungUp(int fd)
{
    // No events asked for: a hang-up or an error is reported whatever is asked.
    struct pollfd p {
        fd, 0, 0
    };
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) &&
           QueuedBytes(fd) == 0;
}

Wait WaitReadable(int fd, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return Wait::Timeout;
        struct timespec ts {};
        ts.tv_sec = left.count() / 1000000;
        ts.tv_nsec = (left.count() % 1000000) * 1000;
        struct pollfd p {
            fd, POLLIN, 0
        };
        int r = ppoll(&p, 1, &ts, nullptr);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return Wait::Gone;
        }
        if (r == 0)
            return Wait::Timeout;
        // A hung-up device may still flag POLLIN; only queued bytes make it worth reading.
        if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) && QueuedBytes(fd) == 0)
            return Wait::Gone;
        if (p.revents & POLLIN)
            return Wait::Readable;
    }
}

long ReadSome(int fd, std::uint8_t* dest, std::size_t max)
{
    for (;;) {
        ssize_t r = read(fd, dest, max);
        if (r >= 0)
            return static_cast<long>(r);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return -1;
    }
}

bool WriteAll(int fd, const std::uint8_t* bytes, std::size_t count,
              std::chrono::steady_clock::time_point deadline)
{
    std::size_t done = 0;
    while (done < count) {
        ssize_t r = write(fd, bytes + done, count - done);
        if (r > 0) {
            done += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return true;  // handed over as far as the driver takes it; the answer will tell
        struct pollfd p {
            fd, POLLOUT, 0
        };
        if (poll(&p, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR)
            return false;
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
            return false;
    }
    return true;
}

}  // namespace posix_port

std::optional<std::string> PermissionDeniedGroup(const std::string& path)
{
    if (access(path.c_str(), R_OK | W_OK) == 0 || (errno != EACCES && errno != EPERM))
        return std::nullopt;
    return posix_port::GroupOf(path);
}
