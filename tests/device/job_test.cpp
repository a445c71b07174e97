// The programming job over the boot-loader model on virtual time: its plan and the order of its
// events, what it does to chips in each protection state, the phase and kind of its failures,
// and cancellation between blocks.
#include <gtest/gtest.h>

#include <sstream>

#include "support/addresses.h"
#include "device/device.h"
#include "device/rig.h"

namespace device {
// gtest finds this through the argument's namespace, so it has to be declared in device, ahead of
// the comparisons that print an ErrorKind.
void PrintTo(ErrorKind kind, std::ostream* out);
}  // namespace device

namespace {

using namespace std::chrono_literals;
using device::EraseMode;
using device::ErrorKind;
using device::JobEvent;
using device::JobOptions;
using device::Phase;
using device::Result;
using device::Segment;
using device::Session;
using vchip::Fault;
using vchip::FaultKind;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kBase = kFlashAddress;

// The i >> 8 term keeps the bytes from repeating every 256, the size of a write block: byte 0 is 1
// but byte 256 is 2. A block written at the wrong block offset therefore reads back differently.
Bytes Pattern(std::size_t n, unsigned seed = 1)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 29 + seed + (i >> 8));
    return b;
}

// Every event as one short line: "started write 0/700", "progress verify 512/700 +256".
struct EventLog : device::JobSink {
    void OnJobEvent(const JobEvent& e) override
    {
        // Only a Plan event has its plan dereferenced here, and it lists a total per phase. The
        // other kinds carry one phase with its done and total counts.
        std::ostringstream line;
        line << device::EventName(e.kind);
        if (e.kind == JobEvent::Kind::Plan) {
            for (const auto& p : e.plan->phases)
                line << ' ' << device::PhaseName(p.phase) << '=' << p.total;
        } else {
            line << ' ' << device::PhaseName(e.phase) << ' ' << e.done << '/' << e.total;
            if (e.kind == JobEvent::Kind::Progress)
                line << " +" << e.step;
            if (e.kind == JobEvent::Kind::Failed)
                line << ' ' << device::KindName(e.result.kind);
        }
        lines.push_back(line.str());
        // The hook runs after the line is stored and inside the job's own call, so whatever it
        // does takes effect before the job goes on.
        if (then)
            then(e);
    }
    std::vector<std::string> lines;
    std::function<void(const JobEvent&)> then;
};

// A rig whose session is connected and has read the device information, as a front end leaves
// it before the job.
struct JobRig {
    explicit JobRig(const vchip::Settings& settings = {}) : rig(settings) {}
    // Kept apart from the constructor so that a test can first set up the chip, or look at a
    // session that is not yet connected. An ASSERT that fails here leaves only this function; the
    // calling test carries on.
    void Connect()
    {
        ASSERT_TRUE(session.Connect(NoLineControl));
        device::DeviceInfo info;
        // A read-protected chip refuses the memory reads: the protection is what matters here.
        (void)session.ReadDeviceInfo(info, device::kUniqueIdBytes);
        ASSERT_TRUE(session.Chip().info.protectionRead);
        // Forgets the commands that connecting took, so the counts the tests check afterwards
        // cover the job alone.
        rig.chip.ClearRecords();
    }
    // The order matters: the session is built from the link and the token, so both must be
    // declared before it and outlive it.
    Rig rig;
    device::CancelToken cancel;
    Session session{rig.link, nullptr, &cancel};
    EventLog events;
};

OptionImage Options()
{
    const auto defaults = vchip::kDefaultOptionBytes;
    std::vector<std::uint8_t> bytes(defaults.begin(), defaults.begin() + 16);
    bytes[4] = 0x5A;  // user data 0
    bytes[5] = 0xA5;
    return {FindOptionCodec("pair16"), bytes};
}

// ---- The whole job and its events -------------------------------------------------------------

