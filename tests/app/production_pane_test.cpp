// The production pane, offscreen, against three virtual chips behind ports of the scratch tree:
// every board programmed, a failing board, Stop, a board swapped in the loop, the panel locked
// while the pane runs.
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDockWidget>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <memory>

#include "app/production_pane.h"
#include "app_fixture.h"
#include "production/store/record_store.h"
#include "support/child_process.h"
#include "support/expected_texts.h"
#include "support/silent_server.h"
#include "vchip/vchip.h"

namespace {

// Byte i is (i * 7 + 1) mod 256, so the image begins 1, 8, 15. As 7 is odd, the pattern repeats
// only after 256 bytes, and data shifted by less than that fails a comparison.
std::vector<std::uint8_t> BoardImage(std::size_t n)
{
    std::vector<std::uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return data;
}

// Only the last byte differs from the default ID, so two boards are different boards exactly when
// their numbers differ. SetUp uses 1 to 3; the tests take 9 and 20 to 22 for boards swapped in
// later.
vchip::UniqueId BoardId(std::uint8_t board)
{
    vchip::UniqueId id = vchip::kDefaultUniqueId;
    id.back() = board;
    return id;
}

class ProductionPaneTest : public AppFixture {
protected:
    void SetUp() override
    {
        // The base fixture comes first, since AddSerialNode below belongs to it and works on what
        // it has set up.
        AppFixture::SetUp();
        for (std::uint8_t i = 0; i < 3; ++i) {
            vchip::Settings settings;
            settings.uniqueId = BoardId(i + 1);
            chips.push_back(std::make_unique<vchip::VirtualChip>(settings));
            // The port number is the chip's index: ttyUSB1 leads to chips[1]. The tests rely on
            // this when they set a fault on a chip and then look at the tile or check box with the
            // same index.
            AddSerialNode("ttyUSB" + std::to_string(i), chips.back()->SlavePath());
        }
    }
    // The window with its firmware file, a fast rate and the pane over a store of the test's own.
    void StartPane(std::size_t imageBytes = 700)
    {
        Start(true);
        // Kept in the fixture so that a test can compare it with what ReadFlash returns after the
        // run.
        image = BoardImage(imageBytes);
        // The file starts at 0x08000000, which ReadFlash counts as offset 0.
        panel()->fileField->SetText(
            QString::fromStdString(WriteScratchFile("fw.hex", MakeHex(0x08000000, image))));
        auto* rates = panel()->GetDlgItem<QComboBox>(CDlgProgramView::IDC_RATE);
        // setEditText leaves the combo box's current index as it is, so the index is cleared
        // first. Otherwise the list's selection and the typed rate could disagree.
        rates->setCurrentIndex(-1);
        rates->setEditText(QStringLiteral("921600"));
        pane()->StoreField()->setText(QStringLiteral("sqlite:") + store());
        pane()->StationField()->setText(QStringLiteral("line-1"));
        // Every port takes part by default; a test that wants fewer clears boxes after this call
        // and before Start.
        for (QCheckBox* box : pane()->PortBoxes())
            box->setChecked(true);
    }
    // Slow boards: 16 KiB at 115200 baud take seconds each.
    void StartSlowPane()
    {
        // With at least ten bits on the line for a byte, sending 16384 bytes once at 115200 baud
        // takes 1.4 s or more, which leaves time to act while the boards are being written.
        StartPane(16 * 1024);
        auto* rates = panel()->GetDlgItem<QComboBox>(CDlgProgramView::IDC_RATE);
        // Set after StartPane, which would otherwise put its own fast rate back.
        rates->setEditText(QStringLiteral("115200"));
    }
    // A run of slow boards, each under way.
    void StartSlowRun()
    {
        StartSlowPane();
        ASSERT_TRUE(pane()->Start());
        // ASSERT_ macros need a function that returns void, so the helpers that wait return
        // nothing and report through the test's failures.
        ASSERT_TRUE(QTest::qWaitFor([&] { return AllUnderWay(); }, 20000))
            << States().join(" | ").toStdString();
    }
    // Asked of the frame at each call, so it gives the current pane after a Stop and a new Start.
    // Pointers to the pane's widgets must be fetched again in the same way.
    CProductionPane* pane() const { return frame()->m_pProductionPane; }
    QString store() const { return scratch->filePath(QStringLiteral("production.db")); }
    // One state per tile, in tile order, so index i here is index i in Tiles(). Failure messages
    // print the joined list.
    QStringList States() const
    {
        QStringList states;
        for (const auto& tile : pane()->Tiles())
            states << tile.state;
        return states;
    }
    // Every board is being written or verified.
    bool AllUnderWay() const
    {
        const QStringList states = States();
        // The empty case is ruled out first because all_of is true for an empty list: before the
        // tiles exist, no board is under way.
        return !states.isEmpty() && std::all_of(states.begin(), states.end(), [](const QString& s) {
            // These are the Chinese texts, so the helper serves only tests that leave the language
            // alone; those that pass --lang en look for English words themselves.
            return s.startsWith(QString::fromUtf8("写入")) ||
                   s.startsWith(QString::fromUtf8("校验"));
        });
    }
    // Compares only the start, as more text may follow the result word. An empty list counts as no
    // match, for the same reason as in AllUnderWay.
    bool AllStartWith(const QString& prefix) const
    {
        const QStringList states = States();
        return !states.isEmpty() &&
               std::all_of(states.begin(), states.end(),
                           [&](const QString& s) { return s.startsWith(prefix); });
    }
    // Ends the run as the user does and waits for it.
    void StopAndWait()
    {
        // The spy is set up before the click so that no early end is missed. wait() returns true
        // only for a signal that comes after it is called, so the count is looked at first.
        QSignalSpy ended(pane(), &CProductionPane::runEnded);
        QTest::mouseClick(pane()->StopButton(), Qt::LeftButton);
        ASSERT_TRUE(ended.count() > 0 || ended.wait(30000)) << "the run did not end";
    }
    // Reads the store's file through a connection of its own, so the tests check what was really
    // recorded and not what the pane's table shows.
    std::vector<production::store::BoardRecord> StoredRecords() const
    {
        auto db = production::store::OpenStore(
            production::store::StoreUrl::Parse("sqlite:" + store().toStdString()));
        return db->Records({});
    }
    // The order is that of kLockedControls, so lists taken before, during and after a run can be
    // compared entry by entry.
    std::vector<bool> PanelControlsEnabled() const
    {
        std::vector<bool> out;
        for (int id : CDlgProgramView::kLockedControls)
            out.push_back(panel()->GetDlgItem(id)->isEnabled());
        return out;
    }

