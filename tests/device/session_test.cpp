// A session over the boot-loader model on virtual time: typed outcomes under faults, device
// information, progress events, cancellation, the connection cadence, page erase and the
// protection commands.
#include <gtest/gtest.h>

#include "support/addresses.h"
#include "device/device.h"
#include "device/rig.h"

namespace device {
// Defined in the namespace of Progress because std::vector compares its elements through
// argument-dependent lookup: an overload in this file's unnamed namespace would not be found when
// the tests compare whole event lists. All three fields take part, so an event with the right
// count but the wrong phase or total is a mismatch.
bool operator==(const Progress& a, const Progress& b)
{
    return a.phase == b.phase && a.done == b.done && a.total == b.total;
}
// GoogleTest also finds this by argument-dependent lookup, so it has to stay in namespace device.
// A mismatch in an event list then reads as a phase name and a fraction such as 256/600 instead of
// raw object bytes.
void PrintTo(const Progress& p, std::ostream* out)
{
    *out << PhaseName(p.phase) << ' ' << p.done << '/' << p.total;
}
// Gives failed comparisons of a result's kind a readable name; a scoped enumeration has no stream
// output of its own.
void PrintTo(ErrorKind kind, std::ostream* out)
{
    *out << KindName(kind);
}
}  // namespace device

namespace {

using namespace std::chrono_literals;
using device::ErrorKind;
using device::Phase;
using device::Progress;
using device::Result;
using device::Session;
using vchip::Fault;
using vchip::FaultKind;
using Bytes = std::vector<std::uint8_t>;

// Session calls take absolute addresses from here, while the chip's own ReadFlash takes offsets
// from the start of flash: data written at kBase is read back with ReadFlash(0, ...).
constexpr std::uint32_t kBase = kFlashAddress;

// Test data in which neighbouring 256-byte blocks differ. i * 31 alone repeats modulo 256, so the
// added i >> 8 is what tells blocks apart: with seed 1, byte 0 is 1 and byte 256 is 2. A block
// stored at the wrong block's address therefore shows up in a comparison.
Bytes Pattern(std::size_t n, unsigned seed = 1)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 8));
    return b;
}

// 600 bytes go out as two full blocks of 256 and a last one of 88. The addresses, done counts,
// event lists and times expected below are built on that split, so another size here means working
// all of them out again.
const Bytes kData = Pattern(600);
// Duration of one byte on the line at the rig's rate; the expected times are byte counts
// multiplied by this.
const auto kByte = vchip::ByteTime(kRigRate);

// Wire and chip time of one block on a clean line: Write Memory's command, address and data
// frames, each acknowledged, and the programming; verified, Read Memory's command, address and
// count, each acknowledged, and the data back.
std::chrono::nanoseconds BlockTime(std::size_t n, bool verify, const vchip::Timings& timings = {})
{
    // For a full block these are 3 bytes for the command and its ACK, 6 for the address and its
    // ACK, and 256 + 3 for the data frame and its ACK: 268 in all. The read-back adds 3 + 6 + 3 +
    // 256, another 268, so a verified full block costs 536 byte times.
    std::size_t bytes = 3 + 6 + n + 3;
    if (verify)
        bytes += 3 + 6 + 3 + n;
    // Programming is added once, verified or not, since reading back programs nothing.
    return static_cast<long>(bytes) * kByte + timings.ProgramTime(n);
}

// Records every event; `then` may act on one (cancel, remove a fault).
struct Recorder : device::ProgressSink {
    // The event is stored before `then` runs, so a callback that cancels still leaves its own
    // event as the last one recorded. Tests rely on this when they compare events.back() with the
    // event that triggered the cancel.
    void OnProgress(const Progress& event) override
    {
        events.push_back(event);
        // An empty std::function throws when called, and several tests record without setting an
        // action.
        if (then)
            then(event);
    }
    std::vector<Progress> events;
    std::function<void(const Progress&)> then;
};

// ---- Faults: kind, command, address and frame of the failure ----------------------------------

struct FaultRow {
    // Also becomes the last part of the GoogleTest case name, so it must be unique in the table
    // and hold only letters, digits or underscores.
    const char* name;
    Fault fault;
    // The session call under test. It gets a session that is already synchronised unless the fault
    // is on the synchronisation byte, in which case the call has to connect by itself.
    std::function<Result(Session&)> run;
    ErrorKind kind;
    std::uint8_t command;
    // Empty for commands whose failure has no address to report, such as erase and the protection
    // commands; compared as an optional, so an unexpected address fails the row too.
    std::optional<std::uint32_t> address;
    // Counts the frames of one command from 0. For Write Memory, 0 is the command, 1 the address
    // and 2 the data: a refused second data frame expects 2, while silence after the command
    // expects 0.
    int frame;
    // Bytes completed before the failure. Rows that leave it out expect 0, which is also right for
    // a first block that was written but whose read-back failed: a block counts only once it is
    // verified.
    std::uint64_t done = 0;
};
// Without this GoogleTest would print the row as a dump of its bytes, std::function included.
void PrintTo(const FaultRow& row, std::ostream* out)
{
    *out << row.name;
}

// Shared run function for the write rows. Verification makes each block a 0x31 command followed by
// a 0x11 command, so one call can meet faults on either.
Result WriteVerified(Session& s)
{
    return s.Write(kBase, kData, true);
}

// Carries no state of its own: the test body builds a fresh rig for each row, so a fault or a
// vanished port cannot reach the next one.
class FaultOutcome : public ::testing::TestWithParam<FaultRow> {};