TEST(Job, WritesEverythingWithItsEventsInTheDocumentedOrder)
{
    JobRig t;
    t.Connect();
    const Bytes low = Pattern(300), high = Pattern(100, 7), serial = {0x12, 0x34, 0x56, 0x78};
    JobOptions options;
    options.extra = {{kBase + 0xFF00, serial}};
    options.optionBytes = Options();
    options.go = kBase;
    const Result r =
        device::Program(t.session, {{kBase + 0x800, high}, {kBase, low}}, options, &t.events);
    ASSERT_TRUE(r) << device::KindName(r.kind);

    EXPECT_EQ(
        t.events.lines,
        (std::vector<std::string>{
            "plan erase=1 write=404 verify=404 options=16 go=1", "started erase 0/1",
            "progress erase 1/1 +1", "finished erase 1/1", "started write 0/404",
            "started verify 0/404",
            // the segments in address order, counted on over the whole phase
            "progress write 256/404 +256", "progress verify 256/404 +256",
            "progress write 300/404 +44", "progress verify 300/404 +44",
            "progress write 400/404 +100", "progress verify 400/404 +100",
            "progress write 404/404 +4", "progress verify 404/404 +4", "finished write 404/404",
            "finished verify 404/404", "started options 0/16", "progress options 16/16 +16",
            "finished options 16/16", "started go 0/1", "progress go 1/1 +1", "finished go 1/1"}));
    EXPECT_EQ(t.rig.chip.ReadFlash(0, 300), low);
    EXPECT_EQ(t.rig.chip.ReadFlash(0x800, 100), high);
    EXPECT_EQ(t.rig.chip.ReadFlash(0xFF00, 4), serial);
    EXPECT_EQ(t.rig.chip.GetOptionBytes()[4], 0x5A);
    EXPECT_EQ(t.rig.chip.State(), vchip::ChipState::UserProgram);
}

// ---- Protection and erase, by the chip's state and the options ---------------------------------

struct PlanRow {
    const char* name;
    // Runs before the session connects, so the session reads the chip in the state set here.
    std::function<void(vchip::MemoryChip&)> arrange;
    std::function<void(JobOptions&)> options;
    const char* plan;                                    // the plan event
    // A count of 0 is a check as well: that command must not have gone out during the job.
    std::vector<std::pair<std::uint8_t, int>> commands;  // command code and how often it went out
    std::function<void(const vchip::MemoryChip&)> check;
};
// Without this, gtest would print a failing row as raw bytes.
void PrintTo(const PlanRow& row, std::ostream* out)
{
    *out << row.name;
}

// The image ends at offset 0x400 + 1500 = 0x9DC, inside page 2, so pages 0 and 3 are the
// neighbours that the checks below look at.
const Bytes kImage = Pattern(1500);  // pages 1 and 2 of 1 KiB from 0x08000400

class JobPlan : public ::testing::TestWithParam<PlanRow> {};

// Runs one job per row and checks the plan event, the command counts, the image in flash and the
// protection left behind, then the row's own check.
TEST_P(JobPlan, LiftsWhatProtectsTheChipAndErasesWhatItShould)
{
    const PlanRow& row = GetParam();
    JobRig t;
    // 0x33 differs from the erased value 0xFF, so flash that was left alone can be told from flash
    // that was blanked.
    t.rig.chip.LoadFlash(Bytes(0x10000, 0x33));
    row.arrange(t.rig.chip);
    t.Connect();
    JobOptions options;
    row.options(options);
    const Result r = device::Program(t.session, {{kBase + 0x400, kImage}}, options, &t.events);
    ASSERT_TRUE(r) << device::PhaseName(r.phase) << ' ' << device::KindName(r.kind);
    ASSERT_FALSE(t.events.lines.empty());
    EXPECT_EQ(t.events.lines.front(), row.plan);
    // The counts come from the model's record of what it received, so they show what really went
    // over the line and not what the plan promised.
    for (const auto& [code, count] : row.commands)
        EXPECT_EQ(t.rig.chip.CommandCount(code), count) << "command " << int(code);
    EXPECT_EQ(t.rig.chip.ReadFlash(0x400, kImage.size()), kImage);
    EXPECT_FALSE(t.rig.chip.ReadProtected());
    row.check(t.rig.chip);
    // The session knows the chip as the job left it.
    EXPECT_FALSE(t.session.Chip().info.readProtected);
}

