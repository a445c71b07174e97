// The program panel: its data exchange, its start-up over a scratch port tree, its change
// handlers, the panel lock, and the job host side that a worker thread reaches it through.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "app_fixture.h"
#include "serial/serial.h"

namespace {

// A small firmware file: four bytes at 0x08000000.
const char kHexFile[] = ":020000040800F2\n:0400000001020304F2\n:00000001FF\n";

// Every modem-line change the program makes, with the descriptor it went to.
struct LineRecorder {
    LineRecorder()
    {
        id = AddModemLineObserver([this](int fd, LineCode code) {
            std::lock_guard lock(mutex);
            changes.emplace_back(fd, code);
        });
    }
    ~LineRecorder() { RemoveModemLineObserver(id); }
    std::vector<std::pair<int, LineCode>> Take()
    {
        std::lock_guard lock(mutex);
        return std::exchange(changes, {});
    }
    int id;
    std::mutex mutex;
    std::vector<std::pair<int, LineCode>> changes;
};

QComboBox* Combo(CDlgProgramView* panel, int id)
{
    return panel->GetDlgItem<QComboBox>(id);
}

void Choose(QComboBox* combo, int index)
{
    // As the user does: the list changes its selection and says so.
    combo->setCurrentIndex(index);
    emit combo->activated(index);
}

// Types any text, also what has no key of its own on a Latin keyboard.
void Type(QWidget* widget, const QString& text)
{
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

void PressEnter(QComboBox* combo)
{
    combo->lineEdit()->setFocus();
    QTest::keyClick(combo->lineEdit(), Qt::Key_Return);
}

class PanelTest : public AppFixture {};

TEST_F(PanelTest, StartUpSelectsAndOpensTheFirstDiscoveredPortWhereverTheListSortsIt)
{
    // Discovery order: the machine's port first, then a running virtual chip, whose
    // pseudo-terminal path sorts above it in the list.
    PtyPair& machinePort = AddSerialPort("ttyUSB5");
    AnnounceChip();
    Start();
    QComboBox* ports = Combo(panel(), CDlgProgramView::IDC_PORT);
    ASSERT_EQ(ports->count(), 2);
    EXPECT_LT(QString::compare(ports->itemText(0), ports->itemText(1), Qt::CaseInsensitive), 0);
    // Each by its name under /dev, the chip's pseudo-terminal too.
    EXPECT_EQ(ports->itemText(1), "ttyUSB5");
    EXPECT_EQ(ports->itemText(0).toStdString(), ptys.back()->slavePath.substr(5));
    EXPECT_EQ(ports->currentIndex(), 1);
    EXPECT_EQ(ports->lineEdit()->text(), "ttyUSB5");
    EXPECT_EQ(panel()->portName, "ttyUSB5");
    EXPECT_TRUE(panel()->port.isOpen);
    EXPECT_EQ(machinePort.HostRate(), 115200u);
    EXPECT_TRUE(messages.messages.empty());
}

TEST(PortToolTip, GivesTheDeviceThenWhatIsKnownOfIt)
{
    PortInfo adapter;
    adapter.devicePath = "/dev/ttyUSB0";
    adapter.name = "ttyUSB0";
    adapter.byIdPath = "/dev/serial/by-id/usb-Maker_Adapter_A1-if00-port0";
    adapter.vendorId = 0x0a5f;
    adapter.productId = 0x0001;
    adapter.manufacturer = "Maker";
    adapter.product = "Adapter";
    adapter.serial = "A1";
    adapter.driver = "usb_serial";
    EXPECT_EQ(PortToolTip(adapter).toStdString(),
              "/dev/ttyUSB0\n制造商：Maker\n产品：Adapter\nUSB VID:PID：0a5f:0001\n序列号：A1\n"
              "驱动：usb_serial\n固定名称：/dev/serial/by-id/usb-Maker_Adapter_A1-if00-port0");

    PortInfo chip;
    chip.devicePath = "/dev/pts/3";
    chip.virtualChip = true;
    EXPECT_EQ(PortToolTip(chip).toStdString(), "/dev/pts/3\n虚拟芯片 (kelbri-vchip)");
    PortInfo bare;
    bare.devicePath = "/dev/ttyS4";
    EXPECT_EQ(PortToolTip(bare).toStdString(), "/dev/ttyS4");
}

TEST_F(PanelTest, ItemsAndTheBoxCarryTheirPortsTooltipAndATypedNameOpensItsDevice)
{
    PtyPair& first = AddSerialPort("ttyUSB0");
    PtyPair& second = AddSerialPort("ttyUSB1");
    const std::filesystem::path byId = std::filesystem::path(roots.devDir) / "serial/by-id";
    std::filesystem::create_directories(byId);
    std::filesystem::create_symlink("../../ttyUSB1", byId / "usb-Maker_Adapter_A1-if00-port0");
    Start();
    QComboBox* ports = Combo(panel(), CDlgProgramView::IDC_PORT);
    ASSERT_EQ(ports->count(), 2);
    const QString tip1 = QString::fromStdString(
        Dev("ttyUSB1") + "\n固定名称：" + (byId / "usb-Maker_Adapter_A1-if00-port0").string());
    EXPECT_EQ(ports->itemData(0, Qt::ToolTipRole).toString().toStdString(), Dev("ttyUSB0"));
    EXPECT_EQ(ports->itemData(1, Qt::ToolTipRole).toString(), tip1);
    EXPECT_EQ(ports->toolTip().toStdString(), Dev("ttyUSB0"));

    auto holds = [&](const PtyPair& pty) {
        struct stat open {
        }, device{};
        return panel()->port.isOpen && fstat(panel()->port.handle, &open) == 0 &&
               stat(pty.slavePath.c_str(), &device) == 0 && open.st_rdev == device.st_rdev;
    };
    EXPECT_TRUE(holds(first));
    Choose(ports, 1);
    EXPECT_EQ(ports->toolTip(), tip1);
    EXPECT_TRUE(holds(second));
    Choose(ports, 0);
    ASSERT_TRUE(holds(first));

    // A name typed into the box stands for the device of that name.
    ports->setCurrentIndex(-1);
    ports->lineEdit()->setText(QStringLiteral("ttyUSB1"));
    EXPECT_EQ(ports->toolTip(), tip1);
    ports->lineEdit()->setText(QStringLiteral("ttyACM7"));
    EXPECT_EQ(ports->toolTip().toStdString(), Dev("ttyACM7"));
    ports->lineEdit()->setText(QStringLiteral("ttyUSB1"));
    panel()->ApplyConnectionSettings();
    EXPECT_TRUE(holds(second));
    EXPECT_TRUE(messages.messages.empty());
}

TEST_F(PanelTest, WithoutAnyPortNothingIsOpenedAndNothingIsSaid)
{
    LineRecorder lines;
    Start();
    QComboBox* ports = Combo(panel(), CDlgProgramView::IDC_PORT);
    EXPECT_EQ(ports->count(), 0);
    EXPECT_EQ(ports->currentIndex(), -1);
    EXPECT_FALSE(panel()->port.isOpen);
    // Choosing a rate opens nothing either.
    Choose(Combo(panel(), CDlgProgramView::IDC_RATE), 3);
    EXPECT_FALSE(panel()->port.isOpen);
    EXPECT_TRUE(messages.messages.empty());
    EXPECT_TRUE(lines.Take().empty());
}

TEST_F(PanelTest, DataExchangeFollowsTheListRules)
{
    Start();
    CDlgProgramView* p = panel();
    QComboBox* device = Combo(p, CDlgProgramView::IDC_DEVICE);
    struct Case {
        const char* model;
        int selected;
        const char* shown;
    } cases[] = {{"VR51-M", 1, "VR51-M"}, {"vr57", 2, "VR57-M"}, {"XYZ-1", -1, "XYZ-1"}};
    for (const Case& c : cases) {
        ui::SetCurSel(device, -1);
        p->deviceModel = QString::fromUtf8(c.model);
        p->UpdateData(false);
        EXPECT_EQ(device->currentIndex(), c.selected) << c.model;
        EXPECT_EQ(device->lineEdit()->text(), QString::fromUtf8(c.shown)) << c.model;
    }

    // A rate typed into the edit field with no item selected lands in baudText.
    QComboBox* rate = Combo(p, CDlgProgramView::IDC_RATE);
    Choose(rate, 0);
    rate->lineEdit()->selectAll();
    QTest::keyClicks(rate->lineEdit(), "250000");
    EXPECT_EQ(rate->currentIndex(), -1);
    p->GetDlgItem<QCheckBox>(CDlgProgramView::IDC_VERIFY)->setChecked(false);
    p->GetDlgItem<QCheckBox>(CDlgProgramView::IDC_RUN_AFTER)->setChecked(true);
    p->UpdateData(true);
    EXPECT_EQ(p->baudText, "250000");
    EXPECT_EQ(p->fields.verify, 0);
    EXPECT_EQ(p->fields.runAfterProgramming, 1);
    EXPECT_EQ(p->fields.programFlash, 1);

    // Towards the controls the rate only sets the edit text, and a 0 clears its box.
    p->baudText = "9600";
    p->fields.programOptions = 0;
    p->UpdateData(false);
    EXPECT_EQ(rate->currentIndex(), -1);
    EXPECT_EQ(rate->lineEdit()->text(), "9600");
    EXPECT_FALSE(p->GetDlgItem<QCheckBox>(CDlgProgramView::IDC_PROGRAM_OPTIONS)->isChecked());
}

TEST_F(PanelTest, PortAndRateChangesReopenAndResetModeChangesRunAtOnce)
{
    PtyPair& port = AddSerialPort("ttyUSB0");
    Start();
    ASSERT_TRUE(panel()->port.isOpen);
    LineRecorder lines;

    // A new reset mode runs its line sequence at once, on the port as it is.
    const int handle = panel()->port.handle;
    Choose(Combo(panel(), CDlgProgramView::IDC_RESET_MODE), DtrLowReset);
    EXPECT_EQ(lines.Take(),
              (std::vector<std::pair<int, LineCode>>{{handle, CLRDTR}, {handle, SETDTR}}));
    EXPECT_EQ(panel()->port.handle, handle);

    // A new rate opens the port again at that rate and runs the selected mode.
    Choose(Combo(panel(), CDlgProgramView::IDC_RATE), 3);
    EXPECT_EQ(port.HostRate(), 9600u);
    const int reopened = panel()->port.handle;
    EXPECT_EQ(lines.Take(),
              (std::vector<std::pair<int, LineCode>>{{reopened, CLRDTR}, {reopened, SETDTR}}));

    // Any device coming or going does the same, whatever the device.
    frame()->OnDeviceChange(CMainFrame::DBT_DEVICEREMOVECOMPLETE);
    EXPECT_EQ(lines.Take().size(), 2u);
    frame()->OnDeviceChange(0x0007);  // not an arrival or removal: nothing
    EXPECT_TRUE(lines.Take().empty());
    // The port list keeps what start-up found.
    AddSerialPort("ttyUSB1");
    frame()->OnDeviceChange(CMainFrame::DBT_DEVICEARRIVAL);
    EXPECT_EQ(Combo(panel(), CDlgProgramView::IDC_PORT)->count(), 1);
    EXPECT_TRUE(messages.messages.empty());
}

TEST_F(PanelTest, ListsRunTheirHandlersOnlyWhenTheUserPicksAnotherItem)
{
    PtyPair& first = AddSerialPort("ttyUSB0");
    AddSerialPort("ttyUSB1");
    Start(true);
    frame()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame()));
    Choose(Combo(panel(), CDlgProgramView::IDC_RESET_MODE), DtrLowReset);
    Choose(Combo(panel(), CDlgProgramView::IDC_RATE), 3);  // 9600
    ASSERT_EQ(first.HostRate(), 9600u);
    LineRecorder lines;
    const int handle = panel()->port.handle;
    // Reopening the port or running the reset mode moves the lines; nothing else here does.
    for (int id :
         {CDlgProgramView::IDC_RATE, CDlgProgramView::IDC_PORT, CDlgProgramView::IDC_RESET_MODE}) {
        SCOPED_TRACE(id);
        QComboBox* list = Combo(panel(), id);
        const int selected = list->currentIndex();
        PressEnter(list);
        Choose(list, selected);  // the item already selected
        EXPECT_EQ(list->currentIndex(), selected);
        // The text of another item, typed, then Enter and the focus leaving: still no pick.
        const int other = (selected + 1) % list->count();
        list->lineEdit()->selectAll();
        Type(list->lineEdit(), list->itemText(other));
        PressEnter(list);
        panel()->fileField->LineEdit()->setFocus();
        EXPECT_EQ(list->currentIndex(), -1);
        EXPECT_TRUE(lines.Take().empty());
        EXPECT_EQ(panel()->port.handle, handle);
        EXPECT_EQ(first.HostRate(), 9600u);
        Choose(list, selected);
        lines.Take();
    }
    // Picking another item runs the handler.
    Choose(Combo(panel(), CDlgProgramView::IDC_RESET_MODE), DtrLowResetRtsLowBoot);
    EXPECT_FALSE(lines.Take().empty());
    EXPECT_TRUE(messages.messages.empty());
}