// Runs one row in three stages: bring the session up, inject the fault and compare the typed
// result field by field, then remove the fault and show that the same session and link can still
// synchronise and read.
TEST_P(FaultOutcome, IsTypedAndTheLinkWorksAfterwards)
{
    const FaultRow& row = GetParam();
    Rig rig;
    Session session(rig.link);
    // A row that faults the synchronisation itself must meet the chip unsynchronised, because its
    // call to Connect is what sends the byte.
    const bool syncRow = row.fault.command == vchip::kSyncCommand;
    if (!syncRow) {
        // The device information has to be read while the chip is still healthy: it sends 0x02 and
        // 0x11 commands of its own, which would otherwise use up a fault meant for the call under
        // test. Erase also depends on what it finds.
        ASSERT_TRUE(session.Sync());
        device::DeviceInfo info;
        ASSERT_TRUE(session.ReadDeviceInfo(info, device::kUniqueIdBytes));
    }
    // Occurrences count from here, not from power-up. That is why the third 0x11 after this point
    // is the third block of a read, although the setup above has already sent several.
    rig.chip.AddFault(row.fault);

    const Result r = row.run(session);
    EXPECT_EQ(r.kind, row.kind);
    EXPECT_EQ(r.command, row.command);
    EXPECT_EQ(r.address, row.address);
    EXPECT_EQ(r.frame, row.frame);
    EXPECT_EQ(r.done, row.done);

    // Persistent faults would otherwise also break the recovery check that follows.
    rig.chip.ClearFaults();
    // A port that has vanished does not come back by clearing faults, so there is no link left to
    // try.
    if (row.kind == ErrorKind::LineGone)
        return;
    // After a failure in mid-command the two sides may disagree on what comes next, so recovery
    // starts with a new synchronisation. The short read then proves that a full command with a
    // data reply gets through.
    ASSERT_TRUE(session.Sync());
    Bytes back(16);
    EXPECT_TRUE(session.Read(kBase, back));
}

// Expected addresses follow from the block split. A fault on the second 0x31 hits the block at
// kBase + 256 with 256 bytes done; one on the third hits kBase + 512 with 512 done. The final
// lambda turns each row's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Rows, FaultOutcome,
    ::testing::Values(
        FaultRow{"SyncUnanswered",
                 {.kind = FaultKind::Silence, .command = vchip::kSyncCommand, .persistent = true},
                 [](Session& s) { return s.Connect(NoLineControl); },
                 ErrorKind::NoAnswer,
                 kSync,
                 std::nullopt,
                 0},
        FaultRow{"PortVanishesAtSync",
                 {.kind = FaultKind::Vanish, .command = vchip::kSyncCommand},
                 [](Session& s) { return s.Connect(NoLineControl); },
                 ErrorKind::LineGone,
                 kSync,
                 std::nullopt,
                 0},
        FaultRow{"SecondBlockRefused",
                 {.kind = FaultKind::Nack, .command = 0x31, .occurrence = 2},
                 WriteVerified,
                 ErrorKind::Nack,
                 0x31,
                 kBase + 256,
                 2,
                 256},
        FaultRow{"WriteCommandUnanswered",
                 {.kind = FaultKind::Silence, .command = 0x31, .ack = 0},
                 WriteVerified,
                 ErrorKind::NoAnswer,
                 0x31,
                 kBase,
                 0},
        FaultRow{"ReadBackCutShort",
                 {.kind = FaultKind::Truncate, .command = 0x11, .byteIndex = 10},
                 WriteVerified,
                 ErrorKind::ShortReply,
                 0x11,
                 kBase,
                 2},
        FaultRow{"PortVanishesMidWrite",
                 {.kind = FaultKind::Vanish, .command = 0x31, .occurrence = 3},
                 WriteVerified,
                 ErrorKind::LineGone,
                 0x31,
                 kBase + 512,
                 0,
                 512},
        FaultRow{"ThirdReadBlockRefusedAtItsAddress",
                 {.kind = FaultKind::Nack, .command = 0x11, .occurrence = 3, .ack = 1},
                 [](Session& s) {
                     // 1000 bytes are read as 256, 256, 256 and 232, so the third command starts
                     // at kBase + 512 with 512 bytes already in the buffer. Its address frame is
                     // the one refused, hence frame 1.
                     Bytes back(1000);
                     return s.Read(kBase, back);
                 },
                 ErrorKind::Nack,
                 0x11,
                 kBase + 512,
                 1,
                 512},
        FaultRow{"MassEraseRefused",
                 {.kind = FaultKind::Nack, .command = 0x44},
                 [](Session& s) { return s.EraseAll(); },
                 ErrorKind::Nack,
                 0x44,
                 std::nullopt,
                 1},
        FaultRow{"PageEraseUnanswered",
                 {.kind = FaultKind::Silence, .command = 0x44, .ack = 1},
                 [](Session& s) {
                     // The command frame is acknowledged and the page list is met with silence, so
                     // the failure belongs to frame 1. No address is expected, since the command
                     // carries page numbers instead.
                     return s.ErasePages({0, 1});
                 },
                 ErrorKind::NoAnswer,
                 0x44,
                 std::nullopt,
                 1},
        FaultRow{"GoRefusedAtItsAddress",
                 {.kind = FaultKind::Nack, .command = 0x21, .ack = 1},
                 [](Session& s) { return s.Go(kBase + 0x200); },
                 ErrorKind::Nack,
                 0x21,
                 kBase + 0x200,
                 1},
        FaultRow{"WriteUnprotectSecondAckGarbled",
                 {.kind = FaultKind::Corrupt, .command = 0x73, .byteIndex = 1, .mask = 0xFF},
                 [](Session& s) { return s.Unprotect(device::Protection::Write); },
                 ErrorKind::Malformed,
                 0x73,
                 std::nullopt,
                 1},
        FaultRow{"WriteProtectSectorListUnanswered",
                 {.kind = FaultKind::Silence, .command = 0x63, .ack = 1},
                 [](Session& s) {
                     // The same shape as the page erase row: the command is accepted and the list
                     // after it goes unanswered.
                     return s.WriteProtect({0, 1});
                 },
                 ErrorKind::NoAnswer,
                 0x63,
                 std::nullopt,
                 1},
        FaultRow{"ReadoutProtectRefused",
                 {.kind = FaultKind::Nack, .command = 0x82},
                 [](Session& s) { return s.ReadoutProtect(); },
                 ErrorKind::Nack,
                 0x82,
                 std::nullopt,
                 1},
        FaultRow{"GetIdWithoutItsClosingAck",
                 {.kind = FaultKind::Corrupt, .command = 0x02, .byteIndex = 4, .mask = 0xFF},
                 [](Session& s) {
                     // A local that is thrown away: the row checks only the result. The corrupted
                     // byte is the one that closes the Get ID reply, so the ID itself arrived
                     // intact and the command must still count as failed.
                     device::DeviceInfo read;
                     return s.ReadDeviceInfo(read, 11);
                 },
                 ErrorKind::Malformed,
                 0x02,
                 std::nullopt,
                 0}),
    [](const auto& tested) { return std::string(tested.param.name); });

