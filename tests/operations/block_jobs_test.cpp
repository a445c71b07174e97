// The block jobs and the job runner against a virtual chip.
#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

#include "support/addresses.h"
#include "operations/fake_panel.h"

namespace {

using namespace std::chrono_literals;

// Runs block writes, read-backs and reads against a virtual chip and checks the traces they leave:
// the positions and log kept by the fake panel, and the commands and flash contents kept by the
// chip. The fixture connects and syncs the link before each test, and faults planted on the chip
// make a chosen block fail. Later tests send the same jobs through JobRunner, which uses a worker
// thread and leaves the outcome in the global jobResult. A job's last position is 0, whether it
// succeeded or not.
std::vector<int> Positions(std::int32_t count)
{
    std::vector<int> out;
    for (std::int32_t k = 0; k < count; k += 256)
        out.push_back(BlockProgressPosition(k, count));
    return out;
}

// The expected values fit (k + 1) * 100 / count + 1 in whole numbers, where k is the block's
// offset. For 1000 bytes, k = 256 gives 25 + 1 = 26. A last block of a single byte goes past 100:
// with 257 bytes, k = 256 gives 101.
TEST(BlockProgress, FollowsTheRuleForEveryJobSize)
{
    EXPECT_EQ(Positions(20), (std::vector<int>{6}));
    EXPECT_EQ(Positions(257), (std::vector<int>{1, 101}));
    EXPECT_EQ(Positions(1000), (std::vector<int>{1, 26, 52, 77}));
    EXPECT_EQ(Positions(4096),
              (std::vector<int>{1, 7, 13, 19, 26, 32, 38, 44, 51, 57, 63, 69, 76, 82, 88, 94}));
    const std::vector<int> readBack = Positions(65536);
    ASSERT_EQ(readBack.size(), 256u);
    EXPECT_EQ(std::vector<int>(readBack.begin(), readBack.begin() + 5),
              (std::vector<int>{1, 1, 1, 2, 2}));
    EXPECT_EQ(std::vector<int>(readBack.end() - 3, readBack.end()),
              (std::vector<int>{99, 100, 100}));
    EXPECT_TRUE(std::is_sorted(readBack.begin(), readBack.end()));
    // A count near the 32-bit limit must not overflow on the way.
    EXPECT_EQ(BlockProgressPosition(0x7FFFFF00, 0x7FFFFFFF), 100);
}

// Neighbouring bytes differ by 7. Without the i >> 8 term every 256-byte block would be the same,
// as 7 * 256 is a multiple of 256, and a block written to the wrong place would go unnoticed.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed = 0)
{
    std::vector<std::uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 8));
    return data;
}

class BlockJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        panel.rateText = "921600";
        panel.ApplyConnectionSettings();
        // ApplyConnectionSettings returns nothing even when the line doesn't open, so this is
        // where a bad connection shows. A failed ASSERT in SetUp keeps the test body from running.
        ASSERT_TRUE(panel.link.Sync());
    }
    // Must stay above the panel, which keeps a reference to it and its line.
    vchip::MemoryChip chip;
    FakePanel panel{chip};
};

TEST_F(BlockJob, WritesAndVerifiesEveryBlockWithThePositionsOfTheRule)
{
    const auto data = Pattern(1000);
    ASSERT_TRUE(WriteMemoryBlocks(true, kFlashAddress, 1000, data.data(), panel));
    EXPECT_EQ(panel.progress, (std::vector<int>{1, 26, 52, 77, 0}));
    EXPECT_EQ(chip.ReadFlash(0, 1000), data);
    // The byte just past the job is still erased, so the short last block of 232 bytes wrote
    // nothing beyond its end.
    EXPECT_EQ(chip.ReadFlash(1000, 1), std::vector<std::uint8_t>{0xFF});
    // 1000 bytes make four blocks, each with one write (0x31) and one read-back (0x11).
    EXPECT_EQ(chip.CommandCount(0x31), 4);
    EXPECT_EQ(chip.CommandCount(0x11), 4);
    EXPECT_EQ(panel.log, "");
}

TEST_F(BlockJob, WithoutVerifySendsNoReadAndAnAcknowledgedWriteCountsAsGood)
{
    // Byte 5 lands wrong in the flash, yet the job returns true because nothing reads it back.
    vchip::Fault flip{.kind = vchip::FaultKind::FlipOnProgram, .command = 0x31, .byteIndex = 5};
    chip.AddFault(flip);
    const auto data = Pattern(300);
    EXPECT_TRUE(WriteMemoryBlocks(false, kFlashAddress, 300, data.data(), panel));
    EXPECT_EQ(chip.CommandCount(0x11), 0);
    EXPECT_EQ(panel.progress, (std::vector<int>{1, 86, 0}));
}

