// kelbri-vchip: the virtual chip as a program of its own, for trying KELBRI without hardware.
//
// Prints the port's path as its first line, announces the port for discovery, and runs until
// SIGINT or SIGTERM. SIGUSR1 or a "reset" line on standard input resets the chip.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "serial/port_discovery.h"
#include "vchip/vchip.h"

namespace {

// The limits and defaults quoted here are set elsewhere, in Parse, SettingsProblem and the default
// settings, so a change there has to be repeated in this text.
const char kUsage[] =
    "Usage: kelbri-vchip [OPTION]...\n"
    "A virtual chip with its serial boot loader behind a pseudo-terminal. Prints the port's path\n"
    "as its first line, then runs until SIGINT or SIGTERM.\n"
    "\n"
    "  --load FILE           load the flash from a BIN file (from 0x08000000; the rest erased)\n"
    "  --dump FILE           write the whole flash to a BIN file on exit\n"
    "  --chip-id ID          the chip line of product ID ID, as the chip's own table has it:\n"
    "                        its boot-loader version and erase command, pages or sectors and\n"
    "                        banks, option bytes, registers, RAM and system memory. A product\n"
    "                        ID the table does not have (and the default, 0x0440, without this\n"
    "                        option) gets the classic map: 20 option bytes, 1 KiB pages (2 KiB\n"
    "                        for 0x414, 0x418, 0x428, 0x430, 0x442 and 0x448), Extended Erase\n"
    "  --flash-size KIB      flash size in KiB: on a chip line up to its largest (the default),\n"
    "                        ending on a unit boundary; on the classic map 16 to 512, a whole\n"
    "                        number of pages (default 64). The flash-size register says the same\n"
    "  --reset-on-open       reset the chip each time the host opens the port\n"
    "  --ack-repeated-sync   answer a 0x7F after synchronisation with ACK instead of reading it\n"
    "                        as the first byte of a command\n"
    "  --wiring MODE         wire reset and boot lines as reset mode MODE (0-12) expects\n"
    "                        (default 1: DTR low resets, boot pin tied to the boot loader)\n"
    "  --uid HEX             the 96-bit unique ID as 24 hexadecimal digits\n"
    "                        (default 4B454C102030405060708090)\n"
    "  --read-protect LEVEL  start with read protection level 0, 1 or 2\n"
    "  --write-protect MASK  start with these groups write-protected (bit k: group k, numbered as\n"
    "                        Write Protect numbers them; on the classic map groups 0 to 14 are\n"
    "                        4 KiB each, group 15 is the rest of the flash)\n"
    "  --program-time US     programming time of a 256-byte block, microseconds (default 6000)\n"
    "  --erase-time US       classic map: mass erase time, microseconds (default 30000)\n"
    "  --page-erase-time US  classic map: erase time of one page, microseconds (default 2000)\n"
    "  --erase-scale FACTOR  chip line: its erase times (milliseconds for a small page, seconds\n"
    "                        for a 128 KiB sector) times FACTOR, 0 to 100 (default 1)\n"
    "  --option-time US      time to rewrite the option bytes, microseconds (default 8000)\n"
    "  --startup-time US     start-up time after a reset, microseconds (default 3000)\n"
    "  --no-announce         do not announce the port in the announcement folder\n"
    "  --link PATH           make PATH a symbolic link to the port while the chip runs, as a\n"
    "                        stable name under /dev/serial/by-id is for an adapter\n"
    "  --verbose             report every command and reset on standard error\n"
    "  --help                show this text and exit\n"
    "\n"
    "Announcement: <folder>/<pid>.port holds the port's path while the chip runs (and a second\n"
    "line \"link PATH\" with --link); the folder is\n"
    "$XDG_RUNTIME_DIR/kelbri/vchips, or /tmp/kelbri-<uid>/vchips without XDG_RUNTIME_DIR. It and\n"
    "its parent must be the user's own with mode 0700 (made so when missing); else the port is\n"
    "not announced.\n"
    "Reset: send SIGUSR1, or type \"reset\" on standard input.\n";

// What the command line asked for. The fields outside `settings` are either the program's own
// business or values that Parse can settle only after the last option.
struct Options {
    std::string load;
    std::string dump;
    std::string link;
    bool announce = true;
    bool verbose = false;
    std::string uid;  // checked once every option is read, as the flash size is
    // -1 stands for "not given" here and in writeProtect, because 0 is a real request: level 0, or
    // no group protected.
    int readProtect = -1;
    long writeProtect = -1;
    std::optional<std::uint16_t> chipId;
    bool flashSizeGiven = false;
    vchip::Settings settings;
};

// Ends with status 2, which sets bad usage and failed start-up apart from the status 1 of a failed
// dump. std::exit does not unwind the callers, so their local objects are not destroyed.
[[noreturn]] void Die(const std::string& message)
{
    std::fprintf(stderr, "kelbri-vchip: %s\n", message.c_str());
    std::exit(2);
}

// Base 0 lets the prefix choose the notation: 0x440 and 1088 are the same number, and a leading 0
// means octal, so 010 is 8.
long Number(const char* option, const char* text, long low, long high)
{
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise look like a bad value.
    errno = 0;
    long value = std::strtol(text, &end, 0);
    // `end == text` catches text without any digits, and `*end` catches a tail such as the K of
    // 64K. Both limits are themselves allowed.
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
        Die(std::string("bad value for ") + option + ": " + text);
    return value;
}

double Fraction(const char* option, const char* text, double high)
{
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text, &end);
    // The range is written as a negated "inside" test so that NaN, which strtod accepts as text,
    // is refused: every comparison with NaN is false.
    if (errno != 0 || end == text || *end != '\0' || !(value >= 0.0 && value <= high))
        Die(std::string("bad value for ") + option + ": " + text);
    return value;
}

