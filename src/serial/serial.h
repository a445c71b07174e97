// The serial layer: the one serial port to the chip, the DTR/RTS reset sequences, port discovery.
//
// Offers: LinkTransport, the line under the boot-loader link, with the exchange written once over
// it (the acknowledgement wait, the quiet line after a failed exchange, the reset sequences);
// SerialPort, the product's LinkTransport (open with a typed error, configure 8E1 at any rate,
// flush-then-write, non-blocking and deadline reads); the 13 reset modes with LineDelay, the
// modem-line seam, and port discovery: ListSerialPorts with what the system knows of each port
// (PortInfo), EnumerateSerialPorts with their paths.
// Called by: the protocol layer (IspLink talks through a LinkTransport), the front ends, which own
// the SerialPort under their link (the program panel: Open, reset modes, port list and its
// tooltips; the command line and the production runner: Open and ports), the virtual chip (the
// modem-line seam, and its in-memory line, which is a LinkTransport too).
// Threads: one thread at a time per SerialPort. In the window the UI thread opens it and drives the
// lines, and a job's worker moves blocks while the UI thread waits; a production worker opens and
// uses a port of its own on its own thread. The modem-line observers may be called from
// whichever thread changes a line. Port discovery may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/message.h"

// ---- The window's words for a port that does not open (SerialPort::OpenError) -------------------
inline constexpr const char* kMsgChoosePort = KELBRI_TEXT("messages", "请选择COM口");
inline constexpr const char* kMsgChooseRate = KELBRI_TEXT("messages", "请选择波特率");
inline constexpr const char* kMsgOpenFailed = KELBRI_TEXT("messages", "打开COM失败!");

// ---- Modem-line seam --------------------------------------------------------------------------
// The line operation codes keep the numbers of the reset-mode tables.
enum LineCode : int { SETRTS = 3, CLRRTS = 4, SETDTR = 5, CLRDTR = 6 };

// Every DTR/RTS change of the program goes through ChangeModemLine. Observers see each change
// before the OS call, with the port's descriptor; a pseudo-terminal carries no modem lines, so this
// is how tests and the in-process virtual chip follow them.
using ModemLineObserver = std::function<void(int fd, LineCode code)>;
int AddModemLineObserver(ModemLineObserver observer);  // returns an id for removal
// A carrier sees each change as an observer does and returns true when it carries the line of
// `fd` itself (the in-process virtual chip is the board at the other end of its pseudo-terminal):
// the change then succeeds without the OS call, which a pseudo-terminal refuses.
using ModemLineCarrier = std::function<bool(int fd, LineCode code)>;
int AddModemLineCarrier(ModemLineCarrier carrier);  // removed with RemoveModemLineObserver
void RemoveModemLineObserver(int id);
// True when the change was carried or the OS accepted it; otherwise errno says why.
bool ChangeModemLine(int fd, LineCode code);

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
// Wire time of `bytes` characters at `rate` baud, 11 bits each (start, 8 data, parity, stop),
// rounded up: a window built on it is never shorter than the bytes need.
std::chrono::microseconds WireTime(std::size_t bytes, unsigned rate);

// ---- The line under the link ------------------------------------------------------------------
// What the boot-loader link needs of a line. A line provides the primitives; the exchange on top
// of them is the same for every line. Every wait of the exchange is taken on the line's own clock
// (Now, SleepUntil), so a line on virtual time runs a 30 s window in no time at all.
class LinkTransport {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~LinkTransport() = default;

    // -- what a line provides
    // Drops everything pending both ways, then hands the frame to the line; false when it cannot.
    virtual bool WriteFrame(const std::uint8_t* bytes, std::size_t count) = 0;
    // Takes what is already queued, at most 256 bytes, into `dest` (257 bytes of room, cleared).
    virtual std::size_t Read(std::uint8_t* dest) = 0;
    // As Read, but first waits until a byte is queued or the deadline passes.
    virtual std::size_t ReadBy(std::uint8_t* dest, TimePoint deadline) = 0;
    virtual unsigned Rate() const = 0;
    // True when nothing can go over the line: it is not open, or the device went away under it.
    virtual bool LineGone() const = 0;
    virtual TimePoint Now() const = 0;
    virtual void SleepUntil(TimePoint when) = 0;
    // One DTR/RTS step of a reset sequence; false when no line call was made or it was refused.
    virtual bool ChangeLine(LineCode code) = 0;

