// The boot-loader protocol: frames, the command exchange and one operation per command.
//
// Offers: IspLink, which talks only through the LinkTransport it is given (the front end's
// serial port, or the in-memory line of a test); frame builders for tests and the virtual chip.
// Called by: the device core (src/device); the front ends, which own and open the port under it
// and run reset modes.
// Threads: one thread at a time per IspLink. In the window the UI thread connects and a job's
// worker thread runs the job while the UI thread waits; in the command line its main thread; in a
// production run each worker has a link of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "serial/serial.h"

inline constexpr std::uint8_t kSync = 0x7F;
inline constexpr std::uint8_t kAck = 0x79;
inline constexpr std::uint8_t kNack = 0x1F;

enum CommandCode : std::uint8_t {
    CmdGet = 0x00,
    CmdGetVersion = 0x01,
    CmdGetId = 0x02,
    CmdReadMemory = 0x11,
    CmdGo = 0x21,
    CmdWriteMemory = 0x31,
    CmdErase = 0x43,
    CmdExtendedErase = 0x44,
    CmdWriteProtect = 0x63,
    CmdWriteUnprotect = 0x73,
    CmdReadoutProtect = 0x82,
    CmdReadoutUnprotect = 0x92,
};

// Frames, byte for byte as they go on the wire.
std::vector<std::uint8_t> CommandFrame(std::uint8_t code);
std::vector<std::uint8_t> AddressFrame(std::uint32_t address);
std::vector<std::uint8_t> CountFrame(int count);                           // count 1..256
std::vector<std::uint8_t> DataFrame(const std::uint8_t* data, int count);  // count 1..256
// Extended Erase (0x44) of everything (0xFFFF), or of bank 1 (0xFFFE) or bank 2 (0xFFFD).
std::vector<std::uint8_t> MassEraseFrame();
std::vector<std::uint8_t> BankEraseFrame(int bank);
// Erase (0x43) of everything: 0xFF and its complement.
std::vector<std::uint8_t> GlobalEraseFrame();
// Erase (0x43) of 1 to 255 pages: N-1, the one-byte page numbers, their XOR.
std::vector<std::uint8_t> EraseFrame(const std::vector<std::uint8_t>& pages);

// Why the last operation of an IspLink failed.
enum class LinkError {
    None,        // it succeeded
    NoAnswer,    // nothing came within the window
    Nack,        // the boot loader refused a frame
    ShortReply,  // the reply began but stopped short within its window
    Malformed,   // the reply came whole but is not what the command answers
    LineGone,    // the port went away (adapter pulled) or could not be written
    BadRequest,  // the caller asked for something the command cannot carry (count out of range)
};

struct LinkFailure {
    LinkError kind = LinkError::None;
    std::uint8_t command = 0;  // the command code, kSync for a synchronisation
    int frame = 0;  // which frame of the command failed: 0 the command itself, 1 the next
    std::size_t received = 0;  // bytes of the reply that had come
};

// A line that is not there: what a link without one talks to. Every write fails and nothing comes.
class NoLine final : public LinkTransport {
public:
    bool WriteFrame(const std::uint8_t*, std::size_t) override { return false; }
    std::size_t Read(std::uint8_t* dest) override;
    std::size_t ReadBy(std::uint8_t* dest, TimePoint) override { return Read(dest); }
    unsigned Rate() const override { return 0; }
    bool LineGone() const override { return true; }
    TimePoint Now() const override { return std::chrono::steady_clock::now(); }
    void SleepUntil(TimePoint when) override;
    bool ChangeLine(LineCode) override { return false; }
};

class IspLink {
public:
    // Without a line every command fails as over a port that went away, until UseLine gives one.
    IspLink() = default;
    explicit IspLink(LinkTransport& line) : line_(&line) {}
    IspLink(const IspLink&) = delete;
    IspLink& operator=(const IspLink&) = delete;

    bool SyncOnce();
    bool Sync();
    // Run by every command before its first frame. A sync that succeeded after an unanswered one
    // may have taken a late answer to the earlier 0x7F, while the chip read the later 0x7F as the
    // first byte of a command; this brings the chip's command parser back to idle first. False,
    // with lastFailure set, when the chip did not answer.
    bool SettleParser(std::uint8_t command);
    // Reply buffers: the reply plus 257 bytes of room.
    bool GetCommands(std::uint8_t* reply);  // at least 15 bytes collected
    bool GetVersion(std::uint8_t* reply);   // 5 bytes, [4] ACK
    bool GetId(std::uint8_t* reply);        // 5 bytes, [4] ACK
    bool ReadMemory(std::uint32_t address, int count, std::uint8_t* dest);
    bool WriteMemory(std::uint32_t address, int count, const std::uint8_t* source);
    // Erase everything with `command` (Erase 0x43 or Extended Erase 0x44, as Get listed).
    bool MassErase(std::uint8_t command = CmdExtendedErase);
    // Extended Erase of bank 1 or 2.
    bool EraseBank(int bank);
    // Erase (0x43) of the listed pages (1 to 255 page numbers below 256).
    bool ErasePagesShort(const std::vector<std::uint8_t>& pages);
    bool Unprotect(std::uint8_t code, std::uint8_t complement);
    // Drives the reset mode's line sequence on the link; 0 when no line call was made.
    int ApplyResetMode(int mode);

    // The line the commands go over; nullptr: none. Every wait of the commands is taken on this
    // line's clock.
    void UseLine(LinkTransport* line) { line_ = line != nullptr ? line : &none_; }
    LinkTransport& Line() { return *line_; }

    // A chip may take seconds to erase or to rewrite its option bytes before it answers; the
    // session sets the window of each erase from what the chip has to erase.
    static constexpr std::chrono::milliseconds kSlowAckWindow{30000};
    std::chrono::milliseconds slowAckWindow = kSlowAckWindow;
    static constexpr std::chrono::milliseconds kReplyWindow{100};
    static constexpr int kSyncAttempts = 10;
    static constexpr std::chrono::milliseconds kSyncAnswerWindow{10};
    static constexpr std::chrono::milliseconds kSyncCadence{20};

    // Set by every operation above: kind None after a success.
    LinkFailure lastFailure;

    // Extended Erase of the listed pages (1 to 0xFFF0 page numbers).
    bool ErasePages(const std::vector<std::uint16_t>& pages);
    // Write Protect of the listed sectors (1 to 256 sector numbers). The chip restarts after it.
    bool WriteProtect(const std::vector<std::uint8_t>& sectors);
    // Readout Protect. The chip restarts after it.
    bool ReadoutProtect();
    // Go to `address`.
    bool GoTo(std::uint32_t address);

private:
    NoLine none_;
    LinkTransport* line_ = &none_;
    // Sync bytes that went out since the last answered one and got no answer: theirs may still be
    // on the way.
    int unansweredSyncs_ = 0;
    // The chip's command parser may hold a 0x7F as the first byte of a command.
    bool parserUnsure_ = false;
};

// The Extended Erase frame of a page list: N-1 and each page, most significant byte first, then
// the XOR of all those bytes.
std::vector<std::uint8_t> PageEraseFrame(const std::vector<std::uint16_t>& pages);
