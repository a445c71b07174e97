// File access of the image layer: every POSIX call for reading and writing files lives here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace images_io {

// A HEX file for 64 KiB of flash is a few hundred KiB; anything this large is not one.
inline constexpr std::size_t kMaxReadSize = 64u << 20;

enum class ReadStatus { Ok, OpenFailed, NotRegularFile, TooLarge, ReadFailed };

struct ReadResult {
    ReadStatus status = ReadStatus::Ok;
    std::string reason;  // OS or our own words for the detail of a message
    std::vector<std::uint8_t> data;
    unsigned owner = 0;  // of the file read (its uid), and its permission bits
    unsigned mode = 0;
};

// Reads a whole regular file of at most `limit` bytes. Never blocks on a FIFO or a device and
// never reads past the limit.
ReadResult ReadRegularFile(const std::string& path, std::size_t limit = kMaxReadSize);

enum class WriteStatus { Ok, CannotCreate, WriteFailed };

struct WriteResult {
    WriteStatus status = WriteStatus::Ok;
    std::string reason;
};

// Writes `data` to a new file beside `path` (mode 0600 under a name nobody can guess while it
// fills), flushes it to disk and renames it over `path`, so the target is either left as it was
// or replaced by the complete data. Refused (CannotCreate), before anything is written: a target
// that is not a regular file, that has no write bit or that the user may not write; and, in a
// sticky folder anyone may write in, a link or an existing file that belongs to neither the user
// nor the folder's owner (where the kernel would not follow or open it either). A link is
// followed to the file it names, and stays. The new file takes the old one's permissions, its
// group where the user may, and its owner where root writes (a new file: 0666 less the umask),
// once it is complete; other hard links to the old file keep the old content.
WriteResult ReplaceFile(const std::string& path, std::span<const std::uint8_t> data);

// Why this user should not open `path` (to write or to trust what it holds), or empty when it
// may: a link of any hop, or the file the links lead to, that belongs to neither the user nor the
// folder's owner in a sticky folder anyone may write in (the rule ReplaceFile follows). `resolved`
// gets the path with the links followed (the path itself when it is none).
std::string PlantedReason(const std::string& path, std::string* resolved = nullptr);

// Whether ReplaceFile(path, ...) could begin: the same refusals, and a file can be created beside
// the target (one is made and removed again). For callers that must know before they gather the
// data, such as a read of the flash.
WriteResult CheckReplaceable(const std::string& path);

}  // namespace images_io