TEST_F(PanelTest, ADeviceNodeComingOrGoingReappliesTheSettings)
{
    AddSerialPort("ttyUSB0");
    Start();
    Choose(Combo(panel(), CDlgProgramView::IDC_RESET_MODE), DtrLowReset);
    ASSERT_TRUE(frame()->StartDeviceWatch(roots.devDir, roots.announcementFolder));
    LineRecorder lines;
    WriteScratchFile("unrelated.txt", "");  // outside the watched folders: nothing
    std::ofstream(Dev("ttyACM3")).flush();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            std::lock_guard lock(lines.mutex);
            return lines.changes.size() >= 2;
        },
        5000));
    EXPECT_EQ(lines.Take().size(), 2u);
    EXPECT_EQ(Combo(panel(), CDlgProgramView::IDC_PORT)->count(), 1);
}

TEST_F(PanelTest, ChosenHexFileFillsTheWritePageAndTheOptionPageOnlyWhenOptionsAreProgrammed)
{
    const std::string hex = WriteScratchFile("firmware.hex", kHexFile);
    Start();
    const QString optionPageBefore = view()->Page(PageOptionWrite)->toPlainText();

    // "编程Options" unchecked and copied: only the Write page.
    panel()->GetDlgItem<QCheckBox>(CDlgProgramView::IDC_PROGRAM_OPTIONS)->setChecked(false);
    panel()->UpdateData(true);
    fileDialogs.answers.push_back({true, QString::fromStdString(hex), 1});
    panel()->fileField->Browse();
    ASSERT_EQ(fileDialogs.requests.size(), 1u);
    EXPECT_EQ(fileDialogs.requests[0].filter, "HEX(*.hex)|*.hex||");
    const QString dump = ui::GetEditText(view()->Page(PageWrite));
    EXPECT_EQ(dump.toStdString(), RenderHexDump([] {
                  FlashImage i;
                  i.bytes[0] = 1;
                  i.bytes[1] = 2;
                  i.bytes[2] = 3;
                  i.bytes[3] = 4;
                  return i.bytes;
              }()));
    EXPECT_EQ(view()->Page(PageOptionWrite)->toPlainText(), optionPageBefore);
    EXPECT_EQ(panel()->fields.firstAddress, FlashBase);
    EXPECT_EQ(panel()->fields.length, 4);

    // Checked, copied, chosen again: the Option Write page too.
    panel()->GetDlgItem<QCheckBox>(CDlgProgramView::IDC_PROGRAM_OPTIONS)->setChecked(true);
    panel()->UpdateData(true);
    panel()->fileField->SetText(QString());  // clearing the field does nothing
    fileDialogs.answers.push_back({true, QString::fromStdString(hex), 1});
    panel()->fileField->Browse();
    EXPECT_EQ(ui::GetEditText(view()->Page(PageOptionWrite)).toStdString(),
              RenderOptionReport(EncodeOptionBytes(panel()->options.settings)));
    EXPECT_EQ(ui::GetEditText(view()->Page(PageWrite)), dump);
    EXPECT_TRUE(view()->Page(PageWrite)->isVisible() || !view()->isVisible());
    EXPECT_TRUE(messages.messages.empty());
}

