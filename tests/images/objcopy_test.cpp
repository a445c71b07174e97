// Checks against GNU objcopy, an Intel HEX implementation independent of ours.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "operations/operations.h"
#include "test_support.h"
#include "support/owners/recording_owner.h"

using namespace images_test;

namespace {

// RunProgram gives -1 when the program cannot be started, so a missing tool reads as false and the
// tests are skipped, not failed.
bool HaveObjcopy()
{
    return RunProgram({"objcopy", "--version"}) == 0;
}

std::string HexAddress(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// The same size and seed give the same bytes, so a failing case can be repeated.
Bytes RandomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    Bytes bytes(n);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
    return bytes;
}

}  // namespace

// objcopy writes extended linear address records and records of its own length.
TEST(Objcopy, ItsHexFilesLoadToTheBinary)
{
    if (!HaveObjcopy())
        GTEST_SKIP() << "objcopy is not installed";
    // The whole area, an odd start, a block that ends exactly at the end of the flash (0xFF00 +
    // 0x100 = 0x10000), and one that runs from 0x7FF1 across the middle to 0x8024.
    struct Case {
        unsigned offset;
        std::size_t size;
    } cases[] = {{0, 0x10000}, {0x103, 1000}, {0xFF00, 0x100}, {0x7FF1, 0x33}};
    for (const Case& c : cases) {
        SCOPED_TRACE(HexAddress(c.offset));
        ScratchDir dir;
        // The seed follows the offset, so the cases do not share their data; the 1 added keeps it
        // from being 0.
        const Bytes binary = RandomBytes(c.size, c.offset + 1);
        WriteBytes(dir.Path("in.bin"), binary);
        ASSERT_EQ(
            RunProgram({"objcopy", "-I", "binary", "-O", "ihex", "--change-addresses",
                        HexAddress(FlashBase + c.offset), dir.Path("in.bin"), dir.Path("out.hex")}),
            0);
        const Bytes hex = ReadBytes(dir.Path("out.hex"));
        const std::string text(hex.begin(), hex.end());
        // Makes sure the input really has an extended linear address record, without which the
        // load would not exercise it.
        ASSERT_NE(text.find(":02000004"), std::string::npos);
        // objcopy ends its lines with CR LF; the same file with LF alone must read alike.
        std::string lfOnly;
        for (char ch : text)
            if (ch != '\r')
                lfOnly += ch;
        // Shows that there were CRs to remove; otherwise both files would be the same and the
        // second load would prove nothing.
        ASSERT_LT(lfOnly.size(), text.size());
        WriteBytes(dir.Path("out-lf.hex"), ToBytes(lfOnly));

        FlashBytes expected;
        // Bytes the binary doesn't cover must read as 0xFF after the load, as in a blank image.
        expected.fill(0xFF);
        std::copy(binary.begin(), binary.end(), expected.begin() + c.offset);
        for (const char* name : {"out.hex", "out-lf.hex"}) {
            SCOPED_TRACE(name);
            RecordingOwner owner;
            FlashImage image;
            ASSERT_TRUE(LoadHexFile(&owner, dir.Path(name), image));
            EXPECT_TRUE(owner.messages.empty());
            EXPECT_EQ(image.firstAddress, static_cast<std::int32_t>(FlashBase + c.offset));
            // Counted from the flash base, so the gap before the data is included: 0x103 + 1000 =
            // 1259 for the second case.
            EXPECT_EQ(image.length, static_cast<std::int32_t>(c.offset + c.size));
            EXPECT_EQ(image.bytes, expected);
        }
    }
}

// Our HEX file, turned into 8-bit text, read back by objcopy into 64 KiB of binary.
TEST(Objcopy, ReadsOurHexFilesBackToTheArea)
{
    if (!HaveObjcopy())
        GTEST_SKIP() << "objcopy is not installed";
    const Bytes random = RandomBytes(0x10000, 99);
    FlashBytes dense;
    std::copy(random.begin(), random.end(), dense.begin());
    dense[0] = 0x00;  // objcopy's binary begins at the lowest address it was given
    // Shapes where leaving out blanks could go wrong: at 0x31 a 0xFF whose partner is blank,
    // directly before a pair with data; 300 zeros, which are data and not blank; and a lone byte
    // at the last address.
    FlashBytes sparse = AreaOf({{0, {0x12, 0xFF}},
                                {0x0031, {0xFF, 0x00, 0xFF}},
                                {0x1000, Bytes(300, 0x00)},
                                {0xFFFF, {0x34}}});
    // A step of 7 lands on even and odd addresses in turn, so the data byte is sometimes the first
    // and sometimes the second of its pair.
    for (std::size_t k = 0x8000; k < 0x9000; k += 7)
        sparse[k] = static_cast<std::uint8_t>(k);
    for (const FlashBytes* area : {&dense, &sparse}) {
        ScratchDir dir;
        RecordingOwner owner;
        ASSERT_TRUE(WriteHexFile(&owner, dir.Path("ours.hex"), *area));
        // The writer's file is UTF-16, and objcopy reads 8-bit text.
        WriteBytes(dir.Path("ours8.hex"),
                   ToBytes(Utf16FileToAscii(ReadBytes(dir.Path("ours.hex")))));
        // The blanks the writer left out must come back as 0xFF, which is what the gap fill
        // supplies. Padding to the end of the flash gives 64 KiB even when the last bytes were
        // blank and so are not in the file.
        ASSERT_EQ(RunProgram({"objcopy", "-I", "ihex", "-O", "binary", "--gap-fill", "0xFF",
                              "--pad-to", HexAddress(FlashBase + 0x10000), dir.Path("ours8.hex"),
                              dir.Path("back.bin")}),
                  0);
        EXPECT_EQ(ReadBytes(dir.Path("back.bin")), Bytes(area->begin(), area->end()));
    }
}
