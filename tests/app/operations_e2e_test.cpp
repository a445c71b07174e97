// The real panel, offscreen, against a virtual chip over a pseudo-terminal: the operation
// buttons end to end. Message boxes and the save dialog answer through their seams.
#include <QCheckBox>
#include <QComboBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QEventLoop>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "app_fixture.h"
#include "support/expected_texts.h"
#include "vchip/vchip.h"

namespace {

using namespace std::chrono_literals;

// Since 11 is odd, i * 11 alone runs through all 256 byte values and then repeats, which would
// make all blocks of 256 alike. Adding i >> 8 shifts each block: byte 0 is 3, byte 256 is 4. Up to
// 64 KiB no two blocks are equal, so a swapped or repeated block shows up.
std::vector<std::uint8_t> Pattern(std::size_t n)
{
    std::vector<std::uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i)
        data[i] = static_cast<std::uint8_t>(i * 11 + 3 + (i >> 8));
    return data;
}

// Drives the real panel with mouse clicks and compares its log with what the virtual chip went
// through. The operation buttons' handlers keep an event loop running until the operation is over,
// so a test can look at the log straight after Click, and timers set up beforehand fire in the
// middle of the operation.
class OperationsEndToEnd : public AppFixture {
protected:
    void StartOnChip(bool show = false)
    {
        // The file named after this process tells the application which pseudo-terminal to use, so
        // it has to be written before Start.
        std::ofstream(std::filesystem::path(roots.announcementFolder) /
                      (std::to_string(getpid()) + ".port"))
            << chip.SlavePath() << "\n";
        Start(show);
        // A fast rate keeps the 64 KiB read-backs short; a typed rate is used as it stands.
        auto* rates = panel()->GetDlgItem<QComboBox>(CDlgProgramView::IDC_RATE);
        // With no item selected, the edit text is what counts as the rate.
        rates->setCurrentIndex(-1);
        rates->setEditText(QStringLiteral("921600"));
    }
    void Check(int id, bool on) { panel()->GetDlgItem<QCheckBox>(id)->setChecked(on); }
    void Click(int id) { QTest::mouseClick(panel()->GetDlgItem<QPushButton>(id), Qt::LeftButton); }
    std::string Log() const { return log()->outputText.toStdString(); }
    // Whether the log's last entry is `entry`, with the whole log where it is not.
    testing::AssertionResult LogEndsWith(const std::string& entry) const
    {
        const std::string log = Log();
        // The length is compared first, because the subtraction is unsigned and would wrap round
        // for a log shorter than the entry.
        if (log.size() >= entry.size() &&
            log.compare(log.size() - entry.size(), entry.size(), entry) == 0)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "the log does not end with \"" << entry << "\":\n"
                                           << log;
    }
    std::string ConnectTexts() const
    {
        // Built from the chip's state at the time of the call. A test that programs the option
        // bytes has to call this before the run, since the log shows the values found when
        // connecting.
        return ::InfoLog(chip.GetOptionBytes(), chip.GetUniqueId());
    }
    std::vector<bool> ControlsEnabled() const
    {
        // In the order of kLockedControls, so that a whole vector can be compared at once.
        std::vector<bool> out;
        for (int id : CDlgProgramView::kLockedControls)
            out.push_back(panel()->GetDlgItem(id)->isEnabled());
        return out;
    }

    vchip::VirtualChip chip;
};

