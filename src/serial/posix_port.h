// The POSIX calls behind SerialPort, kept in one place. Internal to the serial layer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace posix_port {

// Opens the device for exclusive use; -1 with a readable reason on failure.
int OpenExclusive(const std::string& path, std::string* reason);
void CloseDevice(int fd);
// The name of the group a device node belongs to (its number when it has no name; empty when the
// node cannot be read).
std::string GroupOf(const std::string& path);
// Raw 8 data bits, 1 stop bit, even parity at `rate` (0 keeps the device's rate). Returns the rate
// the device reports afterwards, 0 when it cannot tell.
unsigned ConfigureDevice(int fd, unsigned rate);
void FlushBoth(int fd);
std::size_t QueuedBytes(int fd);

// True when the device has hung up (gone away) and nothing it sent is left to read.
bool HungUp(int fd);

enum class Wait { Readable, Timeout, Gone };
Wait WaitReadable(int fd, std::chrono::steady_clock::time_point deadline);

// Reads without blocking; -1 on a device error (the device went away), 0 when nothing came.
long ReadSome(int fd, std::uint8_t* dest, std::size_t max);
// Hands the whole block to the driver by the deadline; false on a device error.
bool WriteAll(int fd, const std::uint8_t* bytes, std::size_t count,
              std::chrono::steady_clock::time_point deadline);

}  // namespace posix_port
