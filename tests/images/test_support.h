// Helpers of the image tests: a scratch folder, whole-file access, text encodings, and running a
// program without a shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "images/images.h"

namespace images_test {

using Bytes = std::vector<std::uint8_t>;

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string Path(const std::string& name) const { return (root_ / name).string(); }
    std::vector<std::string> Names() const;  // the folder's entries, sorted

private:
    std::filesystem::path root_;
};

Bytes ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const Bytes& bytes);
Bytes ToBytes(const std::string& text);
std::string GoldenPath(const std::string& name);

// ASCII text as a UTF-16LE file with its byte-order mark, and back to 8-bit.
Bytes Utf16File(const std::string& ascii);
std::string Utf16FileToAscii(const Bytes& file);

// Runs a program found on PATH with these arguments; -1 when it cannot be started.
int RunProgram(const std::vector<std::string>& argv);

// An image filled from a list of (offset, bytes) pieces, the rest 0xFF.
struct Piece {
    int offset;
    Bytes bytes;
};
FlashBytes AreaOf(const std::vector<Piece>& pieces);

}  // namespace images_test