// Pages 0 and 3, on either side of the image, still hold the 0x33 fill: the job erased no more
// than it was asked to.
const auto kUntouched = [](const vchip::MemoryChip& c) {
    EXPECT_EQ(c.ReadFlash(0, 0x400), Bytes(0x400, 0x33));
    EXPECT_EQ(c.ReadFlash(0xC00, 0x400), Bytes(0x400, 0x33));
};
// The same two pages read 0xFF, which shows that the whole flash was blanked and not just the
// pages of the image.
const auto kBlankAround = [](const vchip::MemoryChip& c) {
    EXPECT_EQ(c.ReadFlash(0, 0x400), Bytes(0x400, 0xFF));
    EXPECT_EQ(c.ReadFlash(0xC00, 0x400), Bytes(0x400, 0xFF));
};

INSTANTIATE_TEST_SUITE_P(
    Rows, JobPlan,
    ::testing::Values(
        PlanRow{"Unprotected",
                [](auto&) {},
                [](auto&) {},
                "plan erase=1 write=1500 verify=1500",
                {{0x44, 1}, {0x73, 0}, {0x92, 0}},
                kBlankAround},
        PlanRow{"PagesTheImageTouches",
                [](auto&) {},
                [](auto& o) { o.erase = EraseMode::Pages; },
                "plan erase=2 write=1500 verify=1500",
                {{0x44, 1}},
                kUntouched},
        PlanRow{"NoErase",
                [](auto& c) { c.WriteFlash(0x400, Bytes(kImage.size(), 0xFF)); },
                [](auto& o) {
                    o.erase = EraseMode::None;
                    o.verify = false;
                },
                "plan write=1500",
                {{0x44, 0}, {0x11, 0}},
                kUntouched},
        PlanRow{"WriteProtected",
                [](auto& c) { c.SetWriteProtectedSectors(0x0001); },
                [](auto&) {},
                "plan unprotect=1 erase=1 write=1500 verify=1500",
                {{0x73, 1}, {0x92, 0}, {0x44, 1}},
                [](auto& c) { EXPECT_EQ(c.WriteProtectedSectors(), 0); }},
        // The unprotect blanks the flash: no erase follows it.
        PlanRow{"ReadProtected",
                [](auto& c) { c.SetReadProtection(vchip::ReadProtection::Level1); },
                [](auto&) {},
                "plan unprotect=2 write=1500 verify=1500",
                {{0x92, 1}, {0x73, 0}, {0x44, 0}},
                kBlankAround},
        // Read protection hides the option bytes; their write protection shows only after it.
        PlanRow{"ReadAndWriteProtected",
                [](auto& c) {
                    c.SetWriteProtectedSectors(0x0003);
                    c.SetReadProtection(vchip::ReadProtection::Level1);
                },
                [](auto& o) { o.erase = EraseMode::Pages; },
                "plan unprotect=2 write=1500 verify=1500",
                {{0x92, 1}, {0x73, 1}, {0x44, 0}},
                [](auto& c) { EXPECT_EQ(c.WriteProtectedSectors(), 0); }}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(Job, AChipThatDoesNotComeBackFromItsUnprotectFailsWithinTheRestartWindow)
{
    JobRig t;
    t.rig.chip.SetWriteProtectedSectors(0x0001);
    t.Connect();
    t.rig.chip.AddFault(
        {.kind = FaultKind::Silence, .command = vchip::kSyncCommand, .persistent = true});
    const auto start = t.rig.chip.Now();
    const Result r = device::Program(t.session, {{kBase, kImage}}, {}, &t.events);
    EXPECT_EQ(r.phase, Phase::Unprotect);
    EXPECT_EQ(r.kind, ErrorKind::NoAnswer);
    EXPECT_EQ(r.command, kSync);
    // The bound itself, not the constant: a chip may take seconds to come back.
    const auto waited = t.rig.chip.Now() - start;
    EXPECT_GE(waited, 5s);
    EXPECT_LT(waited, 6s);
    EXPECT_EQ(t.events.lines.back(), "failed unprotect 0/1 no-answer");
    EXPECT_EQ(t.rig.chip.CommandCount(0x44), 0);
}

TEST(Job, AChipThatTakesSecondsToRestartAfterItsUnprotectIsProgrammed)
{
    JobRig t;
    t.rig.chip.SetReadProtection(vchip::ReadProtection::Level1);
    t.Connect();
    vchip::Settings slow = t.rig.chip.GetSettings();
    slow.timings.startup = 2s;  // a slow clock start after the option bytes were rewritten
    t.rig.chip.SetSettings(slow);
    const Result r = device::Program(t.session, {{kBase, kImage}}, {}, &t.events);
    ASSERT_TRUE(r) << t.events.lines.back();
    EXPECT_EQ(t.rig.chip.ReadFlash(0, kImage.size()), kImage);
}

TEST(Job, PageErasePlansEachPageTheSegmentsTouchOnce)
{
    JobRig t;
    t.Connect();
    JobOptions options;
    options.erase = EraseMode::Pages;
    options.extra = {{kBase + 0x1100, Bytes(4)},   // shares page 4 with the image
                     {kBase + 0x3000, Bytes(4)}};  // page 12, of its own
    device::JobPlan plan;
    ASSERT_TRUE(device::PlanJob(t.session,
                                {{kBase + 0xC00, Bytes(0x401)},    // pages 3 and 4
                                 {kBase, Bytes(1)},                // page 0, out of order
                                 {kBase + 0x7FF, Bytes(2)},        // the last byte of 1, first of 2
                                 {kBase + 0xE000, Bytes(0x800)}},  // exactly pages 56 and 57
                                options, plan));
    EXPECT_EQ(plan.pages, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 12, 56, 57}));
    EXPECT_EQ(plan.Total(Phase::Erase), 8u);
    EXPECT_EQ(plan.bytes, 1u + 2 + 0x401 + 4 + 4 + 0x800);
    EXPECT_EQ(plan.writes.front().address, kBase);
    EXPECT_EQ(plan.writes.back().address, kBase + 0xE000);
}