// Two digits make one byte, the high one first, and either letter case will do. Any other length
// or character gives nullopt, and the caller words the error.
std::optional<vchip::UniqueId> ParseUniqueId(const std::string& text)
{
    vchip::UniqueId id{};
    if (text.size() != 2 * id.size())
        return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                 : -1;
        if (digit < 0)
            return std::nullopt;
        // The byte starts at 0 and takes four bits per digit: for "4B" it becomes 0x04, then 0x04
        // << 4 | 0x0B = 0x4B.
        id[i / 2] = static_cast<std::uint8_t>(id[i / 2] << 4 | digit);
    }
    return id;
}

// Works in two passes: the loop stores what each option says, then the steps after it settle what
// depends on several options. When an option is repeated, the last one wins. Bad input does not
// return to the caller but ends in Die.
Options Parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument and moves `i` past it, so that the loop does not read the value
        // as an option. Each call consumes one argument, so a branch may call it only once.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                Die(arg + " needs a value");
            return argv[++i];
        };
        // Goes through value(), so it consumes an argument too. The limit of 600000000
        // microseconds is ten minutes.
        auto micros = [&]() {
            return std::chrono::microseconds(Number(arg.c_str(), value(), 0, 600000000));
        };
        vchip::Timings& t = o.settings.timings;
        // Acts as soon as it is reached: a bad option before --help still ends in Die, one after
        // it is never looked at.
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--load")
            o.load = value();
        else if (arg == "--dump")
            o.dump = value();
        else if (arg == "--reset-on-open")
            o.settings.resetOnOpen = true;
        else if (arg == "--ack-repeated-sync")
            o.settings.ackRepeatedSync = true;
        else if (arg == "--wiring")
            o.settings.wiring = vchip::WiringForResetMode(int(Number("--wiring", value(), 0, 12)));
        else if (arg == "--flash-size") {
            // Only a coarse range here; the real limits depend on the chip and are applied by
            // SettingsProblem after the loop.
            o.settings.flashKiB = static_cast<unsigned>(Number("--flash-size", value(), 0, 0xFFFF));
            o.flashSizeGiven = true;
        } else if (arg == "--uid")
            o.uid = value();
        else if (arg == "--chip-id")
            o.chipId = static_cast<std::uint16_t>(Number("--chip-id", value(), 0, 0xFFFF));
        else if (arg == "--read-protect")
            o.readProtect = int(Number("--read-protect", value(), 0, 2));
        else if (arg == "--write-protect")
            o.writeProtect = Number("--write-protect", value(), 0, 0xFFFF);
        else if (arg == "--program-time")
            t.programPerBlock = micros();
        else if (arg == "--erase-time")
            t.massErase = micros();
        else if (arg == "--page-erase-time")
            t.pageErase = micros();
        else if (arg == "--option-time")
            t.optionRewrite = t.optionWrite = micros();
        else if (arg == "--erase-scale")
            t.eraseScale = Fraction("--erase-scale", value(), 100.0);
        else if (arg == "--startup-time")
            t.startup = micros();
        else if (arg == "--link")
            o.link = value();
        else if (arg == "--no-announce")
            o.announce = false;
        else if (arg == "--verbose")
            o.verbose = true;
        else
            Die("unknown option " + arg + " (see --help)");
    }
    // Checked here, not where they are read: the units depend on --chip-id, wherever it is.
    if (o.chipId) {
        // A row in the table sets productId, which makes SettingsProblem use the line's geometry.
        // Without a row only chipId changes and productId stays empty, which selects the classic
        // map and its page sizes.
        if (const vchip::ChipLine* line = vchip::FindChipLine(*o.chipId)) {
            o.settings.productId = *o.chipId;
            if (!o.flashSizeGiven)
                o.settings.flashKiB = line->flashMax / 1024;
        } else {
            o.settings.chipId = *o.chipId;
        }
    }
    // Empty means that no ID was given, and the default in the settings stays.
    if (!o.uid.empty()) {
        std::optional<vchip::UniqueId> id = ParseUniqueId(o.uid);
        if (!id)
            Die("bad value for --uid: " + o.uid + " (24 hexadecimal digits)");
        o.settings.uniqueId = *id;
    }
    // The product ID has been looked up by now, so what SettingsProblem can still object to is the
    // flash size. That is why the message names that option.
    std::string problem = vchip::SettingsProblem(o.settings);
    if (!problem.empty())
        Die("bad value for --flash-size: " + problem);
    return o;
}

