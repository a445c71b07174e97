// The SQLite store's file and folder: made private, and refused where another user could have
// planted or could change it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "images/file_io.h"
#include "production/store/database.h"

namespace production::store::detail {
namespace {

std::string FolderOf(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Mode(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

void MakeFolders(const std::string& path)
{
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        std::string folder = path.substr(0, at);
        // Only the folders made here are private: the records are nobody else's business.
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            throw StoreError(StoreError::Open,
                             "cannot create " + folder + ": " + std::strerror(errno));
    }
}

void PrepareSqliteFile(const std::string& path)
{
    auto refuse = [](const std::string& why) { throw StoreError(StoreError::Open, why); };
    std::string real;
    if (std::string why = images_io::PlantedReason(path, &real); !why.empty())
        refuse("refused: " + why + ", which may hold records nobody here wrote");
    // SQLite makes its journal, WAL and shared-memory files by name beside the store: in a folder
    // that others may write, they could be planted first, and records with them.
    const std::string folder = FolderOf(real);
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0 && (st.st_mode & S_IWOTH))
        refuse("refused: other users may write in the folder " + folder + " (mode " +
               Mode(st.st_mode) +
               "), where they could plant the store or its journal; keep the store in a folder "
               "of your own");
    if (lstat(real.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode) && (st.st_mode & S_IWOTH))
            refuse("refused: other users may write the file " + real + " (mode " +
                   Mode(st.st_mode) + ") and so change its records; chmod o-w it first");
    } else if (errno == ENOENT) {
        // A new store is the user's alone; SQLite gives its journal and WAL the store's mode.
        int fd = open(real.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            close(fd);
        else if (errno != EEXIST)
            refuse("cannot create " + real + ": " + std::strerror(errno));
    }
    for (const char* side : {"-journal", "-wal", "-shm"})
        if (std::string why = images_io::PlantedReason(real + side); !why.empty())
            refuse("refused: " + why);
}

}  // namespace production::store::detail
