// What a production run keeps in files: the serial-number format, file digests, the board log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nettle/sha2.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "images/file_io.h"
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
    // Another user's link or file in a shared folder (/tmp) is theirs to read or to point
    // anywhere: refused, as the kernel's protected links and files would.
    if (std::string why = images_io::PlantedReason(path); !why.empty())
        throw Error("refusing " + what + ": " + why +
                    ", which the system does not follow or "
                    "open for you");
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        // Not a link when looked at: one put in its place since is not followed.
        flags |= O_NOFOLLOW;
    }
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw Error(what + " is not a regular file");
    // The boards' unique IDs and serials are the user's alone (an existing log keeps its mode).
    fd_ = open(path.c_str(), flags, 0600);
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

void BoardLog::Append(std::string line)
{
    line += '\n';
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
    Append(LogLine(report, job));
}

}  // namespace production