// Returns the whole file uncut; flashSize only decides whether the warning appears. A file that
// cannot be opened ends the program.
std::vector<std::uint8_t> ReadFile(const std::string& path, std::size_t flashSize)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        Die("cannot read " + path + ": " + std::strerror(errno));
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function named `bytes`.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (bytes.size() > flashSize)
        std::fprintf(stderr, "kelbri-vchip: %s is larger than the flash; the rest is ignored\n",
                     path.c_str());
    return bytes;
}

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

// A new file in `folder` under a name nobody can guess (so nobody can plant it first), created
// only if nothing, not even a link, has that name; -1 when none can be made.
int CreateUnguessable(const std::string& folder, const std::string& stem, std::string& name)
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[12];
        // A failed or short read gives up at once instead of falling back on a weaker source of
        // names.
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return -1;
        name = folder + "/" + stem;
        // `sizeof kLetters - 1` is 36, which leaves out the terminating zero; a zero byte would
        // cut the name short at c_str().
        for (unsigned char r : random)
            name += kLetters[r % (sizeof kLetters - 1)];
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name already in use is worth another try. Any other error would come back each
        // time, so it is returned with errno still set for the caller's message.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Written whole and renamed into place, so discovery never reads half a path. Only into a folder
// of this user's own: another user's folder could hand the announcement to anyone.
std::string Announce(const std::string& port, const std::string& link)
{
    const std::string folder = vchip::AnnouncementFolder();
    // A folder that does not qualify costs only the announcement: the chip goes on running, and
    // the empty result tells main that there is nothing to remove.
    if (std::string problem = PrepareAnnouncementFolder(folder); !problem.empty()) {
        std::fprintf(stderr, "kelbri-vchip: warning: not announcing the port: %s\n",
                     problem.c_str());
        return {};
    }
    const std::string file = folder + "/" + vchip::AnnouncementFileName(getpid());
    std::string temporary;
    // The temporary file lies in the same folder as the final one because rename cannot cross file
    // systems. It is named after the final file, with a dot in front and random letters behind.
    int fd =
        CreateUnguessable(folder, "." + vchip::AnnouncementFileName(getpid()) + ".", temporary);
    if (fd < 0) {
        std::fprintf(stderr, "kelbri-vchip: cannot write in %s: %s\n", folder.c_str(),
                     std::strerror(errno));
        return {};
    }
    // The link, when there is one, names the fixture in the lists that show the port.
    std::string line = port + "\n";
    // The path is made absolute because a reader may have another working directory.
    // lexically_normal tidies the text without following links, so the link's own name is
    // announced and not the port it points to.
    if (!link.empty()) {
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(link, error);
        if (!error)
            line += "link " + absolute.lexically_normal().string() + "\n";
    }
    // Kept in a variable so that the descriptor is closed below whether or not the write
    // succeeded.
    const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // The order matters: close always runs, and rename runs only when both the write and the close
    // succeeded. An incomplete file therefore never gets the final name.
    if (close(fd) != 0 || !written || std::rename(temporary.c_str(), file.c_str()) != 0) {
        std::fprintf(stderr, "kelbri-vchip: cannot write %s: %s\n", file.c_str(),
                     std::strerror(errno));
        unlink(temporary.c_str());
        return {};
    }
    // The caller keeps this path and removes the file when the chip ends.
    return file;
}

