/*
 * Opens the master side of a pseudo-terminal, whose other side is opened through `slavePath`.
 * ReadFromHost and WriteToHost pair poll with the non-blocking master. The line settings are read
 * and set through the master too, which on Linux reaches those of the slave side.
 */
#include "support/pty_pair.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern "C" {
int posix_openpt(int flags);
int grantpt(int fd);
int unlockpt(int fd);
char* ptsname(int fd);
}

PtyPair::PtyPair()
{
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    slavePath = ptsname(master);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair()
{
    CloseMaster();
}

void PtyPair::CloseMaster()
{
    if (master >= 0)
        close(master);
    master = -1;
}

std::vector<std::uint8_t> PtyPair::ReadFromHost(std::size_t count, std::chrono::milliseconds within)
{
    std::vector<std::uint8_t> got;
    auto deadline = std::chrono::steady_clock::now() + within;
    while (got.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        struct pollfd p {
            master, POLLIN, 0
        };
        // A timeout or an interruption goes back to the deadline check above.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        std::uint8_t buf[512];
        ssize_t n = read(master, buf, sizeof buf);
        // Everything read is kept, so the result may exceed `count`: asked for 4 with 10 waiting,
        // it returns 10.
        if (n > 0)
            got.insert(got.end(), buf, buf + n);
    }
    return got;
}

void PtyPair::WriteToHost(const std::vector<std::uint8_t>& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else {
            struct pollfd p {
                master, POLLOUT, 0
            };
            // A full buffer makes write fail at once; this waits up to 100 ms for room before the
            // next try.
            poll(&p, 1, 100);
        }
    }
}

unsigned PtyPair::HostRate() const
{
    struct termios2 tio {};
    ioctl(master, TCGETS2, &tio);
    // termios2 holds the rate as a plain number, not a B constant; it stays 0 when the ioctl
    // fails, as after CloseMaster.
    return tio.c_ospeed;
}

unsigned PtyPair::HostCflag() const
{
    struct termios2 tio {};
    ioctl(master, TCGETS2, &tio);
    return tio.c_cflag;
}

void PtyPair::SetHostCflag(unsigned cflag)
{
    struct termios2 tio {};
    ioctl(master, TCGETS2, &tio);
    // Replaces the whole word, so start from HostCflag and change only the bits meant.
    tio.c_cflag = cflag;
    ioctl(master, TCSETS2, &tio);
}

unsigned PtyPair::HostLflag() const
{
    struct termios2 tio {};
    ioctl(master, TCGETS2, &tio);
    return tio.c_lflag;
}
