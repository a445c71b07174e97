// Our layer in place of the class library: dialog units, lookup by id, the lists' rules, the data
// exchange, modal dialogs through the test hook, the file-dialog filters.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <gtest/gtest.h>

#include "app/ui_layer.h"
#include "support/owners/scripted_owner.h"

using namespace ui;

namespace {

// A small form used both by FormFixture and by TestDialog. The order of its rows matters: tests
// reach the widgets as made[row], so made[3] is the check box and made[5] the group box, and the
// focus is expected to follow the rows. Rows 11 and 12 are the two sorts of list, one that keeps
// the order of adding and one that sorts.
const ControlTemplate kForm[] = {
    {10, ControlKind::Label, "名称：", 5, 5, 30, 8},
    {11, ControlKind::ComboEdit, nullptr, 40, 4, 60, 40, 10},
    {12, ControlKind::ComboSorted, nullptr, 40, 20, 60, 40},
    {13, ControlKind::CheckBox, "校验", 5, 36, 40, 10},
    {14, ControlKind::Edit, nullptr, 5, 50, 80, 12},
    {15, ControlKind::GroupBox, "连接", 2, 2, 120, 70},
    {1, ControlKind::DefaultButton, "OK", 5, 75, 40, 14},
    {2, ControlKind::Button, "Cancel", 50, 75, 40, 14},
};

// The members are initialised in the order they are declared, and that order is needed: the form
// must exist before the controls are created on it, and the controls before the two lists can be
// looked up by id. The pointers own nothing; the widgets belong to the form as its children.
struct FormFixture : ::testing::Test {
    QWidget form;
    std::vector<QWidget*> made = CreateControls(&form, DialogUnits(DialogFont()), kForm);
    QComboBox* list = GetDlgItem<QComboBox>(&form, 11);
    QComboBox* sorted = GetDlgItem<QComboBox>(&form, 12);
};

TEST(DialogUnitsTest, ConvertWithTheFontsAverageWidthAndHeight)
{
    const QFont font = DialogFont();
    const DialogUnits units(font);
    const QFontMetrics metrics(font);
    // The average width of the 52 letters, rounded to the nearest pixel in whole numbers: a total
    // of 364 gives 364 / 26 = 14, then (14 + 1) / 2 = 7; a total of 390, 7.5 on average, gives (15
    // + 1) / 2 = 8.
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    EXPECT_EQ(units.BaseX(), (letters / 26 + 1) / 2);
    EXPECT_EQ(units.BaseY(), metrics.height());
    // Four horizontal units make one base width and eight vertical units one base height.
    EXPECT_EQ(units.X(4), units.BaseX());
    EXPECT_EQ(units.Y(8), units.BaseY());
    // Width and height are converted on their own, not as the difference of two converted edges,
    // which could differ by a pixel through rounding.
    EXPECT_EQ(units.Rect(7, 7, 333, 211),
              QRect(units.X(7), units.Y(7), units.X(333), units.Y(211)));
}

TEST_F(FormFixture, ControlsKeepIdsPlacesTabOrderAndAccessibleNames)
{
    // An ASSERT, as the loop indexes kForm and made with the same number.
    ASSERT_EQ(made.size(), std::size(kForm));
    const DialogUnits units(DialogFont());
    for (std::size_t i = 0; i < made.size(); ++i) {
        EXPECT_EQ(GetDlgItem(&form, kForm[i].id), made[i]);
        EXPECT_EQ(ControlId(made[i]), kForm[i].id);
        EXPECT_EQ(made[i]->pos(), units.Rect(kForm[i].x, kForm[i].y, 1, 1).topLeft());
    }
    EXPECT_EQ(GetDlgItem(&form, 99), nullptr);
    // The list is named by the label beside it; the check box by its own caption.
    EXPECT_EQ(list->accessibleName(), QStringLiteral("名称："));
    EXPECT_EQ(made[3]->accessibleName(), QStringLiteral("校验"));
    // Focus follows the template: list 11, list 12, check box, edit, OK, Cancel.
    auto next = [&](QWidget* w) {
        // Steps over widgets that the layer did not return, such as inner parts of a control, and
        // over labels and the group box, which take no focus.
        do
            w = w->nextInFocusChain();
        while (std::find(made.begin(), made.end(), w) == made.end() ||
               w->focusPolicy() == Qt::NoFocus);
        return w;
    };
    EXPECT_EQ(next(list), sorted);
    EXPECT_EQ(next(sorted), made[3]);
    EXPECT_EQ(next(made[3]), made[4]);
    // Row 5, the group box, lies between the two and is skipped.
    EXPECT_EQ(next(made[4]), made[6]);
    // The group box lies below the controls it frames and takes no clicks.
    EXPECT_TRUE(made[5]->testAttribute(Qt::WA_TransparentForMouseEvents));
    // Qt paints siblings in the order of the child list, so the first child lies at the bottom.
    // The group box is row 5 of the template and has to be moved there, or it would cover controls
    // made before it.
    EXPECT_EQ(form.children().indexOf(made[5]), 0);
}

TEST_F(FormFixture, ListsSelectNothingOnTheirOwnAndSortByText)
{
    // The names are compared as text with case ignored: com10 comes before COM2 because '1' sorts
    // before '2', and the second COM3 is kept beside the first.
    for (const char* name : {"COM5", "COM3", "com10", "COM2", "COM3"})
        AddString(sorted, QString::fromLatin1(name));
    QStringList order;
    for (int i = 0; i < sorted->count(); ++i)
        order << sorted->itemText(i);
    EXPECT_EQ(order, (QStringList{"com10", "COM2", "COM3", "COM3", "COM5"}));
    // A QComboBox selects its first item by itself when it was empty before the insertion; the
    // layer must leave -1 instead.
    EXPECT_EQ(GetCurSel(sorted), -1);

    AddString(list, "VR51-S");
    AddString(list, "VR51-M");
    EXPECT_EQ(GetCurSel(list), -1);
    EXPECT_EQ(list->itemText(1), "VR51-M");  // unsorted lists keep the order of adding
    // An item is selected first, so that the checks after ResetContent show the selection going
    // away together with the items.
    SetCurSel(list, 1);
    ResetContent(list);
    EXPECT_EQ(list->count(), 0);
    EXPECT_EQ(GetCurSel(list), -1);
}

TEST_F(FormFixture, TypingIntoAListDropsItsSelection)
{
    for (const char* rate : {"9600", "115200"})
        AddString(list, rate);
    SetCurSel(list, 0);
    list->lineEdit()->setFocus();
    list->lineEdit()->selectAll();
    // QComboBox keeps its current index while its edit field is typed into, so 9600 would still
    // count as selected. The layer has to drop the selection for GetCurSel to agree with the text
    // shown.
    QTest::keyClicks(list->lineEdit(), "57600");
    EXPECT_EQ(GetCurSel(list), -1);
    EXPECT_EQ(GetComboEditText(list), "57600");
}

TEST_F(FormFixture, ExchangeFollowsTheListAndCheckBoxRules)
{
    // All three begin with VR5, which lets the cases below show that the first match wins.
    for (const char* m : {"VR51-S", "VR51-M", "VR57-M"})
        AddString(list, m);
    AddString(sorted, "9600");
    AddString(sorted, "115200");
    struct Case {
        const char* text;
        int selected;  // -1: no item matched
        const char* editText;
    } cases[] = {
        {"vr51-m", 1, "VR51-M"},  // first item that begins with it, case ignored
        {"VR5", 0, "VR51-S"},
        {"XYZ", -1, "XYZ"},  // no match: into the edit field
    };
    for (const Case& c : cases) {
        // Clears what the previous case selected. Without it XYZ, which matches nothing, could
        // still show index 0 left by VR5.
        SetCurSel(list, -1);
        // The flag gives the direction: false copies variables into the controls, true copies the
        // controls back into the variables.
        DataExchange load(&form, false);
        QString value = QString::fromUtf8(c.text);
        DDX_CBString(load, 11, value);
        EXPECT_EQ(GetCurSel(list), c.selected) << c.text;
        EXPECT_EQ(GetComboEditText(list), QString::fromUtf8(c.editText)) << c.text;
    }

    // A text exchanged with a list sets its edit field and selects nothing.
    QString rate = "115200";
    DataExchange load(&form, false);
    // 115200 is an item of this list, so DDX_CBString would have selected it; DDX_Text must not.
    DDX_Text(load, 12, rate);
    EXPECT_EQ(GetCurSel(sorted), -1);
    EXPECT_EQ(GetComboEditText(sorted), "115200");

    int check = 1;
    DDX_Check(load, 13, check);
    EXPECT_TRUE(GetDlgItem<QCheckBox>(&form, 13)->isChecked());
    GetDlgItem<QCheckBox>(&form, 13)->setChecked(false);
    GetDlgItem<QLineEdit>(&form, 14)->setText("typed");
    DataExchange save(&form, true);
    // Neither 0 nor 1, so the 0 expected below can have come just from the exchange.
    check = 7;
    QString text;
    DDX_Check(save, 13, check);
    DDX_Text(save, 14, text);
    EXPECT_EQ(check, 0);
    EXPECT_EQ(text, "typed");

    // A failed exchange ends it: the control gets its text selected, later calls do nothing.
    DataExchange failing(&form, true);
    failing.Fail(14);
    QString untouched = "kept";
    DDX_Text(failing, 14, untouched);
    EXPECT_TRUE(failing.failed);
    EXPECT_EQ(untouched, "kept");
    // The text is still the one typed above: the failed exchange selects it but does not change
    // it.
    EXPECT_EQ(GetDlgItem<QLineEdit>(&form, 14)->selectedText(), "typed");
}

TEST(EditTextTest, CrLfTravelsThroughTheControl)
{
    QPlainTextEdit edit;
    // The control keeps line ends as a single \n, while the layer's callers work with CR LF. Tabs,
    // leading blanks and the empty line must come through unchanged both ways.
    SetEditText(&edit, "    a\r\n\r\n   b\tc");
    EXPECT_EQ(edit.toPlainText(), "    a\n\n   b\tc");
    EXPECT_EQ(GetEditText(&edit), "    a\r\n\r\n   b\tc");
}

TEST(ProgressTest, PositionsOutsideTheRangeShowAsItsEnds)
{
    QProgressBar bar;
    bar.setRange(0, 90);
    // QProgressBar ignores a value outside its range and keeps the old position, so SetProgressPos
    // has to clamp. The order shows it: -3 follows 45, and without clamping the bar would stay at
    // 45 instead of going to 0.
    for (auto [set, shown] : {std::pair{101, 90}, {0, 0}, {45, 45}, {-3, 0}}) {
        SetProgressPos(&bar, set);
        EXPECT_EQ(bar.value(), shown) << set;
    }
}

// A dialog over kForm with two exchanged fields. The fields live in the object and keep their
// values from one DoModal to the next, while the window and its controls are built anew for each
// run.
class TestDialog : public Dialog {
public:
    explicit TestDialog(WindowOwner& owner) : Dialog(owner, 200, 130, 95, "测试", kForm) {}
    QString name = "VR51-M";
    int checked = 1;
    int initCount = 0;

protected:
    // One function serves both directions; dx knows which way to copy.
    void DoDataExchange(DataExchange& dx) override
    {
        DDX_Text(dx, 14, name);
        DDX_Check(dx, 13, checked);
    }
    bool OnInitDialog() override
    {
        // Counts the runs, to show that a repeated DoModal initialises the dialog again.
        ++initCount;
        return Dialog::OnInitDialog();
    }
};

TEST(DialogTest, ModalRunsBuildTheWindowAfreshAndEndThroughTheButtons)
{
    ScriptedOwner owner;
    TestDialog dialog(owner);
    struct Case {
        const char* how;
        int result;
        const char* nameAfter;
    } cases[] = {{"ok", IDOK, "typed"}, {"cancel", IDCANCEL, "typed"}, {"esc", IDCANCEL, "typed"}};
    for (const Case& c : cases) {
        // Set for each case because it uses c to choose the way out. The dialog is ended through
        // its real buttons or the Escape key, not by the hook itself.
        owner.modal = [&](Dialog& d) {
            EXPECT_EQ(d.Window()->windowTitle(), QStringLiteral("测试"));
            EXPECT_EQ(d.Window()->size(), DialogUnits(DialogFont()).Size(130, 95));
            auto* edit = d.GetDlgItem<QLineEdit>(14);
            // The first run finds VR51-M here; the later ones find "typed", which the OK run
            // stored in the field.
            EXPECT_EQ(edit->text(), dialog.name);  // the fields went into the controls
            edit->setText("typed");
            if (std::string(c.how) == "ok")
                d.GetDlgItem<QPushButton>(IDOK)->click();
            else if (std::string(c.how) == "cancel")
                d.GetDlgItem<QPushButton>(IDCANCEL)->click();
            else
                QTest::keyClick(d.Window(), Qt::Key_Escape);
            EXPECT_TRUE(d.Ended());
            // What the hook returns becomes the result of DoModal, so the codes checked below are
            // those the buttons and Escape set.
            return d.ModalResult();
        };
        EXPECT_EQ(dialog.DoModal(), c.result) << c.how;
        EXPECT_EQ(dialog.name, QString::fromUtf8(c.nameAfter)) << c.how;
        // The window is gone after the run, so code that needs a control must reach it while the
        // dialog is up.
        EXPECT_EQ(dialog.Window(), nullptr);
    }
    EXPECT_EQ(dialog.initCount, 3);
}

TEST(FileDialogTest, FiltersAndTheScriptedSeam)
{
    // The names of the filters are shown as they are written.
    EXPECT_EQ(NameFilters("HEX(*.hex)|*.hex||"), QStringList{"HEX(*.hex)"});
    EXPECT_EQ(NameFilters("BIN Files (*bin)|*bin|HEX File (*hex)|*hex||"),
              (QStringList{"BIN Files (*bin)", "HEX File (*hex)"}));
    // A name without its patterns gets them; one whose parentheses say otherwise too.
    EXPECT_EQ(NameFilters("A|*.a;*.b||"), QStringList{"A (*.a *.b)"});
    EXPECT_EQ(NameFilters("Text (*.txt)|*.txt;*.log||"), QStringList{"Text (*.txt) (*.txt *.log)"});
    EXPECT_TRUE(NameFilters("").isEmpty());

    ScriptedOwner owner;
    ScriptedFileDialogs& scripted = owner.files;
    // One answer for the two dialogs asked for below: accepted, with a path and filter index 1.
    scripted.answers.push_back({true, "/tmp/x.hex", 1});
    BrowseEdit browse;
    // The spies are connected before the first Browse, so they count the signals of all three
    // calls.
    QSignalSpy chosen(&browse, &BrowseEdit::pathChosen);
    QSignalSpy changed(&browse, &BrowseEdit::textChanged);
    browse.Browse();  // not in file mode yet: no dialog
    EXPECT_TRUE(scripted.requests.empty());
    browse.SetDlgOpenFile("HEX(*.hex)|*.hex||", owner);
    browse.Browse();
    browse.Browse();  // no answer left: cancelled, text kept
    // The call before SetDlgOpenFile left no request; the cancelled one did, so two are recorded.
    ASSERT_EQ(scripted.requests.size(), 2u);
    EXPECT_FALSE(scripted.requests[0].save);
    EXPECT_EQ(scripted.requests[0].filter, "HEX(*.hex)|*.hex||");
    EXPECT_EQ(browse.Text(), "/tmp/x.hex");
    // One signal of each sort, from the accepted dialog; cancelling emits neither.
    EXPECT_EQ(chosen.count(), 1);
    EXPECT_EQ(changed.count(), 1);
}

TEST(PlatformOwnerTest, TheSaveDialogShowsTheFiltersAsNamedAndReportsTheChosenOne)
{
    QTemporaryDir folder;
    PlatformOwner owner;
    FileDialogRequest request;
    request.save = true;
    request.filter = "BIN Files (*bin)|*bin|HEX File (*hex)|*hex||";
    request.initialPath = folder.path();
    QStringList shown;
    // RunFileDialog blocks until the dialog closes, so the steps are queued beforehand and run in
    // the dialog's own event loop.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        shown = dialog->nameFilters();
        // value(1) gives an empty string if there is no second filter, where an index would stop
        // the program.
        dialog->selectNameFilter(shown.value(1));
        dialog->selectFile(folder.filePath("dump"));
        // accept is protected in QFileDialog; calling it by name through the meta-object reaches
        // it all the same.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    const FileDialogResult result = owner.RunFileDialog(nullptr, request);
    EXPECT_EQ(shown, (QStringList{"BIN Files (*bin)", "HEX File (*hex)"}));
    EXPECT_TRUE(result.accepted);
    EXPECT_EQ(result.path, folder.filePath("dump"));
    // Filter indexes count from 1, so the second filter is 2.
    EXPECT_EQ(result.filterIndex, 2);
}

TEST(PlatformOwnerTest, TheFileDialogsColumnsHaveRoomForWhatTheyHold)
{
    QTemporaryDir folder;
    // One real file gives the columns something to hold; an empty folder would leave just the
    // headers to measure.
    QFile file(folder.filePath("firmware.hex"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(":00000001FF\n");
    file.close();
    PlatformOwner owner;
    FileDialogRequest request;
    request.filter = "HEX(*.hex)|*.hex||";
    request.initialPath = folder.path();
    std::vector<std::pair<int, int>> widths;  // per column: the width it has, the one it needs
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        auto* tree = dialog->findChild<QTreeView*>();
        ASSERT_NE(tree, nullptr);
        // The file model reads the folder in the background, so the row is not there as soon as
        // the dialog opens. Measuring before it arrives would miss the width of its texts.
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return tree->model()->rowCount(tree->rootIndex()) == 1; }, 5000));
        QApplication::processEvents();
        // The width needed is the larger of the contents' and the header's. The cast is for
        // access: sizeHintForColumn is public in QAbstractItemView but protected in QTreeView.
        for (int column = 0; column < tree->header()->count(); ++column)
            widths.emplace_back(
                tree->header()->sectionSize(column),
                std::max(static_cast<QAbstractItemView*>(tree)->sizeHintForColumn(column),
                         tree->header()->sectionSizeHint(column)));
        QMetaObject::invokeMethod(dialog, "reject");
    });
    owner.RunFileDialog(nullptr, request);
    ASSERT_EQ(widths.size(), 4u);  // name, size, type, date
    for (std::size_t column = 0; column < widths.size(); ++column)
        EXPECT_GE(widths[column].first, widths[column].second) << "column " << column;
}

TEST(PlatformOwnerTest, AQuestionsDefaultButtonIsTheMessagesDefaultAnswer)
{
    PlatformOwner owner;
    // Both answers are tried, so a box that made the same button the default regardless of the
    // message would fail one pass.
    for (MessageAnswer answer : {MessageAnswer::Yes, MessageAnswer::No}) {
        Message question;
        question.text = "要替换它吗？";
        question.buttons = MessageButtons::YesNo;
        question.icon = MessageIcon::Question;
        question.defaultAnswer = answer;
        QString defaultText;
        // Enter in the box, as the user presses it, once the box is up.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            // Read while the box is up; the text outlives it in defaultText and is checked after
            // ShowMessage returns.
            defaultText = box->defaultButton() ? box->defaultButton()->text() : QString();
            QTest::keyClick(box, Qt::Key_Return);
        });
        EXPECT_EQ(owner.ShowMessage(question), answer);
        EXPECT_FALSE(defaultText.isEmpty());
    }
}

}  // namespace