TEST_F(PanelTest, BrowsingToTheSameFileAgainShowsItsNewBytes)
{
    const std::string hex = WriteScratchFile("firmware.hex", kHexFile);
    Start();
    fileDialogs.answers.push_back({true, QString::fromStdString(hex), 1});
    panel()->fileField->Browse();
    const QString before = view()->Page(PageWrite)->toPlainText();
    // Rebuilt: the first byte is now 0x11.
    WriteScratchFile("firmware.hex", ":020000040800F2\n:0400000011020304E2\n:00000001FF\n");
    fileDialogs.answers.push_back({true, QString::fromStdString(hex), 1});
    panel()->fileField->Browse();
    FlashImage rebuilt;
    const std::uint8_t bytes[] = {0x11, 0x02, 0x03, 0x04};
    std::copy(std::begin(bytes), std::end(bytes), rebuilt.bytes.begin());
    EXPECT_NE(view()->Page(PageWrite)->toPlainText(), before);
    EXPECT_EQ(ui::GetEditText(view()->Page(PageWrite)).toStdString(), RenderHexDump(rebuilt.bytes));
    EXPECT_TRUE(messages.messages.empty());
}

TEST_F(PanelTest, TypingAPathStaysQuietUntilEditingEnds)
{
    const std::string hex = WriteScratchFile("typed.hex", kHexFile);
    Start(true);
    QLineEdit* edit = panel()->fileField->LineEdit();
    edit->setFocus();

    // Every prefix of a path that does not exist yet: no message while typing.
    const std::string missing = scratch->filePath("missing.hex").toStdString();
    QTest::keyClicks(edit, QString::fromStdString(missing));
    EXPECT_TRUE(messages.messages.empty());
    // Enter ends the editing: now the loader says the file cannot be opened, once.
    QTest::keyClick(edit, Qt::Key_Return);
    ASSERT_EQ(messages.messages.size(), 1u);
    EXPECT_EQ(messages.messages[0].text, kMsgCannotOpenFile);

    // Typing a path that names a file loads it as soon as it does.
    edit->clear();
    messages.messages.clear();
    QTest::keyClicks(edit, QString::fromStdString(hex));
    EXPECT_TRUE(messages.messages.empty());
    EXPECT_FALSE(view()->Page(PageWrite)->toPlainText().isEmpty());
    QTest::keyClick(edit, Qt::Key_Return);  // already loaded: nothing more
    EXPECT_TRUE(messages.messages.empty());

    // Clearing the field does nothing: the pages keep their text.
    const QString page = view()->Page(PageWrite)->toPlainText();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(view()->Page(PageWrite)->toPlainText(), page);
    EXPECT_TRUE(messages.messages.empty());
}