const char* CommandName(std::uint8_t code)
{
    switch (code) {
    case 0x00:
        return "Get";
    case 0x01:
        return "Get Version";
    case 0x02:
        return "Get ID";
    case 0x11:
        return "Read Memory";
    case 0x21:
        return "Go";
    case 0x31:
        return "Write Memory";
    case 0x43:
        return "Erase";
    case 0x44:
        return "Extended Erase";
    case 0x63:
        return "Write Protect";
    case 0x73:
        return "Write Unprotect";
    case 0x82:
        return "Readout Protect";
    case 0x92:
        return "Readout Unprotect";
    default:
        return "unknown command";
    }
}

// Reports the records that are complete (or followed by another) since the last call.
class Reporter {
public:
    // Keeps a reference, so the chip has to outlive the last call of Report; main destroys it only
    // after the final one.
    explicit Reporter(const vchip::VirtualChip& chip) : chip_(chip) {}

    // Each counter holds how many entries of its log are already printed, and a call prints from
    // there on. This relies on the logs only growing. Resets come first, then commands, then
    // syncs, so lines from one call are not in order of time across the three kinds.
    void Report(bool all)
    {
        auto resets = chip_.Resets();
        for (; resets_ < resets.size(); ++resets_)
            std::fprintf(stderr, "reset -> %s\n",
                         resets[resets_].bootLoader ? "boot loader" : "user program");
        auto commands = chip_.Commands();
        for (; commands_ < commands.size(); ++commands_) {
            const vchip::CommandRecord& r = commands[commands_];
            bool last = commands_ + 1 == commands.size();
            // The newest command may still be under way while it reads Abandoned, so it is held
            // back unless `all` is set. With three records and the third unfinished, the counter
            // stops at 2 and the next call looks at that record again.
            if (last && !all && r.outcome == vchip::Outcome::Abandoned)
                break;
            std::fprintf(stderr, "0x%02X %s", unsigned(r.code), CommandName(r.code));
            if (r.address)
                std::fprintf(stderr, " at 0x%08X", unsigned(*r.address));
            // A length of 0 is left out of the line.
            if (r.length)
                std::fprintf(stderr, ", %zu", r.length);
            std::fprintf(stderr, ": %s\n",
                         r.outcome == vchip::Outcome::Acked    ? "ACK"
                         : r.outcome == vchip::Outcome::Nacked ? "NACK"
                                                               : "abandoned");
        }
        // Syncs leave only a count, not records, so one line is printed for each step of it.
        int syncs = chip_.SyncCount();
        for (; syncs_ < syncs; ++syncs_)
            std::fputs("sync\n", stderr);
    }

private:
    const vchip::VirtualChip& chip_;
    std::size_t resets_ = 0;
    std::size_t commands_ = 0;
    int syncs_ = 0;
};

}  // namespace

