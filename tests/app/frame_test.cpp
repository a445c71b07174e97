// The main frame: its panes and their saved layout, the menus with their shortcuts and the saved
// changes to them, the status bar, and the File commands on the empty document.
#include <QAction>
#include <QApplication>
#include <QDockWidget>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QKeySequenceEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSettings>

#include <QDir>
#include <sys/stat.h>
#include <unistd.h>

#include "app/about_dlg.h"
#include "app/command_bars.h"
#include "app_fixture.h"

namespace {

// Fixture for the tests that drive the main frame. It builds on the shared application fixture and
// adds lookups that work through the frame's own command table and menus, so a test sees the same
// actions a user would.
class FrameTest : public AppFixture {
protected:
    // Looks the action up in the current frame on every call, so it stays right after a Stop and a
    // new Start. An id without an action gives null, which the menu test relies on for 59392.
    QAction* Command(int id) { return frame()->Commands()->Action(id); }
    // Flattens one menu into strings that can be compared in a single expectation: "-" for a
    // separator, otherwise the text, then a tab and the key, as in "&New\tCtrl+N". Hidden items
    // are left out, and of several shortcuts just the first is shown. A submenu appears by its
    // title alone, so its items need a call of their own.
    QStringList MenuTexts(QMenu* menu)
    {
        QStringList texts;
        for (QAction* a : menu->actions()) {
            if (a->isSeparator())
                texts << "-";
            else if (a->isVisible())
                texts << a->text() + (a->shortcut().isEmpty() ? QString()
                                                              : "\t" + a->shortcut().toString());
        }
        return texts;
    }
};

TEST_F(FrameTest, FirstRunDocksThePanelLeftAndTheLogAtTheBottom)
{
    CKELBRIApp firstRun(&owner);  // a run shown as a user sees it: maximised
    // A profile of its own in the scratch folder, so no layout saved by another run can move the
    // panes from their first-run places.
    firstRun.profilePath = scratch->filePath("first.ini");
    ASSERT_TRUE(firstRun.InitInstance());
    CMainFrame* f = firstRun.MainFrame();
    EXPECT_TRUE(f->windowState() & Qt::WindowMaximized);
    QDockWidget* program = f->Pane(CMainFrame::kProgramPaneId);
    QDockWidget* output = f->Pane(CMainFrame::kOutputPaneId);
    // Both pointers are used on the following lines, so a missing pane has to end the test here.
    ASSERT_TRUE(program && output);
    EXPECT_EQ(program->windowTitle(), "Promgram");
    EXPECT_EQ(output->windowTitle(), "Output");
    EXPECT_EQ(f->dockWidgetArea(program), Qt::LeftDockWidgetArea);
    EXPECT_EQ(f->dockWidgetArea(output), Qt::BottomDockWidgetArea);
    EXPECT_EQ(program->widget(), f->m_pProgramView);
    EXPECT_EQ(output->widget(), f->m_pOutputView);
    EXPECT_EQ(f->centralWidget(), f->GetActiveView());
    EXPECT_EQ(f->windowTitle(), "Untitled - KELBRI");
    EXPECT_EQ(f->StatusMessage()->text(), "Ready");
    f->close();
}

// Runs the application twice on one profile. Each change departs from the default, so a second run
// that merely built the defaults again would fail.
TEST_F(FrameTest, LayoutAndShortcutsComeBackInTheNextRun)
{
    Start(true);
    QDockWidget* output = frame()->Pane(CMainFrame::kOutputPaneId);
    frame()->addDockWidget(Qt::RightDockWidgetArea, output);
    frame()->Pane(CMainFrame::kProgramPaneId)->setFloating(true);
    CommandBars* bars = frame()->Commands();
    // Assign adds to the keys a command has: Save keeps Ctrl+S and gains F2. Remove takes away the
    // one key of New, which leaves an empty list.
    bars->Assign(57603, QKeySequence("F2"));
    bars->Remove(57600, QKeySequence("Ctrl+N"));
    bars->SetShowMenuTips(true);
    Stop();

    // The scratch profile holds both, in the named sections.
    {
        // The inner scope ends this reader before the second run opens the same profile.
        QSettings profile(scratch->filePath("kelbri.ini"), QSettings::IniFormat);
        EXPECT_TRUE(profile.contains("CommandBars/Version"));
        EXPECT_TRUE(profile.contains("NormalLayout/State"));
    }

    Start(true);
    // The panes are asked for again through frame(), because the pointers taken above belong to
    // the first run's frame.
    EXPECT_EQ(frame()->dockWidgetArea(frame()->Pane(CMainFrame::kOutputPaneId)),
              Qt::RightDockWidgetArea);
    EXPECT_TRUE(frame()->Pane(CMainFrame::kProgramPaneId)->isFloating());
    // Order counts here: the default key comes first and the added one after it, so Ctrl+S stays
    // the key shown in the menu.
    EXPECT_EQ(Command(57603)->shortcuts(),
              (QList<QKeySequence>{QKeySequence("Ctrl+S"), QKeySequence("F2")}));
    // A command left with no keys must be restored as such. Treating the empty list as "nothing
    // saved" would bring Ctrl+N back.
    EXPECT_TRUE(Command(57600)->shortcuts().isEmpty());
    EXPECT_TRUE(frame()->Commands()->ShowMenuTips());
}

TEST_F(FrameTest, MenusHoldEveryItemWithItsShortcuts)
{
    Start();
    QList<QMenu*> menus;
    for (QAction* a : frame()->menuBar()->actions())
        menus << a->menu();
    // The menus are indexed from 0 to 3 below, so a different number must stop the test.
    ASSERT_EQ(menus.size(), 4);
    EXPECT_EQ(menus[0]->title(), "&File");
    // With no file opened yet, a single "Recent File" entry holds the place of the recent list
    // between the two separators.
    EXPECT_EQ(MenuTexts(menus[0]), (QStringList{"&New\tCtrl+N", "&Open...\tCtrl+O", "&Save\tCtrl+S",
                                                "Save &As...", "-", "Recent File", "-", "E&xit"}));
    EXPECT_EQ(menus[1]->title(), "&Edit");
    EXPECT_EQ(MenuTexts(menus[1]), (QStringList{"&Undo\tCtrl+Z", "-", "Cu&t\tCtrl+X",
                                                "&Copy\tCtrl+C", "&Paste\tCtrl+V"}));
    EXPECT_EQ(menus[2]->title(), "&View");
    EXPECT_EQ(menus[3]->title(), "&Help");
    EXPECT_EQ(MenuTexts(menus[3]), QStringList{"&About KELBRI..."});
    QMenu* toolbars = menus[2]->actions()[0]->menu();
    ASSERT_NE(toolbars, nullptr);
    EXPECT_EQ(toolbars->title(), "&Toolbars");
    // There is no tool bar, so nothing offers to show one.
    EXPECT_EQ(MenuTexts(toolbars), QStringList{"&Customize..."});
    EXPECT_EQ(Command(59392), nullptr);
    // Compares the pointers: the menu must show the very action the command table returns, so that
    // its check mark and enabled state are the same in both.
    EXPECT_EQ(menus[2]->actions()[1], Command(59393));

    // Second accelerators, the unhandled ones, and what has no handler is disabled.
    EXPECT_EQ(Command(57643)->shortcuts().value(1), QKeySequence("Alt+Backspace"));
    EXPECT_EQ(Command(57635)->shortcuts().value(1), QKeySequence("Shift+Del"));
    EXPECT_EQ(Command(57634)->shortcuts().value(1), QKeySequence("Ctrl+Ins"));
    EXPECT_EQ(Command(57637)->shortcuts().value(1), QKeySequence("Shift+Ins"));
    EXPECT_EQ(Command(57680)->shortcut(), QKeySequence("F6"));
    EXPECT_EQ(Command(57681)->shortcut(), QKeySequence("Shift+F6"));
    // These commands keep their keys although they are disabled. The id is streamed out so that a
    // failure names the command.
    for (int id : {57643, 57635, 57634, 57637, 57680, 57681})
        EXPECT_FALSE(Command(id)->isEnabled()) << id;
    for (int id : {57600, 57601, 57603, 57604, 57665, 35001, 59393, 57664})
        EXPECT_TRUE(Command(id)->isEnabled()) << id;
    // The prompt's first part is the status-bar text, the second the tool tip.
    EXPECT_EQ(Command(57600)->statusTip(), "Create a new document");
    EXPECT_TRUE(Command(57600)->toolTip().startsWith("New"));
}

// Triggers the item twice and checks the bar and the check mark together after each step, since
// the two must not drift apart.
TEST_F(FrameTest, StatusBarItemHidesAndShowsItWithACheckMark)
{
    Start(true);
    // isVisible() is true for a child widget only while its window is shown too, so this also
    // establishes that the frame itself is on screen.
    ASSERT_TRUE(frame()->statusBar()->isVisible());
    EXPECT_TRUE(Command(59393)->isChecked());
    Command(59393)->trigger();
    EXPECT_FALSE(frame()->statusBar()->isVisible());
    EXPECT_FALSE(Command(59393)->isChecked());
    Command(59393)->trigger();
    EXPECT_TRUE(frame()->statusBar()->isVisible());
    EXPECT_TRUE(Command(59393)->isChecked());
}

TEST_F(FrameTest, CustomizeSheetAssignsAKeyTakingItFromItsOldCommand)
{
    Start(true);
    CommandBars* bars = frame()->Commands();
    // The sheet is never run as a dialog; its controls are driven directly. It works on the
    // frame's own command bars, so each change can be read back at once through Command().
    CustomizeSheet sheet(*bars, frame());
    // The menu's categories, then all commands: the menu's and the pane keys, which are on no
    // menu but can be given other keys. The sheet's own words speak the window's language.
    QStringList categories;
    for (int i = 0; i < sheet.CategoryList()->count(); ++i)
        categories << sheet.CategoryList()->itemText(i);
    EXPECT_EQ(categories,
              (QStringList{"File", "Edit", "View", "Help", QString::fromUtf8("所有命令")}));
    // The last category is the one for all commands: of five entries, index 4.
    sheet.CategoryList()->setCurrentIndex(sheet.CategoryList()->count() - 1);
    QStringList all;
    for (int row = 0; row < sheet.CommandList()->count(); ++row)
        all << sheet.CommandList()->item(row)->text();
    EXPECT_EQ(all, (QStringList{"New", "Open", "Save", "Save As", "Exit", "Undo", "Cut", "Copy",
                                "Paste", "Customize", "Status Bar", "About KELBRI", "Next Pane",
                                "Previous Pane"}));
    // Row 12 of the fourteen. The list index is wider than int in Qt 6, hence the cast.
    sheet.CommandList()->setCurrentRow(static_cast<int>(all.indexOf("Next Pane")));
    ASSERT_EQ(sheet.KeyList()->count(), 1);
    EXPECT_EQ(sheet.KeyList()->item(0)->text(),
              QKeySequence("F6").toString(QKeySequence::NativeText));
    sheet.NewKeyEdit()->setKeySequence(QKeySequence("Ctrl+F6"));
    sheet.AssignButton()->click();
    // The new key goes after the existing one, and a command that is disabled in the frame can
    // still be given keys.
    EXPECT_EQ(Command(57680)->shortcuts(),
              (QList<QKeySequence>{QKeySequence("F6"), QKeySequence("Ctrl+F6")}));
    // Give Save As the key of New.
    for (int row = 0; row < sheet.CommandList()->count(); ++row) {
        // Each row carries its command id in the user role, so the row is found by id and not by
        // its displayed text.
        if (sheet.CommandList()->item(row)->data(Qt::UserRole).toInt() == 57604)
            sheet.CommandList()->setCurrentRow(row);
    }
    // If no row had matched, Next Pane would still be selected and the key would go to the wrong
    // command.
    ASSERT_EQ(sheet.SelectedCommand(), 57604);
    EXPECT_EQ(sheet.KeyList()->count(), 0);
    // Ctrl+N belongs to New at this point. A key serves one command at a time, so assigning it
    // here must also take it from New.
    sheet.NewKeyEdit()->setKeySequence(QKeySequence("Ctrl+N"));
    sheet.AssignButton()->click();
    EXPECT_EQ(Command(57604)->shortcut(), QKeySequence("Ctrl+N"));
    EXPECT_TRUE(Command(57600)->shortcuts().isEmpty());
    EXPECT_EQ(sheet.KeyList()->count(), 1);
    // Resetting undoes both halves of the move: New has its default key again and Save As, which
    // has none by default, ends up empty.
    sheet.ResetAllButton()->click();
    EXPECT_EQ(Command(57600)->shortcut(), QKeySequence("Ctrl+N"));
    EXPECT_TRUE(Command(57604)->shortcuts().isEmpty());
    // Options page: the status prompts go off and on.
    sheet.StatusPromptsBox()->setChecked(false);
    EXPECT_TRUE(Command(57600)->statusTip().isEmpty());
    sheet.StatusPromptsBox()->setChecked(true);
    EXPECT_EQ(Command(57600)->statusTip(), "Create a new document");
}

// Follows one document through Open, Save, Save As and New, with the answers to the dialogs queued
// beforehand. The document itself has no content, so a save that did write would leave a file of 0
// bytes; the size checks depend on that.
TEST_F(FrameTest, FileCommandsChangeTitleAndRecentListButNeverAFile)
{
    // Eleven characters and a line feed make the 12 bytes checked below.
    const std::string firmware = WriteScratchFile("firmware.hex", ":00000001FF\n");
    Start();
    // Puts known text on the write page and remembers the port, so that the end of the test can
    // show the File commands left both alone.
    view()->WritePage(PageWrite, "page");
    const QString portBefore = panel()->portName;

    // Open: the file is not read, its name is the title, it enters the recent list.
    fileDialogs.answers.push_back({true, QString::fromStdString(firmware), 1});
    Command(57601)->trigger();
    EXPECT_EQ(frame()->windowTitle(), "firmware.hex - KELBRI");
    EXPECT_EQ(app->RecentFiles(), QStringList{QString::fromStdString(firmware)});

    // Save on a document that came from a file writes nothing: the firmware stays whole.
    Command(57603)->trigger();
    QFile file(QString::fromStdString(firmware));
    EXPECT_EQ(file.size(), 12);
    // The one request is from Open: Save on a document with a path asks for no file name.
    EXPECT_EQ(fileDialogs.requests.size(), 1u);

    // Save As onto an existing file asks first; No leaves it.
    fileDialogs.answers.push_back({true, QString::fromStdString(firmware), 1});
    messages.answers = {MessageAnswer::No};
    Command(57604)->trigger();
    ASSERT_EQ(messages.messages.size(), 1u);
    EXPECT_EQ(messages.messages[0].buttons, MessageButtons::YesNo);
    // A new QFile reads the size from disk again. An overwrite by the empty document would show 0
    // here.
    EXPECT_EQ(QFile(QString::fromStdString(firmware)).size(), 12);

    // New: "Untitled", and Save goes through Save As to a path the user chose.
    Command(57600)->trigger();
    EXPECT_EQ(frame()->windowTitle(), "Untitled - KELBRI");
    const QString chosen = scratch->filePath("new.kelbri");
    fileDialogs.answers.push_back({true, chosen, 1});
    Command(57603)->trigger();
    EXPECT_TRUE(QFileInfo::exists(chosen));
    EXPECT_EQ(QFileInfo(chosen).size(), 0);
    EXPECT_EQ(frame()->windowTitle(), "new.kelbri - KELBRI");
    // value(0) gives an empty string for an empty list, so a missing entry fails the comparison
    // without a crash.
    EXPECT_EQ(app->RecentFiles().value(0), chosen);

    // Neither the pages nor the panel changed.
    EXPECT_EQ(ui::GetEditText(view()->Page(PageWrite)), "page");
    EXPECT_EQ(panel()->portName, portBefore);

    // The recent list keeps four, newest first, and an entry opens as Open does.
    for (int i = 0; i < 5; ++i) {
        fileDialogs.answers.push_back({true, scratch->filePath(QStringLiteral("f%1").arg(i)), 1});
        Command(57601)->trigger();
    }
    ASSERT_EQ(app->RecentFiles().size(), 4);
    EXPECT_EQ(app->RecentFiles()[0], scratch->filePath("f4"));
    // The index counts from zero, so 3 is the oldest entry, f1. Opening it moves it to the front
    // instead of adding a second copy, and the size stays at four.
    frame()->OnFileMruFile(3);
    EXPECT_EQ(frame()->windowTitle(), "f1 - KELBRI");
    EXPECT_EQ(app->RecentFiles()[0], scratch->filePath("f1"));
    // The list and its order must also survive a restart on the same profile.
    Stop();
    Start();
    EXPECT_EQ(app->RecentFiles().size(), 4);
    EXPECT_EQ(app->RecentFiles()[0], scratch->filePath("f1"));
}

// Save As through another user's link in a shared folder (/tmp) is refused with the reason, and
// the file the link names keeps its bytes.
TEST_F(FrameTest, SaveAsThroughAnotherUsersLinkInASharedFolderIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a link of another user needs root to make (lchown)";
    Start();
    const std::string precious = scratch->filePath("precious.txt").toStdString();
    {
        // The scope closes the file, so its 23 bytes are on disk before the save is tried.
        QFile f(QString::fromStdString(precious));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("twenty-three bytes kept");
    }
    const QString shared = scratch->filePath("shared");
    ASSERT_TRUE(QDir().mkdir(shared));
    // Mode 01777 is writable for everyone with the sticky bit, as /tmp has it. It is set by chmod
    // because the mode given at creation is narrowed by the umask.
    ASSERT_EQ(chmod(shared.toLocal8Bit().constData(), 01777), 0);
    const std::string link = (shared + "/doc.kelbri").toStdString();
    ASSERT_EQ(symlink(precious.c_str(), link.c_str()), 0);
    // lchown changes the owner of the link itself; chown would follow it and change precious.txt
    // instead.
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);