TEST_F(PanelTest, ABadFileOnTheWayToTheTypedOneSpeaksOnlyWhenEditingEnds)
{
    // "bad.hex" is not a HEX file; "bad.hex.bak", which its name is on the way to, is one.
    const QString bad = QString::fromStdString(WriteScratchFile("bad.hex", "not a hex file\n"));
    const QString good = QString::fromStdString(WriteScratchFile("bad.hex.bak", kHexFile));
    Start(true);
    frame()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame()));
    QLineEdit* edit = panel()->fileField->LineEdit();
    auto typeInto = [&](const QString& path) {
        edit->setFocus();
        edit->clear();
        messages.messages.clear();
        QTest::keyClicks(edit, path);
    };

    // Passing over the bad file says nothing; the file typed in the end is shown.
    typeInto(good);
    EXPECT_TRUE(messages.messages.empty());
    EXPECT_EQ(panel()->fields.length, 4);
    EXPECT_FALSE(view()->Page(PageWrite)->toPlainText().isEmpty());
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_TRUE(messages.messages.empty());

    // Stopping at the bad file: one box once editing ends, by Enter or by the focus leaving, and
    // none when the focus leaves after Enter.
    const QString page = view()->Page(PageWrite)->toPlainText();
    for (const bool byEnter : {true, false}) {
        SCOPED_TRACE(byEnter ? "Enter" : "focus leaving");
        typeInto(bad);
        EXPECT_TRUE(messages.messages.empty());
        if (byEnter)
            QTest::keyClick(edit, Qt::Key_Return);
        panel()->GetDlgItem(CDlgProgramView::IDC_DEVICE)->setFocus();
        ASSERT_EQ(messages.messages.size(), 1u);
        EXPECT_EQ(messages.messages[0].text, kMsgFileFormatError);
        EXPECT_EQ(view()->Page(PageWrite)->toPlainText(), page);
    }
}