TEST_F(BlockJob, AZeroByteJobSucceedsAtOnceAndLeavesTheBarAtZero)
{
    // A null buffer is fine here, since a count of 0 leaves no block to touch it. Each job sets
    // just its closing 0.
    EXPECT_TRUE(WriteMemoryBlocks(true, kFlashAddress, 0, nullptr, panel));
    EXPECT_TRUE(ReadMemoryBlocks(kFlashAddress, 0, nullptr, panel));
    EXPECT_EQ(panel.progress, (std::vector<int>{0, 0}));
    EXPECT_EQ(chip.Commands().size(), 0u);
}

// The text with the ending that FakePanel adds to an OutputEntry, so comparing the whole log also
// proves that nothing else was written.
const std::string kFailedEntry = "失败\r\n\r\n   ";

struct WriteFailure {
    // Also becomes the test's name, so it must be unique among the rows and hold only letters,
    // digits and underscores.
    const char* name;
    vchip::Fault fault;
    std::string log;
};
// Test lists show the row by its name.
void PrintTo(const WriteFailure& row, std::ostream* out)
{
    *out << row.name;
}

class BlockJobFailure : public BlockJob, public ::testing::WithParamInterface<WriteFailure> {};

TEST_P(BlockJobFailure, EndsTheLineWithFailedAndStopsAtTheBlock)
{
    const auto data = Pattern(1000);
    chip.AddFault(GetParam().fault);
    EXPECT_FALSE(WriteMemoryBlocks(true, kFlashAddress, 1000, data.data(), panel));
    EXPECT_EQ(panel.log, GetParam().log);
    // The first block was good, the second set no position, the job's end set 0.
    EXPECT_EQ(panel.progress, (std::vector<int>{1, 0}));
    // The job stops at the second block: two writes went out, and the 488 bytes from offset 512 to
    // the end are still erased.
    EXPECT_EQ(chip.CommandCount(0x31), 2);
    EXPECT_EQ(chip.ReadFlash(512, 488), std::vector<std::uint8_t>(488, 0xFF));
}