TEST_F(OperationsEndToEnd, AFullRunWithEveryBoxSet)
{
    StartOnChip();
    const auto image = Pattern(700);
    panel()->fileField->SetText(
        QString::fromStdString(WriteScratchFile("fw.hex", MakeHex(0x08000000, image))));
    for (int id : {CDlgProgramView::IDC_PROGRAM_FLASH, CDlgProgramView::IDC_PROGRAM_OPTIONS,
                   CDlgProgramView::IDC_VERIFY, CDlgProgramView::IDC_RUN_AFTER})
        Check(id, true);
    panel()->options.settings.userData1 = 0x42;
    panel()->options.settings.sectorProtect[5] = 0;
    // Taken before the click, because the run overwrites the option bytes that these texts
    // describe.
    const std::string connectTexts = ConnectTexts();

    std::vector<int> positions;
    std::vector<bool> lockedAtEachPosition;
    // Records each change of the bar together with whether all lockable controls were disabled at
    // that moment. valueChanged is sent only when the value differs, so a repeated value would
    // appear once.
    QObject::connect(view()->ProgressBar(), &QProgressBar::valueChanged, [&](int value) {
        positions.push_back(value);
        const auto enabled = ControlsEnabled();
        lockedAtEachPosition.push_back(
            std::none_of(enabled.begin(), enabled.end(), [](bool e) { return e; }));
    });
    Click(CDlgProgramView::IDC_PROGRAM);

    EXPECT_EQ(Log(), "    " + connectTexts + "擦除 ... " + Entry("完成") + "烧录Flash ... " +
                         Entry("完成") + "烧录Options ... " + Entry("完成"));
    EXPECT_EQ(chip.ReadFlash(0, 700), image);
    // Bytes 700 to 999 still read 0xFF as the erase left them, so nothing but 0xFF was written
    // after the end of the image.
    EXPECT_EQ(chip.ReadFlash(700, 300), std::vector<std::uint8_t>(300, 0xFF));
    EXPECT_EQ(chip.GetOptionBytes(),
              vchip::OptionBytes(EncodeOptionBytes(panel()->options.settings)));
    EXPECT_EQ(chip.State(), vchip::ChipState::UserProgram);
    // 700 bytes: 1, 37, 74, then 0; the option block: 6, then 0.
    EXPECT_EQ(positions, (std::vector<int>{1, 37, 74, 0, 6, 0}));
    EXPECT_EQ(lockedAtEachPosition, std::vector<bool>(6, true));
    EXPECT_EQ(ControlsEnabled(), std::vector<bool>(14, true));
    EXPECT_TRUE(messages.messages.empty());
}

TEST_F(OperationsEndToEnd, TheProgrammingSequencesOwnBoxesHaveNoIcon)
{
    StartOnChip();
    const QString hex =
        QString::fromStdString(WriteScratchFile("fw.hex", MakeHex(0x08000000, Pattern(16))));
    struct Case {
        const char* text;
        QString file;
        bool programOptions;
        std::uint16_t protectedSectors;
    } cases[] = {
        {"请先导入烧录文件", QString(), true, 0},
        {"芯片写保护，不能单独编程FALSH", hex, false, 0x0001},
    };
    // The first row has no file to program. The second has a file but protects a sector and leaves
    // the option bytes out, so the flash alone cannot be programmed. Each must end in exactly one
    // box.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        chip.SetWriteProtectedSectors(c.protectedSectors);
        panel()->fileField->SetText(c.file);
        Check(CDlgProgramView::IDC_PROGRAM_OPTIONS, c.programOptions);
        // The boxes pile up over the rows, so the record is emptied to let the count and the index
        // below refer to this row only.
        messages.messages.clear();
        Click(CDlgProgramView::IDC_PROGRAM);
        ASSERT_EQ(messages.messages.size(), 1u);
        EXPECT_EQ(messages.messages[0].text, c.text);
        EXPECT_EQ(messages.messages[0].caption, "KELBRI");
        EXPECT_EQ(messages.messages[0].buttons, MessageButtons::Ok);
        EXPECT_EQ(messages.messages[0].icon, MessageIcon::None);
    }
}