    // Indexed like the ports, the tiles and the port check boxes.
    std::vector<std::unique_ptr<vchip::VirtualChip>> chips;
    std::vector<std::uint8_t> image;
};

TEST_F(ProductionPaneTest, ThePaneIsAHiddenDockShownFromTheViewMenu)
{
    Start();
    QDockWidget* dock = frame()->Pane(CMainFrame::kProductionPaneId);
    ASSERT_NE(dock, nullptr);
    // isVisibleTo asks whether the dock would show if the frame did, so the answer does not depend
    // on the frame being on screen itself.
    EXPECT_FALSE(dock->isVisibleTo(frame()));
    EXPECT_EQ(dock->windowTitle(), QString::fromUtf8("生产"));
    // The ports as the port list names them, each a check box that assistive technology sees
    // and checks.
    QStringList names;
    for (QCheckBox* box : pane()->PortBoxes()) {
        names << box->text();
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(box);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->role(), QAccessible::CheckBox);
        EXPECT_EQ(a->text(QAccessible::Name), names.back());
        EXPECT_TRUE(a->state().checkable);
        EXPECT_FALSE(a->state().checked);
        ASSERT_NE(a->actionInterface(), nullptr);
        // The box is toggled through its accessibility interface and not with setChecked, which
        // proves that this route reaches the real check box. It starts unchecked, so one toggle
        // must check it.
        a->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        EXPECT_TRUE(a->state().checked);
        EXPECT_TRUE(box->isChecked());
    }
    // The names also fix the order of the boxes, which the index-based access in the other tests
    // needs.
    EXPECT_EQ(names, (QStringList{"ttyUSB0", "ttyUSB1", "ttyUSB2"}));
    for (QWidget* control : std::initializer_list<QWidget*>{
             pane()->PortList(), pane()->StoreField(), pane()->StationField(), pane()->SerialBox(),
             pane()->SerialAddressField(), pane()->SerialPoolField(), pane()->SerialFormatField(),
             pane()->SerialStartField(), pane()->PerBoardField(), pane()->SkipKnownBox(),
             pane()->StartButton(), pane()->StopButton(), pane()->RecordTable()})
        EXPECT_FALSE(control->accessibleName().isEmpty()) << control->metaObject()->className();
    // The View menu and the menu bar's context menu show and hide it.
    QMenu* view = nullptr;
    for (QAction* menu : frame()->menuBar()->actions())
        if (menu->text() == "&View")
            view = menu->menu();
    ASSERT_NE(view, nullptr);
    // The menu must hold the dock's own toggle action, not one that looks like it: that action's
    // check mark follows the dock when it is shown or closed by other means.
    EXPECT_TRUE(view->actions().contains(dock->toggleViewAction()));
    EXPECT_EQ(dock->toggleViewAction()->text(), QString::fromUtf8("生产(&P)"));
    // Without the panel's file there is nothing to program: Start waits for one, and the pane
    // shows the file it will program.
    EXPECT_FALSE(pane()->StartButton()->isEnabled());
    // One byte of firmware is enough, as nothing is programmed in this test.
    const QString file = QString::fromStdString(WriteScratchFile("fw.hex", MakeHex(0x08000000, {1})));
    panel()->fileField->SetText(file);
    // The loop above has checked every port, so setting the file is the one change between the
    // disabled and the enabled button.
    EXPECT_TRUE(pane()->StartButton()->isEnabled());
    // The tool tip carries the whole path, while the label is only required to end with the file's
    // name.
    EXPECT_TRUE(pane()->FileLabel()->toolTip().endsWith(file));
    EXPECT_TRUE(pane()->FileLabel()->text().endsWith(QStringLiteral("fw.hex")));
    {
        // createPopupMenu hands the menu to its caller, so the test owns it and deletes it at the
        // end of this block, before the frame is stopped.
        std::unique_ptr<QMenu> context(frame()->createPopupMenu());
        ASSERT_NE(context, nullptr);
        EXPECT_TRUE(context->actions().contains(dock->toggleViewAction()));
    }
    // Shown, it stays shown in the saved layout.
    dock->toggleViewAction()->trigger();
    EXPECT_TRUE(dock->isVisibleTo(frame()));
    Stop();
    Start();
    // The pane is looked up again because the second Start comes with a new frame; its visibility
    // can only come from the saved layout.
    EXPECT_TRUE(frame()->Pane(CMainFrame::kProductionPaneId)->isVisibleTo(frame()));
}

