/*
 * Drives the options dialog through its own controls and checks its layout, the exchange between
 * settings and controls, the refusal of bad input, and the tooltips. Each test makes a
 * ScriptedDialog and hands Open a callback that plays the user while the window exists, ends the
 * dialog and returns its result. The settings and the recorded boxes belong to the dialog object
 * rather than to its window, so they are compared after Open has returned. ExpectedTemplate and
 * Bindings state the expected ids, places and orders on their own, so a change to the dialog's
 * layout or binding has to be made here too.
 */
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/dlg_options.h"
#include "support/owners/scripted_owner.h"

using namespace ui;

namespace {

// The dialog with an owner of its own that records its boxes and runs it without a modal loop.
struct ScriptedDialog : ScriptedOwner, CDlgOptions {
    // ScriptedOwner is the first base, so it is complete before CDlgOptions receives a reference
    // to it, and it is destroyed after it. Swapping the two bases would break that.
    ScriptedDialog() : CDlgOptions(static_cast<ScriptedOwner&>(*this)) {}
};

// Runs one opening of `dialog`, with `drive` acting on the window in place of the user.
int Open(ScriptedDialog& dialog, const std::function<int(CDlgOptions&)>& drive)
{
    // The hook takes the place of the modal loop. It refers to this call's `drive`, so it is
    // cleared again once DoModal has returned.
    dialog.modal = [&](Dialog&) {
        dialog.Window()->activateWindow();
        // Keyboard focus needs an active window; without this wait the checks on focusWidget() and
        // the typed keys would depend on timing.
        EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.Window()));
        return drive(dialog);
    };
    const int result = dialog.DoModal();
    dialog.modal = nullptr;
    return result;
}

// The loops over Bindings rely on a null result for an id that is not a list, and then treat the
// control as an edit field.
QComboBox* OptionList(CDlgOptions& d, int id)
{
    return d.GetDlgItem<QComboBox>(id);
}
QLineEdit* Field(CDlgOptions& d, int id)
{
    return d.GetDlgItem<QLineEdit>(id);
}
// The id must be that of a push button in the open window, as the result is used unchecked.
void Click(CDlgOptions& d, int id)
{
    d.GetDlgItem<QPushButton>(id)->click();
}

// Replaces what a list's edit field shows by typing, as the user does.
void TypeInto(QComboBox* list, const QString& text)
{
    list->lineEdit()->setFocus();
    // With everything selected, the first typed character replaces the old text instead of adding
    // to it.
    list->lineEdit()->selectAll();
    // An empty text has no character that could replace the selection, so a key press has to
    // remove it.
    if (text.isEmpty())
        QTest::keyClick(list->lineEdit(), Qt::Key_Delete);
    // Characters such as "系" have no key code of their own, so each one is sent as a key event
    // that carries its text.
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, list->lineEdit(), Qt::Key_unknown, QString(c),
                            Qt::NoModifier);
}

// One control of the template, with its place and size in dialog units. `items` matters for lists
// alone, and a list's cy is not compared. `text` is a bare pointer, so the string behind it must
// outlive the row.
struct Row {
    int id;
    const char* kind;  // "label", "list", "edit", "button"
    const char* text;
    int x, y, cx, cy;
    std::vector<const char*> items;
};

