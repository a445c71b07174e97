// The example firmware that newcomers program first: it loads, it is a program for the chip's
// flash, and it is what its script makes from its source.
#include <gtest/gtest.h>

#include <cstring>

#include "operations/operations.h"
#include "test_support.h"
#include "support/owners/recording_owner.h"

using namespace images_test;

namespace {

const std::string kExamples = KELBRI_EXAMPLES_DIR;

std::uint32_t Word(const FlashBytes& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

}  // namespace

TEST(ExampleFirmware, LoadsAsAProgramAtTheFlashBase)
{
    RecordingOwner owner;
    FlashImage image;
    ASSERT_TRUE(LoadHexFile(&owner, kExamples + "/blink.hex", image));
    EXPECT_TRUE(owner.messages.empty());
    EXPECT_EQ(image.firstAddress, FlashBase);
    EXPECT_GT(image.length, 1024);  // a few blocks, so that the progress bar moves
    EXPECT_LT(image.length, 4096);
    // A vector table: the stack in SRAM, a reset handler in the image, in Thumb state.
    EXPECT_EQ(Word(image.bytes, 0), 0x20001000u);
    const std::uint32_t reset = Word(image.bytes, 4);
    EXPECT_EQ(reset & 1u, 1u);
    EXPECT_GE(reset, std::uint32_t(FlashBase) + 64);
    EXPECT_LT(reset, std::uint32_t(FlashBase) + std::uint32_t(image.length));
}

TEST(ExampleFirmware, IsWhatItsScriptMakes)
{
    if (RunProgram({"arm-none-eabi-as", "--version"}) != 0)
        GTEST_SKIP() << "binutils-arm-none-eabi is not installed";
    ScratchDir dir;
    ASSERT_EQ(RunProgram({kExamples + "/make-example.sh", dir.Path("blink.hex")}), 0);
    EXPECT_EQ(ReadBytes(dir.Path("blink.hex")), ReadBytes(kExamples + "/blink.hex"));
}
