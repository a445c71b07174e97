// An adapter pulled while the window is idle, played by the virtual chip's executable: its line
// hangs up, and the window notices even where the node's removal went unseen.
#include <QTest>

#include <filesystem>

#include "app_fixture.h"
#include "support/vchip_process.h"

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
    EXPECT_FALSE(panel()->link.port.isOpen);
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

}  // namespace