    // -- the exchange
    // Writes a frame; after a failed exchange it first waits for a quiet line.
    bool Write(const std::uint8_t* bytes, std::size_t count);
    // Waits for a read that begins with `ack` and returns its byte count; 0 when the window ended,
    // or at once on a read that begins with `nack`. The bytes are the protocol's. The window is
    // `window` plus the wire time of the last write and of the acknowledgement.
    std::size_t ReadUntilAck(std::uint8_t* dest, std::uint8_t ack, std::uint8_t nack,
                             std::chrono::milliseconds window = kAckWindow);
    // After a failed or unanswered exchange the next write first waits for a quiet line, so that a
    // late byte of the old exchange is not taken for the answer to the new one.
    void MarkExchangeFailed() { needsQuiet_ = true; }
    // Reads and drops until the line has been quiet for kQuietGap and `notBefore` has passed (at
    // most kQuietGiveUp beyond both); no quiet wait is owed afterwards.
    void WaitForQuietLine(TimePoint notBefore);
    // True when the last ReadUntilAck ended on a NACK rather than on silence.
    bool LastAckWasNack() const { return lastAckWasNack_; }
    // Drives the line sequence of `mode`; 0 when no line call was made.
    int ApplyResetMode(int mode);
    // The first line step of the last ApplyResetMode that was refused, with errno then (0 when
    // the line gave no reason); nullopt when every step went through.
    std::optional<int> ResetModeRefused() const { return resetRefused_; }

    static constexpr std::chrono::milliseconds kAckWindow{100};
    static constexpr std::chrono::milliseconds kQuietGap{10};
    // A stream that never pauses must not hold the next command longer than this.
    static constexpr std::chrono::seconds kQuietGiveUp{1};
    static constexpr std::chrono::microseconds kLineDelay{20};

protected:
    // A line just opened or closed owes no quiet wait.
    void ForgetExchange() { needsQuiet_ = false; }

private:
    std::size_t lastWriteCount_ = 0;
    bool needsQuiet_ = false;
    bool lastAckWasNack_ = false;
    std::optional<int> resetRefused_;
};

// ---- The port ---------------------------------------------------------------------------------
class SerialPort : public LinkTransport {
public:
    SerialPort() = default;
    ~SerialPort() override;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Why an Open failed; the window words each as a message box (kMsgChoosePort,
    // kMsgChooseRate, kMsgOpenFailed with the reason as its detail), the command line in English.
    enum class OpenError {
        None,
        NoPortName,  // the name is empty; the port is left as it was
        NoRate,      // the rate text is empty; the port is left as it was
        CannotOpen,  // the device did not open; the port is closed
    };
    struct OpenResult {
        OpenError error = OpenError::None;
        std::string reason;  // CannotOpen: the OS reason, e.g. "no such device: /dev/ttyUSB0"
        explicit operator bool() const { return error == OpenError::None; }
    };
    // Opens `portName` at the rate that `rateText` begins with (read as atoi reads it).
    [[nodiscard]] OpenResult Open(const std::string& portName, const std::string& rateText);
    // Raw 8-bit, even parity, 1 stop bit at `rate`; each OS call's failure is ignored.
    void Configure(unsigned rate);
    void Close();

    // LinkTransport. A write hands the block to the driver within about a second.
    bool WriteFrame(const std::uint8_t* bytes, std::size_t count) override;
    std::size_t Read(std::uint8_t* dest) override;
    std::size_t ReadBy(std::uint8_t* dest, TimePoint deadline) override;
    unsigned Rate() const override { return rate_; }
    bool LineGone() const override { return handle < 0 || lineGone_; }
    TimePoint Now() const override { return std::chrono::steady_clock::now(); }
    // Spins through waits too short for the scheduler, as LineDelay does.
    void SleepUntil(TimePoint when) override;
    // Skips the call while no port is open.
    bool ChangeLine(LineCode code) override;

    // Asks the device now: true when the open port has hung up and holds nothing more to read.
    bool HungUp() const;

    int isOpen = 0;
    int handle = -1;  // the open device; -1 when no port has been opened

private:
    unsigned rate_ = 0;
    bool lineGone_ = false;
};

// Why the open `port` does not run at `rate`: the adapter kept another rate (termios2 sets any
// rate, with no B constant needed, but an adapter may refuse it); nullopt when it runs at it.
// For the command line and the production runner, which take rates above the window's list.
std::optional<std::string> RateRefused(const SerialPort& port, const std::string& path,
                                       unsigned rate);

// nullopt when this user may read and write the device `path`; otherwise the group it belongs to
// (empty when unknown), which the user would join to open it.
std::optional<std::string> PermissionDeniedGroup(const std::string& path);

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
    std::string announcement;  // a virtual chip's announcement file, which names it
    std::string link;          // a virtual chip's own stable name (kelbri-vchip --link)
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