TEST(Job, PlansThatCannotBeMadeSendNothing)
{
    struct Row {
        const char* name;
        vchip::Settings settings;
        std::vector<Segment> image;
        EraseMode erase;
        std::optional<OptionImage> optionBytes = std::nullopt;
        std::optional<OptionChange> optionChange = std::nullopt;
    };
    vchip::Settings unknownFamily;
    unknownFamily.chipId = 0x0999;
    const OptionImage a5{FindOptionCodec("pair16-a5"), Bytes(16, 0xFF)};
    const OptionImage twenty{FindOptionCodec("pair16"), Bytes(20, 0xFF)};
    OptionChange noSuchField, noSuchUnit, data0;
    noSuchField.fields = {{"protection-mode", 1}};
    noSuchUnit.protectedUnits = std::vector<std::uint32_t>{32};
    data0.fields = {{"data0", 0x5A}};
    const Row rows[] = {
        {"no row knows the chip", unknownFamily, {{kBase, Pattern(10)}}, EraseMode::Pages},
        {"past the flash", {}, {{kBase + 0xFFF0, Pattern(32)}}, EraseMode::Pages},
        {"in the boot loader's RAM", {}, {{0x20000000, Pattern(16)}}, EraseMode::None},
        {"past the free RAM", {}, {{0x20001FF0, Pattern(32)}}, EraseMode::None},
        {"overlapping", {}, {{kBase, Pattern(10)}, {kBase + 8, Pattern(4)}}, EraseMode::All},
        {"past the address space", {}, {{0xFFFFFFF0, Pattern(32)}}, EraseMode::None},
        {"option bytes of another layout", {}, {}, EraseMode::All, a5},
        {"option bytes of another size", {}, {}, EraseMode::All, twenty},
        {"an option field the layout does not have", {}, {}, EraseMode::All, {}, noSuchField},
        {"a write-protection unit the layout does not have",
         {},
         {},
         EraseMode::All,
         {},
         noSuchUnit},
        {"a whole option area and a change", {}, {}, EraseMode::All, Options(), data0},
        {"option fields on a chip no row knows", unknownFamily, {}, EraseMode::None, {}, data0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        JobRig t(row.settings);
        t.Connect();
        JobOptions options;
        options.erase = row.erase;
        options.optionBytes = row.optionBytes;
        options.optionChange = row.optionChange;
        const Result r = device::Program(t.session, row.image, options, &t.events);
        EXPECT_EQ(r.kind, ErrorKind::BadRequest);
        EXPECT_TRUE(t.events.lines.empty());
        EXPECT_TRUE(t.rig.chip.Commands().empty());
    }
}

// ---- Failures: the phase that failed and what happened ----------------------------------------

struct FailureRow {
    const char* name;
    Fault fault;
    Phase phase;
    ErrorKind kind;
    // Its done count is the progress of the failing phase alone, which may differ from that of the
    // phase running beside it.
    const char* last;  // the last event
};
void PrintTo(const FailureRow& row, std::ostream* out)
{
    *out << row.name;
}

class JobFailure : public ::testing::TestWithParam<FailureRow> {};

TEST_P(JobFailure, NamesThePhaseAndSendsNothingAfterIt)
{
    const FailureRow& row = GetParam();
    JobRig t;
    t.Connect();
    // Armed after Connect, so the fault hits the job and not the set-up.
    t.rig.chip.AddFault(row.fault);
    JobOptions options;
    options.optionBytes = Options();
    options.go = kBase;
    // 600 bytes go out as blocks of 256, 256 and 88, so a fault on the second block leaves 256
    // bytes done.
    const Result r = device::Program(t.session, {{kBase, Pattern(600)}}, options, &t.events);
    EXPECT_EQ(r.phase, row.phase) << device::PhaseName(r.phase);
    EXPECT_EQ(r.kind, row.kind);
    EXPECT_EQ(t.events.lines.back(), row.last);
    // The row that fails in Go has sent 0x21 itself; after a failure in an earlier phase the
    // program must not be started.
    if (row.phase != Phase::Go) {
        EXPECT_EQ(t.rig.chip.CommandCount(0x21), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, JobFailure,
    ::testing::Values(
        FailureRow{"EraseRefused",
                   {.kind = FaultKind::Nack, .command = 0x44},
                   Phase::Erase,
                   ErrorKind::Nack,
                   "failed erase 0/1 nack"},
        FailureRow{"SecondBlockRefused",
                   {.kind = FaultKind::Nack, .command = 0x31, .occurrence = 2},
                   Phase::Write,
                   ErrorKind::Nack,
                   "failed write 256/600 nack"},
        FailureRow{"ReadBackDiffers",
                   {.kind = FaultKind::FlipOnProgram,
                    .command = 0x31,
                    .occurrence = 2,
                    .byteIndex = 2,
                    .mask = 0x80},
                   Phase::Verify,
                   ErrorKind::VerifyDifference,
                   "failed verify 256/600 verify-difference"},
        FailureRow{"ReadBackRefused",
                   {.kind = FaultKind::Nack, .command = 0x11, .address = kBase + 256, .ack = 1},
                   Phase::Verify,
                   ErrorKind::Nack,
                   "failed verify 256/600 nack"},
        // A chip pulled while its block is read back has lost the write, not failed a verify.
        FailureRow{
            "PulledDuringTheReadBack",
            {.kind = FaultKind::Vanish, .command = 0x11, .address = kBase + 256, .byteIndex = 5},
            Phase::Write,
            ErrorKind::LineGone,
            "failed write 512/600 line-gone"},
        FailureRow{"PulledDuringAWrite",
                   {.kind = FaultKind::Vanish, .command = 0x31, .occurrence = 2},
                   Phase::Write,
                   ErrorKind::LineGone,
                   "failed write 256/600 line-gone"},
        FailureRow{"OptionBytesRefused",
                   {.kind = FaultKind::Nack, .command = 0x31, .address = vchip::kOptionBase},
                   Phase::Options,
                   ErrorKind::Nack,
                   "failed options 0/16 nack"},
        FailureRow{"GoRefused",
                   {.kind = FaultKind::Nack, .command = 0x21},
                   Phase::Go,
                   ErrorKind::Nack,
                   "failed go 0/1 nack"}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(Job, FailedResultCarriesTheDifferenceAndTheBytesBeforeIt)
{
    JobRig t;
    t.Connect();
    const Bytes data = Pattern(600);
    // The first segment takes two writes, 256 + 44, so the third one opens the second segment. Its
    // byte 1 is data[301], at kBase + 0x401.
    t.rig.chip.AddFault({.kind = FaultKind::FlipOnProgram,
                         .command = 0x31,
                         .occurrence = 3,
                         .byteIndex = 1,
                         .mask = 0x01});
    // Two segments: the second's blocks count on from the first's bytes.
    const Result r = device::Program(t.session,
                                     {{kBase, Bytes(data.begin(), data.begin() + 300)},
                                      {kBase + 0x400, Bytes(data.begin() + 300, data.end())}},
                                     {}, nullptr);
    ASSERT_EQ(r.kind, ErrorKind::VerifyDifference);
    EXPECT_EQ(r.difference.address, kBase + 0x401);
    EXPECT_EQ(r.difference.wrote, data[301]);
    EXPECT_EQ(r.difference.read, data[301] ^ 0x01);
    // Only bytes verified before the failing block count: the 300 of the first segment, and none
    // of the block that differed.
    EXPECT_EQ(r.done, 300u);
}

// ---- Cancellation ------------------------------------------------------------------------------

TEST(Job, ACancelStopsBetweenBlocksAndLeavesTheBootLoaderAnswering)
{
    JobRig t;
    t.Connect();
    // Cancels from inside the event for the second block's read-back. The job notices before the
    // third write, so the failure is booked to Write with 512 bytes done and exactly two 0x31
    // commands sent.
    t.events.then = [&](const JobEvent& e) {
        if (e.kind == JobEvent::Kind::Progress && e.phase == Phase::Verify && e.done == 512)
            t.cancel.Cancel();
    };
    JobOptions options;
    options.go = kBase;
    const Result r = device::Program(t.session, {{kBase, Pattern(2000)}}, options, &t.events);
    EXPECT_EQ(r.kind, ErrorKind::Cancelled);
    EXPECT_EQ(r.phase, Phase::Write);
    EXPECT_EQ(r.done, 512u);
    EXPECT_EQ(t.events.lines.back(), "failed write 512/2000 cancelled");
    EXPECT_EQ(t.rig.chip.CommandCount(0x31), 2);
    EXPECT_EQ(t.rig.chip.CommandCount(0x21), 0);
    // The session shares this token, so it is cleared before the session is used again. The sync
    // then shows that the stop did not cut a command in half.
    t.cancel.Reset();
    EXPECT_TRUE(t.session.Sync());
}

// ---- What the session keeps -------------------------------------------------------------------

TEST(Job, TheSessionKeepsWhatItLearnedOfTheChip)
{
    vchip::Settings settings = vchip::LineSettings(0x0414);  // 2 KiB pages, up to 512 KiB
    settings.flashKiB = 256;
    JobRig t(settings);
    EXPECT_FALSE(t.session.Chip().known);
    t.Connect();
    const device::ChipFacts& chip = t.session.Chip();
    EXPECT_TRUE(chip.known);
    EXPECT_EQ(chip.info.productId, 0x0414);
    EXPECT_EQ(chip.geometry.Runs().front().unitSize, 2048u);
    EXPECT_EQ(chip.flashSize, 256u * 1024);
    EXPECT_FALSE(chip.flashSizeFromRow);
    EXPECT_EQ(chip.row, device::FindChip(0x0414));
    EXPECT_EQ(chip.eraseCommand, CmdErase);  // what this boot loader's Get lists
    EXPECT_FALSE(chip.eraseCommandDisagrees);
    EXPECT_EQ(chip.geometry.UnitCount(), 128u);
}

}  // namespace