// Occurrence 2 aims each fault at the second block. In the last row byte 258 of the pattern is 258
// * 7 + 1 = 1807, or 0F in its low byte; flipping mask 10 makes it read 1F, so the log says
// 0F(Write) -- 1F(Read).
INSTANTIATE_TEST_SUITE_P(
    Rows, BlockJobFailure,
    ::testing::Values(
        WriteFailure{"BlockNack",
                     {.kind = vchip::FaultKind::Nack, .command = 0x31, .occurrence = 2},
                     kFailedEntry},
        WriteFailure{"ReadBackRefused",
                     {.kind = vchip::FaultKind::Nack, .command = 0x11, .occurrence = 2},
                     kFailedEntry},
        // Byte 2 of the second block: the flash base plus 258.
        WriteFailure{"VerifyDifference",
                     {.kind = vchip::FaultKind::FlipOnProgram,
                      .command = 0x31,
                      .occurrence = 2,
                      .byteIndex = 2,
                      .mask = 0x10},
                     kFailedEntry + "地址08000102烧录错误：" +
                         ops::Format("%02X(Write) -- %02X(Read) ", unsigned(Pattern(1000)[258]),
                                     unsigned(Pattern(1000)[258] ^ 0x10)) +
                         "\r\n\r\n   "}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(BlockJob, VerifyCatchesAFlippedByteAtAnyAddressOfTheImage)
{
    const auto data = Pattern(0x10000);
    // First and last bytes of blocks, and the first and last byte of the 64 KiB image, where an
    // error in the address arithmetic would show.
    for (std::uint32_t offset : {0u, 1u, 255u, 256u, 4097u, 0x8000u, 0xFF00u, 0xFFFFu}) {
        SCOPED_TRACE(offset);
        // The log and the flash carry over from one offset to the next, so both are reset before
        // each write.
        panel.log.clear();
        chip.EraseFlash();
        // Whole-number division rounds down to the block's start: 4097 gives 4096, which leaves
        // byte index 1.
        const std::uint32_t block = offset / 256 * 256;
        chip.AddFault({.kind = vchip::FaultKind::FlipOnProgram,
                       .command = 0x31,
                       .address = kFlashAddress + block,
                       .byteIndex = offset - block,
                       .mask = 0x04});
        // From the flipped byte's block on, so every address costs one block or two.
        const std::uint32_t from = block >= 256 ? block - 256 : 0;
        // Starts one block early where there is one, so the fault also meets a block that isn't
        // the job's first. For offset 0x8000 the job starts at 0x7F00.
        EXPECT_FALSE(WriteMemoryBlocks(true, kFlashAddress + from,
                                       static_cast<std::int32_t>(0x10000 - from),
                                       data.data() + from, panel));
        EXPECT_EQ(panel.log, kFailedEntry +
                                 ops::Format("地址%08X烧录错误：%02X(Write) -- %02X(Read) ",
                                             kFlashAddress + offset, unsigned(data[offset]),
                                             unsigned(data[offset] ^ 0x04)) +
                                 "\r\n\r\n   ");
        // Otherwise this offset's fault would stay armed during the next one.
        chip.ClearFaults();
    }
}

TEST_F(BlockJob, ReadsBlocksUntilTheFirstThatFails)
{
    chip.LoadFlash(Pattern(0x10000, 3));
    std::vector<std::uint8_t> dest(1000, 0);
    ASSERT_TRUE(ReadMemoryBlocks(kFlashAddress + 0x100, 1000, dest.data(), panel));
    EXPECT_EQ(dest, chip.ReadFlash(0x100, 1000));
    EXPECT_EQ(panel.progress, (std::vector<int>{1, 26, 52, 77, 0}));

    panel.progress.clear();
    // Occurrences count from when the fault is added: the four reads of the job above don't
    // matter, and the third read of the next job gets no answer. Two positions are set before it.
    chip.AddFault({.kind = vchip::FaultKind::Silence, .command = 0x11, .occurrence = 3});
    EXPECT_FALSE(ReadMemoryBlocks(kFlashAddress, 1000, dest.data(), panel));
    EXPECT_EQ(panel.progress, (std::vector<int>{1, 26, 0}));
}

// A panel whose window is closing: its token stops the job after the first block.
class ClosingPanel : public FakePanel {
public:
    using FakePanel::FakePanel;
    const device::CancelToken* Cancellation() override { return &closing; }
    void SetProgress(int position) override
    {
        FakePanel::SetProgress(position);
        // The closing 0 must not cancel; only a block's position does. The first block reports 1,
        // so the token is set before the second block starts.
        if (position > 0)
            closing.Cancel();
    }
    device::CancelToken closing;
};

TEST(BlockJobCancel, AClosingWindowStopsTheJobBetweenBlocksAndTheLineEndsFailed)
{
    vchip::MemoryChip chip;
    ClosingPanel panel(chip);
    panel.rateText = "921600";
    panel.ApplyConnectionSettings();
    ASSERT_TRUE(panel.link.Sync());
    const auto data = Pattern(1000);
    EXPECT_FALSE(WriteMemoryBlocks(true, kFlashAddress, 1000, data.data(), panel));
    EXPECT_EQ(panel.log, kFailedEntry);
    EXPECT_EQ(panel.progress, (std::vector<int>{1, 0}));
    EXPECT_EQ(chip.CommandCount(0x31), 1);
    // The link is as usable as after any other job.
    panel.closing.Reset();
    std::vector<std::uint8_t> back(256);
    EXPECT_TRUE(ReadMemoryBlocks(kFlashAddress, 256, back.data(), panel));
    EXPECT_EQ(back, std::vector<std::uint8_t>(data.begin(), data.begin() + 256));
}

TEST_F(BlockJob, TheRunnerRunsTheJobOnAWorkerAndWaitsForIt)
{
    const auto data = Pattern(600);
    EXPECT_TRUE(JobRunner::RunWriteJob(true, kFlashAddress, 600, data.data(), panel));
    EXPECT_EQ(jobResult, 1);
    // FakePanel sets this when a position comes from a thread other than the one that built the
    // panel.
    EXPECT_TRUE(panel.progressFromWorker);
    EXPECT_EQ(panel.jobs, 1);
    EXPECT_EQ(chip.ReadFlash(0, 600), data);

    std::vector<std::uint8_t> dest(0x10000);
    // RunReadJob takes no length: it fills the whole 64 KiB flash, so the buffer must have room
    // for 0x10000 bytes.
    EXPECT_TRUE(JobRunner::RunReadJob(kFlashAddress, dest.data(), panel));
    EXPECT_EQ(dest, chip.Flash());

    chip.AddFault({.kind = vchip::FaultKind::Nack, .command = 0x11});
    EXPECT_FALSE(JobRunner::RunReadJob(kFlashAddress, dest.data(), panel));
    EXPECT_EQ(jobResult, 0);
}

TEST_F(BlockJob, AThreadThatCannotBeCreatedIsReportedAndNoBlockMoves)
{
    // Stands in for a system that is out of threads, with the exception type std::thread itself
    // throws then.
    panel.startWorker = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    const auto data = Pattern(300);
    // Neither 0 nor 1, the two results a job leaves, so a write to it would show.
    jobResult = 7;
    const bool ok = JobRunner::RunWriteJob(true, kFlashAddress, 300, data.data(), panel);

    EXPECT_FALSE(ok);
    EXPECT_TRUE(panel.jobThreadFailed);
    EXPECT_EQ(jobResult, 7);  // untouched
    ASSERT_EQ(panel.owner.messages.size(), 1u);
    EXPECT_EQ(panel.owner.messages[0].text, "创建线程失败!");
    EXPECT_EQ(panel.owner.messages[0].caption, "KELBRI");
    EXPECT_EQ(chip.CommandCount(0x31), 0);
    // WaitForJob was not called, as there is no worker to wait for.
    EXPECT_EQ(panel.jobs, 0);
}

}  // namespace