TEST_F(ProductionPaneTest, ProgramsEveryCheckedPortAndRecordsEachBoard)
{
    StartPane();
    // The line's own program says something of each board.
    pane()->PerBoardField()->setText(QStringLiteral("printf '{\"note\":\"label printed\"}'"));
    pane()->LotField()->setText(QStringLiteral("WO-5"));
    // Taken before the run so that the end of the test can demand the same state again, including
    // controls that were disabled to begin with.
    const std::vector<bool> before = PanelControlsEnabled();
    QElapsedTimer running;
    // Started before the run, so the time measured covers every draw counted at the end of the
    // test.
    running.start();
    ASSERT_TRUE(pane()->Start());
    // One owner of the ports: the panel is locked and holds none of them.
    EXPECT_EQ(PanelControlsEnabled(), std::vector<bool>(before.size(), false));
    EXPECT_FALSE(panel()->port.isOpen);
    EXPECT_FALSE(pane()->StartButton()->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return AllStartWith("PASS"); }, 20000))
        << States().join(" | ").toStdString();
    SaveScreenshot(frame(), QStringLiteral("production_running.png"));
    // A board that passed and stays in place is not programmed twice.
    EXPECT_EQ(pane()->RunTotals().passed, 3);
    StopAndWait();

    const auto totals = pane()->RunTotals();
    EXPECT_EQ(totals.passed, 3);
    EXPECT_EQ(totals.failed, 0);
    EXPECT_EQ(totals.skipped, 0);
    // Three passed out of three gives 100.0%.
    EXPECT_TRUE(pane()->TotalsLabel()->text().contains(QStringLiteral("100.0%")));
    for (int i = 0; i < 3; ++i) {
        const auto tile = pane()->Tiles()[static_cast<std::size_t>(i)];
        EXPECT_EQ(tile.colour, CProductionPane::Tile::Green);
        EXPECT_EQ(pane()->TileWidget(i)->accessibleName(), tile.port);
        // A tile's accessible description must equal its state, so a screen reader gets the same
        // result as the eye.
        EXPECT_EQ(pane()->TileWidget(i)->accessibleDescription(), tile.state);
        EXPECT_EQ(chips[static_cast<std::size_t>(i)]->ReadFlash(0, image.size()), image);
    }
    const auto records = StoredRecords();
    // ASSERT and not EXPECT, as the loop below would prove nothing with no records. Three records
    // also show that the boards left in place were recorded once each.
    ASSERT_EQ(records.size(), 3u);
    for (const auto& r : records) {
        EXPECT_EQ(r.result, production::store::BoardResult::Pass);
        EXPECT_EQ(r.station, "line-1");
        EXPECT_EQ(r.lot, "WO-5");
    }
    // The table may fill a little after the run has ended, so the test waits for its rows before
    // reading them.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane()->RecordTable()->rowCount() == 3; }, 5000));
    // The lot and its count across the store's stations.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return pane()->TotalsLabel()->text().contains(QStringLiteral("WO-5")); }, 5000))
        << pane()->TotalsLabel()->text().toStdString();
    EXPECT_TRUE(
        pane()->TotalsLabel()->text().contains(QStringLiteral("Lot WO-5: 3 boards passed")) ||
        pane()->TotalsLabel()->text().contains(QStringLiteral("批次 WO-5：已通过 3 块")))
        << pane()->TotalsLabel()->text().toStdString();
    // Column 4 holds the result and column 5 the note, which here is the one the per-board program
    // printed.
    EXPECT_EQ(pane()->RecordTable()->item(0, 4)->text(), "PASS");
    EXPECT_EQ(pane()->RecordTable()->item(0, 5)->text(), "label printed");
    // The panel has its controls and its port again.
    EXPECT_EQ(PanelControlsEnabled(), before);
    EXPECT_TRUE(panel()->port.isOpen);
    // The next start shows the store's last records at once.
    const int drawn = pane()->Draws();
    Stop();
    Start(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane()->RecordTable()->rowCount() == 3; }, 5000));
    // One line per record, each column as wide as its text.
    const QTableWidget* table = pane()->RecordTable();
    // Columns 0 to 4 only: the note in column 5 is free text and is not held to its full width.
    for (int c = 0; c < 5; ++c) {
        const QTableWidgetItem* item = table->item(0, c);
        ASSERT_NE(item, nullptr);
        EXPECT_GE(table->columnWidth(c), table->fontMetrics().horizontalAdvance(item->text()))
            << item->text().toStdString();
    }
    // Drawn at most ten times a second, however many events came (and once at the start).
    EXPECT_GT(drawn, 0);
    // One draw for each 100 ms begun, with a little room. After 3050 ms the integer division gives
    // 30, so at most 32 draws are accepted.
    EXPECT_LE(drawn, running.elapsed() / 100 + 2);
}

