/*
 * Supplies the image tests with scratch folders, whole-file reading and writing, UTF-16LE
 * conversion, process launching and prefilled flash areas. Failures of the file and text helpers
 * are thrown as std::runtime_error, so a broken setup ends the test at once. RunProgram instead
 * reports through its return value, which lets a caller probe for a program.
 */
#include "test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace images_test {

ScratchDir::ScratchDir()
{
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kelbri-images-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the string must be writable and afterwards holds the
    // real folder name.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
}

ScratchDir::~ScratchDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::vector<std::string> ScratchDir::Names() const
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

Bytes ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in a failed state, so this one test covers it too.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

Bytes ToBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

std::string GoldenPath(const std::string& name)
{
    return std::string(KELBRI_IMAGES_GOLDEN_DIR) + "/" + name;
}

Bytes Utf16File(const std::string& ascii)
{
    Bytes out{0xFF, 0xFE};
    // Each character becomes its byte and a zero high byte: "A" gives 41 00.
    for (char c : ascii) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

std::string Utf16FileToAscii(const Bytes& file)
{
    // The size is tested before the mark is indexed, and an even size guarantees that file[i + 1]
    // exists in the loop below.
    if (file.size() < 2 || file[0] != 0xFF || file[1] != 0xFE || file.size() % 2 != 0)
        throw std::runtime_error("not a UTF-16LE file with a byte-order mark");
    std::string text;
    for (std::size_t i = 2; i < file.size(); i += 2) {
        if (file[i + 1] != 0 || file[i] >= 0x80)
            throw std::runtime_error("not ASCII");
        text += static_cast<char>(file[i]);
    }
    return text;
}

int RunProgram(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the spawn call.
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // Its standard output is not ours to print; its errors are, to explain a failure.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp returns an error number directly instead of setting errno.
    int started = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        return -1;
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR means try again.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A child killed by a signal has no exit code and also yields -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

FlashBytes AreaOf(const std::vector<Piece>& pieces)
{
    FlashBytes area;
    area.fill(0xFF);
    // Pieces are copied in list order, so a later one wins where two overlap. Each must fit inside
    // the area, as no bounds are checked here.
    for (const Piece& piece : pieces)
        std::copy(piece.bytes.begin(), piece.bytes.end(), area.begin() + piece.offset);
    return area;
}

}  // namespace images_test
