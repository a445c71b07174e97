// The serial layer: the one serial port to the chip, the DTR/RTS reset sequences, port discovery.
//
// Offers: SerialPort (open with its messages, configure 8E1 at any rate, flush-then-write,
// non-blocking and deadline reads, the acknowledgement wait), the 13 reset modes with LineDelay,
// the modem-line seam, and port discovery: ListSerialPorts with what the system knows of each
// port (PortInfo), EnumerateSerialPorts with their paths.
// Called by: the protocol layer (IspLink owns the SerialPort), the program panel (Open, reset
// modes, port list and its tooltips), the command line (ports) and the virtual chip's in-process
// tests (the modem-line seam).
// Threads: one thread at a time per SerialPort; the UI thread opens it and drives the lines, a job's
// worker thread moves blocks while the UI thread waits. The modem-line observers may be called from
// whichever thread changes a line. Port discovery may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/message.h"

// ---- Messages of the port ---------------------------------------------------------------------
inline constexpr const char* kMsgChoosePort = "请选择COM口";
inline constexpr const char* kMsgChooseRate = "请选择波特率";
inline constexpr const char* kMsgOpenFailed = "打开COM失败!";

// ---- Modem-line seam --------------------------------------------------------------------------
// The line operation codes keep the numbers of the reset-mode tables.
enum LineCode : int { SETRTS = 3, CLRRTS = 4, SETDTR = 5, CLRDTR = 6 };

// Every DTR/RTS change of the program goes through ChangeModemLine. Observers see each change
// before the OS call, with the port's descriptor; a pseudo-terminal carries no modem lines, so this
// is how tests and the in-process virtual chip follow them.
using ModemLineObserver = std::function<void(int fd, LineCode code)>;
int AddModemLineObserver(ModemLineObserver observer);  // returns an id for removal
void RemoveModemLineObserver(int id);
bool ChangeModemLine(int fd, LineCode code);  // true when the OS accepted the change

// ---- Reset modes ------------------------------------------------------------------------------
enum ResetMode : int {
    NoLineControl = 0,
    DtrLowReset,
    DtrLowResetRtsLowBoot,
    DtrLowResetRtsHighBoot,
    DtrHighReset,
    DtrHighResetRtsLowBoot,
    DtrHighResetRtsHighBoot,
    RtsLowReset,
    RtsLowResetDtrLowBoot,
    RtsLowResetDtrHighBoot,
    RtsHighReset,
    RtsHighResetDtrLowBoot,
    RtsHighResetDtrHighBoot,
};
inline constexpr int kResetModeCount = 13;
extern const char* const kResetModeTexts[kResetModeCount];

// Busy-waits at least 20 µs on a steady clock: a sleep cannot give gaps that short.
void LineDelay();

// ---- Timing -----------------------------------------------------------------------------------
// Wire time of `bytes` characters at `rate` baud, 11 bits each (start, 8 data, parity, stop).
std::chrono::microseconds WireTime(std::size_t bytes, unsigned rate);

// ---- The port ---------------------------------------------------------------------------------
class SerialPort {
public:
    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens `portName` at the rate that `rateText` begins with (read as atoi reads it). Shows
    // kMsgChoosePort / kMsgChooseRate (port unchanged) or kMsgOpenFailed (port closed) through the
    // owner; the OS reason goes with the last as its detail.
    bool Open(const std::string& portName, const std::string& rateText, MessageOwner* owner);
    // Raw 8-bit, even parity, 1 stop bit at `rate`; each OS call's failure is ignored.
    void Configure(unsigned rate);
    // Drops everything pending both ways, then hands the block to the driver (at most ~1 s).
    bool Write(const std::uint8_t* bytes, std::size_t count);
    // Takes what is already queued, at most 256 bytes, into `dest` (257 bytes of room, cleared).
    std::size_t Read(std::uint8_t* dest);
    // As Read, but first waits until a byte is queued or the deadline passes.
    std::size_t ReadBy(std::uint8_t* dest, std::chrono::steady_clock::time_point deadline);
    // Waits for a read that begins with ACK (0x79) and returns its byte count; 0 when the window
    // ended, or at once on a NACK. The window is `window` plus the wire time of the last write and
    // of the acknowledgement.
    std::size_t ReadUntilAck(std::uint8_t* dest, std::chrono::milliseconds window = kAckWindow);
    void Close();

    // Drives the line sequence of `mode` on this port; 0 when no line call was made.
    int ApplyResetMode(int mode);

    // After a failed or unanswered exchange the next write first waits for a quiet line, so that a
    // late byte of the old exchange is not taken for the answer to the new one.
    void MarkExchangeFailed() { needsQuiet_ = true; }
    // True when the last ReadUntilAck ended on a NACK rather than on silence.
    bool LastAckWasNack() const { return lastAckWasNack_; }
    // True once the device has gone away under an open port (adapter pulled).
    bool LineGone() const { return lineGone_; }
    // Asks the device now: true when the open port has hung up and holds nothing more to read.
    bool HungUp() const;
    unsigned Rate() const { return rate_; }
    std::string OpenError() const { return openError_; }  // the OS reason of the last failed Open

    static constexpr std::chrono::milliseconds kAckWindow{100};
    static constexpr std::chrono::milliseconds kQuietGap{10};

    int isOpen = 0;
    int handle = -1;  // the open device; -1 when no port has been opened

private:
    void WaitForQuietLine();

    unsigned rate_ = 0;
    std::size_t lastWriteCount_ = 0;
    bool needsQuiet_ = false;
    bool lastAckWasNack_ = false;
    bool lineGone_ = false;
    std::string openError_;
};

// ---- Port discovery ---------------------------------------------------------------------------
inline constexpr int kMaxPorts = 20;

// What the system knows of one port. Text fields are empty and ids 0 where it knows nothing (a
// virtual chip, an on-board port, a machine without udev).
struct PortInfo {
    std::string devicePath;      // what Open takes: /dev/ttyUSB0, /dev/pts/3
    std::string name;            // the name under /dev: ttyUSB0, pts/3
    std::string byIdPath;        // the stable /dev/serial/by-id/... link to it
    std::uint16_t vendorId = 0;  // USB ids of the adapter
    std::uint16_t productId = 0;
    std::string manufacturer;  // the adapter's own words, else the hardware database's
    std::string product;
    std::string serial;
    std::string driver;  // the kernel driver of the port
    bool virtualChip = false;
};

// The serial devices of this machine, then the running virtual chips, in discovery order; all
// of them (EnumerateSerialPorts keeps the first kMaxPorts).
std::vector<PortInfo> ListSerialPorts();
// The device a port name given by the user stands for: an absolute path as it is, else the name
// under the device folder (/dev/ttyUSB1 for "ttyUSB1").
std::string PortDevicePath(const std::string& name);

// Fills `names` (kMaxPorts entries) with the device paths of ListSerialPorts; returns how many
// were stored.
int EnumerateSerialPorts(std::string names[kMaxPorts]);