// Injects one wrong bit while programming and checks that the result names both the block that was
// being read back and the exact byte in it.
TEST(Verify, ADifferenceCarriesItsAddressAndBothBytes)
{
    Rig rig;
    Session session(rig.link);
    ASSERT_TRUE(session.Sync());
    // Byte 5 of the second block is stored with bit 5 flipped.
    rig.chip.AddFault({.kind = FaultKind::FlipOnProgram,
                       .command = 0x31,
                       .occurrence = 2,
                       .byteIndex = 5,
                       .mask = 0x20});
    // Blocks start at 0, 256 and 512, so byte 5 of the second is byte 261 of the data. The
    // result's address stays at the start of the block, kBase + 256, while the difference points
    // at kBase + 261.
    const Result r = session.Write(kBase, kData, true);
    EXPECT_EQ(r.kind, ErrorKind::VerifyDifference);
    // The failure is found by reading back, so the command reported is Read Memory and not the
    // write that stored the wrong byte.
    EXPECT_EQ(r.command, 0x11);
    EXPECT_EQ(r.address, kBase + 256);
    // Only the first block was both written and verified; the second is on the chip but does not
    // count as done.
    EXPECT_EQ(r.done, 256u);
    EXPECT_EQ(r.difference.address, kBase + 261);
    EXPECT_EQ(r.difference.wrote, kData[261]);
    EXPECT_EQ(r.difference.read, kData[261] ^ 0x20);
    EXPECT_EQ(rig.chip.CommandCount(0x31), 2);  // nothing written after the difference

    // Unverified, the same fault goes unseen: the boot loader took every block.
    rig.chip.EraseFlash();
    // The flash was erased first because the earlier write had already programmed two blocks of
    // this range.
    rig.chip.AddFault({.kind = FaultKind::FlipOnProgram, .command = 0x31, .byteIndex = 5});
    EXPECT_TRUE(session.Write(kBase, kData, false));
}

// No synchronisation comes first, on purpose: the arguments alone must decide, and both the
// command record and the sync count have to stay empty afterwards.
TEST(BadRequests, AreRefusedBeforeAnythingIsSent)
{
    Rig rig;
    Session session(rig.link);
    device::DeviceInfo info;
    // From 0xFFFFFF00 only 256 bytes remain below the 32-bit limit, so 512 bytes would wrap round
    // to address 0.
    const Bytes big(512);
    // The requests run while the array is being initialised. The first two lie just outside the
    // accepted unique ID lengths of 1 to 256, the next two pass empty lists, and the last is the
    // range that wraps.
    const Result results[] = {
        session.ReadDeviceInfo(info, 0),
        session.ReadDeviceInfo(info, 257),
        session.WriteProtect({}),
        session.ErasePages({}),
        session.Write(0xFFFFFF00, big, true),  // past the end of the address space
    };
    for (const Result& r : results)
        EXPECT_EQ(r.kind, ErrorKind::BadRequest);
    EXPECT_TRUE(rig.chip.Commands().empty());
    EXPECT_EQ(rig.chip.SyncCount(), 0);
}

// ---- Device information -----------------------------------------------------------------------

TEST(DeviceInformation, ReadsEveryFieldOfTheChip)
{
    Rig rig;
    // Set to something other than the default so that the protection decoded from the option bytes
    // has a value to show: bit 2 of the mask must come back as unit 2.
    rig.chip.SetWriteProtectedSectors(0x0004);
    Session session(rig.link);
    ASSERT_TRUE(session.Sync());
    device::DeviceInfo info;
    ASSERT_TRUE(session.ReadDeviceInfo(info, device::kUniqueIdBytes));
    // The list of commands ended with its closing ACK; a list that was received but not closed can
    // be told from this one by the flag.
    EXPECT_TRUE(info.commandsClosed);
    EXPECT_EQ(info.bootLoaderVersion, vchip::kBootLoaderVersion);
    EXPECT_EQ(info.commands,
              Bytes(vchip::kSupportedCommands.begin(), vchip::kSupportedCommands.end()));
    EXPECT_FALSE(info.readProtected);
    EXPECT_EQ(info.productId, vchip::kDefaultChipId);
    const auto chipOptions = rig.chip.GetOptionBytes();
    // The session reads a 16-byte option area, so only the first 16 of the chip's option bytes are
    // compared.
    EXPECT_EQ(info.optionArea, Bytes(chipOptions.begin(), chipOptions.begin() + 16));
    EXPECT_TRUE(info.writeProtected);
    EXPECT_EQ(FindOptionCodec("pair16")->ProtectedUnits(info.optionArea),
              (std::vector<std::uint32_t>{2}));
    const auto id = rig.chip.GetUniqueId();
    EXPECT_EQ(info.uniqueId, Bytes(id.begin(), id.end()));
    // The raw word and the size decoded from it are checked apart, so a failure tells a bad read
    // from a bad conversion.
    EXPECT_EQ(info.flashSizeWord, vchip::FlashSizeWord(vchip::Settings{}));
    EXPECT_EQ(device::FlashSize(info.flashSizeWord), vchip::kDefaultFlashSize);
}

