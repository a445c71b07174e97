// The production runner's workers on the boot-loader model on virtual time: each board's job as the
// chip sees it, several ports at once, the loop that swaps boards, and a board's end (its result,
// its log line, its serial number) whatever happened.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "support/addresses.h"
#include "production/fixture.h"
#include "production/production.h"
#include "production/store/record_store.h"
#include "vchip/memory/memory_chip.h"

using namespace production;
using namespace production_test;
using namespace std::chrono_literals;

namespace {

// Jobs and faults use absolute addresses from this base, while the chip model's `ReadFlash` takes
// offsets from it: a write to 0x08003000 is read back at 0x3000.
constexpr std::uint32_t kBase = 0x08000000;

// Byte i is (i * 37 + seed) mod 256, so seed 7 gives 7, 44, 81 and so on. As 37 is odd, 256
// neighbouring bytes all differ before the sequence repeats, and a byte that lands one place off
// is seen in a comparison.
Bytes Pattern(std::size_t count, unsigned seed)
{
    Bytes b(count);
    for (std::size_t i = 0; i < count; ++i)
        b[i] = static_cast<std::uint8_t>(i * 37 + seed);
    return b;
}

// Two upper-case digits a byte, high half first, so 0x1F becomes "1F". The tests compare this with
// a report's `uid` as text, so case and order matter.
std::string Hex(const vchip::UniqueId& id)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t b : id) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

// A line that passes everything on but refuses every modem-line change, as a pseudo-terminal does.
class NoModemLines final : public LinkTransport {
public:
    // Keeps only a reference: the wrapped line has to outlive this object.
    explicit NoModemLines(LinkTransport& line) : line_(line) {}
    bool WriteFrame(const std::uint8_t* bytes, std::size_t count) override
    {
        return line_.WriteFrame(bytes, count);
    }
    std::size_t Read(std::uint8_t* dest) override { return line_.Read(dest); }
    std::size_t ReadBy(std::uint8_t* dest, TimePoint deadline) override
    {
        return line_.ReadBy(dest, deadline);
    }
    unsigned Rate() const override { return line_.Rate(); }
    bool LineGone() const override { return line_.LineGone(); }
    TimePoint Now() const override { return line_.Now(); }
    void SleepUntil(TimePoint when) override { line_.SleepUntil(when); }
    bool ChangeLine(LineCode) override
    {
        // The errno is part of the result: the case with lines that cannot be driven expects the
        // text for ENOTTY in the board's failure. The change is not passed on, so the chip sees
        // nothing of it.
        errno = ENOTTY;
        return false;
    }

private:
    LinkTransport& line_;
};

// The worker's port is the chip's in-memory line.
class ChipPort final : public PortAccess {
public:
    // `refusing_` is built whether it is used or not, and `line_` then picks the bare line or the
    // wrapper. The cast is needed because the two pointer types have no common type of their own.
    // With the wrapper chosen, `line_` points into this object, so a copy would point at the
    // original's member.
    ChipPort(vchip::MemoryChip& chip, bool modemLines) : chip_(chip), refusing_(chip.Line())
    {
        line_ = modemLines ? static_cast<LinkTransport*>(&chip.Line()) : &refusing_;
    }
    bool Present() override { return chip_.PortPresent(); }
    // An empty string means the port opened; any other text is the reason it did not.
    std::string Open(unsigned baud) override { return chip_.Open(baud) ? "" : "it went away"; }
    void Close() override { chip_.Line().Close(); }
    LinkTransport& Line() override { return *line_; }

private:
    vchip::MemoryChip& chip_;
    NoModemLines refusing_;
    LinkTransport* line_;
};

// The worker's time is its line's virtual clock.
class LineClock final : public Clock {
public:
    explicit LineClock(vchip::MemoryLine& line) : line_(line) {}
    TimePoint Now() override { return line_.Now(); }
    // Moves the line's virtual time on first and asks for a stop afterwards, so the result says
    // whether the run was stopping at the end of the wait.
    bool WaitUntil(TimePoint until, Run& run) override
    {
        line_.SleepUntil(until);
        return run.Stopping();
    }

private:
    vchip::MemoryLine& line_;
};