TEST_F(PanelTest, ABoxFromTheFileFieldLosingTheFocusTakesTheWholeClickWithIt)
{
    Start(true);
    frame()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame()));
    int optionRuns = 0;
    owner.modal = [&](ui::Dialog&) { return ++optionRuns, ui::IDCANCEL; };
    struct Case {
        int button;
        bool releaseInBox;  // the user lets go while the box is up, or after it
        std::function<int()> runs;
    } cases[] = {
        {CDlgProgramView::IDC_SET_OPTIONS, false, [&] { return optionRuns; }},
        {CDlgProgramView::IDC_DEVICE_INFO, true, [&] { return panel()->fields.connecting; }},
    };
    const QString missing = scratch->filePath(QStringLiteral("missing.hex"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        auto* button = panel()->GetDlgItem<QPushButton>(c.button);
        QLineEdit* edit = panel()->fileField->LineEdit();
        edit->setFocus();
        edit->clear();
        QTest::keyClicks(edit, missing);
        messages.messages.clear();
        const int before = c.runs();
        owner.respond = [&](const Message&) {
            if (c.releaseInBox)
                QTest::mouseRelease(button, Qt::LeftButton);
            return MessageAnswer::Ok;
        };
        QTest::mousePress(button, Qt::LeftButton);
        owner.respond = nullptr;
        if (!c.releaseInBox)
            QTest::mouseRelease(button, Qt::LeftButton);
        ASSERT_EQ(messages.messages.size(), 1u);
        EXPECT_EQ(messages.messages[0].text, kMsgCannotOpenFile);
        // The click went with the box: the button is up and did nothing.
        EXPECT_FALSE(button->isDown());
        EXPECT_EQ(c.runs(), before);
        // The next click is an ordinary one.
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_FALSE(button->isDown());
        EXPECT_NE(c.runs(), before);
        EXPECT_EQ(messages.messages.size(), 1u);
    }
}

