#include "images/file_io.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// A name in the target's folder, hidden, that no other writer in this or another process uses.
std::string TemporaryNameFor(const std::string& target)
{
    static std::atomic<unsigned> counter{0};
    std::size_t slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.size() > 200)  // keeps the temporary name within NAME_MAX
        base.resize(200);
    return folder + "." + base + ".tmp" + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1));
}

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

}  // namespace

WriteResult ReplaceFile(const std::string& path, std::span<const std::uint8_t> data)
{
    WriteResult result;
    // Through a symbolic link the file it names is replaced, and the link stays.
    std::string target = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            target = resolved;
            ::free(resolved);
        }
    }
    bool replacing = ::stat(target.c_str(), &st) == 0;
    // A rename would put a regular file in the place of a folder's entry or a device node.
    if (replacing && !S_ISREG(st.st_mode)) {
        result.status = WriteStatus::CannotCreate;
        result.reason = NotRegularReason(st.st_mode);
        return result;
    }
    // A rename asks only the folder, so the file's own permissions are asked here, as opening it
    // for writing would: a file without any write bit is read-only even to root, and one the
    // user may not write is not replaced behind its owner's back.
    if (replacing) {
        if ((st.st_mode & 0222) == 0) {
            result.status = WriteStatus::CannotCreate;
            result.reason = ErrnoText(EACCES) + " (read-only file)";
            return result;
        }
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
            result.status = WriteStatus::CannotCreate;
            result.reason = ErrnoText(errno);
            return result;
        }
    }

    std::string temporary;
    int fd = -1;
    for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = TemporaryNameFor(target);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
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

    // The new file keeps the group, owner (root only may give it) and permissions of the one it
    // replaces; without them it would still be complete and readable, so a refusal is no error.
    // The mode goes last: a change of owner clears the set-id bits.
    if (replacing) {
        (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
        (void)::fchown(fd, st.st_uid, static_cast<gid_t>(-1));
        (void)::fchmod(fd, st.st_mode & 07777);
    }
    int error = 0;
    if (!WriteAll(fd, data, error))
        return fail(error);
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
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        error = errno;
        ::unlink(temporary.c_str());
        result.status = WriteStatus::WriteFailed;
        result.reason = ErrnoText(error);
        return result;
    }
    // Makes the new name durable; the file is complete in its place whatever this answers.
    int folder = ::open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
    return result;
}

}  // namespace images_io