// The rows follow the order in which the information is read, each failing one step later than the
// last. Groups before the failure must be marked as read and the rest must not.
TEST(DeviceInformation, StopsAtTheFirstCommandThatFails)
{
    struct Row {
        const char* name;
        std::optional<Fault> fault;
        std::uint8_t command;
        std::optional<std::uint32_t> address;
        // Number of leading groups expected to be read. The "options" row has 3: commands,
        // protection and product ID are in, while option bytes, unique ID and flash size are not.
        int groupsRead;
    } rows[] = {
        // A refused closing ACK of Get still leaves its data: the command frame's ACK is refused.
        {"get", Fault{.command = 0x00, .ack = 0}, 0x00, std::nullopt, 0},
        {"get version", Fault{.command = 0x01}, 0x01, std::nullopt, 1},
        {"get id", Fault{.command = 0x02}, 0x02, std::nullopt, 2},
        {"options", Fault{.command = 0x11, .address = kOptionAddress}, 0x11, kOptionAddress, 3},
        {"unique id", Fault{.command = 0x11, .address = kUniqueIdAddress}, 0x11, kUniqueIdAddress,
         4},
        {"flash size", Fault{.command = 0x11, .address = kFlashSizeAddress}, 0x11,
         kFlashSizeAddress, 5},
        {"none", std::nullopt, 0, std::nullopt, 6},
    };
    // One rig and one synchronisation serve all the rows, which also shows that a refused command
    // leaves the link ready for the next without synchronising again.
    Rig rig;
    Session session(rig.link);
    ASSERT_TRUE(session.Sync());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Keeps a row's fault from reaching the next one; the "none" row in particular needs a
        // clean chip.
        rig.chip.ClearFaults();
        if (row.fault)
            rig.chip.AddFault(*row.fault);
        device::DeviceInfo info;
        // A stale value put there to prove that the call resets the structure: where the ID is not
        // read, the check below expects 0 and not 0x1234.
        info.productId = 0x1234;  // filled afresh
        const Result r = session.ReadDeviceInfo(info, 11);
        EXPECT_EQ(r.kind, row.fault ? ErrorKind::Nack : ErrorKind::None);
        EXPECT_EQ(r.command, row.command);
        EXPECT_EQ(r.address, row.address);
        // Must stay in reading order, because the loop compares each index with groupsRead.
        const bool read[] = {info.commandsRead,    info.protectionRead, info.productIdRead,
                             info.optionBytesRead, info.uniqueIdRead,   info.flashSizeRead};
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(read[i], i < row.groupsRead) << "group " << i;
        if (!info.productIdRead) {
            EXPECT_EQ(info.productId, 0);
        }
        if (!info.optionBytesRead) {
            EXPECT_TRUE(info.optionArea.empty());
        }
    }
}

// A read-protected chip still answers the identification commands but refuses memory reads, so
// reading stops at the option bytes, the first group that needs Read Memory.
TEST(DeviceInformation, AReadProtectedChipShowsItsStateAndRefusesTheMemory)
{
    Rig rig;
    rig.chip.SetReadProtection(vchip::ReadProtection::Level1);
    Session session(rig.link);
    ASSERT_TRUE(session.Sync());
    device::DeviceInfo info;
    const Result r = session.ReadDeviceInfo(info, 11);
    EXPECT_TRUE(info.readProtected);
    EXPECT_EQ(info.protectionBytes, (std::array<std::uint8_t, 2>{0x01, 0x01}));
    EXPECT_TRUE(info.productIdRead);
    EXPECT_FALSE(info.optionBytesRead);
    EXPECT_EQ(r.kind, ErrorKind::Nack);
    EXPECT_EQ(r.address, kOptionAddress);
}

// ---- Progress ---------------------------------------------------------------------------------

