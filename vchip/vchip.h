// The virtual chip: a model of the chip's serial boot loader behind a pseudo-terminal.
//
// Offers: VirtualChip, which owns one pseudo-terminal pair and runs the boot loader on its own
// thread: the memory map of a chip line of the chip's own table (chip_lines.h: flash, pages or
// sectors and banks, option bytes in the line's layout, unique-ID and flash-size registers, RAM,
// system memory, the line's boot-loader version and erase command), or the classic map of
// earlier versions when no line is chosen (16 to 512 KiB of flash, 64 KiB unless set; 20 option
// bytes, unique ID, flash size; pages of the size its product ID has), the boot loader's
// commands with their replies, read and write protection, programming and erase times, the wire
// time of every byte at the rate the host set, resets by the modem-line seam, and faults on
// request. Also the rule for the folder in which running kelbri-vchip processes announce their
// ports. The model is written on its own (its own constants, frames and checksums) so that it
// catches the host's mistakes instead of sharing them.
// Called by: the kelbri-vchip executable, the benchmark, and the tests that need a real
// pseudo-terminal (the serial port, the window end to end); most tests use the same model on
// virtual time through vchip/memory/memory_chip.h instead.
// Threads: every public member may be called from any thread at any time; the chip's own thread
// does the serial work. Observers of the modem-line seam call into the chip from the thread that
// changes a line.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "vchip/chip_lines.h"

namespace vchip {

// ---- Memory map -------------------------------------------------------------------------------
// The classic map, used when no chip line is chosen.
inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline constexpr unsigned kMinFlashKiB = 16;
inline constexpr unsigned kMaxFlashKiB = 512;
inline constexpr unsigned kDefaultFlashKiB = 64;
inline constexpr std::size_t kDefaultFlashSize = kDefaultFlashKiB * 1024;
// Unit of write protection: sectors 0 to 14 are 4 KiB each, sector 15 is the rest of the flash.
inline constexpr std::size_t kSectorSize = 4096;
inline constexpr int kSectorCount = 16;
inline constexpr std::uint32_t kOptionBase = 0x1FFFF800;
inline constexpr std::size_t kOptionSize = 20;
inline constexpr std::uint32_t kUniqueIdBase = 0x1FFFF7AC;
inline constexpr std::size_t kUniqueIdSize = 12;  // 96 bits
inline constexpr std::uint32_t kFlashSizeBase = 0x1FFFF7CC;
inline constexpr std::size_t kFlashSizeSize = 4;  // KiB as 16 bits, little-endian, then FF FF

using OptionBytes = std::array<std::uint8_t, kOptionSize>;
using UniqueId = std::array<std::uint8_t, kUniqueIdSize>;

// What the default settings encode to: level 0, no sector write-protected.
inline constexpr OptionBytes kDefaultOptionBytes = {0xAA, 0x55, 0x16, 0xE9, 0x00, 0xFF, 0x00,
                                                    0xFF, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                                                    0xFF, 0x00, 0xAA, 0x55, 0x16, 0xE9};
inline constexpr UniqueId kDefaultUniqueId = {0x4B, 0x45, 0x4C, 0x10, 0x20, 0x30,
                                              0x40, 0x50, 0x60, 0x70, 0x80, 0x90};

// ---- Boot loader identity ---------------------------------------------------------------------
inline constexpr std::uint8_t kBootLoaderVersion = 0x31;  // 3.1
inline constexpr std::uint16_t kDefaultChipId = 0x0440;
// The codes that Get lists, in its order.
inline constexpr std::array<std::uint8_t, 11> kSupportedCommands = {
    0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0x63, 0x73, 0x82, 0x92};

// Read protection as the option bytes give it at a reset: level 0 needs AA 55 in bytes 0 and 1,
// level 2 needs CC 33, anything else is level 1. Level 2 locks the boot loader out: after a
// reset the chip ignores the line (a real chip at level 2 is lost for good; here direct access
// can still rewrite its option bytes).
enum class ReadProtection { Level0, Level1, Level2 };

// ---- Wiring of the modem lines ----------------------------------------------------------------
enum class Line { None, Dtr, Rts };
// Low: the host cleared the line (CLRDTR/CLRRTS); High: it set it (SETDTR/SETRTS).
enum class Level { Low, High };

struct Wiring {
    Line resetLine = Line::Dtr;     // Line::None: the lines never reset the chip
    Level resetLevel = Level::Low;  // level at which the line holds the chip in reset
    Line bootLine = Line::None;     // Line::None: BOOT0 is not wired to a line
    Level bootLevel = Level::Low;   // level at which the boot line selects the boot loader
    // BOOT0 strapped to the boot loader: every reset starts the boot loader, whatever bootLine says.
    bool bootPinTied = true;
};

// The board wiring that reset mode `mode` (0 to 12, as the reset-mode list numbers them) is meant
// for; the boot pin is tied for the modes without a boot line and for mode 0 (which also has no
// reset line). Any other value gives the wiring of mode 0.
Wiring WiringForResetMode(int mode);

// ---- Timing -----------------------------------------------------------------------------------
struct Timings {
    // Programming time of a Write Memory into flash: this much per 256 bytes, prorated by the
    // bytes written (a 20-byte write costs 20/256 of it).
    std::chrono::microseconds programPerBlock{6000};
    std::chrono::microseconds optionWrite{5000};  // a Write Memory into the option bytes
    std::chrono::microseconds massErase{30000};   // Extended Erase 0xFFFF; also Readout Unprotect
    std::chrono::microseconds pageErase{2000};    // per page of an Extended Erase page list
    // Write Protect, Write Unprotect, Readout Protect, Readout Unprotect: rewriting the option
    // bytes before the second acknowledgement (Readout Unprotect adds massErase).
    std::chrono::microseconds optionRewrite{8000};
    // From leaving reset (or a restart after a protection command) until the boot loader listens;
    // bytes that arrive earlier are lost.
    std::chrono::microseconds startup{3000};
    // On a chip line, erases take the line's times (UnitEraseTime, BulkEraseTime) times this;
    // pageErase and massErase are the classic map's.
    double eraseScale = 1.0;

