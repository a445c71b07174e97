// Feeds arbitrary bytes to the HEX reader, from memory and as a file. Beyond the sanitizers it
// checks that a load shows exactly one message when it fails and none when it succeeds, that
// the bounds stay inside the image and nothing lands beside it, that the file and the memory
// reading agree, that a loaded image survives the writer and the reader unchanged, and that what
// the command line's reader takes within the window's 64 KiB the window's reader takes alike.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "images/images.h"
#include "operations/operations.h"
#include "support/owners/recording_owner.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// One in-memory file for the whole run, rewritten for each input.
struct InputFile {
    InputFile() : fd(memfd_create("fuzz_hex_file", MFD_CLOEXEC))
    {
        Check(fd >= 0);
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    void Write(const std::uint8_t* data, std::size_t size) const
    {
        Check(ftruncate(fd, 0) == 0);
        std::size_t done = 0;
        while (done < size) {
            const ssize_t put = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
            Check(put > 0);
            done += static_cast<std::size_t>(put);
        }
    }
    int fd;
    std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    RecordingOwner owner;
    FlashImage image;
    const bool loaded = LoadHexData(&owner, {data, size}, image);
    Check(owner.messages.size() == (loaded ? 0u : 1u));
    Check(image.capacity == kFlashImageSize);
    if (image.firstAddress == -1) {
        Check(image.length == 0);
    } else {
        Check(image.firstAddress >= FlashBase);
        Check(image.firstAddress - FlashBase < image.length);
        Check(image.length <= kFlashImageSize);
    }

    static const InputFile file;
    file.Write(data, size);
    RecordingOwner fileOwner;
    FlashImage fromFile;
    Check(LoadHexFile(&fileOwner, file.path, fromFile) == loaded);
    Check(fileOwner.messages.size() == owner.messages.size());
    Check(fromFile.bytes == image.bytes && fromFile.firstAddress == image.firstAddress &&
          fromFile.length == image.length);

    ImageReadOptions window;
    window.format = ImageFormat::IntelHex;
    window.end = FlashBase + kFlashImageSize;
    const ImageLoad sparse = LoadImageData({data, size}, "fuzz.hex", window);
    if (!sparse.error) {
        Check(loaded);
        Check(image.firstAddress == static_cast<std::int32_t>(sparse.image.FirstAddress()));
        Check(image.length == static_cast<std::int32_t>(sparse.image.EndAddress() - FlashBase));
        for (const ImageSegment& s : sparse.image.segments)
            Check(std::equal(s.bytes.begin(), s.bytes.end(),
                             image.bytes.begin() + (s.address - FlashBase)));
    }

    if (loaded) {
        RecordingOwner again;
        FlashImage copy;
        Check(LoadHexData(&again, EncodeHexFile(image.bytes), copy));
        Check(copy.bytes == image.bytes);
    }
    return 0;
}
