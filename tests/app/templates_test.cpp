// Every control of the panel, result view, output log and about box: id, kind, text, place,
// accessible name, the lists' items, and the state the panel starts in.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <algorithm>

#include "app/app_texts.h"
#include "app/about_dlg.h"
#include "app_fixture.h"
#include "serial/serial.h"

namespace {

// What a table row expects its widget to be; KindMatches turns it into a Qt class. Two kinds ask
// for a state as well: List is a combo box that is editable, Log a plain text edit that is
// read-only.
enum Kind { Label, Group, Button, Check, Browse, List, Progress, Tabs, Log };

// One row of an expected template. The place and size are in dialog units, not pixels;
// ExpectTemplate converts them with the form's own units, so the tables hold for whatever dialog
// font is in use.
struct Expected {
    int id;
    Kind kind;
    const char* text;
    int x, y, cx, cy;
    const char* accessibleName;
};

// Template 130, as the panel's table lists it, in tab order.
const Expected kPanel[] = {
    {1018, Label, "下载文件：", 21, 97, 41, 8, "下载文件："},
    {1000, Browse, "", 65, 94, 156, 14, "下载文件："},
    {1001, List, "", 65, 74, 48, 30, "器件："},
    {1017, Label, "器件：", 21, 76, 25, 8, "器件："},
    {1003, Button, "开始编程", 33, 158, 50, 36, "开始编程"},
    {1004, Button, "擦除芯片", 79, 118, 50, 14, "擦除芯片"},
    {1005, Button, "读FLASH", 189, 118, 50, 14, "读FLASH"},
    {1007, Check, "编程Options", 104, 164, 57, 10, "编程Options"},
    {1008, Button, "设置 Options", 24, 118, 50, 14, "设置 Options"},
    {1006, Button, "器件信息", 134, 118, 50, 14, "器件信息"},
    {1012, Group, "连接", 7, 7, 242, 52, "连接"},
    {1015, Label, "串口：", 21, 21, 25, 8, "串口："},
    {1011, List, "", 65, 36, 48, 30, "波特率："},
    {1016, Label, "波特率：", 21, 37, 33, 8, "波特率："},
    {1013, Group, "编程", 7, 61, 242, 152, "编程"},
    {1020, Label, "复位模式：", 21, 222, 41, 8, "复位模式："},
    {1019, List, "", 65, 220, 162, 169, "复位模式："},
    {1021, Group, "编程选项", 19, 144, 222, 59, "编程选项"},
    {1022, Check, "校验", 104, 174, 32, 10, "校验"},
    {1023, Check, "编程后执行", 104, 184, 56, 10, "编程后执行"},
    {1025, Check, "编程FLASH", 104, 154, 53, 10, "编程FLASH"},
    {1002, List, "", 66, 19, 48, 30, "串口："},
};

// The text to compare with a row's text. Push buttons and check boxes share the QAbstractButton
// branch. An editable combo box yields an empty string whatever its edit field holds, so list 1011
// matches "" although it starts with 115200; the start values have checks of their own. Progress
// bar, tabs and log fall through to the empty result.
QString TextOf(QWidget* w)
{
    if (auto* l = qobject_cast<QLabel*>(w))
        return l->text();
    if (auto* g = qobject_cast<QGroupBox*>(w))
        return g->title();
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        return b->text();
    if (auto* e = qobject_cast<ui::BrowseEdit*>(w))
        return e->Text();
    if (auto* c = qobject_cast<QComboBox*>(w))
        return c->lineEdit() ? QString() : c->currentText();
    return {};
}

// The casts accept derived classes too, so a control may be a subclass of the Qt class named here.
bool KindMatches(QWidget* w, Kind kind)
{
    switch (kind) {
    case Label:
        return qobject_cast<QLabel*>(w) != nullptr;
    case Group:
        return qobject_cast<QGroupBox*>(w) != nullptr;
    case Button:
        return qobject_cast<QPushButton*>(w) != nullptr;
    case Check:
        return qobject_cast<QCheckBox*>(w) != nullptr;
    case Browse:
        return qobject_cast<ui::BrowseEdit*>(w) != nullptr;
    case List:
        return qobject_cast<QComboBox*>(w) && qobject_cast<QComboBox*>(w)->isEditable();
    case Progress:
        return qobject_cast<QProgressBar*>(w) != nullptr;
    case Tabs:
        return qobject_cast<ui::TabControl*>(w) != nullptr;
    case Log:
        return qobject_cast<QPlainTextEdit*>(w) && qobject_cast<QPlainTextEdit*>(w)->isReadOnly();
    }
    return false;
}

// Checks a form against its table in two passes: first the widgets one by one, collecting those
// that can take the focus in table order, then the focus chain between neighbours in that
// collection. The order of the rows is therefore part of what is tested.
void ExpectTemplate(const ui::FormView& form, std::span<const Expected> controls)
{
    const ui::DialogUnits& units = form.Units();
    std::vector<QWidget*> focusable;
    for (const Expected& e : controls) {
        SCOPED_TRACE(e.id);
        QWidget* w = form.GetDlgItem(e.id);
        // A failed ASSERT leaves this function but not the test that called it; the focus pass is
        // then skipped and the caller goes on.
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(KindMatches(w, e.kind));
        EXPECT_EQ(TextOf(w), QString::fromUtf8(e.text));
        const QRect rect = units.Rect(e.x, e.y, e.cx, e.cy);
        EXPECT_EQ(w->pos(), rect.topLeft());
        EXPECT_EQ(w->width(), rect.width());
        // The closed box may be as high as the dropped-down rectangle but no higher: adding 1
        // turns "less than" into "at most".
        if (e.kind != List)  // a list's template height is its dropped-down height
            EXPECT_EQ(w->height(), rect.height());
        else
            EXPECT_LT(w->height(), rect.height() + 1);
        EXPECT_EQ(w->accessibleName(), QString::fromUtf8(e.accessibleName));
        // A control that passes its focus on to an inner widget is represented by that widget,
        // since it is the one the keyboard really reaches.
        QWidget* target = w->focusProxy() ? w->focusProxy() : w;
        if (target->focusPolicy() != Qt::NoFocus)
            focusable.push_back(target);
    }
    // Keyboard focus follows the template's order.
    for (std::size_t i = 0; i + 1 < focusable.size(); ++i) {
        // The bound i + 1 < size() also covers an empty collection, where size() - 1 would wrap
        // round to a huge number.
        QWidget* w = focusable[i]->nextInFocusChain();
        // Stops that are not rows of the table are passed over: widgets without a focus policy,
        // those that hand the focus to a proxy, and tool buttons such as the file field's browse
        // button, which has no row of its own.
        while (w->focusPolicy() == Qt::NoFocus || w->focusProxy() != nullptr ||
               qobject_cast<QToolButton*>(w))
            w = w->nextInFocusChain();
        EXPECT_EQ(w, focusable[i + 1]) << "after " << ui::ControlId(focusable[i]);
    }
}

QStringList Items(QComboBox* combo)
{
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    return items;
}

class TemplateTest : public AppFixture {};

TEST_F(TemplateTest, ProgramPanelControlsItemsAndStartState)
{
    Start();
    ExpectTemplate(*panel(), kPanel);
    EXPECT_EQ(panel()->Form()->minimumSize(), panel()->Units().Size(256, 247));

    // 115200 is the tenth item, yet the index is -1: the start value stands in the edit field as
    // text and selects nothing. The device list below differs, as its first item really is
    // selected.
    auto* rate = panel()->GetDlgItem<QComboBox>(1011);
    EXPECT_EQ(Items(rate),
              (QStringList{"600", "1200", "4800", "9600", "14400", "19200", "38400", "57600",
                           "76800", "115200", "128000", "230400", "256000", "460800"}));
    EXPECT_EQ(rate->currentIndex(), -1);
    EXPECT_EQ(rate->lineEdit()->text(), "115200");
    auto* device = panel()->GetDlgItem<QComboBox>(1001);
    EXPECT_EQ(Items(device), (QStringList{"VR51-S", "VR51-M", "VR57-M"}));
    EXPECT_EQ(device->currentIndex(), 0);
    auto* reset = panel()->GetDlgItem<QComboBox>(1019);
    // An ASSERT, because the loop below reads item texts by index up to this count.
    ASSERT_EQ(reset->count(), kResetModeCount);
    for (int i = 0; i < kResetModeCount; ++i)
        EXPECT_EQ(reset->itemText(i), QString::fromUtf8(kResetModeTexts[i]));
    EXPECT_EQ(reset->currentIndex(), 0);
    // The doubled backslash is C++ escaping; the control shows a single one.
    EXPECT_EQ(reset->currentText(), QStringLiteral("不使用DTR\\RTS控制"));

    // The check boxes from the fields: 1, 1, 1, and the run-after box cleared.
    for (auto [id, checked] : {std::pair{1025, true}, {1007, true}, {1022, true}, {1023, false}})
        EXPECT_EQ(panel()->GetDlgItem<QCheckBox>(id)->isChecked(), checked) << id;
    EXPECT_EQ(panel()->fields.firstAddress, -1);
    EXPECT_EQ(panel()->fields.length, 0);
    EXPECT_TRUE(panel()->fileField->InFileMode());
    for (int id : CDlgProgramView::kLockedControls)
        EXPECT_TRUE(panel()->GetDlgItem(id)->isEnabled()) << id;
}

TEST_F(TemplateTest, ResultViewOutputLogAndAboutBox)
{
    Start();
    const Expected result[] = {
        {1076, Progress, "", 7, 222, 333, 14, ""},
        {1077, Tabs, "", 7, 7, 333, 211, ""},
    };
    // The view has grown past its template in the frame; the anchors moved the controls, so the
    // template places are checked on a fresh view.
    CKELBRIView fresh;
    ExpectTemplate(fresh, result);
    const Expected log134[] = {{1075, Log, "", 7, 0, 350, 79, "Output"}};
    CDlgOutputView freshLog;
    ExpectTemplate(freshLog, log134);

    ASSERT_EQ(view()->TabControl()->GetItemCount(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(view()->TabControl()->ItemText(i), QString::fromUtf8(app_texts::kPageTitles[i]));
        EXPECT_EQ(ui::ControlId(view()->Page(i)),
                  CKELBRIView::kPageIds[static_cast<std::size_t>(i)]);
        EXPECT_EQ(view()->Page(i)->parentWidget(), view()->TabControl());
        EXPECT_FALSE(view()->Page(i)->isReadOnly());
        if (i < 2) {  // the option pages' stops are the alignment test's
            EXPECT_EQ(view()->Page(i)->tabStopDistance(), view()->Units().X(24));
        }
    }
    EXPECT_EQ(view()->TabControl()->GetCurSel(), 0);
    EXPECT_EQ(view()->ProgressBar()->minimum(), 0);
    EXPECT_EQ(view()->ProgressBar()->maximum(), 90);
    EXPECT_EQ(view()->ProgressBar()->value(), 0);

    owner.modal = [](ui::Dialog& d) {
        const ui::DialogUnits units(ui::DialogFont());
        EXPECT_EQ(d.Window()->windowTitle(), "About KELBRI");
        EXPECT_EQ(d.Window()->size(), units.Size(235, 55));
        EXPECT_EQ(d.GetDlgItem<QLabel>(CAboutDlg::IDC_VERSION)->text(), "KELBRI Version 1.0");
        EXPECT_EQ(d.GetDlgItem(CAboutDlg::IDC_VERSION)->pos(), units.Rect(40, 10, 1, 1).topLeft());
        EXPECT_EQ(d.GetDlgItem(CAboutDlg::IDC_SECOND_LINE)->pos(),
                  units.Rect(40, 25, 1, 1).topLeft());
        EXPECT_FALSE(d.GetDlgItem<QLabel>(CAboutDlg::IDC_ICON)->pixmap().isNull());
        auto* ok = d.GetDlgItem<QPushButton>(ui::IDOK);
        EXPECT_EQ(ok->text(), QString::fromUtf8("确定"));  // in a Chinese window
        EXPECT_TRUE(ok->isDefault());
        EXPECT_EQ(ok->geometry(), units.Rect(178, 7, 50, 16));
        ok->click();
        return d.ModalResult();
    };
    frame()->OnAppAbout();
}

// The control the keyboard focus is in: its template id, 0 for the browse button of the file
// field; -1 outside every template.
int FocusedControl()
{
    // May be null when no widget has the focus; the cast then yields null, the loop makes no pass
    // and the result is -1.
    QWidget* w = QApplication::focusWidget();
    // Asked before the climb below, which would find the file field as the button's parent and
    // report 1000 for both, so a walk could not tell the field from its button.
    if (qobject_cast<QToolButton*>(w) && w->parentWidget() &&
        ui::ControlId(w->parentWidget()) == CDlgProgramView::IDC_FILE)
        return 0;
    // The focus often sits in an inner widget, such as the line edit of a list. Climbing to the
    // nearest ancestor with an id gives the control that the template knows.
    for (; w != nullptr; w = w->parentWidget()) {
        if (ui::ControlId(w) != 0)
            return ui::ControlId(w);
    }
    return -1;
}

TEST_F(TemplateTest, TabGoesRoundThePanelInTemplateOrder)
{
    Start(true);
    frame()->activateWindow();
    // Key presses move the focus as they do for a user once the window is active, and activation
    // is asynchronous, so the test waits for it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame()));
    // Every control that takes the keyboard, in template order (the file field's browse button
    // beside it), and round again to the first.
    const std::vector<int> order = {1000, 0,    1001, 1003, 1004, 1005, 1007, 1008,
                                    1006, 1011, 1019, 1022, 1023, 1025, 1002, 1000};
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "Tab" : "Shift+Tab");
        // Both directions start from the file field. That fits because the order begins and ends
        // with 1000, so its reverse does as well.
        panel()->fileField->LineEdit()->setFocus();
        std::vector<int> walked = {FocusedControl()};
        for (std::size_t i = 1; i < order.size(); ++i) {
            // The receiver is looked up anew for each key, since the previous one moved the focus.
            // Fifteen presses after the start give the sixteen entries of the order.
            QTest::keyClick(QApplication::focusWidget(), forward ? Qt::Key_Tab : Qt::Key_Backtab,
                            forward ? Qt::NoModifier : Qt::ShiftModifier);
            walked.push_back(FocusedControl());
        }
        std::vector<int> expected = order;
        if (!forward)
            std::reverse(expected.begin(), expected.end());
        // Backwards the walk reads 1000, 1002, 1025, 1023 and so on to 1001, 0, 1000.
        EXPECT_EQ(walked, expected);
    }
}

}  // namespace