    // Time the chip takes to program `bytes` bytes of flash in one Write Memory.
    std::chrono::nanoseconds ProgramTime(std::size_t bytes) const;
};

// Wire time of one byte at `rate` baud: 11 bits (start, 8 data, parity, stop).
std::chrono::nanoseconds ByteTime(unsigned rate);

// ---- Settings ---------------------------------------------------------------------------------
struct Settings {
    Timings timings;
    Wiring wiring;
    // A 0x7F after synchronisation is the first byte of a command, as classic boot loaders read
    // it (so 0x7F 0x7F gets a NACK); with this set the chip answers it with ACK instead.
    bool ackRepeatedSync = false;
    // Reset the chip each time the host opens the port, as boards whose adapter pulses reset on
    // open do. The boot loader starts when the boot pin is tied or the boot line is at its level.
    bool resetOnOpen = false;
    // The classic map: what Get ID answers; it also sets the page size.
    std::uint16_t chipId = kDefaultChipId;
    // The chip line modelled, by the product ID of its row in ChipLines(): Get ID answers it and
    // the row sets the memory map, the boot loader's version and commands (chipId is then unused).
    // Unset: the classic map.
    std::optional<std::uint16_t> productId;
    // The flash array, the addresses that reach it, the units and the flash-size register. On the
    // classic map kMinFlashKiB to kMaxFlashKiB, a whole number of pages; on a line 1 KiB to the
    // row's largest, ending on a unit boundary (the row's units up to that size; bank 2 is there
    // when the flash reaches past its start).
    unsigned flashKiB = kDefaultFlashKiB;
    UniqueId uniqueId = kDefaultUniqueId;
};

// Settings of the line of `productId` at its largest flash; std::invalid_argument when the table
// has no such row.
Settings LineSettings(std::uint16_t productId);
// What Get ID answers.
std::uint16_t ReportedProductId(const Settings& settings);

// The page size of a page erase: 2 KiB for the product IDs 0x414, 0x418, 0x428, 0x430, 0x442 and
// 0x448; 1 KiB for 0x410, 0x412, 0x420, 0x440, 0x444, 0x445 and any other.
std::size_t PageSize(std::uint16_t chipId);
std::size_t FlashSize(const Settings& settings);  // bytes
std::size_t PageCount(const Settings& settings);
// What the chip answers at its flash-size register (kFlashSizeBase on the classic map).
std::array<std::uint8_t, kFlashSizeSize> FlashSizeWord(const Settings& settings);
// Why the chip cannot be built with these settings; empty when it can.
std::string SettingsProblem(const Settings& settings);
// `settings` itself; throws std::invalid_argument with the problem when there is one.
const Settings& CheckedSettings(const Settings& settings);

// ---- Faults -----------------------------------------------------------------------------------
// A fault fires on one exchange of one command. Reply bytes are counted from the acknowledgement
// of the command frame, across the whole command: for Read Memory, bytes 0 to 2 are the three
// ACKs and byte 3 is the first data byte; for Get, byte 0 is the ACK, bytes 1 to 13 the data and
// byte 14 the closing ACK. Acknowledgements are numbered the same way, from 0 for the command
// frame's; the closing ACK of Get, Get Version and Get ID and the second ACK of the protection
// commands and of Extended Erase count as acknowledgements too.
enum class FaultKind {
    Nack,           // NACK instead of acknowledgement `ack`; the command is not carried out
    Silence,        // nothing from acknowledgement `ack` on; the frame is dropped unanswered
    Truncate,       // the reply stops after `byteIndex` bytes; the command is carried out
    Corrupt,        // reply byte `byteIndex` goes out XORed with `mask`
    LateAck,        // acknowledgement `ack` goes out `delay` later than it would
    Noise,          // `noise` goes out just before acknowledgement `ack`
    FlipOnProgram,  // Write Memory stores byte `byteIndex` of its block XORed with `mask`
    Vanish,         // the port vanishes when reply byte `byteIndex` is due (0: at the command)
};

inline constexpr int kAnyCommand = -1;     // every command frame (not the synchronisation)
inline constexpr int kSyncCommand = 0x7F;  // the synchronisation byte; its ACK is acknowledgement 0
inline constexpr int kLastAck = -1;        // the command's last acknowledgement
inline constexpr std::array<std::uint8_t, 3> kDefaultNoise = {0x00, 0xA5, 0x5A};

struct Fault {
    FaultKind kind = FaultKind::Nack;
    int command = kAnyCommand;  // a command code, kSyncCommand or kAnyCommand
    // The n-th matching command after the fault was added fires it (1: the next one). For Read
    // Memory and Write Memory that is the n-th block.
    int occurrence = 1;
    // Only commands at this address match (Read Memory, Write Memory, Go); the address frame is
    // then the first point at which the fault can act.
    std::optional<std::uint32_t> address;
    int ack = kLastAck;         // Nack, Silence, LateAck, Noise: which acknowledgement
    std::size_t byteIndex = 0;  // Truncate, Corrupt, Vanish, FlipOnProgram (see FaultKind)
    std::uint8_t mask = 0x01;   // Corrupt, FlipOnProgram: the bits flipped
    std::chrono::microseconds delay{200000};                                      // LateAck
    std::vector<std::uint8_t> noise{kDefaultNoise.begin(), kDefaultNoise.end()};  // Noise
    // A one-shot fault acts on the n-th matching command only; a persistent one on that and every
    // later match until removed.
    bool persistent = false;
};

// ---- Records ----------------------------------------------------------------------------------
enum class Outcome {
    Acked,      // carried out and acknowledged to the end
    Nacked,     // refused (checksum, address, protection, unknown code or a fault)
    Abandoned,  // never finished: silence, a reset, the port vanished, or still running
};

struct CommandRecord {
    std::uint8_t code = 0;
    std::optional<std::uint32_t> address;  // Read Memory, Write Memory, Go, once received
    std::size_t length = 0;  // bytes read or written; pages erased (0xFFFF: the page count)
    Outcome outcome = Outcome::Abandoned;
};

enum class ResetCause {
    Line,      // the reset line went from its reset level to the opposite
    PortOpen,  // resetOnOpen and the host opened the port
    Command,   // the restart after a protection command
    Manual,    // PulseReset (the executable's SIGUSR1 and "reset" line)
};

struct ResetRecord {
    ResetCause cause = ResetCause::Line;
    bool bootLoader = true;  // false: the chip went on to run its user program
};

enum class ChipState {
    InReset,       // the reset line holds it
    Starting,      // out of reset, boot loader not yet listening
    AwaitingSync,  // boot loader listening for 0x7F
    Synced,        // boot loader in its command loop
    UserProgram,   // running the user program (Go, or reset without the boot loader): deaf
    Locked,        // read protection level 2: the boot loader is locked out until a reset
};

// ---- The chip ---------------------------------------------------------------------------------
class VirtualChip {
public:
    // Creates a fresh pseudo-terminal pair (raw mode, 115200 baud until the host sets a rate) and
    // starts the chip's thread, with the chip powered on in its boot loader waiting for sync.
    // Throws std::system_error when no pseudo-terminal can be had, std::invalid_argument for
    // settings with a SettingsProblem.
    explicit VirtualChip(const Settings& settings = {});
    ~VirtualChip();  // stops and joins the thread, closes the port
    VirtualChip(const VirtualChip&) = delete;
    VirtualChip& operator=(const VirtualChip&) = delete;

