// An adapter pulled while the window is idle, played by the virtual chip's executable: its line
// hangs up, and the window notices even where the node's removal went unseen.
#include <QTest>

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>

#include <filesystem>

#include "app_fixture.h"
#include "support/vchip_process.h"
#include "vchip/vchip.h"

namespace {

using namespace std::chrono_literals;

class HangUpTest : public AppFixture {};

TEST_F(HangUpTest, APulledAdapterIsNoticedAndTheNextOneUnderItsNameIsOpened)
{
    const std::string runtime = scratch->path().toStdString();
    VchipProcess first(KELBRI_VCHIP_EXE, {"--no-announce"}, runtime);
    ASSERT_FALSE(first.port.empty());
    AddSerialNode("ttyUSB9", first.port);
    Start();
    ASSERT_TRUE(PanelHolds(first.port));

    // The node goes with nothing watching it; then the line hangs up.
    std::filesystem::remove(Dev("ttyUSB9"));
    ASSERT_EQ(first.Terminate(5s), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !messages.messages.empty(); }, 5000))
        << "the hang-up went unnoticed";
    // A removal: the settings are applied again, and the port is not there any more.
    EXPECT_FALSE(panel()->port.isOpen);
    EXPECT_EQ(messages.messages[0].text, "打开COM失败!");
    EXPECT_EQ(messages.messages[0].detail, "没有这个设备：" + Dev("ttyUSB9"));  // a Chinese window

    // An adapter that comes under the same name is opened by itself.
    ASSERT_TRUE(frame()->StartDeviceWatch(roots.devDir, roots.announcementFolder));
    VchipProcess second(KELBRI_VCHIP_EXE, {"--no-announce"}, runtime);
    ASSERT_FALSE(second.port.empty());
    std::filesystem::create_symlink(second.port, Dev("ttyUSB9"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return PanelHolds(second.port); }, 5000));
    EXPECT_EQ(messages.messages.size(), 1u);
}

// A virtual chip that the test pulls and plugs in again under the same name, with the window's
// device watch running.
class ReplugTest : public AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        AddSerialNode("ttyUSB9", chip.SlavePath());
        path = Dev("ttyUSB9");
        Start();
        ASSERT_TRUE(frame()->StartDeviceWatch(roots.devDir, roots.announcementFolder));
        ASSERT_TRUE(PanelHolds(path));
    }
    // The line hangs up and the node goes: two changes for one removal.
    void Pull()
    {
        chip.Vanish();
        std::filesystem::remove(path);
    }
    void PlugIn() { std::filesystem::create_symlink(chip.ComeBack(), path); }
    std::string Log() const { return log()->outputText.toStdString(); }
    // Waits until the window has handled `count` notices of its device watch since `since` (a
    // node that went or came) and has nothing left to do for them. Once the removal's reapply has
    // closed the port, its hang-up cannot be told any more.
    bool Settled(int since, int count) const
    {
        return QTest::qWaitFor(
            [&] {
                return frame()->DeviceWatchNotices() >= since + count && !panel()->Busy() &&
                       !panel()->ReapplyPending();
            },
            5000);
    }

    vchip::VirtualChip chip;
    std::string path;
};

TEST_F(ReplugTest, OneRemovalGivesOneBoxHoweverLateItIsAnswered)
{
    enum Answer { AtOnce, LateWhileAway, LateOnceBack };
    for (const Answer answer : {AtOnce, LateWhileAway, LateOnceBack}) {
        SCOPED_TRACE(answer == AtOnce          ? "answered at once"
                     : answer == LateWhileAway ? "answered late, while the adapter is away"
                                               : "answered late, once the adapter is back");
        messages.messages.clear();
        const int before = frame()->DeviceWatchNotices();
        // A late answer leaves the box open while the window sees the removal's other change
        // (and, once back, the arrival).
        bool sawWhileOpen = true;
        owner.respond = [&](const Message&) {
            if (answer == AtOnce)
                return MessageAnswer::Ok;
            sawWhileOpen =
                QTest::qWaitFor([&] { return frame()->DeviceWatchNotices() >= before + 1; }, 5000);
            if (answer == LateOnceBack) {
                PlugIn();
                sawWhileOpen =
                    sawWhileOpen &&
                    QTest::qWaitFor([&] { return frame()->DeviceWatchNotices() >= before + 2; },
                                    5000);
            }
            return MessageAnswer::Ok;
        };
        Pull();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !messages.messages.empty(); }, 5000));
        EXPECT_EQ(messages.messages[0].text, "打开COM失败!");
        EXPECT_EQ(messages.messages[0].detail, "没有这个设备：" + path);  // a Chinese window
        ASSERT_TRUE(Settled(before, 1));
        if (answer != LateOnceBack)
            PlugIn();
        EXPECT_TRUE(QTest::qWaitFor([&] { return PanelHolds(path); }, 5000));
        ASSERT_TRUE(Settled(before, 2));
        EXPECT_TRUE(sawWhileOpen);
        EXPECT_EQ(messages.messages.size(), 1u);
    }
    // The next removal is told again.
    owner.respond = nullptr;
    messages.messages.clear();
    Pull();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !messages.messages.empty(); }, 5000));
}

TEST_F(ReplugTest, AfterAReplugTheNextOperationOpensThePortThatIsThere)
{
    const int before = frame()->DeviceWatchNotices();
    Pull();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !messages.messages.empty(); }, 5000));
    ASSERT_TRUE(Settled(before, 1));
    PlugIn();
    ASSERT_TRUE(Settled(before, 2));
    messages.messages.clear();
    // A fast rate keeps the read-back short; the save dialog is cancelled.
    auto* rates = panel()->GetDlgItem<QComboBox>(CDlgProgramView::IDC_RATE);
    rates->setCurrentIndex(-1);
    rates->setEditText(QStringLiteral("921600"));
    panel()->GetDlgItem<QCheckBox>(CDlgProgramView::IDC_PROGRAM_OPTIONS)->setChecked(false);
    QTest::mouseClick(panel()->GetDlgItem<QPushButton>(CDlgProgramView::IDC_READ_FLASH),
                      Qt::LeftButton);
    EXPECT_TRUE(messages.messages.empty()) << messages.messages[0].detail;
    EXPECT_NE(Log().find("读FLASH ... " + std::string("完成")), std::string::npos) << Log();
    EXPECT_TRUE(PanelHolds(path));
}

}  // namespace