// The template as the dialog's description gives it; the sector rows by their rule.
std::vector<Row> ExpectedTemplate()
{
    // Item 0 is "Enable" in these lists, while the list 1023 below starts with "Disable", so the
    // same index means the opposite there.
    const std::vector<const char*> enable = {"Enable", "Disable"};
    std::vector<Row> rows = {
        {1050, "label", "VDDA 监控使能：", 7, 21, 73, 8, {}},
        {1023, "list", "", 82, 19, 48, 30, {"Disable", "Enable"}},
        {1051, "label", "BOOT 模式：", 7, 45, 73, 8, {}},
        {1024, "list", "", 82, 43, 48, 30, {"内置SRAM", "系统区"}},
        {1052, "label", "STANDBY 复位使能：", 7, 69, 73, 8, {}},
        {1025, "list", "", 82, 67, 48, 30, enable},
        {1055, "label", "STOP 复位使能：", 7, 93, 73, 8, {}},
        {1026, "list", "", 82, 91, 48, 30, enable},
        {1054, "label", "看门狗模式：", 7, 117, 73, 8, {}},
        {1027, "list", "", 82, 115, 48, 30, {"软件", "硬件"}},
        {1056, "label", "读保护级别：", 7, 141, 73, 8, {}},
        {1028, "list", "", 82, 139, 48, 30, {"0", "1", "2"}},
    };
    // The rows keep pointers into these strings, so they have to outlive the function. All sixteen
    // are made before the first c_str() is taken, because a growing vector may move them. A
    // further call refills the vector, after which the rows of an earlier call must not be used.
    static std::vector<std::string> sectorTexts;
    sectorTexts.clear();
    for (int n = 1; n <= 16; ++n)
        sectorTexts.push_back("扇区" + std::to_string(n) + "写保护：");
    // The label ids do not rise with the sector number to the end: sectors 1 to 13 have 1062 to
    // 1074, then 14, 15 and 16 count down from 1061 to 1059.
    const int labelIds[] = {1062, 1063, 1064, 1065, 1066, 1067, 1068, 1069,
                            1070, 1071, 1072, 1073, 1074, 1061, 1060, 1059};
    // Sector 1 stands apart with 1029; sectors 2 to 16 run from 1032 to 1046. The ids 1030 and
    // 1047 on either side belong to the user data fields.
    const int listIds[] = {1029, 1032, 1033, 1034, 1035, 1036, 1037, 1038,
                           1039, 1040, 1041, 1042, 1043, 1044, 1045, 1046};
    for (int n = 1; n <= 16; ++n) {
        const bool right = n <= 8;
        // Sectors 1 to 8 form the right column and 9 to 16 the left, both counted from the bottom
        // up in steps of 24 units. Sectors 1 and 9 are at 189, sectors 8 and 16 at 189 - 24 * 7 =
        // 21.
        const int y = right ? 189 - 24 * (n - 1) : 189 - 24 * (n - 9);
        rows.push_back({labelIds[n - 1],
                        "label",
                        sectorTexts[static_cast<std::size_t>(n - 1)].c_str(),
                        right ? 287 : 152,
                        y,
                        right ? 53 : 57,
                        8,
                        {}});
        rows.push_back({listIds[n - 1], "list", "", right ? 346 : 216, y - 2, 48, 30, enable});
    }
    // The row order is also the expected Tab order, so these stay behind the sector lists: Tab
    // reaches the user data fields after sector 16, although the binding order takes them before
    // sector 1.
    const std::vector<Row> tail = {
        {1057, "label", "用户数据1：", 7, 165, 73, 8, {}},
        {1058, "label", "用户数据2：", 7, 189, 73, 8, {}},
        {1030, "edit", "", 82, 161, 48, 14, {}},
        {1047, "edit", "", 82, 185, 48, 14, {}},
        {1, "button", "应用", 29, 216, 50, 14, {}},
        {2, "button", "取消", 155, 216, 50, 14, {}},
        {1049, "button", "缺省", 283, 216, 74, 14, {}},
    };
    rows.insert(rows.end(), tail.begin(), tail.end());
    return rows;
}

// Every setting away from its default, each list at another item.
OptionSettings Edited()
{
    OptionSettings s;
    s.vddaMonitor = 1;
    s.bootMode = 0;
    s.standbyReset = 0;
    s.stopReset = 0;
    s.watchdog = 1;
    s.readProtection = 2;
    // Neither 300 nor -7 fits into an unsigned byte, so a comparison also shows that the settings
    // keep the whole number entered.
    s.userData1 = 300;
    s.userData2 = -7;
    // Sectors 1, 4, 7, 10, 13 and 16 get item 0 and the others item 1. The uneven pattern makes a
    // binding that is off by one sector show up.
    for (std::size_t k = 0; k < kSectorCount; ++k)
        s.sectorProtect[k] = k % 3 == 0 ? 0 : 1;
    return s;
}

// The 24 lists and fields in binding order, with the setting each one holds.
std::vector<std::pair<int, std::int32_t*>> Bindings(OptionSettings& s)
{
    // The pointers lead into `s`, which must outlive the returned list. The order matters for a
    // refused apply: what stands before the refused control has been taken by then, what follows
    // has not.
    std::vector<std::pair<int, std::int32_t*>> b = {
        {1023, &s.vddaMonitor}, {1024, &s.bootMode},  {1025, &s.standbyReset},
        {1026, &s.stopReset},   {1027, &s.watchdog},  {1028, &s.readProtection},
        {1030, &s.userData1},   {1047, &s.userData2}, {1029, &s.sectorProtect[0]}};
    // Sector 1 is already bound to 1029 above; from here k = 1 gives 1032 and k = 15 gives 1046.
    for (int k = 1; k < 16; ++k)
        b.push_back({1031 + k, &s.sectorProtect[static_cast<std::size_t>(k)]});
    return b;
}

