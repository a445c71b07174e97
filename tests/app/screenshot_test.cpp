// Screenshots of the main window and the about box, for people to look at; not compared.
#include <QApplication>
#include <QFileInfo>
#include <QDialog>

#include "app/command_bars.h"
#include "app_fixture.h"

namespace {

// Both tests start the application through the fixture, bring up a window and hand it to
// SaveScreenshot, then check that the file at the returned path is not empty. A modal dialog is
// pictured from inside owner.modal, while its window exists; the hook's return value stands for
// the user's answer.
class ScreenshotTest : public AppFixture {};

TEST_F(ScreenshotTest, MainWindowAndAboutBox)
{
    AddSerialPort("ttyUSB0");
    Start(true);
    const QString window = SaveScreenshot(frame(), QStringLiteral("main_window.png"));
    EXPECT_GT(QFileInfo(window).size(), 0);

    // Filled in by the hook. If the box never came up, the path would stay empty and the size
    // check would fail, because QFileInfo reports 0 for it.
    QString about;
    owner.modal = [&](ui::Dialog& dialog) {
        QApplication::processEvents();
        about = SaveScreenshot(dialog.Window(), QStringLiteral("about_box.png"));
        return ui::IDOK;
    };
    frame()->OnAppAbout();
    EXPECT_GT(QFileInfo(about).size(), 0);

    CustomizeSheet sheet(*frame()->Commands(), frame());
    sheet.show();
    QApplication::processEvents();
    EXPECT_GT(QFileInfo(SaveScreenshot(&sheet, QStringLiteral("customize.png"))).size(), 0);
}

TEST_F(ScreenshotTest, MainWindowAndOptionsInEnglish)
{
    AddSerialPort("ttyUSB0");
    // Has to be set before Start, so that the application comes up in English.
    arguments = {QStringLiteral("kelbri"), QStringLiteral("--lang"), QStringLiteral("en")};
    Start(true);
    EXPECT_GT(QFileInfo(SaveScreenshot(frame(), QStringLiteral("main_window_en.png"))).size(), 0);
    QString options;
    owner.modal = [&](ui::Dialog& dialog) {
        QApplication::processEvents();
        options = SaveScreenshot(dialog.Window(), QStringLiteral("options_en.png"));
        return ui::IDCANCEL;
    };
    panel()->OnSetOptions();
    EXPECT_GT(QFileInfo(options).size(), 0);
}

}  // namespace