TEST_F(ProductionPaneTest, AFailingBoardShowsWhyAndTheNextBoardOnItsPortIsProgrammed)
{
    vchip::Fault flip;
    flip.kind = vchip::FaultKind::FlipOnProgram;
    // Byte 13 is 0x0D, so the verify error expected below names 0x08000000 + 13 = 0x0800000D.
    flip.byteIndex = 13;
    flip.persistent = true;
    // The number AddFault returns is kept so that the fault can be taken away before the next
    // board comes; with it in place that board would fail too.
    const int fault = chips[1]->AddFault(flip);
    // Set before StartPane, which starts the application with these arguments. English makes the
    // texts below predictable.
    arguments = {QStringLiteral("kelbri"), QStringLiteral("--lang"), QStringLiteral("en")};
    StartPane();
    frame()->Pane(CMainFrame::kProductionPaneId)->show();
    ASSERT_TRUE(pane()->Start());
    // The outer boards must pass while the middle one fails: trouble on one port does not hold up
    // the others.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QStringList s = States();
            return s.size() == 3 && s[0].startsWith("PASS") && s[1] == "FAIL" &&
                   s[2].startsWith("PASS");
        },
        20000))
        << States().join(" | ").toStdString();
    // One port in the table's column, several in the list's label.
    EXPECT_EQ(pane()->RecordTable()->horizontalHeaderItem(1)->text(), "Port");
    EXPECT_EQ(pane()->PortList()->accessibleName(), "Ports");
    const auto failed = pane()->Tiles()[1];
    EXPECT_EQ(failed.colour, CProductionPane::Tile::Red);
    EXPECT_TRUE(failed.detail.startsWith(QStringLiteral("verify at 0x0800000D: wrote ")))
        << failed.detail.toStdString();
    SaveScreenshot(frame(), QStringLiteral("production_fail.png"));

    // The board goes (its boot loader falls silent), another comes into the same socket: the
    // loop programs it.
    chips[1]->RemoveFault(fault);
    // The order matters: the old board falls silent, the pane is seen to wait for a board, and
    // only then does the ID change and the chip answer again. Changing the ID earlier would not
    // play a swap that the loop has noticed.
    chips[1]->PulseReset(false);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return pane()->Tiles()[1].detail.contains(QStringLiteral("Waiting for a board")); },
        20000))
        << pane()->Tiles()[1].detail.toStdString();
    chips[1]->SetUniqueId(BoardId(9));
    chips[1]->PulseReset(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return States().value(1).startsWith("PASS"); }, 20000))
        << States().join(" | ").toStdString();
    StopAndWait();
    // Two boards of the first three passed, and the one swapped in makes three. With the one
    // failure that is four attempts, hence the four records in the store.
    EXPECT_EQ(pane()->RunTotals().passed, 3);
    EXPECT_EQ(pane()->RunTotals().failed, 1);
    EXPECT_EQ(StoredRecords().size(), 4u);
    EXPECT_EQ(chips[1]->ReadFlash(0, image.size()), image);
}

TEST_F(ProductionPaneTest, StopEndsAfterTheBoardsUnderWayAndASecondStopBetweenBlocks)
{
    StartSlowRun();
    // A single click: boards already begun are finished, and no further ones are taken.
    StopAndWait();
    // Each board under way was finished, none cut short.
    EXPECT_EQ(pane()->RunTotals().passed, 3) << States().join(" | ").toStdString();
    EXPECT_EQ(pane()->RunTotals().failed, 0);

    // Fresh boards, and two clicks: they stop between blocks.
    for (std::uint8_t i = 0; i < 3; ++i)
        chips[i]->SetUniqueId(BoardId(20 + i));
    ASSERT_TRUE(pane()->Start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return AllUnderWay(); }, 20000))
        << States().join(" | ").toStdString();
    // This is the first of the two clicks and StopAndWait makes the second. One click alone would
    // let the slow boards finish and pass.
    QTest::mouseClick(pane()->StopButton(), Qt::LeftButton);
    StopAndWait();
    // The totals are those of the second run alone, without the three passes of the first. A board
    // cut short counts as failed, not as skipped.
    EXPECT_EQ(pane()->RunTotals().passed, 0);
    EXPECT_EQ(pane()->RunTotals().failed, 3);
    EXPECT_TRUE(pane()->StartButton()->isEnabled());
}

TEST_F(ProductionPaneTest, TheKeyboardAloneStartsAndStopsARun)
{
    StartSlowPane();
    QDockWidget* dock = frame()->Pane(CMainFrame::kProductionPaneId);
    dock->show();
    frame()->activateWindow();
    // A widget gets keyboard focus only in an active window and when it is visible, so the dock is
    // shown and the window activated before any focus is set or checked.
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame()));
    pane()->StartButton()->setFocus();
    QTest::keyClick(pane()->StartButton(), Qt::Key_Return);
    ASSERT_TRUE(pane()->Running());
    // The focus goes to Stop, not into the table.
    EXPECT_TRUE(pane()->StopButton()->hasFocus());
    // Tab leaves the table.
    pane()->RecordTable()->setFocus();
    // By default a QTableWidget uses Tab to go from cell to cell, which would trap someone without
    // a mouse in the table.
    QTest::keyClick(pane()->RecordTable(), Qt::Key_Tab);
    EXPECT_FALSE(pane()->RecordTable()->hasFocus());
    pane()->StopButton()->setFocus();
    QSignalSpy ended(pane(), &CProductionPane::runEnded);
    QTest::keyClick(pane()->StopButton(), Qt::Key_Return);
    // The second Return works like a second click: the slow boards stop between blocks, so the
    // test need not wait for them to finish.
    QTest::keyClick(pane()->StopButton(), Qt::Key_Return);
    ASSERT_TRUE(ended.count() > 0 || ended.wait(30000));
    // When the run ends the focus returns to Start, so the next run can be started from the
    // keyboard without searching for the button.
    EXPECT_TRUE(pane()->StartButton()->hasFocus());
}