TEST_F(OperationsEndToEnd, AFailedBlockAndAVerifyDifferenceEndTheirLineAndFreeThePanel)
{
    StartOnChip();
    const auto image = Pattern(600);
    panel()->fileField->SetText(
        QString::fromStdString(WriteScratchFile("fw.hex", MakeHex(0x08000000, image))));
    Check(CDlgProgramView::IDC_PROGRAM_OPTIONS, false);
    const std::string connectTexts = ConnectTexts();

    // The 600 bytes take three write commands (0x31), and the second is refused. The flash line
    // must end in a failure, and all controls must be usable again.
    chip.AddFault({.kind = vchip::FaultKind::Nack, .command = 0x31, .occurrence = 2});
    Click(CDlgProgramView::IDC_PROGRAM);
    EXPECT_EQ(Log(), "    " + connectTexts + "擦除 ... " + Entry("完成") + "烧录Flash ... " +
                         Entry("失败"));
    EXPECT_EQ(ControlsEnabled(), std::vector<bool>(14, true));

    // This time the second block is accepted but stored with one bit flipped. Occurrences count
    // from the moment a fault is added, so 2 means the second block of this run, whatever the
    // first run sent.
    chip.AddFault({.kind = vchip::FaultKind::FlipOnProgram,
                   .command = 0x31,
                   .occurrence = 2,
                   .byteIndex = 2,
                   .mask = 0x01});
    Click(CDlgProgramView::IDC_PROGRAM);
    // Byte 2 of the second block lies at 256 + 2 = 258, which is address 08000102. Pattern gives
    // 258 * 11 + 3 + 1 = 2842 there, or 1A as a byte, and the flipped bit makes it read back as
    // 1B.
    EXPECT_EQ(Log(), "    " + connectTexts + "擦除 ... " + Entry("完成") + "烧录Flash ... " +
                         Entry("失败") +
                         Entry(ops::Format("地址08000102烧录错误：%02X(Write) -- %02X(Read) ",
                                           unsigned(image[258]), unsigned(image[258] ^ 1))));
    EXPECT_EQ(ControlsEnabled(), std::vector<bool>(14, true));
    EXPECT_EQ(chip.CommandCount(0x21), 0);
}

TEST_F(OperationsEndToEnd, TheTimerConnectsOnTheThirdAttemptAndASecondClickCancels)
{
    StartOnChip();
    // Two attempts go unanswered, the third finds the boot loader.
    chip.AddFault(
        {.kind = vchip::FaultKind::Silence, .command = vchip::kSyncCommand, .persistent = true});
    Click(CDlgProgramView::IDC_DEVICE_INFO);
    // Waiting for the panel to be idle as well means the second attempt is really over. If the
    // fault were cleared while it was still running, that attempt might connect and the count
    // would be 2.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return panel()->fields.connectAttempt >= 2 && !panel()->Busy(); }, 10000));
    chip.ClearFaults();
    // The attempts are driven by a timer, so the event loop has to run until the connection is
    // made and the connecting field drops back to 0.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel()->fields.connecting == 0; }, 10000));
    EXPECT_EQ(panel()->fields.connectAttempt, 3);
    EXPECT_EQ(Log(), "    开始连接 ... 3 ，" + Entry("成功") + ConnectTexts());
    EXPECT_FALSE(panel()->ConnectTimer().isActive());

    // Attempts against a silent chip: the second click cancels, the third starts again at 1.
    chip.PulseReset();  // back to waiting for its sync byte
    chip.AddFault(
        {.kind = vchip::FaultKind::Silence, .command = vchip::kSyncCommand, .persistent = true});
    // The faults must be in force before this click, or the first attempt would connect at once
    // and leave nothing to cancel.
    Click(CDlgProgramView::IDC_DEVICE_INFO);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return panel()->fields.connectAttempt >= 1 && !panel()->Busy(); }, 10000));
    Click(CDlgProgramView::IDC_DEVICE_INFO);
    EXPECT_FALSE(panel()->ConnectTimer().isActive());
    EXPECT_TRUE(LogEndsWith(Entry("取消")));
    chip.ClearFaults();
    Click(CDlgProgramView::IDC_DEVICE_INFO);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel()->fields.connecting == 0; }, 10000));
    // rfind with position 0 matches only at the very start, so this is a "starts with" test. The
    // number 1 shows that cancelling did not let the count run on.
    EXPECT_EQ(Log().rfind("    开始连接 ... 1 ，成功", 0), 0u);
}

