// The POSIX calls behind the virtual chip's port, kept in one place: the pseudo-terminal pair, the
// rate the host set, the watch on the host's opens and closes, waking and waiting. Internal to
// vchip.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vchip::pty {

struct Port {
    int master = -1;
    int slave = -1;  // held by the chip so the line never hangs up between the host's opens
    int watch = -1;  // inotify descriptor for the slave's opens and closes
    dev_t device = 0;
    std::string path;
};

// A fresh pair in raw mode at 115200 baud; throws std::system_error when none can be had.
Port OpenPort();
void ClosePort(Port& port);

// The rate the host set, as the master sees it; 0 when it cannot be read.
unsigned HostRate(const Port& port);
// True when `fd` is a descriptor of this port's slave.
bool IsSlave(const Port& port, int fd);
// Lets the next open through: a pseudo-terminal keeps the exclusive flag after its holder closed.
void ReleaseExclusive(const Port& port);

// How many times the host opened and closed the slave since the last call.
struct WatchEvents {
    int opens = 0;
    int closes = 0;
};
WatchEvents ReadWatchEvents(const Port& port);

// Reads what the host wrote, without blocking; -1 once the port is unusable.
long ReadSome(const Port& port, std::uint8_t* dest, std::size_t max);
// Bytes the host wrote that are not read yet.
std::size_t Unread(const Port& port);
// Writes without blocking; the number of bytes taken (0 when the host's queue is full).
std::size_t WriteSome(const Port& port, const std::uint8_t* bytes, std::size_t count);

// An eventfd that wakes the chip's thread.
int OpenWaker();
void Wake(int waker);
void CloseWaker(int waker);

struct Ready {
    bool waker = false;
    bool input = false;
    bool watch = false;
};
// Waits until something is ready or `timeout` passed (negative: no limit; zero: just look).
Ready WaitFor(int waker, const Port& port, std::chrono::nanoseconds timeout);

// Timers of the calling thread fire on time instead of up to 50 µs late.
void TightenTimerSlack();

}  // namespace vchip::pty