    // The path the host opens (/dev/pts/N); empty while the port has vanished.
    std::string SlavePath() const;

    // -- settings (take effect from the next byte; wiring from the next line change). A new flash
    // size keeps the bytes both sizes have and erases the rest; std::invalid_argument for
    // settings with a SettingsProblem.
    Settings GetSettings() const;
    void SetSettings(const Settings& settings);
    // The times a benchmark needs to work out its limit.
    Timings CurrentTimings() const;
    // The rate the host has set on the port, as the master sees it.
    unsigned CurrentRate() const;

    // -- memory, direct access (no timing, no protection, no record)
    std::vector<std::uint8_t> Flash() const;  // FlashSize() bytes
    std::vector<std::uint8_t> ReadFlash(std::uint32_t offset, std::size_t count) const;
    // Stores bytes exactly as given (not 1->0 only); excess beyond the flash is ignored.
    void WriteFlash(std::uint32_t offset, const std::vector<std::uint8_t>& bytes);
    void LoadFlash(const std::vector<std::uint8_t>& image);  // from offset 0, rest erased
    void EraseFlash();
    OptionBytes GetOptionBytes() const;
    // Stores the option bytes; with applyNow the protection follows them at once, otherwise at
    // the next reset, as option bytes written by the host do.
    void SetOptionBytes(const OptionBytes& bytes, bool applyNow = true);
    UniqueId GetUniqueId() const;          // settings' uniqueId
    void SetUniqueId(const UniqueId& id);  // the same as SetSettings with it
    // The whole option area of the map, its windows one after the other (GetOptionBytes: its
    // first 20 bytes, 0xFF where it has fewer). Setting it takes as many bytes as the area has.
    std::vector<std::uint8_t> OptionArea() const;
    void SetOptionArea(const std::vector<std::uint8_t>& bytes, bool applyNow = true);
    // What Read Memory would answer at `address` (any area: flash, options, registers, RAM,
    // system memory), without protection, timing or record; empty where it would refuse.
    std::vector<std::uint8_t> Peek(std::uint32_t address, std::size_t count) const;