TEST_F(PanelTest, OptionsDialogCloseRendersTheOptionWritePageUnlessItReturnedZero)
{
    Start();
    const std::string report = RenderOptionReport(EncodeOptionBytes(OptionSettings{}));
    struct Case {
        int result;
        bool rendered;
    } cases[] = {{0, false}, {ui::IDCANCEL, true}, {-1, true}, {ui::IDOK, true}};
    for (const Case& c : cases) {
        view()->WritePage(PageOptionWrite, "before");
        owner.modal = [&](ui::Dialog&) { return c.result; };
        panel()->GetDlgItem<QPushButton>(CDlgProgramView::IDC_SET_OPTIONS)->click();
        EXPECT_EQ(ui::GetEditText(view()->Page(PageOptionWrite)).toStdString(),
                  c.rendered ? report : "before")
            << c.result;
    }
    // Cancelling through the dialog's own button leaves the settings and renders them.
    owner.modal = [](ui::Dialog& d) {
        d.GetDlgItem<QPushButton>(ui::IDCANCEL)->click();
        return d.ModalResult();
    };
    view()->WritePage(PageOptionWrite, "before");
    panel()->OnSetOptions();
    EXPECT_EQ(panel()->options.settings, OptionSettings{});
    EXPECT_EQ(ui::GetEditText(view()->Page(PageOptionWrite)).toStdString(), report);
}

