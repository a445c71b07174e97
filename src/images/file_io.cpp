#include "images/file_io.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace images_io {
namespace {

std::string ErrnoText(int error)
{
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be in the buffer.
    return strerror_r(error, buffer, sizeof buffer);
}

class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    // Hands the descriptor back so that its close can be checked.
    int Release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

std::string NotRegularReason(mode_t mode)
{
    return S_ISDIR(mode) ? ErrnoText(EISDIR) : std::string("not a regular file");
}

std::string TooLargeReason(std::size_t limit)
{
    return "larger than " + std::to_string(limit >> 20) + " MiB";
}

}  // namespace

ReadResult ReadRegularFile(const std::string& path, std::size_t limit)
{
    ReadResult result;
    struct stat st {};
    // Looked at before the open as well: opening a serial device would already move its modem
    // lines, and opening a FIFO could wait for a writer.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        result.status = ReadStatus::NotRegularFile;
        result.reason = NotRegularReason(st.st_mode);
        return result;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        result.status = ReadStatus::OpenFailed;
        result.reason = ErrnoText(errno);
        return result;
    }
    FdCloser closer(fd);
    if (::fstat(fd, &st) != 0) {
        result.status = ReadStatus::OpenFailed;
        result.reason = ErrnoText(errno);
        return result;
    }
    if (!S_ISREG(st.st_mode)) {  // replaced between the stat and the open
        result.status = ReadStatus::NotRegularFile;
        result.reason = NotRegularReason(st.st_mode);
        return result;
    }
    result.owner = st.st_uid;
    result.mode = st.st_mode & 07777;
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) {
        result.status = ReadStatus::TooLarge;
        result.reason = TooLargeReason(limit);
        return result;
    }
    // Regular files ignore O_NONBLOCK; cleared so that no file system can answer EAGAIN.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

    // The size from fstat is only a hint: the file may grow while it is read, so the limit is
    // enforced on what arrives.
    result.data.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == result.data.size()) {
            if (filled > limit) {
                result.status = ReadStatus::TooLarge;
                result.reason = TooLargeReason(limit);
                result.data.clear();
                return result;
            }
            result.data.resize(std::min(limit + 1, filled + (filled / 2) + 4096));
        }
        ssize_t got = ::read(fd, result.data.data() + filled, result.data.size() - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            result.status = ReadStatus::ReadFailed;
            result.reason = ErrnoText(errno);
            result.data.clear();
            return result;
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > limit) {
        result.status = ReadStatus::TooLarge;
        result.reason = TooLargeReason(limit);
        result.data.clear();
        return result;
    }
    result.data.resize(filled);
    return result;
}

