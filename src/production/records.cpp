// What a production run keeps in files: the serial-number format, file digests, the board log.
#include <fcntl.h>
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

}  // namespace production