    fileDialogs.answers.push_back({true, QString::fromStdString(link), 1});
    messages.answers = {MessageAnswer::Yes};  // replace it: the save must still refuse
    Command(57604)->trigger();
    // The first message is the question about replacing the file, the second the refusal, so the
    // reason is looked for at index 1.
    ASSERT_EQ(messages.messages.size(), 2u);
    EXPECT_NE(messages.messages[1].detail.find("belongs to another user (uid 65534)"),
              std::string::npos)
        << messages.messages[1].detail;
    EXPECT_EQ(QFile(QString::fromStdString(precious)).size(), 23);
    // A failed save must not give the document the new name.
    EXPECT_NE(frame()->windowTitle(), "doc.kelbri - KELBRI");
}

// Parses argument lists without starting an application. The first argument is the program's name,
// and an empty list counts as no file. A lone "-" is a file name, and after "--" so is everything
// else, even "--help". Help wins over mistakes before it: "--bogus a b --help" gives Help, while
// "--bogus" alone is an error, as are two files.
TEST(CommandLineTest, TheFrameworksRulesAndTheUsualHelp)
{
    using C = CommandLineInfo;
    struct Case {
        QStringList arguments;
        C::Shell shell;
        const char* fileName;
    } cases[] = {
        {{"kelbri"}, C::FileNew, ""},
        {{}, C::FileNew, ""},
        {{"kelbri", "fw.hex"}, C::FileOpen, "fw.hex"},
        {{"kelbri", "-"}, C::FileOpen, "-"},
        {{"kelbri", "--", "-odd.hex"}, C::FileOpen, "-odd.hex"},
        {{"kelbri", "--help"}, C::Help, ""},
        {{"kelbri", "-h"}, C::Help, ""},
        {{"kelbri", "--bogus", "a", "b", "--help"}, C::Help, ""},
        {{"kelbri", "--version"}, C::Version, ""},
        {{"kelbri", "--", "--help"}, C::FileOpen, "--help"},
        {{"kelbri", "--bogus"}, C::Error, ""},
        {{"kelbri", "a.hex", "b.hex"}, C::Error, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const CommandLineInfo info = CKELBRIApp::ParseCommandLine(c.arguments);
        EXPECT_EQ(info.shell, c.shell);
        EXPECT_EQ(info.fileName, QString::fromUtf8(c.fileName));
        // The error text must be filled for the Error result and empty for all other results.
        EXPECT_EQ(info.error.isEmpty(), c.shell != C::Error);
    }
}

// Starts the application once for a HEX file and once for another file. Both become the document
// and enter the recent list, but the HEX file alone also fills the file field and the write page.
TEST_F(FrameTest, AFileOnTheCommandLineIsTheDocumentAndAHexFileFillsTheFileField)
{
    // The suffix is in capitals, so matching must ignore case. The records are Intel HEX: upper
    // address 0x0800, then the four bytes 01 02 03 04 at offset 0, then the end record.
    const std::string hex =
        WriteScratchFile("Firmware.HEX", ":020000040800F2\n:0400000001020304F2\n:00000001FF\n");
    const std::string other = WriteScratchFile("notes.txt", "");
    struct Case {
        std::string path;
        const char* title;
        bool firmware;
    } cases[] = {{hex, "Firmware.HEX - KELBRI", true}, {other, "notes.txt - KELBRI", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The application is built by hand because its command line has to be set before
        // InitInstance reads it.
        app = std::make_unique<CKELBRIApp>(&owner);
        app->profilePath = scratch->filePath(QStringLiteral("kelbri.ini"));
        app->showMainWindow = false;
        app->commandLine = {QStringLiteral("kelbri"), QString::fromStdString(c.path)};
        ASSERT_TRUE(app->InitInstance());
        EXPECT_EQ(frame()->windowTitle(), QString::fromUtf8(c.title));
        // Both rounds share one profile, so the second starts with the first file already listed;
        // the newest must still come first.
        EXPECT_EQ(app->RecentFiles().value(0), QString::fromStdString(c.path));
        EXPECT_EQ(panel()->fileField->Text(), c.firmware ? QString::fromStdString(c.path) : "");
        EXPECT_EQ(view()->Page(PageWrite)->toPlainText().isEmpty(), !c.firmware);
        // Ends this round's run before the next one replaces the application object.
        Stop();
    }
    EXPECT_TRUE(messages.messages.empty());
}

}  // namespace

namespace {

// Qt's own texts come in Chinese; the system's own stay as they are.
TEST_F(FrameTest, QtsOwnButtonsSpeakChinese)
{
    Start();
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Ok);
    // Chinese button texts may carry the mnemonic in brackets, as in "是(&Y)". It is stripped so
    // that the word itself is compared.
    auto text = [&](QMessageBox::StandardButton which) {
        return box.button(which)
            ->text()
            .remove(QStringLiteral("(&Y)"))
            .remove(QStringLiteral("(&N)"));
    };
    EXPECT_EQ(text(QMessageBox::Yes), QString::fromUtf8("是"));
    EXPECT_EQ(text(QMessageBox::No), QString::fromUtf8("否"));
    EXPECT_EQ(text(QMessageBox::Ok), QString::fromUtf8("确定"));
    EXPECT_EQ(frame()->menuBar()->actions().first()->text(), "&File");
}

}  // namespace