namespace {

std::string DirectoryOf(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string Joined(const std::string& folder, const std::string& name)
{
    if (!name.empty() && name.front() == '/')
        return name;
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// A folder anyone may write in but only owners may delete from (/tmp): there the kernel follows
// a link, and opens an existing file to create it, only when it belongs to the user or to the
// folder's owner, so that nobody can plant one for another user to write through.
bool SharedStickyFolder(const struct stat& folder)
{
    return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
}

bool PlantedInSharedFolder(const std::string& path, const struct stat& entry, std::string& reason,
                           const char* what)
{
    struct stat folder {};
    if (::stat(DirectoryOf(path).c_str(), &folder) != 0 || !SharedStickyFolder(folder))
        return false;
    if (entry.st_uid == ::geteuid() || entry.st_uid == folder.st_uid)
        return false;
    reason = std::string(what) + " " + path + " belongs to another user (uid " +
             std::to_string(entry.st_uid) + ") in a shared folder";
    return true;
}

// The umask without changing it (umask() itself would race with other threads).
mode_t CurrentUmask()
{
    int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[4096];
        ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
        ::close(fd);
        if (got > 0) {
            buffer[got] = '\0';
            if (const char* at = ::strstr(buffer, "\nUmask:"))
                return static_cast<mode_t>(::strtoul(at + 7, nullptr, 8) & 0777);
        }
    }
    return 022;
}

// A name in the target's folder, hidden, that nobody can guess: another user who could write in
// the folder cannot plant anything under it, and O_EXCL refuses whatever is there by chance.
int CreateTemporaryBeside(const std::string& target, std::string& temporary)
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::size_t slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.size() > 200)  // keeps the temporary name within NAME_MAX
        base.resize(200);
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[12];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return -1;
        temporary = folder + "." + base + ".tmp-";
        for (unsigned char r : random)
            temporary += kLetters[r % (sizeof kLetters - 1)];
        // 0600 while it fills: nobody else may open it and keep what is being written.
        int fd = ::open(temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// For calls whose refusal changes nothing that matters (the fortified headers insist on a look).
void MayRefuse(int) {}

bool WriteAll(int fd, std::span<const std::uint8_t> data, int& error)
{
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t put = ::write(fd, data.data() + done, data.size() - done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// Follows `path`'s links to the file they name (`resolved`), as the kernel would for this user:
// the reason when a link of the chain is one it would not follow.
std::string ResolveLinks(const std::string& path, std::string& resolved)
{
    std::string hop = path;
    struct stat st {};
    for (int hops = 0; ::lstat(hop.c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++hops) {
        std::string reason;
        if (PlantedInSharedFolder(hop, st, reason, "the link"))
            return reason;
        if (hops == 40)
            return ErrnoText(ELOOP);
        char next[PATH_MAX];
        ssize_t length = ::readlink(hop.c_str(), next, sizeof next - 1);
        if (length < 0)
            break;
        next[length] = '\0';
        hop = Joined(DirectoryOf(hop), next);
    }
    resolved = path;
    if (hop != path) {
        // A link to nothing yet makes the file it names, as an open would.
        resolved = hop;
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            resolved = real;
            ::free(real);
        }
    }
    return {};
}

struct Target {
    std::string path;  // the file to replace or create, links resolved
    bool replacing = false;
    struct stat st {};
};

// Where a write of `path` lands, and whether it may: CannotCreate with the reason when not.
WriteResult ResolveTarget(const std::string& path, Target& target)
{
    WriteResult result;
    auto refuse = [&](std::string reason) {
        result.status = WriteStatus::CannotCreate;
        result.reason = std::move(reason);
        return result;
    };
    if (std::string reason = ResolveLinks(path, target.path); !reason.empty())
        return refuse(reason);
    target.replacing = ::lstat(target.path.c_str(), &target.st) == 0;
    // A rename would put a regular file in the place of a folder's entry or a device node.
    if (target.replacing && !S_ISREG(target.st.st_mode))
        return refuse(NotRegularReason(target.st.st_mode));
    if (target.replacing) {
        std::string reason;
        if (PlantedInSharedFolder(target.path, target.st, reason, "the file"))
            return refuse(reason);
        // A rename asks only the folder, so the file's own permissions are asked here, as opening
        // it for writing would: a file without any write bit is read-only even to root, and one
        // the user may not write is not replaced behind its owner's back.
        if ((target.st.st_mode & 0222) == 0)
            return refuse(ErrnoText(EACCES) + " (read-only file)");
        if (::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0)
            return refuse(ErrnoText(errno));
    }
    return result;
}

}  // namespace

std::string PlantedReason(const std::string& path, std::string* resolved)
{
    std::string target;
    if (std::string reason = ResolveLinks(path, target); !reason.empty())
        return reason;
    if (resolved)
        *resolved = target;
    struct stat st {};
    std::string reason;
    if (::lstat(target.c_str(), &st) == 0)
        PlantedInSharedFolder(target, st, reason, "the file");
    return reason;
}

WriteResult CheckReplaceable(const std::string& path)
{
    Target target;
    WriteResult result = ResolveTarget(path, target);
    if (result.status != WriteStatus::Ok)
        return result;
    // Creating the file beside it is what the write will do; nothing else answers for every file
    // system (read-only, full of inodes, a folder without the write bit).
    std::string temporary;
    int fd = CreateTemporaryBeside(target.path, temporary);
    if (fd < 0) {
        result.status = WriteStatus::CannotCreate;
        result.reason = ErrnoText(errno);
        return result;
    }
    ::close(fd);
    ::unlink(temporary.c_str());
    return result;
}

WriteResult ReplaceFile(const std::string& path, std::span<const std::uint8_t> data)
{
    Target target;
    WriteResult result = ResolveTarget(path, target);
    if (result.status != WriteStatus::Ok)
        return result;
    const struct stat& st = target.st;
    const bool replacing = target.replacing;

    std::string temporary;
    int fd = CreateTemporaryBeside(target.path, temporary);
    if (fd < 0) {
        result.status = WriteStatus::CannotCreate;
        result.reason = ErrnoText(errno);
        return result;
    }
    FdCloser closer(fd);
    auto fail = [&](int error) {
        ::close(closer.Release());
        ::unlink(temporary.c_str());
        result.status = WriteStatus::WriteFailed;
        result.reason = ErrnoText(error);
        return result;
    };

    int error = 0;
    if (!WriteAll(fd, data, error))
        return fail(error);
    // Complete: now it may take its final group, owner (root only may give it) and permissions,
    // those of the file it replaces, else what a new file gets. A refusal is no error: the file is
    // still complete and readable. The mode goes last: a change of owner clears the set-id bits.
    if (replacing) {
        MayRefuse(::fchown(fd, static_cast<uid_t>(-1), st.st_gid));
        MayRefuse(::fchown(fd, st.st_uid, static_cast<gid_t>(-1)));
        (void)::fchmod(fd, st.st_mode & 07777);
    } else {
        (void)::fchmod(fd, 0666 & ~CurrentUmask());
    }
    // On disk before the rename, so that a crash leaves the old file or the whole new one.
    if (::fsync(fd) != 0)
        return fail(errno);
    if (::close(closer.Release()) != 0) {
        error = errno;
        ::unlink(temporary.c_str());
        result.status = WriteStatus::WriteFailed;
        result.reason = ErrnoText(error);
        return result;
    }
    if (::rename(temporary.c_str(), target.path.c_str()) != 0) {
        error = errno;
        ::unlink(temporary.c_str());
        result.status = WriteStatus::WriteFailed;
        result.reason = ErrnoText(error);
        return result;
    }
    // Makes the new name durable; the file is complete in its place whatever this answers.
    int folder = ::open(DirectoryOf(target.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
    return result;
}

}  // namespace images_io