TEST_F(ProductionPaneTest, ExitDuringARunAsksAndOnYesFinishesTheBoardsUnderWay)
{
    StartSlowRun();
    // The answer is laid in before close(), because the question is asked and answered within that
    // call. After No the close is refused and the run goes on.
    messages.answers = {MessageAnswer::No};
    EXPECT_FALSE(frame()->close());
    ASSERT_EQ(messages.messages.size(), 1u);
    EXPECT_EQ(messages.messages[0].buttons, MessageButtons::YesNo);
    EXPECT_TRUE(pane()->Running());
    EXPECT_TRUE(frame()->isVisible());

    messages.answers = {MessageAnswer::Yes};
    frame()->close();
    // After Yes the window stays until the boards under way are done, so the test waits for it to
    // go and does not look at what close() returns.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !frame()->isVisible(); }, 30000));
    EXPECT_FALSE(pane()->Running());
    // Two in all, one question for each attempt to close: the window does not ask again when it
    // finally goes.
    EXPECT_EQ(messages.messages.size(), 2u);
    // Each board under way was finished, none cut short.
    EXPECT_EQ(pane()->RunTotals().passed, 3) << States().join(" | ").toStdString();
    EXPECT_EQ(pane()->RunTotals().failed, 0);
}

TEST_F(ProductionPaneTest, ThePanesSettingsAreKeptFromOneStartToTheNext)
{
    Start();
    // A function and not a fixed list, since the fields of the first start are gone after Stop and
    // must be fetched from the new pane.
    const auto fieldsNow = [&] {
        return std::vector<QLineEdit*>{
            pane()->StoreField(),      pane()->StationField(),      pane()->SerialAddressField(),
            pane()->SerialPoolField(), pane()->SerialFormatField(), pane()->SerialStartField(),
            pane()->PerBoardField()};
    };
    std::vector<QLineEdit*> fields = fieldsNow();
    QStringList texts;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // Each field gets a different text, "text 0" to "text 6", so two fields that swapped their
        // saved values would be noticed. No run is started, so the texts need not be valid
        // settings.
        texts << QStringLiteral("text %1").arg(i);
        fields[i]->setText(texts.back());
    }
    pane()->SerialBox()->setChecked(true);
    pane()->SkipKnownBox()->setChecked(true);
    // Only the last port is checked, so the expected list also shows that the other two did not
    // become checked.
    pane()->PortBoxes()[2]->setChecked(true);
    Stop();
    Start();
    fields = fieldsNow();
    for (std::size_t i = 0; i < fields.size(); ++i)
        EXPECT_EQ(fields[i]->text(), texts[static_cast<qsizetype>(i)]) << i;
    EXPECT_TRUE(pane()->SerialBox()->isChecked());
    EXPECT_TRUE(pane()->SkipKnownBox()->isChecked());
    std::vector<bool> checked;
    for (QCheckBox* box : pane()->PortBoxes())
        checked.push_back(box->isChecked());
    EXPECT_EQ(checked, (std::vector<bool>{false, false, true}));
}

TEST_F(ProductionPaneTest, AFailFromAPulledPortStaysWithItsTime)
{
    vchip::Fault pull;
    pull.kind = vchip::FaultKind::Vanish;
    pull.command = 0x31;  // Write Memory
    // The port goes at the first write, when work on the board has begun, so a failure has to be
    // recorded for it.
    chips[0]->AddFault(pull);
    // Held open until the end, the pulled terminal's number is not given to another program's
    // terminal meanwhile, which the port's name (a link to it, no more) would then lead to.
    const int held = open(chips[0]->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    arguments = {QStringLiteral("kelbri"), QStringLiteral("--lang"), QStringLiteral("en")};
    StartPane();
    ASSERT_TRUE(pane()->Start());
    // The wait is on the detail and not on the state: the pane has by then moved on to waiting for
    // the port, and the checks below show that the failure is still displayed.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return pane()->Tiles()[0].detail.contains(QStringLiteral("Waiting for the port")); },
        20000))
        << pane()->Tiles()[0].state.toStdString() << " " << pane()->Tiles()[0].detail.toStdString();
    const auto tile = pane()->Tiles()[0];
    EXPECT_EQ(tile.state, "FAIL");
    EXPECT_EQ(tile.colour, CProductionPane::Tile::Red);
    // Looks for a time of day such as 14:05:09 at the end of a line.
    EXPECT_TRUE(tile.detail.contains(QRegularExpression(QStringLiteral("\\b\\d\\d:\\d\\d:\\d\\d\\n"))))
        << tile.detail.toStdString();
    StopAndWait();
    close(held);
}