namespace {

// The icon is made of PNGs, which Qt reads without any image plugin.
TEST_F(FrameTest, TheIconIsEmbeddedAsPngsAndShownInTheAboutBox)
{
    Start();
    const QIcon icon = QApplication::windowIcon();
    EXPECT_EQ(
        icon.availableSizes(),
        (QList<QSize>{{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}}));
    // format() is empty when an image is missing or cannot be read, so this also proves that each
    // size has its own resource.
    for (QSize size : icon.availableSizes())
        EXPECT_EQ(QImageReader(QStringLiteral(":/kelbri/kelbri-%1.png").arg(size.width())).format(),
                  "png");
    QImage shown;
    // Called in place of the modal loop while the About box exists. The picture is copied out as
    // an image, because the label is gone once the box closes.
    owner.modal = [&](ui::Dialog& dialog) {
        if (auto* label = ui::GetDlgItem<QLabel>(dialog.Window(), CAboutDlg::IDC_ICON))
            shown = label->pixmap().toImage();
        return ui::IDOK;
    };
    frame()->OnAppAbout();
    // Stays null if the box was never shown or has no icon label, so this must hold before the
    // picture is compared.
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown.size(), QSize(32, 32));
    // Equal pixels, not just equal size: the box must show the window icon's own 32-pixel picture.
    EXPECT_EQ(shown, icon.pixmap(32, 32).toImage());
}

}  // namespace