// Collects what the workers post from their threads, in order of arrival, for the test's thread to
// wait on and read. Events are kept for the object's life, so a wait also sees those that came
// before it began.
class Events final : public RunEvents {
public:
    void Post(WorkerEvent event) override
    {
        {
            // The inner scope ends the lock before `notify_all`, so a woken waiter does not run
            // straight into a mutex still held here.
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }
    // Waits (5 s at most) until `done` holds for what has come so far.
    template <typename F>
    bool WaitFor(F done)
    {
        // `done` runs with the mutex held and gets the queue itself. It must not call `All` or
        // `Boards`, which would lock the same mutex again on the same thread.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return done(events_); });
    }
    std::vector<WorkerEvent> All()
    {
        // A copy made under the lock, so the caller can walk it while workers go on posting.
        std::lock_guard lock(mutex_);
        return {events_.begin(), events_.end()};
    }
    std::vector<BoardReport> Boards()
    {
        // Takes no lock of its own, since `All` does that. Reports come in the order the boards
        // ended, which with several ports need not be the order of the ports.
        std::vector<BoardReport> boards;
        for (const WorkerEvent& e : All())
            if (e.kind == WorkerEvent::Board)
                boards.push_back(e.report);
        return boards;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<WorkerEvent> events_;
};

std::size_t Count(const std::deque<WorkerEvent>& events, WorkerEvent::Kind kind)
{
    std::size_t n = 0;
    for (const WorkerEvent& e : events)
        n += e.kind == kind ? 1 : 0;
    return n;
}

// One chip per port, each with its worker on its own virtual clock.
struct Station {
    // The last byte of the unique ID is 0x10 plus the port's index, so ports 0, 1 and 2 have
    // boards ending in 0x10, 0x11 and 0x12. Chips sit behind pointers so that the line each clock
    // refers to stays put while the vectors grow.
    explicit Station(std::size_t ports, const vchip::Settings& settings = {})
    {
        for (std::size_t i = 0; i < ports; ++i) {
            vchip::Settings s = settings;
            s.uniqueId.back() = static_cast<std::uint8_t>(0x10 + i);
            chips.push_back(std::make_unique<vchip::MemoryChip>(s));
            clocks.push_back(std::make_unique<LineClock>(chips.back()->Line()));
        }
        job.baud = 921600;  // virtual time: only the chip's own waits count
        job.segments = {{kBase, image}};
        job.file = "firmware.bin";
        // Taken from the station's own image. A test that puts other segments in the job leaves
        // this hash as it is.
        job.sha256 = Sha256Hex(image);
    }

    // Changes to `job` and `modemLines` belong before this call, which builds the run and the
    // ports from them. The two pointers are not owned: what they point to must live until the
    // workers are joined.
    void Start(BoardRecords* records = nullptr, SerialNumbers* serials = nullptr)
    {
        run = std::make_unique<Run>(job, events, records, serials);
        // Ports are named by index, "p0", "p1" and on. A test that needs the chip behind a report
        // takes the index back out of that name.
        for (std::size_t i = 0; i < chips.size(); ++i)
            workers.push_back(std::make_unique<Worker>(
                *run, i, "p" + std::to_string(i), std::make_unique<ChipPort>(*chips[i], modemLines),
                clocks[i].get()));
        for (auto& w : workers)
            w->Start();
    }

    // Until every worker has finished; false when one has not within the bound.
    bool Finish()
    {
        // Compares with the number of workers, so every one of them has to post `Finished`, in
        // whatever order.
        bool finished = events.WaitFor([&](const std::deque<WorkerEvent>& e) {
            return Count(e, WorkerEvent::Finished) == workers.size();
        });
        // After a timeout the workers may still be running, a looping one without end. The stop
        // comes before the joins so that they can return; the result stays false.
        if (!finished && run)
            run->RequestStop();
        for (auto& w : workers)
            w->Join();
        return finished;
    }

    // Covers a test that leaves early through a failed ASSERT while workers still run. After
    // `Finish` it joins the same workers a second time, so `Worker::Join` has to allow that.
    ~Station()
    {
        if (run)
            run->RequestStop();
        for (auto& w : workers)
            w->Join();
    }

    // Members are destroyed in reverse order: the workers first, then the run, the events, the
    // clocks and the chips. Workers are built on all of these, so keep them last.
    Bytes image = Pattern(1500, 7);
    Job job;
    bool modemLines = true;
    std::vector<std::unique_ptr<vchip::MemoryChip>> chips;
    std::vector<std::unique_ptr<LineClock>> clocks;
    Events events;
    std::unique_ptr<Run> run;
    std::vector<std::unique_ptr<Worker>> workers;
};

// What an options file of one line, `data0 = 0x5A`, makes.
OptionChange Data0()
{
    OptionChange change;
    change.fields = {{"data0", 0x5A}};
    return change;
}

// One row of the `Board` test. `prepare` sets up the chip and `adjust` the job, and either may be
// empty. `check` is called without a test for emptiness, so every row must give one. `mode` sets
// both the chip's wiring and the job's reset mode, so the two agree unless `adjust` changes the
// job's.
struct BoardCase {
    const char* name;
    ResetMode mode = NoLineControl;
    std::function<void(vchip::MemoryChip&)> prepare;
    std::function<void(Job&)> adjust;
    bool modemLines = true;
    std::function<void(const vchip::MemoryChip&, const BoardReport&)> check;
};

class Board : public ::testing::TestWithParam<BoardCase> {};

}  // namespace

TEST_P(Board, OneBoardAsTheChipSeesIt)
{
    // The wiring has to be in the settings before the station makes its chip, while the job, the
    // port's kind and the chip's state can still change up to `Start`.
    const BoardCase& c = GetParam();
    vchip::Settings settings;
    settings.wiring = vchip::WiringForResetMode(c.mode);
    Station station(1, settings);
    station.job.resetMode = c.mode;
    station.modemLines = c.modemLines;
    if (c.adjust)
        c.adjust(station.job);
    vchip::MemoryChip& chip = *station.chips[0];
    if (c.prepare)
        c.prepare(chip);
    station.Start();
    ASSERT_TRUE(station.Finish());
    std::vector<BoardReport> boards = station.events.Boards();
    ASSERT_EQ(boards.size(), 1u);
    // Holds for the failing rows too: each of them fails only after the board's unique ID has been
    // read.
    EXPECT_EQ(boards[0].uid, Hex(chip.GetUniqueId()));
    c.check(chip, boards[0]);
}

namespace {

void Passed(const vchip::MemoryChip& chip, const BoardReport& report, const Bytes& image)
{
    EXPECT_EQ(report.outcome, BoardResult::Pass) << report.failure;
    EXPECT_EQ(chip.ReadFlash(0, image.size()), image);
}

// The same size and seed as `Station::image`. The checks below capture nothing and cannot reach
// the station, so the image is made again here; change both together.
const Bytes kImage = Pattern(1500, 7);

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, Board,
    ::testing::Values(
        BoardCase{"WriteProtected",
                  NoLineControl,
                  [](vchip::MemoryChip& chip) { chip.SetWriteProtectedSectors(0x0003); },
                  {},
                  true,
                  [](const vchip::MemoryChip& chip, const BoardReport& r) {
                      // The mask 0x0003 protects sectors 0 and 1. The checks want both freed by a
                      // single unprotect command, not one for each sector.
                      Passed(chip, r, kImage);
                      EXPECT_EQ(chip.WriteProtectedSectors(), 0);
                      EXPECT_EQ(chip.CommandCount(CmdWriteUnprotect), 1);
                  }},
        BoardCase{"ReadProtected",
                  NoLineControl,
                  [](vchip::MemoryChip& chip) {
                      // Longer than the 1500-byte image on purpose: the bytes behind the image
                      // show later whether the old contents survived.
                      chip.LoadFlash(Pattern(4096, 99));
                      chip.SetReadProtection(vchip::ReadProtection::Level1);
                  },
                  {},
                  true,
                  [](const vchip::MemoryChip& chip, const BoardReport& r) {
                      Passed(chip, r, kImage);
                      EXPECT_FALSE(chip.ReadProtected());
                      EXPECT_EQ(chip.CommandCount(CmdReadoutUnprotect), 1);
                      // Offset 1500 held (1500 * 37 + 99) mod 256 = 0x2F before the run. Reading
                      // 0xFF there means the flash was erased, not merely written over from the
                      // start.
                      EXPECT_EQ(chip.ReadFlash(static_cast<std::uint32_t>(kImage.size()), 4),
                                Bytes(4, 0xFF))
                          << "the old contents went with the protection";
                  }},
        BoardCase{"OptionBytesWrittenAndReadBack",
                  NoLineControl,
                  {},
                  [](Job& job) { job.optionChange = Data0(); },
                  true,
                  [](const vchip::MemoryChip& chip, const BoardReport& r) {
                      Passed(chip, r, kImage);
                      vchip::OptionBytes expected = vchip::kDefaultOptionBytes;
                      // `data0` is byte 4 and is followed by its complement: 0x5A xor 0xFF is
                      // 0xA5. Every other byte must keep its default.
                      expected[4] = 0x5A;
                      expected[5] = 0xA5;
                      EXPECT_EQ(chip.GetOptionBytes(), expected);
                      int reads = 0;
                      // Counts only reads that start exactly at `kOptionAddress`, so reads of the
                      // flash for verifying do not disturb the number.
                      for (const vchip::CommandRecord& c : chip.Commands())
                          reads += c.code == CmdReadMemory && c.address == kOptionAddress;
                      EXPECT_EQ(reads, 2) << "read before the change, and back after it";
                  }},
        // Read protection hides the option bytes; the change is made on those the chip has once
        // it is lifted, so that what the file does not name is not taken from nothing.
        BoardCase{
            "OptionFieldsOfAReadProtectedBoard", NoLineControl,
            [](vchip::MemoryChip& chip) { chip.SetReadProtection(vchip::ReadProtection::Level1); },
            [](Job& job) { job.optionChange = Data0(); }, true,
            [](const vchip::MemoryChip& chip, const BoardReport& r) {
                Passed(chip, r, kImage);
                EXPECT_FALSE(chip.ReadProtected());
                EXPECT_EQ(chip.WriteProtectedSectors(), 0) << "no sector protected";
                const auto o = chip.GetOptionBytes();
                EXPECT_EQ(o[4], 0x5A);
                // The file names only `data0`, so this byte must come from the chip's own option
                // bytes, read after the protection is gone.
                EXPECT_EQ(o[2], vchip::kDefaultOptionBytes[2]) << "USER as the chip has it";
            }},
        BoardCase{"GoLeavesTheBootLoader",
                  NoLineControl,
                  {},
                  [](Job& job) { job.go = true; },
                  true,
                  [](const vchip::MemoryChip& chip, const BoardReport& r) {
                      Passed(chip, r, kImage);
                      EXPECT_EQ(chip.CommandCount(CmdGo), 1);
                      EXPECT_EQ(chip.State(), vchip::ChipState::UserProgram);
                  }},
        BoardCase{"ResetAfterThroughTheLines",
                  DtrLowResetRtsHighBoot,
                  {},
                  [](Job& job) { job.resetAfter = true; },
                  true,
                  [](const vchip::MemoryChip& chip, const BoardReport& r) {
                      // The first four changes connect: SETRTS selects the boot loader, CLRDTR and
                      // SETDTR pulse reset, and CLRRTS lets the boot line go. The last three are
                      // the reset after the job, which releases the boot line again before its own
                      // pulse.
                      Passed(chip, r, kImage);
                      EXPECT_EQ(chip.State(), vchip::ChipState::UserProgram);
                      // Into the boot loader to connect, then the boot line released and reset
                      // pulsed.
                      EXPECT_EQ(chip.LineChanges(),
                                (std::vector<int>{SETRTS, CLRDTR, SETDTR, CLRRTS, CLRRTS, CLRDTR,
                                                  SETDTR}));
                      // `back()` on an empty vector is undefined, hence an ASSERT here and not an
                      // EXPECT.
                      ASSERT_FALSE(chip.Resets().empty());
                      EXPECT_FALSE(chip.Resets().back().bootLoader);
                  }},
        BoardCase{"ResetAfterWithLinesThatCannotBeDriven",
                  DtrLowReset,
                  {},
                  [](Job& job) { job.resetAfter = true; },
                  false,
                  [](const vchip::MemoryChip& chip, const BoardReport& r) {
                      // `NoModemLines` refuses the very first change, clearing DTR, and the board
                      // fails although only the closing reset was refused its lines. The message
                      // names the port, the step and the system's reason.
                      EXPECT_EQ(r.outcome, BoardResult::Fail);
                      EXPECT_EQ(r.failure, "cannot drive DTR/RTS on p0: clear DTR: " +
                                               std::string(std::strerror(ENOTTY)));
                      EXPECT_NE(chip.State(), vchip::ChipState::UserProgram);
                  }},
        BoardCase{"PulledDuringTheWrite",
                  NoLineControl,
                  [](vchip::MemoryChip& chip) {
                      // Writes go in blocks of 256 bytes, so the third one starts at 0x08000000 +
                      // 2 * 0x100 = 0x08000200, the address the failure must name.
                      chip.AddFault({.kind = vchip::FaultKind::Vanish,
                                     .command = CmdWriteMemory,
                                     .occurrence = 3});
                  },
                  {},
                  true,
                  [](const vchip::MemoryChip&, const BoardReport& r) {
                      EXPECT_EQ(r.outcome, BoardResult::Fail);
                      EXPECT_EQ(r.kind, device::ErrorKind::LineGone);
                      // `rfind(text, 0) == 0` asks whether the message starts with the text; what
                      // follows it is left open.
                      EXPECT_EQ(r.failure.rfind("write at 0x08000200: the port went away", 0), 0u)
                          << r.failure;
                  }},
        // The per-board program's bytes are verified as the image is.
        BoardCase{"PerBoardBytesThatLandWrongFailAtVerify", NoLineControl,
                  [](vchip::MemoryChip& chip) {
                      // The address lies far behind the image, which ends before 0x080005DC, so
                      // the failure can only come from the per-board bytes. Byte index 1 is
                      // 0x08003001.
                      chip.AddFault({.kind = vchip::FaultKind::FlipOnProgram,
                                     .command = CmdWriteMemory,
                                     .address = kBase + 0x3000,
                                     .byteIndex = 1,
                                     .persistent = true});
                  },
                  [](Job& job) {
                      // The command first reads its input to the end, so that whoever writes to it
                      // does not meet a closed pipe, and then prints one write of four bytes as
                      // JSON.
                      job.perBoard = Job::PerBoard{
                          "cat >/dev/null; echo '{\"writes\": [{\"address\": \"0x08003000\", "
                          "\"data\": \"A1B2C3D4\"}]}'"};
                  },
                  true,
                  [](const vchip::MemoryChip& chip, const BoardReport& r) {
                      EXPECT_EQ(r.outcome, BoardResult::Fail);
                      EXPECT_EQ(r.step, "verify");
                      EXPECT_EQ(r.failure.rfind("verify at 0x08003001: ", 0), 0u) << r.failure;
                      // The second byte was sent as 0xB2 and landed with its lowest bit flipped,
                      // as 0xB3.
                      EXPECT_EQ(chip.ReadFlash(0x3001, 1), Bytes{0xB3});
                  }}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Workers, ABoardThatNeverAnswersFailsAndIsLogged)
{
    TempFolder folder;
    Station station(1);
    station.chips[0]->PulseReset(false);  // its own program runs: the boot loader is deaf
    // Two seconds of the line's virtual time, so the test itself does not have to wait them out
    // within the 5 s that `Finish` allows.
    station.job.connectTimeout = 2s;
    BoardLog log(folder / "log");
    station.Start(&log);
    ASSERT_TRUE(station.Finish());
    std::vector<BoardReport> boards = station.events.Boards();
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].outcome, BoardResult::Fail);
    EXPECT_EQ(boards[0].failure, "no answer from the boot loader");
    EXPECT_GE(boards[0].seconds, 2.0) << "the whole connection window, on the line's clock";
    std::vector<std::string> lines = ReadLines(folder / "log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["failure"], "no answer from the boot loader");
}

// A read-protected board's trace exists before its protection is lifted, which erases it.
TEST(Workers, AProtectedBoardsRecordBeginsBeforeItsUnprotect)
{
    class Trace final : public BoardRecords {
    public:
        explicit Trace(const vchip::MemoryChip& chip) : chip_(chip) {}
        void Begin(BoardReport& report, const Job&) override
        {
            // Notes how many unprotect commands the chip had seen at this moment; a count taken
            // after the run could not tell which came first.
            unprotectsAtBegin.push_back(chip_.CommandCount(CmdReadoutUnprotect));
            report.recordId = 1;
        }
        void Record(const BoardReport& report, const Job&) override
        {
            outcomes.push_back(report.outcome);
        }
        std::vector<int> unprotectsAtBegin;  // on the worker's thread, read after Join
        std::vector<BoardResult> outcomes;

    private:
        const vchip::MemoryChip& chip_;
    };
    Station station(1);
    station.chips[0]->SetReadProtection(vchip::ReadProtection::Level1);
    Trace trace(*station.chips[0]);
    station.Start(&trace);
    ASSERT_TRUE(station.Finish());
    // One entry of 0 says two things: `Begin` ran once for the board, and no unprotect had been
    // sent by then. The count of 1 below shows that it was sent later.
    EXPECT_EQ(trace.unprotectsAtBegin, std::vector<int>{0});
    EXPECT_EQ(trace.outcomes, std::vector<BoardResult>{BoardResult::Pass});
    EXPECT_EQ(station.chips[0]->CommandCount(CmdReadoutUnprotect), 1);
}

TEST(Workers, PortsSideBySideGetNumbersOfTheirOwn)
{
    TempFolder folder;
    Station station(3);
    station.job.serial = Job::Serial{0x08003000, SerialFormat{}};
    StoreRecords::Settings settings;
    settings.url = "sqlite:" + folder / "line.db";
    settings.station = "s";
    StoreRecords pool(settings);
    // Numbers start at 70. The pool is set before the workers start, and the same object then
    // serves them as both records and serial numbers.
    pool.UsePool(70, std::nullopt);
    station.Start(&pool, &pool);
    ASSERT_TRUE(station.Finish());
    std::vector<BoardReport> boards = station.events.Boards();
    ASSERT_EQ(boards.size(), 3u);
    std::set<std::uint64_t> numbers;
    for (const BoardReport& r : boards) {
        ASSERT_EQ(r.outcome, BoardResult::Pass) << r.failure;
        ASSERT_TRUE(r.serial);
        numbers.insert(*r.serial);
        // "p2" without its first letter is 2, the index of the chip on that port.
        const vchip::MemoryChip& chip = *station.chips[std::stoul(r.port.substr(1))];
        EXPECT_EQ(chip.ReadFlash(0x3000, 4), *SerialBytes(*r.serial, SerialFormat{}))
            << "the number the report gives is the one in the board";
        EXPECT_EQ(chip.ReadFlash(0, station.image.size()), station.image);
    }
    // Which port gets which number depends on how the threads run, so the set is compared and not
    // the order. A number given twice would leave the set with fewer than three entries.
    EXPECT_EQ(numbers, (std::set<std::uint64_t>{70, 71, 72}));
    // Opens the database a second time, to check what was stored and not what `pool` holds in
    // memory. After 70, 71 and 72 the next number is 73.
    auto store = production::store::OpenStore(production::store::StoreUrl::Parse(settings.url));
    auto state = store->Pools(std::string("default")).at(0);
    EXPECT_EQ(state.next, 73u);
    EXPECT_EQ(state.used, 3);
    EXPECT_EQ(store->Records({}).size(), 3u);
}

TEST(Workers, LoopBringsEachBoardIntoItsBootLoaderThroughTheResetLines)
{
    vchip::Settings settings;
    settings.wiring = vchip::WiringForResetMode(DtrLowResetRtsHighBoot);
    Station station(1, settings);
    station.job.resetMode = DtrLowResetRtsHighBoot;
    station.job.loop = true;
    vchip::MemoryChip& chip = *station.chips[0];
    chip.PulseReset(false);  // the board comes running its old program
    auto passes = [](const std::deque<WorkerEvent>& events) {
        std::size_t n = 0;
        for (const WorkerEvent& e : events)
            n += e.kind == WorkerEvent::Board && e.report.outcome == BoardResult::Pass;
        return n;
    };
    // Waits for the exact number of passes and for `RemoveBoard` as the latest event. The worker
    // is then done with the board, and the test can change the chip without disturbing a job under
    // way.
    auto waitingForRemoval = [&](std::size_t boards) {
        return station.events.WaitFor([&](const std::deque<WorkerEvent>& events) {
            return passes(events) == boards && !events.empty() &&
                   events.back().kind == WorkerEvent::State &&
                   events.back().state == WorkerState::RemoveBoard;
        });
    };
    station.Start();
    ASSERT_TRUE(waitingForRemoval(1));
    // The next board in the socket, also running its program.
    vchip::UniqueId next = chip.GetUniqueId();
    next.back() = 0x77;
    // The same chip object plays the next board: a new unique ID, then a reset into its own
    // program, so the boot loader must again be reached through the lines.
    chip.SetUniqueId(next);
    chip.PulseReset(false);
    ASSERT_TRUE(waitingForRemoval(2));
    // A looping worker does not finish by itself; without this request `Finish` would time out and
    // return false.
    station.run->RequestStop();
    ASSERT_TRUE(station.Finish());

    std::vector<BoardReport> boards = station.events.Boards();
    ASSERT_EQ(boards.size(), 2u);
    EXPECT_NE(boards[0].uid, boards[1].uid);
    EXPECT_EQ(boards[1].uid, Hex(next));
    int intoBootLoader = 0;
    // Counts resets that came from the lines and ended in the boot loader; the test's own
    // `PulseReset(false)` calls are left out. At least two are asked for, so a connect that needs
    // a further try still passes.
    for (const vchip::ResetRecord& r : chip.Resets())
        intoBootLoader += r.cause == vchip::ResetCause::Line && r.bootLoader;
    EXPECT_GE(intoBootLoader, 2) << "each board by the lines";
    EXPECT_EQ(chip.ReadFlash(0, station.image.size()), station.image);
}

TEST(Workers, ABoardsEndRunsWhateverItsRecordsDo)
{
    TempFolder folder;
    struct Case {
        const char* name;
        std::string file;
        BoardLog::SyncFunction sync;
        std::string logged;  // the file as the line has it; empty: no line
        bool problem;
    } cases[] = {
        // A name in another encoding is written with its bytes escaped, not lost with the line.
        {"invalid UTF-8", "fw-\xff\xfe.bin", {}, "fw-\\xFF\\xFE.bin", false},
        {"failing flush", "fw.bin",
         [](int) {
             // Fails the way the system call does, with -1 and errno set.
             errno = EIO;
             return -1;
         },
         "fw.bin", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Named after the case, so each one has a log file of its own and one line is expected in
        // it.
        const std::string path = folder / c.name;
        Station station(1);
        station.job.file = c.file;
        BoardLog log(path, c.sync);
        station.Start(&log);
        ASSERT_TRUE(station.Finish());
        std::vector<BoardReport> boards = station.events.Boards();
        ASSERT_EQ(boards.size(), 1u) << "the board's result comes whatever its log did";
        EXPECT_EQ(boards[0].outcome, BoardResult::Pass);
        std::vector<std::string> lines = ReadLines(path);
        // Holds for the failing flush as well: the line is already in the file when the flush is
        // tried.
        ASSERT_EQ(lines.size(), 1u);
        // With `false` as the last argument a parse error gives a discarded value instead of an
        // exception, so the ASSERT can show the line.
        nlohmann::json o = nlohmann::json::parse(lines[0], nullptr, false);
        ASSERT_TRUE(o.is_object()) << lines[0];
        EXPECT_EQ(o["file"], c.logged);
        bool problem = false;
        for (const WorkerEvent& e : station.events.All())
            if (e.kind == WorkerEvent::Problem) {
                problem = true;
                EXPECT_EQ(e.problem, WorkerEvent::ProblemKind::Records);
                EXPECT_NE(e.text.find("cannot flush the log " + path), std::string::npos) << e.text;
            }
        EXPECT_EQ(problem, c.problem);
        // `Finish` requests a stop only when it times out, so after a good finish `Stopping()` is
        // true only if something in the run asked for it.
        EXPECT_EQ(station.run->Stopping(), c.problem) << "a board the log lost stops the run";
    }
}

TEST(Workers, EveryLineOfTheLogIsFlushed)
{
    TempFolder folder;
    // Atomic because the flush may be called from either worker's thread.
    std::atomic<int> syncs{0};
    Station station(2);
    // Counts and then flushes for real, so the log gets a true result and the run goes on as
    // usual.
    BoardLog log(folder / "log", [&](int fd) {
        ++syncs;
        return fdatasync(fd);
    });
    station.Start(&log);
    ASSERT_TRUE(station.Finish());
    EXPECT_EQ(ReadLines(folder / "log").size(), 2u);
    // One flush for each of the two boards: a single flush shared by both lines would fail here.
    EXPECT_EQ(syncs, 2);
}

// An options file is written through the codec of the board's layout; on a line whose layout
// cannot take it, the board fails before anything is written, saying why.
TEST(Workers, AnOptionsFileOnEachLayout)
{
    OptionChange sector1;
    // Unit 1 is bit 1, and a protected unit has its bit cleared: 0xFF without 0x02 is 0xFD, the
    // byte the sector16 row expects at index 8.
    sector1.protectedUnits = std::vector<std::uint32_t>{1};
    OptionChange watchdog;
    watchdog.fields = {{"iwdg", 1}};
    OptionChange unit40;
    unit40.protectedUnits = std::vector<std::uint32_t>{40};
    // Whole option bytes carry the codec they were made for, which lets a board of another layout
    // refuse them.
    OptionImage whole{FindOptionCodec("pair16"), Bytes(16, 0xFF)};
    // Each row sets either `change`, which names fields or units, or `bytes`, a whole image. The
    // failure text is compared in full, so a change to a message has to be made here too.
    struct Row {
        const char* name;
        std::uint16_t productId;
        std::optional<OptionChange> change;
        std::optional<OptionImage> bytes;
        const char* failure;  // nullptr: the board passes
        std::size_t at;       // with the byte the chip then holds there
        std::uint8_t holds;
    } rows[] = {
        {"pair16-a5", 0x0410, Data0(), {}, nullptr, 4, 0x5A},
        {"sector16", 0x0413, sector1, {}, nullptr, 8, 0xFD},
        {"word32",
         0x0417,
         Data0(),
         {},
         "option bytes of product ID 0x0417 (layout word32) cannot be written yet; use "
         "protect/unprotect",
         0,
         0},
        {"a field sector16 has not",
         0x0413,
         watchdog,
         {},
         "iwdg is not a field of layout sector16",
         0,
         0},
        {"a sector the part has not",
         0x0413,
         unit40,
         {},
         "write protection of unit 40: this chip counts units 0 to 7",
         0,
         0},
        {"whole bytes of another layout",
         0x0413,
         {},
         whole,
         "the run's option bytes are in layout pair16, and product ID 0x0413 keeps layout sector16",
         0,
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        vchip::Settings settings = vchip::LineSettings(row.productId);
        if (row.productId == 0x0413)
            settings.flashKiB = 512;  // sectors 0 to 7
        Station station(1, settings);
        station.job.optionChange = row.change;
        station.job.optionBytes = row.bytes;
        // Replaces the station's 1500-byte image with 256 bytes; this test looks at the option
        // bytes and not at the flash.
        station.job.segments = {{0x08000000, Pattern(256, 3)}};
        vchip::MemoryChip& chip = *station.chips[0];
        station.Start();
        ASSERT_TRUE(station.Finish());
        std::vector<BoardReport> boards = station.events.Boards();
        ASSERT_EQ(boards.size(), 1u);
        if (!row.failure) {
            EXPECT_EQ(boards[0].outcome, BoardResult::Pass) << boards[0].failure;
            // Looks at the chip's raw option bytes, past the codec, so a mistake made alike in
            // encoding and decoding would still show.
            EXPECT_EQ(chip.OptionArea().at(row.at), row.holds);
            continue;
        }
        EXPECT_EQ(boards[0].outcome, BoardResult::Fail);
        EXPECT_EQ(boards[0].failure, row.failure);
        // Shows that the refusal came first: the chip has counted none of these commands by the
        // time the board has failed.
        EXPECT_EQ(chip.CommandCount(0x31), 0);
        EXPECT_EQ(chip.CommandCount(0x43) + chip.CommandCount(0x44), 0);
    }
}