TEST_F(PanelTest, EnterOnAFocusedButtonPressesIt)
{
    Start(true);
    frame()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame()));
    int optionRuns = 0;
    owner.modal = [&](ui::Dialog&) { return ++optionRuns, ui::IDCANCEL; };
    auto press = [&](int id, Qt::Key key) {
        QWidget* button = panel()->GetDlgItem(id);
        button->setFocus();
        QTest::keyClick(button, key);
    };
    press(CDlgProgramView::IDC_SET_OPTIONS, Qt::Key_Return);
    EXPECT_EQ(optionRuns, 1);
    press(CDlgProgramView::IDC_DEVICE_INFO, Qt::Key_Enter);  // the keypad's
    EXPECT_EQ(panel()->fields.connecting, 1);
    press(CDlgProgramView::IDC_DEVICE_INFO, Qt::Key_Return);
    EXPECT_EQ(panel()->fields.connecting, 0);
    // A held key presses once.
    QTest::sendKeyEvent(QTest::Press, panel()->GetDlgItem(CDlgProgramView::IDC_SET_OPTIONS),
                        Qt::Key_Return, QString(), Qt::NoModifier);
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
    QApplication::sendEvent(panel()->GetDlgItem(CDlgProgramView::IDC_SET_OPTIONS), &repeat);
    EXPECT_EQ(optionRuns, 2);
}

TEST_F(PanelTest, TheLockCoversTheFourteenControlsOnly)
{
    Start();
    panel()->EnablePanelControls(false);
    for (int id : CDlgProgramView::kLockedControls)
        EXPECT_FALSE(panel()->GetDlgItem(id)->isEnabled()) << id;
    EXPECT_FALSE(panel()->fileField->BrowseButton()->isEnabled());
    for (int id : {1012, 1013, 1015, 1016, 1017, 1018, 1020, 1021})
        EXPECT_TRUE(panel()->GetDlgItem(id)->isEnabled()) << id;
    panel()->EnablePanelControls(true);
    for (int id : CDlgProgramView::kLockedControls)
        EXPECT_TRUE(panel()->GetDlgItem(id)->isEnabled()) << id;
    EXPECT_TRUE(panel()->fileField->BrowseButton()->isEnabled());
}

TEST_F(PanelTest, AJobsWorkerReachesTheWindowsAndHoldsOffDeviceChanges)
{
    AddSerialPort("ttyUSB0");
    Start();
    ASSERT_TRUE(panel()->port.isOpen);
    Choose(Combo(panel(), CDlgProgramView::IDC_RESET_MODE), DtrLowReset);
    LineRecorder lines;
    log()->AppendOutput(QString(), OutputClear);

    std::size_t linesDuringJob = 99;
    const bool ok = JobRunner::RunOnWorker(
        [&] {
            panel()->SetProgress(45);
            panel()->AppendOutput("烧录Flash ... ", OutputInline);
            // A device arrives while the worker has the link.
            panel()->CallOnUiThread(
                [&] { frame()->OnDeviceChange(CMainFrame::DBT_DEVICEARRIVAL); });
            linesDuringJob = lines.Take().size();
            return true;
        },
        *panel());
    EXPECT_TRUE(ok);
    EXPECT_EQ(view()->ProgressBar()->value(), 45);
    EXPECT_EQ(log()->outputText, QStringLiteral("    烧录Flash ... "));
    EXPECT_EQ(linesDuringJob, 0u);
    EXPECT_FALSE(panel()->JobRunning());
    // Held off until the job is over, then applied: the port reopened, the mode run.
    QApplication::processEvents();
    EXPECT_EQ(lines.Take().size(), 2u);
}

TEST_F(PanelTest, JobsThatEndBeforeOrAfterTheWaitBeginsAreAllSeenToEnd)
{
    Start();
    // A job that ends at once may end before the UI thread waits; one that calls the UI thread
    // ends after. Neither wait may miss its end.
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        const bool calls = i % 2 == 1;
        EXPECT_EQ(JobRunner::RunOnWorker(
                      [&] {
                          if (calls)
                              panel()->SetProgress(i);
                          return calls;
                      },
                      *panel()),
                  calls);
        EXPECT_FALSE(panel()->JobRunning());
    }
    EXPECT_EQ(view()->ProgressBar()->value(), 49);
}

}  // namespace