// Sets up in a fixed order: signals, image, chip, protection, link, announcement, and the path on
// standard output last. The loop then waits for signals and input lines. The end runs the other
// way: report and dump while the chip still exists, then the port, the link and the announcement.
int main(int argc, char** argv)
{
    Options options = Parse(argc, argv);

    // Blocked before the chip's thread starts, so that only the signalfd sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A signalfd receives only signals that are blocked; unblocked, SIGUSR1 would end the process
    // by its default action.
    int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0)
        Die(std::string("signalfd: ") + std::strerror(errno));

    // Read before the chip exists, so that an unreadable file ends the program before any port
    // appears.
    std::vector<std::uint8_t> image;
    if (!options.load.empty())
        image = ReadFile(options.load, vchip::FlashSize(options.settings));

    std::unique_ptr<vchip::VirtualChip> chip;
    try {
        chip = std::make_unique<vchip::VirtualChip>(options.settings);
    } catch (const std::exception& e) {
        Die(std::string("no pseudo-terminal: ") + e.what());
    }
    if (!options.load.empty())
        chip->LoadFlash(image);
    // Contents and protection are set before the path is printed, so a host that waits for that
    // line finds the chip in the state asked for.
    if (options.readProtect >= 0)
        chip->SetReadProtection(static_cast<vchip::ReadProtection>(options.readProtect));
    if (options.writeProtect >= 0)
        chip->SetWriteProtectedSectors(static_cast<std::uint16_t>(options.writeProtect));

    // Announced first: whoever reads the path may look for the announcement at once.
    std::string port = chip->SlavePath();
    // Made before the path is printed, so that whoever waits for the line may open the link. A
    // link left by a chip that was killed is replaced; anything else at PATH is kept.
    if (!options.link.empty()) {
        struct stat st {};
        // lstat looks at the link itself. stat would follow it, fail when the old port is gone,
        // and leave the dead link in the way of symlink.
        if (lstat(options.link.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            unlink(options.link.c_str());
        // symlink does not replace anything, so a regular file or folder at PATH ends the program
        // here and stays untouched.
        if (symlink(port.c_str(), options.link.c_str()) != 0)
            Die("cannot make the link " + options.link + ": " + std::strerror(errno));
    }
    std::string announcement = options.announce ? Announce(port, options.link) : std::string();
    std::printf("%s\n", port.c_str());
    // Standard output is fully buffered when it is a pipe; without the flush a waiting script
    // would not see the path while the chip runs.
    std::fflush(stdout);

    Reporter reporter(*chip);
    bool stdinOpen = true;
    std::string pending;
    bool running = true;
    while (running) {
        // poll ignores a negative descriptor, so once standard input has ended its slot stays
        // silent instead of waking the loop over and over.
        struct pollfd fds[2] = {{signalFd, POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
        // New records do not wake poll, so verbose mode looks for them every 50 ms. Otherwise the
        // loop sleeps until a signal or input comes.
        int r = poll(fds, 2, options.verbose ? 50 : -1);
        if (options.verbose)
            reporter.Report(false);
        if (r < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            struct signalfd_siginfo info {};
            if (read(signalFd, &info, sizeof info) == sizeof info) {
                // The other blocked signals, SIGINT, SIGTERM and SIGHUP, all end the loop. One
                // signal is read per pass; another one pending makes the next poll return at once.
                if (info.ssi_signo == SIGUSR1)
                    chip->PulseReset();
                else
                    running = false;
            }
        }
        // A closed pipe with nothing left to read may report POLLHUP without POLLIN; read then
        // returns 0, and the slot is switched off.
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[256];
            ssize_t n = read(0, buffer, sizeof buffer);
            if (n <= 0) {
                stdinOpen = false;  // no more lines; signals still work
                // `running` is tested again after this, so a signal taken earlier in the same pass
                // still ends the loop.
                continue;
            }
            pending.append(buffer, std::size_t(n));
            std::size_t end;
            // Input may come in pieces: "res" stays in `pending` until "et" and the newline
            // arrive. One read may also hold several lines, and each is handled in turn. Text
            // without a final newline is never acted on.
            while ((end = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                // Only the end is trimmed, so "reset" with a carriage return works, while a space
                // in front makes it unknown input.
                while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
                    line.pop_back();
                if (line == "reset")
                    chip->PulseReset();
                else if (!line.empty())
                    std::fprintf(stderr, "kelbri-vchip: unknown input \"%s\" (try \"reset\")\n",
                                 line.c_str());
            }
        }
    }

    // Passing true also prints a last command that never finished, as there is no later call to
    // pick it up.
    if (options.verbose)
        reporter.Report(true);
    int status = 0;
    std::error_code linkError;
    // The flash has to be read out before chip.reset() below. A failed dump changes only the exit
    // status; the cleanup still runs.
    if (!options.dump.empty() && !WriteFile(options.dump, chip->Flash())) {
        std::fprintf(stderr, "kelbri-vchip: cannot write %s\n", options.dump.c_str());
        status = 1;
    }
    // The port goes first, as hardware vanishes before its node does: a host that sees the
    // announcement go finds the line already hung up, and its close frees the name.
    chip.reset();
    // Another chip may have taken the name over meanwhile.
    if (!options.link.empty() && std::filesystem::read_symlink(options.link, linkError) == port)
        std::remove(options.link.c_str());
    // Empty when --no-announce was given or the announcement failed; then there is no file of ours
    // to remove.
    if (!announcement.empty())
        std::remove(announcement.c_str());
    return status;
}