TEST_F(ProductionPaneTest, APortThatGoesAndComesBackStaysChecked)
{
    Start();
    auto checked = [&] {
        QStringList names;
        for (QCheckBox* box : pane()->PortBoxes())
            if (box->isChecked())
                names << box->text();
        return names;
    };
    pane()->PortBoxes()[1]->setChecked(true);
    // The board's adapter is swapped: its port goes, and comes back under its name.
    std::filesystem::remove(Dev("ttyUSB1"));
    // Both the device node and its entry in the class directory go, as they would with a real
    // adapter, so that neither alone can keep the port in the list.
    std::filesystem::remove_all(std::filesystem::path(roots.ttyClass) / "ttyUSB1");
    pane()->RefreshPorts();
    EXPECT_EQ(pane()->PortBoxes().size(), 2u);
    // With ttyUSB1 gone, index 1 is ttyUSB2. The empty list shows that the check mark belongs to
    // the port's name and did not slide to the next box.
    EXPECT_EQ(checked(), QStringList());
    AddSerialNode("ttyUSB1", chips[1]->SlavePath());
    pane()->RefreshPorts();
    // The mark was remembered while the port had no box at all, and only this port gets it back.
    EXPECT_EQ(checked(), QStringList{"ttyUSB1"});
}

TEST_F(ProductionPaneTest, AStoreThatNeverAnswersHoldsNeitherTheWindowNorAStop)
{
    SilentServer server;
    StartPane();
    // Replaces the sqlite store set by StartPane with the address of the silent server.
    pane()->StoreField()->setText(
        QStringLiteral("postgresql://kelbri@127.0.0.1:%1/kelbri").arg(server.port));
    const QString opening = QCoreApplication::translate("KELBRI", "正在打开记录库");
    // The first round lets the connect fail by itself, the second presses Stop while it is still
    // pending. Both must end the run.
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped while it opens" : "left to fail");
        messages.messages.clear();
        QSignalSpy ended(pane(), &CProductionPane::runEnded);
        ASSERT_TRUE(pane()->Start());
        // Back at once, while the store is still being opened.
        EXPECT_TRUE(pane()->Running());
        EXPECT_TRUE(messages.messages.empty());
        // Each tile says that the store is being opened, so no port has started on a board yet.
        EXPECT_EQ(States(), QStringList({opening, opening, opening}));
        if (stop) {
            QTest::mouseClick(pane()->StopButton(), Qt::LeftButton);
            EXPECT_TRUE(pane()->TotalsLabel()->text().contains(
                QCoreApplication::translate("KELBRI", "正在停止：等待进行中的板子完成")));
        }
        // The limit of 30 s is what makes a connect without an end a failure of this test and not
        // a hang.
        ASSERT_TRUE(ended.wait(30000)) << "the store's connect was never given up";
        EXPECT_FALSE(pane()->Running());
        EXPECT_TRUE(pane()->StartButton()->isEnabled());
        if (stop) {
            // Someone who has stopped the run is not told about the store as well; only the round
            // left to fail brings a message, and just one.
            EXPECT_TRUE(messages.messages.empty());
        } else {
            ASSERT_EQ(messages.messages.size(), 1u);
            EXPECT_EQ(QString::fromStdString(messages.messages[0].text),
                      QCoreApplication::translate("KELBRI", "记录库打不开"));
        }
        // No board may be programmed without a store to record it in, in either round.
        for (const auto& chip : chips)
            EXPECT_NE(chip->ReadFlash(0, image.size()), image);
    }
}

TEST_F(ProductionPaneTest, SerialNumbersAndPerBoardBytesGoOnEachBoardAndKnownBoardsAreSkipped)
{
    StartPane();
    // The script reads its input to the end first, so the program writing to it does not meet a
    // closed pipe. It then prints one JSON object: three bytes to write at 0x08003800, and a note
    // in which printf puts the board's ID from KELBRI_UID in place of %s.
    const std::string script = WriteScratchFile(
        "per-board.sh",
        "cat >/dev/null\n"
        "printf '{\"writes\": [{\"address\": \"0x08003800\", \"data\": \"A1B2C3\"}], "
        "\"note\": \"board %s\"}' \"$KELBRI_UID\"\n");
    pane()->SerialBox()->setChecked(true);
    // The 700 bytes of the image end at 0x080002BB, so the serial number here and the script's
    // bytes at 0x08003800 both lie outside it.
    pane()->SerialAddressField()->setText(QStringLiteral("0x08003000"));
    // Six characters, filled up with zeros on the left: 1000 is written as 001000.
    pane()->SerialFormatField()->setText(QStringLiteral("ascii:6"));
    pane()->SerialStartField()->setText(QStringLiteral("1000"));
    pane()->PerBoardField()->setText(QString::fromStdString("sh " + script));
    ASSERT_TRUE(pane()->Start()) << (messages.messages.empty() ? "" : messages.messages[0].detail);
    ASSERT_TRUE(QTest::qWaitFor([&] { return AllStartWith("PASS"); }, 20000))
        << States().join(" | ").toStdString();
    StopAndWait();
    // A set, because the boards run side by side and which port takes which number is left open.
    // That there are three different numbers without a gap is what counts.
    std::set<std::string> serials;
    for (std::size_t i = 0; i < chips.size(); ++i) {
        const auto text = chips[i]->ReadFlash(0x3000, 6);
        serials.insert(std::string(text.begin(), text.end()));
        EXPECT_EQ(chips[i]->ReadFlash(0x3800, 3), (std::vector<std::uint8_t>{0xA1, 0xB2, 0xC3}));
    }
    EXPECT_EQ(serials, (std::set<std::string>{"001000", "001001", "001002"}));
    for (const auto& r : StoredRecords()) {
        ASSERT_TRUE(r.serial.has_value());
        // The ID given to the script must be the one the record is kept under.
        EXPECT_EQ(r.note, "board " + r.uid);
    }

    // Skip-known: the same boards in a new run are known to the store and left alone.
    pane()->SkipKnownBox()->setChecked(true);
    // The chip's command list goes on growing from run to run, so its length now marks where the
    // second run's commands begin.
    const std::size_t commands = chips[0]->Commands().size();
    ASSERT_TRUE(pane()->Start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return AllStartWith("SKIP"); }, 20000))
        << States().join(" | ").toStdString();
    StopAndWait();
    // The new run counts from zero: three skipped boards and none of the passes from before.
    EXPECT_EQ(pane()->RunTotals().skipped, 3);
    EXPECT_EQ(pane()->RunTotals().passed, 0);
    const auto after = chips[0]->Commands();
    ASSERT_GT(after.size(), commands) << "the board was asked for its unique ID";
    for (std::size_t i = commands; i < after.size(); ++i)
        EXPECT_NE(after[i].code, 0x31) << "a known board was written again";
}