TEST(Progress, EventsComeInTheDocumentedOrder)
{
    // The chip's default option bytes with one pair changed. The second byte of the pair is the
    // complement of the first, 0x5A ^ 0xFF = 0xA5.
    const OptionImage options = [] {
        const auto defaults = vchip::kDefaultOptionBytes;
        Bytes o(defaults.begin(), defaults.begin() + 16);
        o[4] = 0x5A;
        o[5] = 0xA5;
        return OptionImage{FindOptionCodec("pair16"), o};
    }();
    // The rows share one chip and run in order, so each finds the flash as the rows before left
    // it; those that write again erase it first.
    struct Row {
        const char* name;
        std::function<Result(Session&, Rig&)> run;
        std::vector<Progress> want;
    } rows[] = {
        {"connect",
         [](Session& s, Rig&) { return s.Connect(NoLineControl); },
         {{Phase::Connect, 0, 1}, {Phase::Connect, 1, 1}}},
        {"write with verify",
         [](Session& s, Rig&) { return s.Write(kBase, kData, true); },
         {{Phase::Write, 0, 600},
          {Phase::Verify, 0, 600},
          {Phase::Write, 256, 600},
          {Phase::Verify, 256, 600},
          {Phase::Write, 512, 600},
          {Phase::Verify, 512, 600},
          {Phase::Write, 600, 600},
          {Phase::Verify, 600, 600}}},
        {"write without verify",
         [](Session& s, Rig& r) {
             r.chip.EraseFlash();
             return s.Write(kBase, kData, false);
         },
         {{Phase::Write, 0, 600},
          {Phase::Write, 256, 600},
          {Phase::Write, 512, 600},
          {Phase::Write, 600, 600}}},
        {"a failed block ends the events",
         [](Session& s, Rig& r) {
             r.chip.EraseFlash();
             // The second write command counted from now: the two rows before have already sent
             // six. The first block completes with its verify event, and the refused one adds
             // nothing after it.
             r.chip.AddFault({.kind = FaultKind::Nack, .command = 0x31, .occurrence = 2});
             return s.Write(kBase, kData, true);
         },
         {{Phase::Write, 0, 600},
          {Phase::Verify, 0, 600},
          {Phase::Write, 256, 600},
          {Phase::Verify, 256, 600}}},
        {"read",
         [](Session& s, Rig&) {
             // 300 bytes make blocks of 256 and 44, which gives the events 0, 256 and 300.
             Bytes back(300);
             return s.Read(kBase, back);
         },
         {{Phase::Read, 0, 300}, {Phase::Read, 256, 300}, {Phase::Read, 300, 300}}},
        {"page erase",
         [](Session& s, Rig&) { return s.ErasePages(std::vector<std::uint32_t>(20)); },
         {{Phase::Erase, 0, 20}, {Phase::Erase, 16, 20}, {Phase::Erase, 20, 20}}},
        {"mass erase",
         [](Session& s, Rig&) { return s.EraseAll(); },
         {{Phase::Erase, 0, 1}, {Phase::Erase, 1, 1}}},
        {"option bytes, verified",
         [&options](Session& s, Rig& r) {
             // The stored bytes are checked in here because the loop drops the returned result and
             // compares events only.
             Result result = s.WriteOptionBytes(options, true);
             const auto written = r.chip.GetOptionBytes();
             EXPECT_EQ(Bytes(written.begin(), written.begin() + 16), options.bytes);
             return result;
         },
         {{Phase::Options, 0, 16}, {Phase::Options, 16, 16}}},
        {"go",
         [](Session& s, Rig&) { return s.Go(kBase); },
         {{Phase::Go, 0, 1}, {Phase::Go, 1, 1}}},
    };
    Rig rig;
    Recorder recorder;
    Session session(rig.link, &recorder);
    // Erase and option writes go by the row that the device information finds.
    device::DeviceInfo info;
    ASSERT_TRUE(session.Sync());
    ASSERT_TRUE(session.ReadDeviceInfo(info, device::kUniqueIdBytes));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The recorder outlives the rows and has already taken in the events of the setup, so it
        // starts empty for each.
        recorder.events.clear();
        (void)row.run(session, rig);  // the events are what this checks; one row fails
        EXPECT_EQ(recorder.events, row.want);
    }
}

// ---- Time -------------------------------------------------------------------------------------

TEST(Time, TheBlockLoopsWaitForNothingButTheWireAndTheChip)
{
    for (bool verify : {true, false}) {
        SCOPED_TRACE(verify ? "verified" : "unverified");
        Rig rig;
        Session session(rig.link);
        ASSERT_TRUE(session.Sync());
        auto start = rig.chip.Now();
        ASSERT_TRUE(session.Write(kBase, kData, verify));
        // In wire bytes a verified write is 536 + 536 + 200 = 1272 and an unverified one 268 + 268
        // + 100 = 636, plus the programming of the three blocks.
        EXPECT_EQ(rig.chip.Now() - start, 2 * BlockTime(256, verify) + BlockTime(88, verify));

        Bytes back(600);
        start = rig.chip.Now();
        ASSERT_TRUE(session.Read(kBase, back));
        // Reading a block costs 12 bytes around its data, so 600 bytes take 268 + 268 + 100 = 636
        // byte times and no programming.
        EXPECT_EQ(rig.chip.Now() - start, (2 * (12 + 256) + (12 + 88)) * kByte);
        EXPECT_EQ(back, kData);
    }
}

// ---- Cancellation -----------------------------------------------------------------------------

