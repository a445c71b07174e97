// Loading a HEX file that fills all 64 KiB of flash, as the programming run does before every
// run and the program panel on every change of the file field; and saving 64 KiB of read-back
// flash, as a HEX file and as BIN, each replacing the file of the previous round.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "images/images.h"
#include "operations/operations.h"
#include "support/owners/recording_owner.h"

namespace {

FlashBytes FullArea()
{
    std::mt19937 random(1);
    FlashBytes area;
    for (auto& b : area)
        b = static_cast<std::uint8_t>(random());
    return area;
}

// The writer's UTF-16 file, and the same text as 8-bit.
struct Files {
    Files()
    {
        char pattern[] = "/tmp/kelbri-bench-images-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            std::abort();
        folder = pattern;
        wide = folder + "/wide.hex";
        narrow = folder + "/narrow.hex";
        const FlashBytes area = FullArea();
        wideBytes = EncodeHexFile(area);
        for (std::size_t i = 2; i < wideBytes.size(); i += 2)
            narrowBytes.push_back(wideBytes[i]);
        RecordingOwner owner;
        saved = folder + "/saved";
        if (!WriteHexFile(&owner, wide, area))
            std::abort();
        FILE* f = std::fopen(narrow.c_str(), "wb");
        if (f == nullptr ||
            std::fwrite(narrowBytes.data(), 1, narrowBytes.size(), f) != narrowBytes.size() ||
            std::fclose(f) != 0)
            std::abort();
    }
    ~Files()
    {
        unlink(wide.c_str());
        unlink(narrow.c_str());
        unlink(saved.c_str());
        rmdir(folder.c_str());
    }
    std::string folder, wide, narrow, saved;
    std::vector<std::uint8_t> wideBytes, narrowBytes;
};

Files& TheFiles()
{
    static Files files;
    return files;
}

void LoadFile(benchmark::State& state, const std::string& path, std::size_t fileSize)
{
    for (auto _ : state) {
        RecordingOwner owner;
        FlashImage image;
        if (!LoadHexFile(&owner, path, image))
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(image.bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileSize));
}

void BM_LoadHexFile_Utf16(benchmark::State& state)
{
    LoadFile(state, TheFiles().wide, TheFiles().wideBytes.size());
}

void BM_LoadHexFile_8bit(benchmark::State& state)
{
    LoadFile(state, TheFiles().narrow, TheFiles().narrowBytes.size());
}

void BM_LoadHexData_Utf16(benchmark::State& state)
{
    for (auto _ : state) {
        FlashImage image;
        benchmark::DoNotOptimize(LoadHexData(nullptr, TheFiles().wideBytes, image));
    }
}

void BM_LoadHexData_8bit(benchmark::State& state)
{
    for (auto _ : state) {
        FlashImage image;
        benchmark::DoNotOptimize(LoadHexData(nullptr, TheFiles().narrowBytes, image));
    }
}

void BM_EncodeHexFile(benchmark::State& state)
{
    const FlashBytes area = FullArea();
    for (auto _ : state)
        benchmark::DoNotOptimize(EncodeHexFile(area));
}

// The whole save: encoding, writing beside, flushing to disk and renaming over the old file.
void SaveFile(benchmark::State& state, bool (*write)(MessageOwner*, const std::string&, FlashArea))
{
    const FlashBytes area = FullArea();
    for (auto _ : state) {
        RecordingOwner owner;
        if (!write(&owner, TheFiles().saved, area))
            state.SkipWithError("save failed");
    }
}

void BM_WriteHexFile(benchmark::State& state)
{
    SaveFile(state, WriteHexFile);
}

void BM_WriteBinFile(benchmark::State& state)
{
    SaveFile(state, WriteBinFile);
}

}  // namespace

BENCHMARK(BM_LoadHexFile_Utf16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadHexFile_8bit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadHexData_Utf16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadHexData_8bit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeHexFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteHexFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteBinFile)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