std::vector<std::uint8_t> FileBytes(const QString& path)
{
    // Opened as binary so that no byte is altered. The braces choose the vector's range
    // constructor, since the iterators are not bytes themselves. A file that does not exist gives
    // an empty vector, which then fails the comparison with the chip's flash.
    std::ifstream in(path.toStdString(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(OperationsEndToEnd, ReadBackSavesBinAndHexAsTheChipHoldsThem)
{
    StartOnChip();
    chip.LoadFlash(Pattern(0x10000));
    const QString dir = scratch->path();
    // Each answer holds acceptance, path and the number of the chosen filter. The paths have no
    // suffix, so the filter decides it: 1 gives dump.bin and 2 gives image.hex, in the order of
    // the filter string checked below.
    fileDialogs.answers = {{true, dir + "/dump", 1}, {true, dir + "/image", 2}};
    Click(CDlgProgramView::IDC_READ_FLASH);
    EXPECT_TRUE(LogEndsWith("读FLASH ... " + Entry("完成")));
    EXPECT_EQ(FileBytes(dir + "/dump.bin"), chip.Flash());
    ASSERT_EQ(fileDialogs.requests.size(), 1u);
    EXPECT_EQ(fileDialogs.requests[0].filter.toStdString(),
              "BIN Files (*bin)|*bin|HEX File (*hex)|*hex||");

    Click(CDlgProgramView::IDC_READ_FLASH);
    FlashImage image;
    // The hex file is read back with the application's own loader, and the first 64 KiB of the
    // image are compared with the chip.
    ASSERT_TRUE(LoadHexFile(nullptr, (dir + "/image.hex").toStdString(), image));
    EXPECT_EQ(std::vector<std::uint8_t>(image.bytes.begin(), image.bytes.begin() + 0x10000),
              chip.Flash());
    EXPECT_EQ(ControlsEnabled(), std::vector<bool>(14, true));
}

TEST_F(OperationsEndToEnd, SavingOverAnExistingFileAsksWithYesAsTheDefault)
{
    StartOnChip();
    chip.LoadFlash(Pattern(0x10000));
    const QString path = scratch->filePath(QStringLiteral("dump.bin"));
    // An old file of three bytes makes the question appear, and the comparison at the end shows
    // that it was replaced as a whole.
    WriteScratchFile("dump.bin", "old");
    fileDialogs.answers = {{true, path, 1}};
    Click(CDlgProgramView::IDC_READ_FLASH);  // the question is answered with its default
    ASSERT_EQ(messages.messages.size(), 1u);
    const Message& question = messages.messages[0];
    EXPECT_EQ(question.text, path.toStdString() + " 已经存在，要替换它吗？");
    EXPECT_EQ(question.caption, "文件覆盖询问");
    EXPECT_EQ(question.buttons, MessageButtons::YesNo);
    EXPECT_EQ(question.defaultAnswer, MessageAnswer::Yes);
    EXPECT_EQ(FileBytes(path), chip.Flash());
}

TEST_F(OperationsEndToEnd, ADeviceChangeDuringAnOperationWaitsUntilItHasEnded)
{
    StartOnChip();
    // The chip sees the host's opens on its own thread.
    ASSERT_TRUE(chip.WaitFor([&] { return chip.HostOpenCount() == 1; }, 5000ms));
    auto settings = chip.GetSettings();
    // A slow erase leaves room for the timer: it fires 150 ms after being set and then watches for
    // 100 ms, which is over before an erase of 400 ms can be.
    settings.timings.massErase = 400ms;
    chip.SetSettings(settings);
    bool changeWhileBusy = false;
    bool reopenedDuringErase = true;
    // The erase's wait loop carries this out while the worker has the link.
    QTimer::singleShot(150, [&] {
        // Noted here and checked after the click, to prove that the change really fell into the
        // operation and not before or after it.
        changeWhileBusy = panel()->Busy();
        frame()->OnDeviceChange(0x8000);
        // Only the erase's own Connect opened the port.
        reopenedDuringErase = chip.WaitFor([&] { return chip.HostOpenCount() > 2; }, 100ms);
    });
    Click(CDlgProgramView::IDC_ERASE);
    EXPECT_TRUE(changeWhileBusy);
    EXPECT_FALSE(reopenedDuringErase);
    EXPECT_TRUE(LogEndsWith("擦除 ... " + Entry("完成")));
    // Once the handler has returned, the held change re-opens the port.
    EXPECT_TRUE(QTest::qWaitFor([&] { return chip.HostOpenCount() == 3; }, 5000));
}

// A message box that stays open a while, as a user leaves it: its wait loop runs the timer.
class SlowBoxes : public MessageOwner {
public:
    // Each call notes its text and attempt before it opens, so a box still on screen is already
    // counted. A second box opened from the nested loop would raise `open` to 2, and maxOpen keeps
    // that even after both have closed.
    MessageAnswer ShowMessage(const Message& message) override
    {
        texts.push_back(message.text);
        attempts.push_back(attempt());
        maxOpen = std::max(maxOpen, ++open);
        QEventLoop loop;
        QTimer::singleShot(700, &loop, &QEventLoop::quit);  // more than two ticks
        loop.exec();
        --open;
        return MessageAnswer::Ok;
    }
    // Must be set before the first box, since calling an empty std::function throws.
    std::function<int()> attempt;
    std::vector<std::string> texts;
    std::vector<int> attempts;  // the attempt that showed each box
    int open = 0;
    int maxOpen = 0;
};

TEST_F(OperationsEndToEnd, AtMostOnePortBoxIsOpenAndNoAttemptStartsMeanwhile)
{
    StartOnChip();
    // A port name typed into the list that names nothing: every attempt fails to open it. (A
    // vanished pseudo-terminal's number could go to another test's pseudo-terminal meanwhile.)
    auto* ports = panel()->GetDlgItem<QComboBox>(CDlgProgramView::IDC_PORT);
    ports->setCurrentIndex(-1);
    ports->setEditText(scratch->filePath(QStringLiteral("no-such-port")));
    SlowBoxes boxes;
    boxes.attempt = [&] { return panel()->fields.connectAttempt; };
    owner.respond = [&](const Message& m) { return boxes.ShowMessage(m); };
    Click(CDlgProgramView::IDC_DEVICE_INFO);
    // The result is kept and asserted only later. Returning at this point would destroy `boxes`
    // while attempts were still going on and the handler still referred to it.
    const bool twoBoxes = QTest::qWaitFor([&] { return boxes.texts.size() >= 2; }, 10000);
    // The second click ends the attempts, and the wait after it lets a box that is still open
    // close before the handler is removed.
    Click(CDlgProgramView::IDC_DEVICE_INFO);
    ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.open == 0; }, 5000));
    owner.respond = nullptr;
    ASSERT_TRUE(twoBoxes);
    EXPECT_EQ(boxes.maxOpen, 1);
    EXPECT_EQ(boxes.texts[0], "打开COM失败!");
    // Each attempt showed its box, and none started while a box was open.
    for (std::size_t i = 0; i < boxes.attempts.size(); ++i)
        EXPECT_EQ(boxes.attempts[i], static_cast<int>(i) + 1);
}