// Waits for `signal` of `sender`, at most `ms` milliseconds.
template <class Sender, class Signal>
bool WaitFor(const Sender* sender, Signal signal, int ms)
{
    // The loop is also the context of the timer and of the connection, so both end with it and a
    // late timeout cannot reach a later wait. A signal sent before the call is missed.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    bool fired = false;
    QObject::connect(sender, signal, &loop, [&] {
        fired = true;
        loop.quit();
    });
    loop.exec();
    // Tells the two ways out of the loop apart: still false when the timer ended it.
    return fired;
}

// Sends the event straight to the widget, so the test does not depend on where the real pointer is
// or on there being one.
void MoveMouseOver(QWidget* widget)
{
    const QPointF local(widget->width() / 2.0, widget->height() / 2.0);
    QMouseEvent move(QEvent::MouseMove, local, widget->mapToGlobal(local), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
}

}  // namespace

TEST(DlgOptions, TemplateHasEveryControlAtItsPlaceWithItsIdAndItems)
{
    ScriptedDialog dialog;
    Open(dialog, [](CDlgOptions& d) {
        QDialog* w = d.Window();
        const DialogUnits du(DialogFont());
        EXPECT_EQ(d.TemplateId(), 131);
        EXPECT_EQ(w->windowTitle(), QStringLiteral("Options"));
        EXPECT_EQ(w->size(), du.Size(401, 237));

        // Collected in row order by the loop below, without the labels, and then compared with the
        // window's focus chain.
        std::vector<QWidget*> focusOrder;
        for (const Row& row : ExpectedTemplate()) {
            SCOPED_TRACE(row.id);
            QWidget* control = d.GetDlgItem(row.id);
            EXPECT_NE(control, nullptr);
            // An ASSERT macro returns without a value, which does not compile in a callback that
            // returns an int. Hence an EXPECT followed by a check of its own, here and for the
            // list below.
            if (control == nullptr)
                continue;
            const QRect at = du.Rect(row.x, row.y, row.cx, row.cy);
            // Place and width are compared for every kind; the height is checked by kind, as a
            // list does not take the height its row gives.
            EXPECT_EQ(control->pos(), at.topLeft());
            EXPECT_EQ(control->width(), at.width());
            const std::string kind = row.kind;
            if (kind == "label") {
                auto* label = qobject_cast<QLabel*>(control);
                EXPECT_NE(label, nullptr);
                EXPECT_EQ(label ? label->text() : QString(), QString::fromUtf8(row.text));
                EXPECT_EQ(control->height(), at.height());
            } else if (kind == "list") {
                auto* list = qobject_cast<QComboBox*>(control);
                EXPECT_NE(list, nullptr);
                if (list == nullptr)
                    continue;
                EXPECT_TRUE(list->isEditable());
                QStringList items;
                for (int i = 0; i < list->count(); ++i)
                    items << list->itemText(i);
                QStringList expected;
                for (const char* item : row.items)
                    expected << QString::fromUtf8(item);
                EXPECT_EQ(items, expected);
                focusOrder.push_back(list);
            } else if (kind == "edit") {
                EXPECT_NE(qobject_cast<QLineEdit*>(control), nullptr);
                EXPECT_EQ(control->height(), at.height());
                focusOrder.push_back(control);
            } else {
                auto* button = qobject_cast<QPushButton*>(control);
                EXPECT_NE(button, nullptr);
                EXPECT_EQ(button ? button->text() : QString(), QString::fromUtf8(row.text));
                EXPECT_EQ(control->height(), at.height());
                focusOrder.push_back(control);
            }
        }
        // Tab goes through the controls in template order.
        for (std::size_t i = 0; i + 1 < focusOrder.size(); ++i) {
            // The focus chain is a ring through the whole window, so the walk ends at the expected
            // control or, when the order is wrong, at the first other Tab stop, which the
            // comparison then reports.
            QWidget* next = focusOrder[i]->nextInFocusChain();
            // Skip what Tab passes over: widgets without tab focus and a list's own edit field.
            while (next != focusOrder[i + 1] &&
                   (!(next->focusPolicy() & Qt::TabFocus) || next->focusProxy() != nullptr ||
                    next->parentWidget() == focusOrder[i]))
                next = next->nextInFocusChain();
            EXPECT_EQ(next, focusOrder[i + 1]) << "after " << ControlId(focusOrder[i]);
        }

        // Row by row the labels sit beside their lists and nothing overlaps.
        const QList<QWidget*> all = w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        for (QWidget* a : all) {
            for (QWidget* b : all) {
                // Comparing the pointers takes each pair once and leaves out a widget paired with
                // itself. Widgets without a control id and hidden ones do not count.
                if (a < b && ControlId(a) && ControlId(b) && a->isVisible() && b->isVisible()) {
                    EXPECT_FALSE(a->geometry().intersects(b->geometry()))
                        << ControlId(a) << " overlaps " << ControlId(b);
                }
            }
        }

        // Saving an image does not create missing folders, so the folder has to exist first.
        QDir().mkpath(KELBRI_SCREENSHOT_DIR);
        EXPECT_TRUE(w->grab().save(KELBRI_SCREENSHOT_DIR "/options_dialog.png"));
        Click(d, IDCANCEL);
        return d.ModalResult();
    });
}