// The pane's own checks: a port to program on, and a firmware file it can read.
TEST_F(ProductionPaneTest, StartWantsAPortAndAReadableFirmwareFile)
{
    StartPane();
    for (QCheckBox* box : pane()->PortBoxes())
        box->setChecked(false);
    // A refused Start returns false at once and says why in a single message; no run begins.
    EXPECT_FALSE(pane()->Start());
    ASSERT_EQ(messages.messages.size(), 1u);
    EXPECT_EQ(messages.messages[0].text, "请选择至少一个串口");

    pane()->PortBoxes()[0]->setChecked(true);
    // Only the path is made up here and no file is written, so reading it must fail.
    const std::string missing = scratch->filePath(QStringLiteral("gone.hex")).toStdString();
    panel()->fileField->SetText(QString::fromStdString(missing));
    messages.messages.clear();
    EXPECT_FALSE(pane()->Start());
    ASSERT_EQ(messages.messages.size(), 1u);
    EXPECT_EQ(messages.messages[0].text, "无法读取下载文件");
    // rfind with position 0 can match only at the very start, so the detail has to begin with the
    // path and a colon.
    EXPECT_EQ(messages.messages[0].detail.rfind(missing + ": ", 0), 0u)
        << messages.messages[0].detail;
    EXPECT_TRUE(pane()->StartButton()->isEnabled()) << "nothing was started";
    // Neither refusal got as far as talking to the board whose port is checked.
    EXPECT_TRUE(chips[0]->Commands().empty());
}

// The pane and the command line take one request and refuse the same bad ones, for the same
// reasons, before a board is touched.
TEST_F(ProductionPaneTest, RefusesWhatTheCommandLineRefusesForTheSameReasons)
{
    StartPane();
    // Taken once the file is set, because one expected reason names this file and the command line
    // is given the same one.
    const std::string file = panel()->FileFieldText();
    // One bad request in two forms: the pane's three fields, and the same values as options. The
    // numbers sit at the limits: 0x08000100 is offset 256, inside the 700-byte image;
    // 281474976710656 is 2^48, one above the largest number accepted; 100000 has six digits where
    // ascii:4 has room for four; and ascii:0 is one below the smallest width.
    struct Case {
        QString at, start, format;
        std::vector<std::string> cli;
        std::string reason;  // as the command line words it
    } cases[] = {
        {"0x07000000",
         "1",
         "u32le",
         {"--serial-at", "0x07000000", "--serial-start", "1"},
         "--serial-at 0x07000000 lies below the flash"},
        {"0x08000100",
         "1",
         "u32le",
         {"--serial-at", "0x08000100", "--serial-start", "1"},
         "--serial-at 0x08000100 lies inside " + file},
        {"0x08003000",
         "281474976710656",
         "u32le",
         {"--serial-at", "0x08003000", "--serial-start", "281474976710656"},
         "bad number for --serial-start: 281474976710656 (decimal, or hexadecimal after 0x, at "
         "most 281474976710655)"},
        {"0x08003000",
         "100000",
         "ascii:4",
         {"--serial-at", "0x08003000", "--serial-start", "100000", "--serial-format", "ascii:4"},
         "serial number 100000 does not fit --serial-format ascii:4"},
        {"0x08003000",
         "1",
         "ascii:0",
         {"--serial-at", "0x08003000", "--serial-start", "1", "--serial-format", "ascii:0"},
         "bad value for --serial-format: ascii:0 (u32le, or ascii:W with W from 1 to 20)"},
        {"8003000x",
         "1",
         "u32le",
         {"--serial-at", "8003000x", "--serial-start", "1"},
         "bad number for --serial-at: 8003000x (decimal, or hexadecimal after 0x, at most "
         "4294967295)"},
        {"", "1", "u32le", {"--serial-start", "1"}, "--serial-start needs --serial-at"},
    };
    // The pane names a field by its label.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"序列号地址", "--serial-at"},
        {"起始序列号", "--serial-start"},
        {"序列号格式", "--serial-format"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        messages.messages.clear();
        pane()->SerialBox()->setChecked(true);
        pane()->SerialAddressField()->setText(c.at);
        pane()->SerialStartField()->setText(c.start);
        pane()->SerialFormatField()->setText(c.format);
        EXPECT_FALSE(pane()->Start());
        ASSERT_EQ(messages.messages.size(), 1u);
        EXPECT_EQ(messages.messages[0].text, "序列号设置无效");
        // The labels in the pane's message are replaced by the matching options, so one expected
        // text serves both programs. The search starts over after each replacement and comes to an
        // end because no option contains a label.
        std::string detail = messages.messages[0].detail;
        for (const auto& [label, option] : names)
            for (std::size_t at = detail.find(label); at != std::string::npos;
                 at = detail.find(label))
                detail.replace(at, label.size(), option);
        // The pane's detail must be the reason and nothing else, whereas the command line's error
        // output below only has to contain it.
        EXPECT_EQ(detail, c.reason);

        std::vector<std::string> args = {"program", file,
                                         "--port",  chips[0]->SlavePath(),
                                         "--db",    "sqlite:" + store().toStdString()};
        args.insert(args.end(), c.cli.begin(), c.cli.end());
        // The command line gets the same store and the terminal of the first chip, so a request it
        // wrongly accepted would show up in that chip's commands. It must exit with code 2.
        ChildProcess cli(KELBRI_CLI_EXE, args);
        EXPECT_EQ(cli.Wait(std::chrono::seconds(30)), 2) << cli.err;
        EXPECT_NE(cli.err.find(c.reason), std::string::npos) << cli.err;
    }
    for (const auto& chip : chips) {
        EXPECT_TRUE(chip->Commands().empty());
        // Not even the first synchronisation was tried, by the pane or by the command line, in any
        // of the cases.
        EXPECT_EQ(chip->SyncCount(), 0);
    }
}

}  // namespace