TEST_F(OperationsEndToEnd, APortOrDeviceChangeDuringAttemptsOpensNoSecondBox)
{
    struct Case {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"device", [this] { frame()->OnDeviceChange(CMainFrame::DBT_DEVICEREMOVECOMPLETE); }},
        {"rate",
         [this] { panel()->GetDlgItem<QComboBox>(CDlgProgramView::IDC_RATE)->setCurrentIndex(3); }},
    };
    StartOnChip();
    auto* ports = panel()->GetDlgItem<QComboBox>(CDlgProgramView::IDC_PORT);
    ports->setCurrentIndex(-1);
    ports->setEditText(scratch->filePath(QStringLiteral("no-such-port")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, so the counts and attempt numbers start afresh.
        SlowBoxes boxes;
        boxes.attempt = [&] { return panel()->fields.connectAttempt; };
        bool changed = false;
        owner.respond = [&](const Message& m) {
            const MessageAnswer answer = boxes.ShowMessage(m);
            // Between two attempts, with no box open, the port or the devices change.
            if (!std::exchange(changed, true))
                QTimer::singleShot(0, c.change);
            return answer;
        };
        Click(CDlgProgramView::IDC_DEVICE_INFO);
        const bool threeBoxes = QTest::qWaitFor([&] { return boxes.texts.size() >= 3; }, 10000);
        Click(CDlgProgramView::IDC_DEVICE_INFO);
        // The panel must be idle too, because the next case begins with a click on the same
        // button.
        ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.open == 0 && !panel()->Busy(); }, 5000));
        owner.respond = nullptr;
        ASSERT_TRUE(threeBoxes);
        EXPECT_EQ(boxes.maxOpen, 1);
        // The attempt's box, the change's box, then the next attempt's.
        EXPECT_EQ(boxes.attempts[0], 1);
        // The box caused by the change appears while the count still stands at 1, so the change
        // itself did not start an attempt.
        EXPECT_EQ(boxes.attempts[1], 1);
        EXPECT_EQ(boxes.attempts[2], 2);
        for (const std::string& text : boxes.texts)
            EXPECT_EQ(text, "打开COM失败!");
    }
}