    // -- protection in force (latched from the option bytes at the last reset)
    ReadProtection ActiveReadProtection() const;
    bool ReadProtected() const;                   // level 1 or 2
    // Bit k set: group k is protected (of the first 16; on the classic map, sector k).
    std::uint16_t WriteProtectedSectors() const;
    // Rewrite the option bytes (on the classic map bytes 0-1, or 8-11; on a line where its
    // layout keeps them) and put the protection in force at once.
    void SetReadProtection(ReadProtection level);
    void SetWriteProtectedSectors(std::uint16_t sectors);
    // The same for any map, by the numbers of the Write Protect command: a group of the classic
    // and pair16 layouts covers 4 KiB (the last one the rest), on other lines one erase unit.
    std::vector<int> WriteProtectedGroups() const;
    void SetWriteProtectedGroups(const std::vector<int>& groups);

    // -- state, records, counters
    ChipState State() const;
    std::vector<CommandRecord> Commands() const;  // every command frame with a valid complement
    int CommandCount(std::uint8_t code) const;
    int SyncCount() const;  // synchronisation bytes answered with ACK
    std::vector<ResetRecord> Resets() const;
    int ResetCount() const;
    // Line changes the host made on this chip's port, in order, as SETRTS=3 CLRRTS=4 SETDTR=5
    // CLRDTR=6.
    std::vector<int> LineChanges() const;
    int HostOpenCount() const;  // times the host opened the port
    // Bytes the host sent that the chip has not yet taken in (still on the wire, or unread).
    std::size_t PendingInput() const;
    void ClearRecords();        // commands, syncs, resets, line changes, opens
    // Waits until `condition` holds, re-checking it whenever the chip's state or records change;
    // false when `timeout` passed first. `condition` may call the chip's accessors.
    bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;

    // -- reset and power
    // A reset pulse: the boot loader starts when the boot pin is tied or the boot line is at its
    // boot level, otherwise the user program runs.
    void PulseReset();
    // A reset pulse that starts the boot loader (true) or the user program (false) regardless.
    void PulseReset(bool intoBootLoader);

    // -- faults
    int AddFault(const Fault& fault);  // returns an id
    void RemoveFault(int id);
    void ClearFaults();
    int FaultHits(int id) const;  // how often the fault fired (it stays countable after firing)

    // -- the port
    // The adapter is pulled: the master closes, the host's reads and writes fail. The chip itself
    // keeps its state.
    void Vanish();
    bool PortPresent() const;
    // The adapter comes back on a fresh pseudo-terminal; returns its new path.
    std::string ComeBack();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- Port announcement of running kelbri-vchip processes --------------------------------------
// Each running kelbri-vchip writes `<pid>.port` into AnnouncementFolder(); its first line is the
// port's path. The file is written whole (temporary file, then rename) and removed when the
// process ends; port discovery skips a file whose process is gone.
//
// The folder is the serial layer's VirtualChipAnnouncementFolder(), the one rule both sides keep:
// `${XDG_RUNTIME_DIR}/kelbri/vchips`, or `/tmp/kelbri-<uid>/vchips` when XDG_RUNTIME_DIR is unset
// or empty. It is not created here.
std::string AnnouncementFolder();
// `<pid>.port`
std::string AnnouncementFileName(pid_t pid);

}  // namespace vchip
