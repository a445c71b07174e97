// What a production run keeps: the serial-number format, file digests, the board log and the
// serial counter's state file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nettle/sha2.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "production/production.h"

namespace production {

namespace {

std::string Errno()
{
    return std::strerror(errno);
}

// An open descriptor that closes itself.
struct Fd {
    explicit Fd(int value) : fd(value) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int fd;
};

bool WriteWhole(int fd, const std::string& text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// ---- Serial numbers ---------------------------------------------------------------------------

std::optional<SerialFormat> ParseSerialFormat(std::string_view text)
{
    if (text == "u32le")
        return SerialFormat{};
    constexpr std::string_view kAscii = "ascii:";
    if (text.substr(0, kAscii.size()) != kAscii)
        return std::nullopt;
    std::string_view digits = text.substr(kAscii.size());
    unsigned width = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), width);
    if (ec != std::errc() || end != digits.data() + digits.size() || width < 1 || width > 20)
        return std::nullopt;
    return SerialFormat{true, width};
}

std::optional<std::vector<std::uint8_t>> SerialBytes(std::uint64_t number, const SerialFormat& f)
{
    if (!f.ascii) {
        if (number > 0xFFFFFFFFu)
            return std::nullopt;
        std::vector<std::uint8_t> bytes(4);
        for (std::size_t i = 0; i < 4; ++i)
            bytes[i] = static_cast<std::uint8_t>(number >> (8 * i));
        return bytes;
    }
    std::string text = std::to_string(number);
    if (text.size() > f.width)
        return std::nullopt;
    text.insert(0, f.width - text.size(), '0');
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// ---- Digests ----------------------------------------------------------------------------------

std::string Sha256Hex(std::span<const std::uint8_t> bytes)
{
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), bytes.data());
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : digest) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

std::string FileSha256(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Error("cannot read " + path + ": " + Errno());
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad())
        throw Error("cannot read " + path + ": " + Errno());
    return Sha256Hex(bytes);
}

// ---- The board log ----------------------------------------------------------------------------

BoardLog::BoardLog(const std::string& path, SyncFunction sync)
    : path_(path), sync_(sync ? std::move(sync) : SyncFunction(fdatasync))
{
    fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw Error("cannot open the log " + path + ": " + Errno());
}

BoardLog::~BoardLog()
{
    if (fd_ >= 0)
        close(fd_);
}

void BoardLog::Append(const nlohmann::ordered_json& object)
{
    // Texts are made valid before they get here; a byte that slipped through must not cost the
    // line.
    std::string line =
        object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    // A short write would leave half a line for the next one to run into: one call, checked.
    ssize_t n = write(fd_, line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size()))
        throw Error("cannot append to the log " + path_ + ": " +
                    (n < 0 ? Errno() : std::string("short write")));
    if (sync_(fd_) != 0)
        throw Error("cannot flush the log " + path_ + ": " + Errno());
}

void BoardLog::Record(const BoardReport& report, const Job& job)
{
    Append(LogObject(report, job));
}

// ---- The serial counter -----------------------------------------------------------------------

namespace {

// Held for one read-modify-write of the state file; the lock is on a file of its own because the
// state file itself is replaced by each update.
class CounterLock {
public:
    explicit CounterLock(const std::string& statePath)
        : fd_(open((statePath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        if (fd_.fd < 0)
            throw Error("cannot open the lock of the serial counter " +
                                               statePath + ": " + Errno());
        while (flock(fd_.fd, LOCK_EX) != 0)
            if (errno != EINTR)
                throw Error(
                                   "cannot lock the serial counter " + statePath + ": " + Errno());
    }

private:
    Fd fd_;  // closing it releases the lock
};

}  // namespace

SerialCounter::SerialCounter(std::string statePath, std::uint64_t start)
    : path_(std::move(statePath)), start_(start)
{
    std::lock_guard<std::mutex> guard(mutex_);
    CounterLock lock(path_);
    ReadLocked();
}

std::string SerialCounter::StatePathFor(const std::string& logPath)
{
    return logPath + ".serial";
}

std::uint64_t SerialCounter::ReadLocked() const
{
    std::ifstream in(path_);
    if (!in) {
        if (errno == ENOENT)
            return start_;
        throw Error("cannot read the serial counter " + path_ + ": " + Errno());
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    nlohmann::json state = nlohmann::json::parse(text, nullptr, false);
    if (!state.is_object() || !state.contains("next") || !state["next"].is_number_unsigned())
        throw Error("the serial counter " + path_ +
                                           " is damaged: expected {\"next\": N}; fix or remove it");
    return state["next"].get<std::uint64_t>();
}

void SerialCounter::WriteLocked(std::uint64_t next) const
{
    std::string temporary = path_ + ".tmp";
    std::string text = nlohmann::json{{"next", next}}.dump() + "\n";
    auto fail = [&](const std::string& what) {
        std::string reason = Errno();
        unlink(temporary.c_str());
        throw Error(
                           "cannot " + what + " the serial counter " + path_ + ": " + reason);
    };
    {
        Fd out(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (out.fd < 0 || !WriteWhole(out.fd, text) || fsync(out.fd) != 0)
            fail("write");
    }
    if (rename(temporary.c_str(), path_.c_str()) != 0)
        fail("replace");
    // The rename itself reaches the disk only with its folder.
    std::filesystem::path folder = std::filesystem::path(path_).parent_path();
    Fd dir(open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0)
        fsync(dir.fd);
}

std::optional<std::uint64_t> SerialCounter::Stored(const std::string& statePath)
{
    SerialCounter probe(statePath, 0);
    std::lock_guard<std::mutex> guard(probe.mutex_);
    CounterLock lock(statePath);
    struct stat st {};
    if (lstat(statePath.c_str(), &st) != 0 && errno == ENOENT)
        return std::nullopt;
    return probe.ReadLocked();
}

std::uint64_t SerialCounter::Peek() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    CounterLock lock(path_);
    return ReadLocked();
}

std::uint64_t SerialCounter::Reserve()
{
    std::lock_guard<std::mutex> guard(mutex_);
    CounterLock lock(path_);
    std::uint64_t number = ReadLocked();
    WriteLocked(number + 1);
    return number;
}

void SerialCounter::GiveBack(std::uint64_t number)
{
    std::lock_guard<std::mutex> guard(mutex_);
    CounterLock lock(path_);
    if (ReadLocked() == number + 1)
        WriteLocked(number);
}

}  // namespace production