TEST_F(OperationsEndToEnd, ClosingTheWindowDuringAnOperationWaitsForItsEnd)
{
    // Starts the window without StartOnChip, so the rate is left as the application sets it.
    std::ofstream(std::filesystem::path(roots.announcementFolder) /
                  (std::to_string(getpid()) + ".port"))
        << chip.SlavePath() << "\n";
    Start(true);
    auto settings = chip.GetSettings();
    settings.timings.massErase = 400ms;
    chip.SetSettings(settings);
    // Closed once the erase is on the wire: a command under way always runs to its end.
    std::optional<bool> closedAtOnce;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The timer fires inside the erase's wait loop and looks for the erase command (0x44) at
        // the chip. It stops itself before closing, so that close() is called only once.
        if (chip.CommandCount(0x44) > 0) {
            poll.stop();
            closedAtOnce = frame()->close();
        }
    });
    poll.start(5);
    Click(CDlgProgramView::IDC_ERASE);
    ASSERT_TRUE(closedAtOnce.has_value()) << "the erase never reached the chip:\n" << Log();
    // close() returns false because the window refuses to go while the erase is running. It
    // disappears later by itself, once the operation has ended.
    EXPECT_FALSE(*closedAtOnce);
    EXPECT_TRUE(LogEndsWith("擦除 ... " + Entry("完成")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !frame()->isVisible(); }, 5000));
}

TEST_F(OperationsEndToEnd, ClosingTheWindowDuringAWriteStopsItBetweenBlocks)
{
    StartOnChip(true);
    // 128 blocks of 50 ms each: the whole write would take more than six seconds.
    auto settings = chip.GetSettings();
    // 0x8000 bytes are 128 blocks of 256, and at 50 ms each they need at least 6.4 s. A window
    // gone within 2 s therefore cannot have waited for the whole write.
    settings.timings.programPerBlock = 50ms;
    chip.SetSettings(settings);
    panel()->fileField->SetText(QString::fromStdString(
        WriteScratchFile("big.hex", MakeHex(0x08000000, Pattern(0x8000)))));
    for (int id : {CDlgProgramView::IDC_PROGRAM_FLASH, CDlgProgramView::IDC_VERIFY,
                   CDlgProgramView::IDC_RUN_AFTER})
        Check(id, true);
    std::chrono::steady_clock::time_point closed;
    QObject::connect(view()->ProgressBar(), &QProgressBar::valueChanged, [&](int value) {
        // A default time point stands for "not closed yet", so only the first progress above 0
        // starts the clock. The close itself is put off with a zero timer to keep it out of the
        // progress bar's signal.
        if (value > 0 && closed == std::chrono::steady_clock::time_point{}) {
            closed = std::chrono::steady_clock::now();
            QTimer::singleShot(0, [&] { frame()->close(); });
        }
    });
    Click(CDlgProgramView::IDC_PROGRAM);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !frame()->isVisible(); }, 5000)) << Log();
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 2s) << Log();
    EXPECT_TRUE(LogEndsWith("烧录Flash ... " + Entry("失败")));
    // Fewer than 128 write commands reached the chip, so the write really was cut short and did
    // not merely finish early.
    EXPECT_LT(chip.CommandCount(0x31), 0x8000 / 256);
    EXPECT_EQ(chip.CommandCount(0x21), 0);
    // The last command ran to its end: the boot loader waits for the next one.
    EXPECT_EQ(chip.State(), vchip::ChipState::Synced);
    // The last command was acknowledged, so the stop fell between two commands and left none half
    // sent.
    EXPECT_EQ(chip.Commands().back().outcome, vchip::Outcome::Acked);
}

}  // namespace