namespace {

// What the per-board program says is shown as it is, never drawn as markup inside the tile; the
// store's password is nowhere on screen once a run was asked for.
TEST_F(ProductionPaneTest, OutsideTextIsPlainAndTheStorePasswordIsHidden)
{
    StartPane();
    // Drawn as markup this would look like a green tile with a pass on it, on a board that in fact
    // failed.
    const QString markup =
        QStringLiteral("<table bgcolor=\"#2EA043\"><tr><td><b>PASS 0.3 s</b></td></tr></table>");
    // Single quotes carry the markup through the shell unchanged, as it holds only double quotes.
    // The text goes to stderr and the exit code 1 makes the board fail, so it ends up as the
    // reason in the tile.
    pane()->PerBoardField()->setText(QStringLiteral("echo '") + markup + "' >&2; exit 1");
    // Only the first port stays checked, so the tile with index 0 is the one to look at.
    for (std::size_t i = 1; i < pane()->PortBoxes().size(); ++i)
        pane()->PortBoxes()[i]->setChecked(false);
    ASSERT_TRUE(pane()->Start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return States().value(0) == "FAIL"; }, 20000))
        << States().join(" | ").toStdString();
    StopAndWait();
    auto* detail = pane()->TileWidget(0)->findChild<QLabel*>(QStringLiteral("detail"));
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->textFormat(), Qt::PlainText);
    EXPECT_TRUE(detail->text().contains(markup)) << detail->text().toStdString();
    // A QLabel left at its default guesses from the text whether it is markup, so each label in
    // the tile must be set to plain text explicitly.
    for (auto* label : pane()->TileWidget(0)->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    EXPECT_EQ(pane()->TotalsLabel()->textFormat(), Qt::PlainText);

    // A host that begins with a slash is taken by PostgreSQL's client library as a directory for a
    // local socket. This one does not exist, so the connect fails without any network.
    const QString typed =
        QStringLiteral("postgresql://line:s3cret@/kelbri?host=/nonexistent-kelbri");
    pane()->StoreField()->setText(typed);
    // After the first attempt the field shows only the masked URL. The second attempt starts from
    // that, so the pane has to remember what was typed.
    for (int attempt = 0; attempt < 2; ++attempt) {
        messages.messages.clear();
        // The store is opened off the UI thread: its failure comes as the run ends.
        QSignalSpy ended(pane(), &CProductionPane::runEnded);
        EXPECT_TRUE(pane()->Start());
        // The mask is in place as soon as Start returns, without waiting for the store to answer.
        EXPECT_EQ(pane()->StoreField()->text(),
                  QStringLiteral("postgresql://line:***@/kelbri?host=/nonexistent-kelbri"));
        ASSERT_TRUE(ended.count() > 0 || ended.wait(30000));
        ASSERT_EQ(messages.messages.size(), 1u);
        EXPECT_EQ(messages.messages[0].detail.find("s3cret"), std::string::npos);
        // The second attempt still reaches for the server the typed URL names.
        EXPECT_NE(messages.messages[0].detail.find("nonexistent-kelbri"), std::string::npos)
            << messages.messages[0].detail;
    }
    // Nor does the password go into the profile with the pane's settings.
    QSettings profile(scratch->filePath(QStringLiteral("saved.ini")), QSettings::IniFormat);
    // Called directly with a profile of the test's own, so the keys can be looked at without
    // closing the window.
    pane()->SaveSettings(profile);
    profile.sync();
    // The store's key is left out altogether and not saved in masked form, which would be useless
    // as a URL at the next start.
    EXPECT_FALSE(profile.contains(QStringLiteral("Production/Store")));
    // The station's key shows that the settings were really written, so the store's absence is not
    // just the result of an empty profile.
    EXPECT_TRUE(profile.contains(QStringLiteral("Production/Station")));
}

}  // namespace
