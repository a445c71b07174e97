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

// Why the kernel would not follow the symbolic link `path` (whose lstat is `link`) for this user,
// as fs.protected_symlinks has it: in a sticky folder that others may write, only a link of the
// user's own or of the folder's owner is followed. Empty when it would.
std::string RefusedLink(const std::string& path, const struct stat& link)
{
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty())
        folder = ".";
    struct stat dir {};
    if (stat(folder.c_str(), &dir) != 0)
        return {};  // the open fails on its own
    const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
    if (shared && link.st_uid != geteuid() && link.st_uid != dir.st_uid)
        return "it is a symbolic link of another user in the shared folder " + folder.string() +
               ", which the system does not follow";
    return {};
}

// Regular files only: a FIFO would block the run and a device would take the records.
void RequireRegular(int fd, const std::string& what)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        throw Error("cannot check " + what + ": " + Errno());
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        throw Error(what + " is not a regular file");
    }
}

// What a counter's file open failed with, named.
std::string OpenFailure(const std::string& what)
{
    if (errno == ELOOP)
        return what + " is a symbolic link, which is not followed";
    return "cannot open " + what + ": " + Errno();
}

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

namespace {

std::string DigestHex(sha256_ctx& context)
{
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

}  // namespace

std::string Sha256Hex(std::span<const std::uint8_t> bytes)
{
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), bytes.data());
    return DigestHex(context);
}

std::string FileSha256(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw Error("cannot read " + path + ": " + Errno());
    RequireRegular(fd, path);
    Fd file(fd);
    sha256_ctx context;
    sha256_init(&context);
    std::uint8_t chunk[65536];
    for (;;) {
        ssize_t n = read(file.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Error("cannot read " + path + ": " + Errno());
        if (n == 0)
            break;
        sha256_update(&context, static_cast<std::size_t>(n), chunk);
    }
    return DigestHex(context);
}

// ---- The board log ----------------------------------------------------------------------------

BoardLog::BoardLog(const std::string& path, SyncFunction sync)
    : path_(path), sync_(sync ? std::move(sync) : SyncFunction(fdatasync))
{
    const std::string what = "the log " + path;
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (std::string why = RefusedLink(path, st); !why.empty())
            throw Error("refusing " + what + ": " + why);
    } else {
        // Not a link when looked at: one put in its place since is not followed.
        flags |= O_NOFOLLOW;
    }
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw Error(what + " is not a regular file");
    fd_ = open(path.c_str(), flags, 0644);
    if (fd_ < 0)
        throw Error(errno == ELOOP ? what + " became a symbolic link; it is not followed"
                                   : "cannot open " + what + ": " + Errno());
    int fd = fd_;
    fd_ = -1;
    RequireRegular(fd, what);
    fd_ = fd;
    fcntl(fd_, F_SETFL, O_WRONLY | O_APPEND);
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
        : fd_(open((statePath + ".lock").c_str(),
                   O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644))
    {
        const std::string what = "the lock of the serial counter " + statePath + ".lock";
        if (fd_.fd < 0)
            throw Error(OpenFailure(what));
        RequireRegular(fd_.fd, what);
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
    const std::string what = "the serial counter " + path_;
    int fd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return start_;
        throw Error(OpenFailure(what));
    }
    RequireRegular(fd, what);
    Fd in(fd);
    // {"next": N} is a few bytes; a file much longer is not a counter.
    std::string text;
    char chunk[512];
    for (;;) {
        ssize_t n = read(in.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Error("cannot read " + what + ": " + Errno());
        if (n == 0 || text.size() > 4096)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    nlohmann::json state = nlohmann::json::parse(text, nullptr, false);
    if (!state.is_object() || !state.contains("next") || !state["next"].is_number_unsigned())
        throw Error("the serial counter " + path_ +
                                           " is damaged: expected {\"next\": N}; fix or remove it");
    return state["next"].get<std::uint64_t>();
}

void SerialCounter::WriteLocked(std::uint64_t next) const
{
    // A name nobody can guess, created afresh: a link planted beside the counter is never
    // followed.
    std::string temporary = path_ + ".tmpXXXXXX";
    std::string text = nlohmann::json{{"next", next}}.dump() + "\n";
    auto fail = [&](const std::string& what) {
        std::string reason = Errno();
        if (!temporary.empty())
            unlink(temporary.c_str());
        throw Error(
                           "cannot " + what + " the serial counter " + path_ + ": " + reason);
    };
    {
        Fd out(mkostemp(temporary.data(), O_CLOEXEC));
        if (out.fd < 0) {
            temporary.clear();
            fail("write");
        }
        if (fchmod(out.fd, 0644) != 0 || !WriteWhole(out.fd, text) || fsync(out.fd) != 0)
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