TEST(DlgOptions, SettingsGoIntoTheControlsAndComeBackInBindingOrder)
{
    ScriptedDialog dialog;
    EXPECT_EQ(dialog.settings, OptionSettings{});
    const OptionSettings edited = Edited();

    // Out: each list shows the item of its setting, each field its decimal text.
    dialog.settings = edited;
    dialog.settings.watchdog = -1;  // nothing selected
    Open(dialog, [&](CDlgOptions& d) {
        // A copy, because Bindings hands out writable pointers and the dialog's own settings
        // should not be exposed to them.
        OptionSettings shown = d.settings;
        for (auto [id, value] : Bindings(shown)) {
            SCOPED_TRACE(id);
            if (auto* list = OptionList(d, id))
                EXPECT_EQ(list->currentIndex(), *value);
            else
                EXPECT_EQ(Field(d, id)->text(), QString::number(*value));
        }
        EXPECT_EQ(OptionList(d, 1027)->currentText(), QString());
        Click(d, IDCANCEL);
        return d.ModalResult();
    });

    // Back: "应用" takes every control.
    dialog.settings = OptionSettings{};
    // Serves twice: as the source of what is put into the controls, and as the result to compare
    // with. The watchdog is back at 1 here, not at the -1 of the first half.
    OptionSettings expected = edited;
    const int result = Open(dialog, [&](CDlgOptions& d) {
        for (auto [id, value] : Bindings(expected)) {
            if (auto* list = OptionList(d, id))
                list->setCurrentIndex(*value);
            else
                Field(d, id)->setText(QString::number(*value));
        }
        Click(d, IDOK);
        EXPECT_TRUE(d.Ended());
        return d.ModalResult();
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(dialog.settings, expected);
}

TEST(DlgOptions, AListTakesATypedTextOnlyAsTheItemItNames)
{
    // The VDDA monitor's list holds "Disable", "Enable"; the read protection's "0", "1", "2".
    using S = OptionSettings;
    // A text names an item whatever its case and the blanks around it, and its beginning is
    // enough: "D" stands for "Disable", "系统" for "系统区". "7" and an empty text name nothing and are
    // refused. `setting` says which field the accepted text should change.
    struct Case {
        int list;
        std::int32_t S::*setting;
        const char* typed;
        std::int32_t stored;  // -1: refused
    } cases[] = {
        {1023, &S::vddaMonitor, "enable", 1}, {1023, &S::vddaMonitor, " Enable ", 1},
        {1023, &S::vddaMonitor, "D", 0},      {1024, &S::bootMode, "系统", 1},
        {1028, &S::readProtection, "2", 2},   {1023, &S::vddaMonitor, "7", -1},
        {1028, &S::readProtection, "7", -1},  {1023, &S::vddaMonitor, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.list << " '" << c.typed << "'");
        ScriptedDialog dialog;
        // The default is already 1, the item that "系统" names, so without this the case would pass
        // even if nothing were stored.
        dialog.settings.bootMode = 0;
        const OptionSettings before = dialog.settings;
        const int result = Open(dialog, [&](CDlgOptions& d) {
            TypeInto(OptionList(d, c.list), QString::fromUtf8(c.typed));
            OptionList(d, 1029)->setCurrentIndex(0);  // bound after every one of these lists
            Click(d, IDOK);
            if (c.stored >= 0) {
                EXPECT_TRUE(d.Ended());
                EXPECT_EQ(OptionList(d, c.list)->currentIndex(), c.stored);
                return d.ModalResult();
            }
            // Refused: the dialog stays open on the list, its text selected for retyping.
            EXPECT_FALSE(d.Ended());
            // An editable list's edit field passes its focus to the list, so the list itself is
            // the focus widget.
            EXPECT_EQ(QApplication::focusWidget(), OptionList(d, c.list));
            EXPECT_EQ(OptionList(d, c.list)->lineEdit()->selectedText(),
                      QString::fromUtf8(c.typed));
            Click(d, IDCANCEL);
            return d.ModalResult();
        });
        // Starts from the untouched settings. An accepted text changes its own setting and lets
        // the sector 1 change through as well; after a refusal neither may arrive, which shows
        // that the exchange stopped at the refused list.
        OptionSettings expected = before;
        if (c.stored >= 0) {
            EXPECT_EQ(result, IDOK);
            expected.*c.setting = c.stored;
            expected.sectorProtect[0] = 0;
            EXPECT_EQ(dialog.settings, expected);
            EXPECT_TRUE(dialog.boxes.messages.empty());
        } else {
            EXPECT_EQ(result, IDCANCEL);
            EXPECT_EQ(dialog.settings, expected) << "nothing outside a list reaches the settings";
            // Stops the test here if no box was recorded, before messages[0] is read.
            ASSERT_EQ(dialog.boxes.messages.size(), 1u);
            EXPECT_EQ(dialog.boxes.messages[0].text, "请从列表中选择一项。");
            EXPECT_EQ(dialog.boxes.messages[0].caption, "KELBRI");
        }
    }
}

TEST(DlgOptions, DefaultsResetTheSettingsThemselvesAndCancelKeepsThem)
{
    ScriptedDialog dialog;
    dialog.settings = Edited();
    const int result = Open(dialog, [](CDlgOptions& d) {
        Click(d, CDlgOptions::IDC_DEFAULTS);
        EXPECT_FALSE(d.Ended()) << "the dialog stays open";
        // The button writes the defaults into the settings at once, without waiting for the apply
        // button. That is why the cancel below ends with the defaults and not with the values of
        // Edited().
        EXPECT_EQ(d.settings, OptionSettings{});
        EXPECT_EQ(OptionList(d, 1023)->currentText(), QStringLiteral("Disable"));
        EXPECT_EQ(OptionList(d, 1024)->currentText(), QStringLiteral("系统区"));
        EXPECT_EQ(OptionList(d, 1046)->currentText(), QStringLiteral("Disable"));
        EXPECT_EQ(Field(d, 1030)->text(), QStringLiteral("0"));
        Click(d, IDCANCEL);
        return d.ModalResult();
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(dialog.settings, OptionSettings{});
}

TEST(DlgOptions, CancelEscAndTheCloseBoxLeaveTheSettingsAndPutThemBackIntoTheControls)
{
    const std::vector<std::pair<const char*, std::function<void(CDlgOptions&)>>> ways = {
        {"取消", [](CDlgOptions& d) { Click(d, IDCANCEL); }},
        {"Esc", [](CDlgOptions& d) { QTest::keyClick(d.Window(), Qt::Key_Escape); }},
        {"close box", [](CDlgOptions& d) { d.Window()->close(); }},
    };
    for (const auto& way : ways) {
        const auto& close = way.second;
        SCOPED_TRACE(way.first);
        ScriptedDialog dialog;
        dialog.settings = Edited();
        const int result = Open(dialog, [&](CDlgOptions& d) {
            // Both controls are moved away from the settings, the list from 1 to 0 and the field
            // from 300 to 99, so that the return to 1 and 300 can be seen after closing.
            OptionList(d, 1023)->setCurrentIndex(0);
            Field(d, 1030)->setText("99");
            close(d);
            EXPECT_TRUE(d.Ended());
            // The controls can still be read here, because the window lasts until the callback has
            // returned.
            EXPECT_EQ(OptionList(d, 1023)->currentIndex(), 1);
            EXPECT_EQ(Field(d, 1030)->text(), QStringLiteral("300"));
            return d.ModalResult();
        });
        EXPECT_EQ(result, IDCANCEL);
        EXPECT_EQ(dialog.settings, Edited());
    }
}

TEST(DlgOptions, UserDataWithoutANumberIsRefusedAfterTheEarlierSettingsWereTaken)
{
    ScriptedDialog dialog;
    const RecordingOwner& boxes = dialog.boxes;
    const int result = Open(dialog, [&](CDlgOptions& d) {
        OptionList(d, 1023)->setCurrentIndex(1);
        OptionList(d, 1028)->setCurrentIndex(1);
        // Sector 1 and the field 1047 are bound after the field 1030, so these two changes must
        // not reach the settings, whereas the two list changes above must.
        OptionList(d, 1029)->setCurrentIndex(0);
        Field(d, 1030)->setText("abc");
        Field(d, 1047)->setText("5");
        Click(d, IDOK);
        EXPECT_FALSE(d.Ended()) << "the dialog stays open";
        EXPECT_EQ(QApplication::focusWidget(), Field(d, 1030));
        // The refused text stays in the field and is selected, so the next key typed replaces it.
        EXPECT_EQ(Field(d, 1030)->selectedText(), QStringLiteral("abc"));
        Click(d, IDCANCEL);
        return d.ModalResult();
    });
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].text, "Enter an integer.");
    EXPECT_EQ(boxes.messages[0].caption, "KELBRI");
    EXPECT_EQ(boxes.messages[0].buttons, MessageButtons::Ok);
    // Cancelling ends the dialog but does not undo what the refused apply had already stored, as
    // the comparison below shows.
    EXPECT_EQ(result, IDCANCEL);
    // The six lists bound before the field keep their new values; what follows it does not move.
    OptionSettings expected;
    expected.vddaMonitor = 1;
    expected.readProtection = 1;
    EXPECT_EQ(dialog.settings, expected);
}

TEST(DlgOptions, EnterInAFieldAppliesAsTheOkButtonDoes)
{
    ScriptedDialog dialog;
    const int result = Open(dialog, [&](CDlgOptions& d) {
        Field(d, 1030)->setText("77");
        Field(d, 1030)->setFocus();
        // The key goes to the field, not to the window or the button, so this covers its way from
        // there to the apply action.
        QTest::keyClick(Field(d, 1030), Qt::Key_Return);
        EXPECT_TRUE(d.Ended());
        return d.ModalResult();
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(dialog.settings.userData1, 77);
}

TEST(DlgOptions, UserDataTextsFollowTheReadingRuleAndShowAgainAsDecimal)
{
    // Reading skips leading blanks, accepts a sign and stops at the first character that is not a
    // digit, so "  12abc" gives 12. The encoded value is the low byte: 300 is 0x12C and becomes
    // 0x2C, and both -1 and 255 become 0xFF, although the settings keep them apart.
    struct Case {
        const char* typed;
        std::int32_t stored;
        std::uint8_t encoded;
        const char* shownNext;
    } cases[] = {
        {"-1", -1, 0xFF, "-1"},
        {"255", 255, 0xFF, "255"},
        {"  12abc", 12, 0x0C, "12"},
        {"+300", 300, 0x2C, "300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        ScriptedDialog dialog;
        EXPECT_EQ(Open(dialog,
                       [&](CDlgOptions& d) {
                           Field(d, 1047)->setText(c.typed);
                           Click(d, IDOK);
                           return d.ModalResult();
                       }),
                  IDOK);
        EXPECT_EQ(dialog.settings.userData2, c.stored);
        // Byte 6 of the encoded block carries the second user data value, cut to eight bits.
        EXPECT_EQ(EncodeOptionBytes(dialog.settings)[6], c.encoded);
        // The next opening builds the window afresh from the settings.
        Open(dialog, [&](CDlgOptions& d) {
            // The field is filled from the stored number, not from the text typed before: "+300"
            // comes back as "300".
            EXPECT_EQ(Field(d, 1047)->text(), QString::fromUtf8(c.shownNext));
            EXPECT_EQ(OptionList(d, 1023)->count(), 2) << "items are not added twice";
            Click(d, IDCANCEL);
            return d.ModalResult();
        });
    }
}

TEST(DlgOptions, TooltipsOnTheEightNotifyingLabelsOnly)
{
    ScriptedDialog dialog;
    Open(dialog, [](CDlgOptions& d) {
        // Belongs to the open window, so the pointer must not be used after the callback; the last
        // check of the test finds it null.
        ToolTipControl* tips = d.ToolTips();
        EXPECT_EQ(tips->InitialDelay(), 600);
        EXPECT_EQ(tips->MaxTipWidth(), 500);
        EXPECT_EQ(tips->TipBkColor(), QColor(Qt::white));
        EXPECT_EQ(tips->TipTextColor(), QColor(Qt::black));

        // The labels of the six single settings and of the two user data fields, in the order in
        // which they are registered: 1055 comes before 1054.
        const std::pair<int, const char*> expected[] = {
            {1050, "Disable：关闭 VDDA monitor\nEnable：使能 VDDA monitor"},
            {1051,
             "系统区：当BOOT0=1时，程序从系统区启动\n内置SRAM：当BOOT0=1时，程序从内置SRAM区"
             "启动\n注：当BOOT0=0时，该选项无效，程序从主程序区启动"},
            {1052, "Enable：STANDBY模式时自动产生复位\nDisable：STANDBY模式时不会产生复位"},
            {1055, "Enable：STOP时自动产生复位\nDisable：STOP时不会产生复位"},
            {1054, "软件：WDT须程序启动\n硬件：WDT复位后自动启动"},
            {1056, "0：Flash可读，Option可读\n1：Flash不可读，Option可读\n2：FlashOption不可擦写"},
            {1057, "用户自定义使用"},
            {1058, "用户自定义使用"},
        };
        std::vector<QWidget*> tools;
        for (const auto& [id, text] : expected) {
            tools.push_back(d.GetDlgItem(id));
            EXPECT_EQ(tips->ToolText(d.GetDlgItem(id)), QString::fromUtf8(text)) << id;
        }
        // Comparing the whole list in order also proves that no further control has a tip.
        EXPECT_EQ(tips->Tools(), tools);

        // Hovering a sector label arms nothing.
        MoveMouseOver(d.GetDlgItem(CDlgOptions::SectorLabelId(1)));
        EXPECT_FALSE(tips->Pending());
        EXPECT_EQ(tips->CurrentTool(), nullptr);

        // Hovering "用户数据1：" shows its tip, in its colours, at most 500 pixels wide.
        QWidget* userData1 = d.GetDlgItem(1057);
        MoveMouseOver(userData1);
        EXPECT_TRUE(tips->Pending());
        EXPECT_FALSE(tips->Tip()->isVisible()) << "the tip waits for its delay";
        // The limit lies far above the 600 ms delay, so a slow machine does not fail the test,
        // while a tip that fails to appear still ends the wait.
        EXPECT_TRUE(WaitFor(tips, &ToolTipControl::shown, 5000));
        QLabel* tip = tips->Tip();
        EXPECT_TRUE(tip->isVisible());
        EXPECT_EQ(tip->text(), QStringLiteral("用户自定义使用"));
        EXPECT_EQ(tip->palette().color(QPalette::Window), QColor(Qt::white));
        EXPECT_EQ(tip->palette().color(QPalette::WindowText), QColor(Qt::black));

        // The longest tip keeps its three lines and its width.
        MoveMouseOver(d.GetDlgItem(1051));
        EXPECT_FALSE(tip->isVisible()) << "the old tip goes at once";
        EXPECT_TRUE(WaitFor(tips, &ToolTipControl::shown, 5000));
        EXPECT_LE(tip->width(), 500);
        // The text has two line breaks. The height is a lower bound, since the width limit may
        // wrap a line and add more.
        EXPECT_GE(tip->height(), 3 * tip->fontMetrics().height());
        EXPECT_TRUE(tip->grab().save(KELBRI_SCREENSHOT_DIR "/options_tooltip.png"));

        // Moving off onto a list ends it.
        MoveMouseOver(d.GetDlgItem(1024));
        EXPECT_FALSE(tip->isVisible());
        EXPECT_FALSE(tips->Pending());

        Click(d, IDCANCEL);
        return d.ModalResult();
    });
    EXPECT_EQ(dialog.ToolTips(), nullptr) << "the tooltips go with the window";
}