TEST(Cancel, StopsBetweenBlocksAndLeavesTheLinkUsable)
{
    struct Row {
        const char* name;
        // The cancel is set from inside this event, which pins it to an exact point between two
        // commands. It must also be the last event recorded.
        Progress cancelAt;
        std::function<Result(Session&)> run;
        // Together with the address, names the step that was about to start. The write row is
        // cancelled after the first block's verify event and so reports 0x31 at kBase + 256, a
        // command that was never sent.
        std::uint8_t command;
        std::optional<std::uint32_t> address;
        std::uint64_t done;
        // Commands of that code that did reach the chip. Twenty pages go in groups of 16 and 4, so
        // cancelling at 16 leaves one erase command; Go is cancelled at its opening event and
        // leaves none.
        int commandsSent;
    } rows[] = {
        {"write", {Phase::Verify, 256, 600}, WriteVerified, 0x31, kBase + 256, 256, 1},
        {"read",
         {Phase::Read, 512, 1000},
         [](Session& s) {
             Bytes back(1000);
             return s.Read(kBase, back);
         },
         0x11,
         kBase + 512,
         512,
         2},
        {"page erase",
         {Phase::Erase, 16, 20},
         [](Session& s) { return s.ErasePages(std::vector<std::uint32_t>(20, 3)); },
         0x44,
         std::nullopt,
         16,
         1},
        {"before anything",
         {Phase::Go, 0, 1},
         [](Session& s) { return s.Go(kBase); },
         0x21,
         kBase,
         0,
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        device::CancelToken token;
        Recorder recorder;
        recorder.then = [&](const Progress& e) {
            if (e == row.cancelAt)
                token.Cancel();
        };
        Session session(rig.link, &recorder, &token);
        ASSERT_TRUE(session.Sync());
        device::DeviceInfo info;
        ASSERT_TRUE(session.ReadDeviceInfo(info, device::kUniqueIdBytes));
        // Drops the setup's commands, whose memory reads would otherwise be counted in the read
        // row.
        rig.chip.ClearRecords();
        const Result r = row.run(session);
        EXPECT_EQ(r.kind, ErrorKind::Cancelled);
        EXPECT_EQ(r.command, row.command);
        EXPECT_EQ(r.address, row.address);
        EXPECT_EQ(r.done, row.done);
        EXPECT_EQ(rig.chip.CommandCount(row.command), row.commandsSent);
        EXPECT_EQ(recorder.events.back(), row.cancelAt);

        // The next command goes through on the same link, without a new synchronisation.
        token.Reset();
        Bytes back(16);
        EXPECT_TRUE(session.Read(kBase, back));
    }
}

TEST(Cancel, AWriteCancelledAfterItsFirstBlockCanBeFinished)
{
    Rig rig;
    device::CancelToken token;
    device::FunctionSink sink([&token](const Progress& e) {
        // The total singles out the first write. The write that finishes the job covers 344 bytes
        // and also reports 256 verified, so without the check on 600 it would be cancelled too.
        if (e.phase == Phase::Verify && e.done == 256 && e.total == 600)
            token.Cancel();
    });
    Session session(rig.link, &sink, &token);
    ASSERT_TRUE(session.Sync());
    const Result r = session.Write(kBase, kData, true);
    ASSERT_EQ(r.kind, ErrorKind::Cancelled);
    // The remaining 600 - 256 = 344 bytes are still erased, so they can be programmed without
    // erasing again.
    EXPECT_EQ(rig.chip.ReadFlash(256, 344), Bytes(344, 0xFF));
    token.Reset();
    const std::span<const std::uint8_t> rest(kData.begin() + 256, kData.end());
    ASSERT_TRUE(session.Write(kBase + 256, rest, true));
    EXPECT_EQ(rig.chip.ReadFlash(0, 600), kData);
}

// A cancel that arrives while a block is being programmed must let that block finish, read-back
// included, and stop before the next. The alarm line sets the token in the middle of a wait, where
// no progress event is available to do it.
TEST(Cancel, ABlockAlreadyOnTheWireRunsToItsEnd)
{
    vchip::Settings settings;
    // Long against the wire time: the frames of a full block take about 3 ms at this rate, so 50
    // ms into the second block falls well inside its programming.
    settings.timings.programPerBlock = 100ms;
    Rig rig(settings);
    // Synchronised before the clock is read, so that `start` is the moment the write begins.
    ASSERT_TRUE(rig.link.Sync());
    const auto start = rig.chip.Now();
    // The second block is being programmed then.
    const auto cancelAt = start + BlockTime(256, true, settings.timings) + 50ms;
    device::CancelToken token;
    AlarmLine line(rig.chip.Line(), cancelAt, [&token] { token.Cancel(); });
    // The link keeps a pointer to this local, so the line must live as long as the link is used.
    // The session works through the link and needs no change.
    rig.link.UseLine(&line);
    Recorder recorder;
    Session session(rig.link, &recorder, &token);

    const Result r = session.Write(kBase, kData, true);
    EXPECT_EQ(r.kind, ErrorKind::Cancelled);
    EXPECT_EQ(r.command, 0x31);
    // The third block is where the cancel took effect: the second was completed and counted,
    // giving 512 bytes done.
    EXPECT_EQ(r.address, kBase + 512);
    EXPECT_EQ(r.done, 512u);
    EXPECT_EQ(recorder.events.back(), (Progress{Phase::Verify, 512, 600}));
    // Both blocks written and read back whole, and nothing sent after the second.
    EXPECT_EQ(rig.chip.CommandCount(0x31), 2);
    EXPECT_EQ(rig.chip.CommandCount(0x11), 2);
    EXPECT_EQ(rig.chip.Commands().back().outcome, vchip::Outcome::Acked);
    // Exactly two whole blocks: the cancel neither cut the second short nor added a wait.
    EXPECT_EQ(rig.chip.Now() - start, 2 * BlockTime(256, true, settings.timings));
    Bytes written(kData.begin(), kData.begin() + 512);
    // The third block must be untouched, so the expected image is filled up to 600 bytes with the
    // erased value.
    written.resize(600, 0xFF);
    EXPECT_EQ(rig.chip.ReadFlash(0, 600), written);

    token.Reset();
    Bytes back(16);
    EXPECT_TRUE(session.Read(kBase, back));
}

// ---- Connecting until a deadline --------------------------------------------------------------

// One synchronisation byte of the link and the pause after it, when it goes unanswered; ten of
// them make an attempt, and an attempt starts every 300 ms.
const auto kSyncByteTurn = IspLink::kSyncCadence + WireTime(2, kRigRate);
// Length of an attempt that gets no answer, the pause after its last byte included.
const auto kAttempt = IspLink::kSyncAttempts * kSyncByteTurn;

// When attempt `k` (from 1) starts.
std::chrono::nanoseconds AttemptStart(int k)
{
    return (k - 1) * std::chrono::nanoseconds(Session::kConnectCadence);
}

// Events of n attempts that all failed: an opening 0 of 0, then one event for each failure. The
// total stays 0 because the number of attempts is not known in advance; with n = 0 only the
// opening event is left.
std::vector<Progress> FailedAttempts(int n)
{
    std::vector<Progress> events{{Phase::Connect, 0, 0}};
    for (int k = 1; k <= n; ++k)
        events.push_back({Phase::Connect, static_cast<std::uint64_t>(k), 0});
    return events;
}

TEST(ConnectUntil, TriesOnTheCadenceUntilTheDeadlineOrACancel)
{
    struct Row {
        const char* name;
        // Relative, and added to the rig's clock later. A negative value stands for a deadline
        // that has already passed, and even then one attempt is expected.
        std::chrono::nanoseconds deadline;  // from the start
        bool cancelAfterFirst;
        ErrorKind kind;
        // Attempts are due at 0, 300 and 600 ms. A deadline of 600 ms therefore allows three, and
        // one nanosecond less allows two.
        int attempts;
    } rows[] = {
        {"deadline already passed", -1s, false, ErrorKind::NoAnswer, 1},
        // An attempt due exactly at the deadline is still made; none is made after it.
        {"third attempt due at the deadline", 600ms, false, ErrorKind::NoAnswer, 3},
        {"deadline just before the third", 600ms - 1ns, false, ErrorKind::NoAnswer, 2},
        {"cancelled after the first attempt", 5s, true, ErrorKind::Cancelled, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        // The returned handle lets the test count how many sync bytes the fault has swallowed,
        // which shows the attempts from the chip's side.
        const int silence = rig.chip.AddFault(
            {.kind = FaultKind::Silence, .command = vchip::kSyncCommand, .persistent = true});
        device::CancelToken token;
        Recorder recorder;
        std::vector<std::chrono::nanoseconds> failedAt;
        std::vector<int> hitsAtFailure;
        const auto start = rig.chip.Now();
        recorder.then = [&](const Progress& e) {
            // The opening event comes before any attempt, so it has no failure to record.
            if (e.done == 0)
                return;
            failedAt.push_back(rig.chip.Now() - start);
            hitsAtFailure.push_back(rig.chip.FaultHits(silence));
            if (row.cancelAfterFirst)
                token.Cancel();
        };
        Session session(rig.link, &recorder, &token);
        const Result r = session.ConnectUntil(NoLineControl, start + row.deadline);
        EXPECT_EQ(r.kind, row.kind);
        EXPECT_EQ(r.command, kSync);
        EXPECT_EQ(r.done, static_cast<std::uint64_t>(row.attempts));
        EXPECT_EQ(recorder.events, FailedAttempts(row.attempts));
        // Each attempt is the link's ten sync bytes, on the 300 ms cadence; none follows a cancel
        // or the deadline, and nothing waits after the last one.
        std::vector<std::chrono::nanoseconds> wantAt;
        std::vector<int> wantHits;
        for (int k = 1; k <= row.attempts; ++k) {
            // An attempt's failure is reported at its start plus its full length; the third one,
            // for example, at 600 ms + kAttempt.
            wantAt.push_back(AttemptStart(k) + kAttempt);
            wantHits.push_back(k * IspLink::kSyncAttempts);
        }
        EXPECT_EQ(failedAt, wantAt);
        EXPECT_EQ(hitsAtFailure, wantHits);
        // Compared again after the call has returned: equal hits and an equal clock show that no
        // byte and no wait followed the last failure.
        EXPECT_EQ(rig.chip.FaultHits(silence), wantHits.back());
        EXPECT_EQ(rig.chip.Now() - start, wantAt.back());
    }
}

TEST(ConnectUntil, ABoardThatStartsLateIsTakenByTheAttemptThatReachesIt)
{
    struct Row {
        const char* name;
        std::chrono::microseconds startup;  // after the reset that opening the port gives
        int attempts;
        // Counted from 0. With a start-up of 850 ms the chip is ready before the fourth attempt at
        // 900 ms, so byte 0 is answered; with 1000 ms it becomes ready 100 ms into that attempt
        // and byte 5 is the first it answers.
        int syncByte;  // the byte of that attempt that was answered
    } rows[] = {
        {"within the first attempt", 3ms, 1, 1},
        {"between the third attempt and the fourth", 850ms, 4, 0},
        {"during the fourth attempt", 1000ms, 4, 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        vchip::Settings settings;
        // Opening the port resets the chip, so its start-up time runs from the construction of the
        // rig, the same moment at which `start` is taken.
        settings.resetOnOpen = true;
        settings.timings.startup = row.startup;
        Rig rig(settings);
        Recorder recorder;
        Session session(rig.link, &recorder);
        const auto start = rig.chip.Now();
        const Result r = session.ConnectUntil(NoLineControl, start + 5s);
        ASSERT_TRUE(r);
        const auto attempts = static_cast<std::uint64_t>(row.attempts);
        EXPECT_EQ(r.done, attempts);
        // The attempts before the successful one look like plain failures. The success then
        // reports the same number as done and total, since the count is now known.
        std::vector<Progress> want = FailedAttempts(row.attempts - 1);
        want.push_back({Phase::Connect, attempts, attempts});
        EXPECT_EQ(recorder.events, want);
        // Sync bytes sent while the chip was starting up are lost and not queued, so one
        // synchronisation is taken however many were sent.
        EXPECT_EQ(rig.chip.SyncCount(), 1);
        // Done the moment the answer is in: the sync byte out and the ACK back.
        EXPECT_EQ(rig.chip.Now() - start,
                  AttemptStart(row.attempts) + row.syncByte * kSyncByteTurn + 2 * kByte);
    }
}

TEST(ConnectUntil, ACancelWhileWaitingForTheNextAttemptEndsTheWait)
{
    Rig rig;
    const int silence = rig.chip.AddFault(
        {.kind = FaultKind::Silence, .command = vchip::kSyncCommand, .persistent = true});
    const auto start = rig.chip.Now();
    // The alarm goes off in the link's wait for the 300 ms mark, when no event is reported, so the
    // token has to be noticed by the wait itself.
    const auto cancelAt = start + 250ms;  // between the first attempt's end and the second's start
    device::CancelToken token;
    AlarmLine line(rig.chip.Line(), cancelAt, [&token] { token.Cancel(); });
    rig.link.UseLine(&line);
    Recorder recorder;
    Session session(rig.link, &recorder, &token);
    const Result r = session.ConnectUntil(NoLineControl, start + 5s);
    EXPECT_EQ(r.kind, ErrorKind::Cancelled);
    EXPECT_EQ(r.done, 1u);
    EXPECT_EQ(recorder.events, FailedAttempts(1));
    EXPECT_EQ(rig.chip.FaultHits(silence), IspLink::kSyncAttempts);
    // Bounds instead of an exact time: the call cannot end before the token is set, and it must
    // end before the second attempt would have started.
    EXPECT_GE(rig.chip.Now(), cancelAt);
    EXPECT_LT(rig.chip.Now(), start + Session::kConnectCadence);
}

// Silence is worth another attempt, a missing port is not: the first attempt is counted, and the
// clock must not move at all despite the five seconds allowed.
TEST(ConnectUntil, GivesUpAtOnceWhenThePortIsGone)
{
    Rig rig;
    rig.chip.Vanish();
    Session session(rig.link);
    const auto start = rig.chip.Now();
    const Result r = session.ConnectUntil(NoLineControl, start + 5s);
    EXPECT_EQ(r.kind, ErrorKind::LineGone);
    EXPECT_EQ(r.done, 1u);
    EXPECT_EQ(rig.chip.Now(), start);
}

// ---- Page erase, protection, Go ---------------------------------------------------------------

TEST(PageErase, ErasesOnlyTheListedPages)
{
    Rig rig;
    // The whole flash is filled, so that a page erased by mistake differs from its original
    // contents.
    const Bytes flash = Pattern(vchip::kDefaultFlashSize, 9);
    rig.chip.LoadFlash(flash);
    Session session(rig.link);
    ASSERT_TRUE(session.Sync());
    device::DeviceInfo info;
    // Erasing goes by what the device information finds, so it has to be read before ErasePages.
    ASSERT_TRUE(session.ReadDeviceInfo(info, device::kUniqueIdBytes));
    ASSERT_TRUE(session.ErasePages({1, 3}));
    const auto page = [&](std::size_t n) {
        return rig.chip.ReadFlash(std::uint32_t(n * 1024), 1024);
    };
    const auto original = [&](std::size_t n) {
        return Bytes(flash.begin() + long(n * 1024), flash.begin() + long(n * 1024 + 1024));
    };
    EXPECT_EQ(page(1), Bytes(1024, 0xFF));
    EXPECT_EQ(page(3), Bytes(1024, 0xFF));
    // The direct neighbours of the erased pages, where an off-by-one would show, and one page far
    // away.
    for (std::size_t n : {0u, 2u, 4u, 63u})
        EXPECT_EQ(page(n), original(n)) << "page " << n;
    ASSERT_EQ(rig.chip.Commands().back().code, 0x44);
    // Both pages travelled in a single command, whose recorded length is the number of pages.
    EXPECT_EQ(rig.chip.Commands().back().length, 2u);

    // A write-protected page refuses the whole command it is in.
    rig.chip.SetWriteProtectedSectors(0x0002);  // pages 4 to 7
    // Page 2 is not protected but shares the command with page 5, which is. The refusal covers
    // both, so page 2 must keep its contents and nothing counts as done.
    const Result r = session.ErasePages({2, 5});
    EXPECT_EQ(r.kind, ErrorKind::Nack);
    EXPECT_EQ(r.done, 0u);
    EXPECT_EQ(page(2), original(2));
}

// The chip restarts after each protection command and loses its synchronisation, so a Sync has to
// come before the next command and before the new state is checked.
TEST(Protection, EachCommandTakesHoldAfterTheRestart)
{
    Rig rig;
    rig.chip.LoadFlash(Pattern(vchip::kDefaultFlashSize));
    Session session(rig.link);
    ASSERT_TRUE(session.Sync());

    ASSERT_TRUE(session.WriteProtect({0, 3}));
    ASSERT_TRUE(session.Sync());
    // Sectors 0 and 3 set bits 0 and 3 of the mask: 1 + 8 = 9.
    EXPECT_EQ(rig.chip.WriteProtectedSectors(), 0x0009);
    ASSERT_TRUE(session.Unprotect(device::Protection::Write));
    ASSERT_TRUE(session.Sync());
    EXPECT_EQ(rig.chip.WriteProtectedSectors(), 0x0000);

    ASSERT_TRUE(session.ReadoutProtect());
    ASSERT_TRUE(session.Sync());
    EXPECT_TRUE(rig.chip.ReadProtected());
    Bytes back(16);
    // Shows that the protection is in force and not merely recorded: a memory read is now refused.
    EXPECT_EQ(session.Read(kBase, back).kind, ErrorKind::Nack);
    ASSERT_TRUE(session.Unprotect(device::Protection::Read));
    ASSERT_TRUE(session.Sync());
    EXPECT_FALSE(rig.chip.ReadProtected());
    // The flash was loaded with a pattern at the start, so finding it all 0xFF here can only come
    // from the erase.
    EXPECT_EQ(rig.chip.Flash(),
              Bytes(vchip::kDefaultFlashSize, 0xFF));  // lifting it erased the flash
}

TEST(Go, StartsTheProgramAtTheAddressGiven)
{
    Rig rig;
    Session session(rig.link);
    ASSERT_TRUE(session.Sync());
    ASSERT_TRUE(session.Go(kBase + 0x100));
    EXPECT_EQ(rig.chip.Commands().back().address, kBase + 0x100);
    // The boot loader has handed over to the program, so this is the last thing the session can
    // ask of the chip without a restart.
    EXPECT_EQ(rig.chip.State(), vchip::ChipState::UserProgram);
}

}  // namespace
