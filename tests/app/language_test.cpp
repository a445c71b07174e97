// The window's language: how it is chosen, the catalogues, English everywhere in an English
// window (and fitting the templates drawn for Chinese), Chinese everywhere in a Chinese one.
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QSettings>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include <unistd.h>

#include "app/about_dlg.h"
#include "app/command_bars.h"
#include "app/language.h"
#include "app/production_pane.h"
#include "app_fixture.h"
#include "support/child_process.h"
#include "support/expected_texts.h"
#include "vchip/vchip.h"

namespace {

// Works on single UTF-16 units. The first range takes in the CJK ideographs and their punctuation,
// the last the full-width forms, so one left-over full-width comma "，" (U+FF0C) in an otherwise
// English text is enough to report it.
bool HasChinese(const QString& text)
{
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 0x2E80 && u <= 0x9FFF) || (u >= 0x3000 && u <= 0x303F) ||
            (u >= 0xFF00 && u <= 0xFFEF))
            return true;
    }
    return false;
}

// Walks submenus depth first and appends to the caller's list. Separators and actions without tips
// add empty strings, which do no harm because HasChinese is false for them.
void AddMenuTexts(const QList<QAction*>& actions, QStringList& texts)
{
    for (QAction* action : actions) {
        texts << action->text() << action->toolTip() << action->statusTip();
        if (action->menu())
            AddMenuTexts(action->menu()->actions(), texts);
    }
}

// Every text a user can see in `root` and under it.
QStringList ShownTexts(QWidget* root)
{
    // Gathers by widget type without asking whether a widget is visible, so hidden pages and
    // closed panes are searched as well.
    QStringList texts;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    // findChildren returns descendants only, so the root is added by hand; otherwise a dialog's
    // own window title would be missed.
    widgets.prepend(root);
    for (QWidget* w : widgets) {
        texts << w->windowTitle() << w->toolTip() << w->accessibleName() << w->statusTip();
        if (auto* label = qobject_cast<QLabel*>(w))
            texts << label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(w))
            texts << button->text();
        if (auto* group = qobject_cast<QGroupBox*>(w))
            texts << group->title();
        if (auto* combo = qobject_cast<QComboBox*>(w)) {
            // The current text is taken apart from the items, because an editable combo box can
            // hold typed text that matches none of them.
            texts << combo->currentText();
            for (int i = 0; i < combo->count(); ++i)
                texts << combo->itemText(i) << combo->itemData(i, Qt::ToolTipRole).toString();
        }
        if (auto* tabs = qobject_cast<QTabBar*>(w)) {
            for (int i = 0; i < tabs->count(); ++i)
                texts << tabs->tabText(i);
        }
        if (auto* table = qobject_cast<QTableWidget*>(w)) {
            // A column whose header was never set has a null header item, hence the test before it
            // is read. Only the headers are gathered here, not the cells.
            for (int c = 0; c < table->columnCount(); ++c)
                if (table->horizontalHeaderItem(c))
                    texts << table->horizontalHeaderItem(c)->text();
        }
        if (auto* list = qobject_cast<QListWidget*>(w)) {
            for (int i = 0; i < list->count(); ++i)
                texts << list->item(i)->text();
        }
        if (auto* edit = qobject_cast<QLineEdit*>(w))
            texts << edit->text();
        if (auto* edit = qobject_cast<QPlainTextEdit*>(w))
            texts << edit->toPlainText();
        if (auto* bar = qobject_cast<QMenuBar*>(w))
            AddMenuTexts(bar->actions(), texts);
    }
    return texts;
}

QStringList ChineseAmong(const QStringList& texts)
{
    // Keeps the offending texts themselves, so that a failed test can print them. The same caption
    // often turns up as text and as tooltip, so duplicates are dropped.
    QStringList found;
    for (const QString& text : texts) {
        if (HasChinese(text))
            found << text;
    }
    found.removeDuplicates();
    return found;
}

// What of a control's text is cut off: its caption, each line of a label, each item of a list,
// measured in the control's font against the room the style gives it.
QStringList CutTexts(QWidget* w)
{
    // One entry for each text that needs more pixels than it has. The branches go by widget type,
    // and a widget of a type not handled here gives an empty list. Word wrap is not taken into
    // account, so a wrapped label has to be judged by its height instead.
    QStringList cut;
    const QFontMetrics metrics(w->font());
    // Takes the text by value because it strips the mnemonic marks before measuring. An "&" is
    // removed unless another follows it, so "&Open" is measured as "Open" and "A && B" as "A & B",
    // as they are drawn.
    auto check = [&](QString text, int room) {
        text.remove(QRegularExpression(QStringLiteral("&(?!&)")));
        const int need = metrics.horizontalAdvance(text);
        if (need > room)
            cut << QStringLiteral("%1 \"%2\": needs %3 px, has %4")
                       .arg(w->objectName(), text)
                       .arg(need)
                       .arg(room);
    };
    QStyle* style = w->style();
    if (auto* label = qobject_cast<QLabel*>(w)) {
        for (const QString& line : label->text().split(QLatin1Char('\n')))
            check(line, label->contentsRect().width());
    } else if (auto* box = qobject_cast<QCheckBox*>(w)) {
        // The style works out the room from an option filled in from the live widget, so the
        // indicator's space is already taken off and the result follows the style in use.
        QStyleOptionButton option;
        option.initFrom(box);
        option.text = box->text();
        check(box->text(),
              style->subElementRect(QStyle::SE_CheckBoxContents, &option, box).width());
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        const QRect contents =
            style->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        // Two pixels are held back from the style's contents rectangle, so a caption that would
        // exactly fill it already counts as cut.
        check(button->text(), contents.width() - 2);
    } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
        // The title's room is the width of the box less 16 px: a box 200 px wide allows a title of
        // 184 px.
        check(group->title(), group->width() - 16);
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.editable = combo->isEditable();
        const QRect field = style->subControlRect(QStyle::CC_ComboBox, &option,
                                                  QStyle::SC_ComboBoxEditField, combo);
        // Each item is measured, not just the selected one, since a user can bring any of them
        // into the edit field.
        for (int i = 0; i < combo->count(); ++i)
            check(combo->itemText(i), field.width());
    }
    return cut;
}

// The controls of the templates under `root`: those that carry an id.
QStringList CutTemplateTexts(QWidget* root)
{
    // Children without an id are left out, so the inner widgets that Qt builds for its own
    // controls are not measured. The root itself is not measured either.
    QStringList cut;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (ui::ControlId(w) != 0)
            cut << CutTexts(w);
    }
    return cut;
}

// A bad line 2 and a good file, as the file field loads them.
constexpr const char* kBadHex = ":020000040800F2\n:0400000001020304F0\n:00000001FF\n";

// Runs the application against a virtual chip in a chosen language and collects what it shows.
// Boxes and file dialogs are recorded by the base fixture's seams, while modal dialogs are looked
// at through owner.modal during the time they are open.
class LanguageTest : public AppFixture {
protected:
    // Announces the chip's pseudo-terminal in a file named after this process, then starts with
    // --lang. Both have to be in place before Start; the temporary stream is closed at the end of
    // its statement, so the file is complete by then.
    void StartOnChip(const char* language)
    {
        std::ofstream(std::filesystem::path(roots.announcementFolder) /
                      (std::to_string(getpid()) + ".port"))
            << chip.SlavePath() << "\n";
        arguments = {QStringLiteral("kelbri"), QStringLiteral("--lang"),
                     QString::fromUtf8(language)};
        Start(true);
    }
    // Sets the text and then calls the field's handler directly, so the load happens here without
    // any focus change or key press.
    void LoadFile(const std::string& path)
    {
        panel()->fileField->SetText(QString::fromStdString(path));
        panel()->OnFileFieldEditingFinished();
    }
    // The boxes' texts, captions and details, and the file dialogs' captions.
    QStringList BoxTexts() const
    {
        QStringList texts;
        for (const Message& m : messages.messages)
            texts << QString::fromStdString(m.text) << QString::fromStdString(m.caption)
                  << QString::fromStdString(m.detail);
        for (const ui::FileDialogRequest& r : fileDialogs.requests)
            texts << r.title;
        return texts;
    }
    // Everything the options dialog, the about box and the customise sheet show.
    QStringList DialogTexts(QStringList* cut = nullptr)
    {
        // The options dialog and the about box come through owner.modal, which reads them and
        // answers Cancel. The customise sheet is only constructed, not run, and its texts are read
        // from the object. With a null `cut` nothing is measured; otherwise the cut texts of the
        // two modal dialogs are appended to it.
        QStringList texts;
        owner.modal = [&](ui::Dialog& dialog) {
            texts << ShownTexts(dialog.Window());
            if (cut)
                *cut << CutTemplateTexts(dialog.Window());
            // The options dialog's tooltips are asked of its own ToolTips() object, in addition to
            // what ShownTexts finds through QWidget::toolTip.
            if (auto* options = dynamic_cast<CDlgOptions*>(&dialog)) {
                for (QWidget* tool : options->ToolTips()->Tools())
                    texts << options->ToolTips()->ToolText(tool);
            }
            return ui::IDCANCEL;
        };
        panel()->OnSetOptions();
        frame()->OnAppAbout();
        // The handler holds references to locals of this method, so it must be taken down before
        // they go out of scope.
        owner.modal = nullptr;
        CustomizeSheet sheet(*frame()->Commands(), frame());
        texts << ShownTexts(&sheet);
        return texts;
    }

    // googletest builds a new fixture object for each test, so no chip state is carried from one
    // test to the next.
    vchip::VirtualChip chip;
};

// The command line beats the saved choice, and the saved choice beats the locale. With neither
// given, a zh locale means Chinese, and so do "C", "POSIX" and an empty locale, which name no
// language at all; other locales mean English.
TEST(LanguageChoice, CommandLineThenProfileThenLocale)
{
    const std::optional<Language> none;
    struct Case {
        std::optional<Language> commandLine, saved;
        const char* locale;
        Language expected;
    } cases[] = {
        {none, none, "zh_CN.UTF-8", Language::Chinese},
        {none, none, "zh_TW", Language::Chinese},
        {none, none, "C", Language::Chinese},
        {none, none, "C.UTF-8", Language::Chinese},
        {none, none, "POSIX", Language::Chinese},
        {none, none, "", Language::Chinese},
        {none, none, "en_US.UTF-8", Language::English},
        {none, none, "de_DE@euro", Language::English},
        {none, Language::English, "zh_CN.UTF-8", Language::English},
        {none, Language::Chinese, "en_GB.UTF-8", Language::Chinese},
        {Language::English, Language::Chinese, "C", Language::English},
        {Language::Chinese, Language::English, "fr_FR", Language::Chinese},
    };
    // The last row shows the whole order: --lang says Chinese, the profile English and the locale
    // French, and Chinese is expected.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(ChooseLanguage(c.commandLine, c.saved, QString::fromUtf8(c.locale)), c.expected);
    }
}

// The value may follow as its own argument or after "=", in either letter case, and is stored in
// lower case. It may stand before or after the file name. A missing or unknown value is an error
// and leaves the language empty.
TEST(LanguageChoice, TheLangOption)
{
    struct Case {
        QStringList arguments;
        CommandLineInfo::Shell shell;
        QString language;
    } cases[] = {
        {{"kelbri", "--lang", "en"}, CommandLineInfo::FileNew, "en"},
        {{"kelbri", "--lang=ZH", "fw.hex"}, CommandLineInfo::FileOpen, "zh"},
        {{"kelbri", "fw.hex", "--lang", "en"}, CommandLineInfo::FileOpen, "en"},
        {{"kelbri", "--lang", "fr"}, CommandLineInfo::Error, ""},
        {{"kelbri", "--lang"}, CommandLineInfo::Error, ""},
        {{"kelbri", "--", "--lang"}, CommandLineInfo::FileOpen, ""},
    };
    // In the last row "--" ends the options, so the "--lang" after it is taken as the name of a
    // file to open and chooses no language.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const CommandLineInfo info = CKELBRIApp::ParseCommandLine(c.arguments);
        EXPECT_EQ(info.shell, c.shell);
        EXPECT_EQ(info.language, c.language);
    }
    EXPECT_EQ(CKELBRIApp::ParseCommandLine({"kelbri", "--lang", "fr"}).error,
              "unknown language 'fr' (zh or en)");
}

// View > Language is kept in the profile and wins over the locale at the next start.
TEST_F(LanguageTest, ViewLanguageIsRememberedInTheProfile)
{
    Start();
    EXPECT_EQ(CurrentLanguage(), Language::Chinese);
    QAction* english = frame()->LanguageMenu()->findChild<QAction*>(QStringLiteral("language_en"));
    ASSERT_NE(english, nullptr);
    EXPECT_FALSE(english->isChecked());
    // Triggering the action is expected to show exactly one box. The language itself is only
    // checked after the next start.
    english->trigger();
    ASSERT_EQ(messages.messages.size(), 1u);  // the note that the next start speaks English
    Stop();
    // Read after Stop through a QSettings of its own, so the check is on what reached the profile
    // file and not on the state of the running application.
    EXPECT_EQ(QSettings(scratch->filePath(QStringLiteral("kelbri.ini")), QSettings::IniFormat)
                  .value(QStringLiteral("Settings/Language")),
              QStringLiteral("en"));

    // The second start uses the same scratch folder and so finds the profile the first one left.
    // The caption and the check mark show that the choice reached both the panel and the menu.
    Start();
    EXPECT_EQ(CurrentLanguage(), Language::English);
    EXPECT_EQ(panel()->GetDlgItem<QPushButton>(CDlgProgramView::IDC_PROGRAM)->text(), "Program");
    EXPECT_TRUE(frame()->LanguageMenu()->findChild<QAction*>("language_en")->isChecked());
}

// Every source text of the window has a finished rendering in both catalogues, with the same
// placeholders, and the committed catalogues hold every text the sources mark.
TEST(Catalogues, EverySourceTextHasBothRenderings)
{
    struct Entry {
        QString translation;
        bool finished = false;
    };
    using Catalogue = std::map<std::pair<QString, QString>, Entry>;  // (context, source)
    // Reads a .ts file into a map. It returns a value, so it can use EXPECT but not ASSERT, which
    // needs a void function; a file that cannot be read gives an empty catalogue along with the
    // failure.
    auto read = [](const QString& path) {
        Catalogue catalogue;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        QXmlStreamReader xml(&file);
        QString context, source;
        // A streaming read: the context's name and the source come before their translation in a
        // .ts file, so the last ones seen form its key. The context stays in force until the next
        // name element.
        while (xml.readNext() != QXmlStreamReader::EndDocument && !xml.hasError()) {
            if (!xml.isStartElement())
                continue;
            if (xml.name() == QLatin1String("name")) {
                context = xml.readElementText();
            } else if (xml.name() == QLatin1String("source")) {
                source = xml.readElementText();
            } else if (xml.name() == QLatin1String("translation")) {
                // The attribute has to be read before readElementText, which moves the reader on
                // to the end tag. Any type at all, whether unfinished, vanished or obsolete, means
                // the rendering does not count as finished.
                const bool unfinished = !xml.attributes().value("type").isEmpty();
                Entry& entry = catalogue[{context, source}];
                entry.translation = xml.readElementText();
                // An empty translation does not count either, even when it carries no type,
                // because the window would then fall back to the source text.
                entry.finished = !unfinished && !entry.translation.isEmpty();
            }
        }
        EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
        return catalogue;
    };

    // What the sources mark today, as lupdate finds it.
    QTemporaryDir scratch;
    QFile list(QStringLiteral(KELBRI_TRANSLATED_SOURCES));
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    // KELBRI_TEXT is added as a further name for QT_TRANSLATE_NOOP, so lupdate also collects texts
    // marked with it. With "+=" the usual name keeps working.
    QStringList lupdate = {QStringLiteral("-tr-function-alias"),
                           QStringLiteral("QT_TRANSLATE_NOOP+=KELBRI_TEXT"),
                           QStringLiteral("-silent")};
    // The list names one source file on each line. A final line break leaves an empty last piece,
    // which lupdate must not get as a file name.
    for (const QByteArray& line : list.readAll().split('\n')) {
        if (!line.isEmpty())
            lupdate << QString::fromUtf8(line);
    }
    // Written to a scratch file, so the committed catalogues are only read and never updated by
    // the test.
    const QString marked = scratch.filePath(QStringLiteral("marked.ts"));
    lupdate << QStringLiteral("-ts") << marked;
    std::vector<std::string> args;
    for (const QString& a : lupdate)
        args.push_back(a.toStdString());
    ChildProcess process(KELBRI_LUPDATE, args);
    const int status = process.Wait(std::chrono::seconds(60));
    ASSERT_EQ(status, 0) << process.err;
    const Catalogue sources = read(marked);
    // Guards the loops below: if lupdate ran but found next to nothing, they would have nothing to
    // compare and would pass.
    ASSERT_GT(sources.size(), 100u);

    // printf conversions and Qt's %1 must survive a rendering, in order.
    const QRegularExpression placeholder(QStringLiteral("%[0-9]*[dXsu]|%[1-9]"));
    // Lists the placeholders in the order they occur: "%02X(Write) -- %02X(Read)" gives %02X,
    // %02X, and "%1: %2" gives %1, %2. As the lists are compared whole, a rendering that swaps,
    // drops or adds one fails.
    auto placeholders = [&](const QString& text) {
        QStringList found;
        for (auto it = placeholder.globalMatch(text); it.hasNext();)
            found << it.next().captured();
        return found;
    };
    for (const char* name : {"kelbri_en.ts", "kelbri_zh_CN.ts"}) {
        SCOPED_TRACE(name);
        const Catalogue catalogue = read(QDir(QStringLiteral(KELBRI_TS_DIR)).filePath(name));
        // Only the keys of the fresh lupdate result matter, as its translations are still empty.
        // The check runs from the sources to the catalogue, so a catalogue entry that the sources
        // no longer mark is not an error.
        for (const auto& [key, unused] : sources) {
            const auto found = catalogue.find(key);
            const std::string what = (key.first + QStringLiteral(": ") + key.second).toStdString();
            if (found == catalogue.end() || !found->second.finished) {
                ADD_FAILURE() << "no rendering of " << what;
                // Carries on after a missing rendering, so that one run names all of them; this
                // also keeps the end iterator from being dereferenced below.
                continue;
            }
            EXPECT_EQ(placeholders(found->second.translation), placeholders(key.second)) << what;
        }
    }
    // English is English throughout.
    for (const auto& [key, entry] :
         read(QDir(QStringLiteral(KELBRI_TS_DIR)).filePath("kelbri_en.ts")))
        EXPECT_FALSE(HasChinese(entry.translation)) << entry.translation.toStdString();
}

// The texts the renderings are keyed by are the C library's own words.
TEST(SystemErrorTexts, AreTheCLibrarysTexts)
{
    // The renderings are found by these exact strings, so a word that differs from strerror's
    // would leave that system error untranslated in a Chinese window.
    for (const SystemErrorText& error : SystemErrorTexts())
        EXPECT_STREQ(std::strerror(error.code), error.text) << error.code;
}

// An English window shows no Chinese anywhere: menus, panes, the panel, the pages, the log, the
// boxes and their details, the file dialogs, the options dialog with its tooltips, the about box
// and the customise sheet; and no text of a template is cut off.
TEST_F(LanguageTest, AnEnglishWindowShowsNoChineseAndNothingIsCutOff)
{
    StartOnChip("en");
    EXPECT_EQ(CurrentLanguage(), Language::English);

    // Boxes: no file, a bad file, then a good one with the option bytes on their page.
    panel()->OnProgram();
    LoadFile(WriteScratchFile("bad.hex", kBadHex));
    LoadFile(WriteScratchFile("missing/none.hex", ""));
    panel()->GetDlgItem<QCheckBox>(CDlgProgramView::IDC_PROGRAM_OPTIONS)->setChecked(true);
    // 300 bytes are more than one block of 256, so the run has to write a second, shorter block as
    // well.
    LoadFile(WriteScratchFile("fw.hex", MakeHex(0x08000000, std::vector<std::uint8_t>(300, 0x5A))));
    // The log of a whole run, a read-back whose save dialog is cancelled, the device info.
    auto* rates = panel()->GetDlgItem<QComboBox>(CDlgProgramView::IDC_RATE);
    // Clearing the selection first makes the typed rate count, rather than an item that was chosen
    // before.
    rates->setCurrentIndex(-1);
    rates->setEditText(QStringLiteral("921600"));
    panel()->OnProgram();
    // Copied now, because the read-back that follows writes to the same log.
    const QString programLog = log()->outputText;
    EXPECT_TRUE(programLog.contains(QStringLiteral("Writing flash ... ")))
        << programLog.toStdString();
    EXPECT_TRUE(programLog.contains(QStringLiteral("done"))) << programLog.toStdString();
    panel()->OnReadFlash();

    QStringList texts = ShownTexts(frame());
    texts << programLog << BoxTexts();
    // Measured while the main window is shown, so the layouts have given the controls their real
    // sizes. The dialogs add their own entries to the same list below.
    QStringList cut = CutTemplateTexts(frame());
    texts << DialogTexts(&cut);
    const QStringList chinese = ChineseAmong(texts);
    EXPECT_TRUE(chinese.isEmpty()) << chinese.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();

    // An empty list of Chinese texts would also come from boxes that never opened. This detail and
    // the "Watchdog:" line on the options page show that there really was something to search.
    bool sawDetail = false;
    for (const Message& m : messages.messages)
        sawDetail = sawDetail || m.detail == "line 2: checksum mismatch";
    EXPECT_TRUE(sawDetail);
    EXPECT_EQ(view()->Page(PageOptionWrite)->toPlainText().contains(QStringLiteral("Watchdog:")),
              true);

    // The measure itself sees a cut caption.
    QLabel narrow(QStringLiteral("Sector 16 WP:"));
    // Thirteen characters cannot fit into 20 px, so exactly one entry is due. Without this, a
    // CutTexts that reported nothing would let the checks above pass unnoticed.
    narrow.resize(20, 12);
    EXPECT_EQ(CutTexts(&narrow).size(), 1);
}

// The production pane in a 1024x700 window, after a board failed with a long reason: inside the
// window, the panel beside it at least as wide as it needs, no text cut or wrapped out of its room,
// no two of its parts over each other.
TEST_F(LanguageTest, TheProductionPaneFitsA1024By700Window)
{
    StartOnChip("en");
    // Leaves a maximised state, if there is one, so that the size asked for next takes effect.
    frame()->showNormal();
    frame()->resize(1024, 700);
    QDockWidget* dock = frame()->Pane(CMainFrame::kProductionPaneId);
    dock->show();
    CProductionPane* pane = frame()->m_pProductionPane;
    LoadFile(WriteScratchFile("fw.hex", MakeHex(0x08000000, std::vector<std::uint8_t>(64, 1))));
    pane->StoreField()->setText(QStringLiteral("sqlite:") +
                                scratch->filePath(QStringLiteral("fit.db")));
    // The command run for the board writes a long sentence to its error output and exits with 3.
    // The board therefore fails, and the pane has a long reason to find room for.
    pane->PerBoardField()->setText(QStringLiteral(
        "echo 'the label printer of this fixture did not answer within the time the line allows "
        "for it, so this board gets no label and no serial number today' >&2; exit 3"));
    for (QCheckBox* box : pane->PortBoxes())
        box->setChecked(true);
    ASSERT_FALSE(pane->PortBoxes().empty());
    ASSERT_TRUE(pane->Start());
    // The run goes on in the background, so the test keeps the event loop turning until the first
    // tile fails. The record may arrive later than the tile's state and is waited for separately.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane->Tiles()[0].state == "FAIL"; }, 20000))
        << pane->Tiles()[0].state.toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return pane->RecordTable()->rowCount() > 0; }, 5000));
    // Qt recalculates layouts through posted events. Delivering them now makes sure that the sizes
    // measured below already allow for the failure text.
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    SaveScreenshot(frame(), QStringLiteral("production_1024x700.png"));

    const QRect window = frame()->rect();
    // The dock's own coordinates start at zero, so its corner is mapped into the window before the
    // two rectangles are compared.
    const QRect paneRect(dock->mapTo(frame(), QPoint(0, 0)), dock->size());
    EXPECT_TRUE(window.contains(paneRect)) << paneRect.right() << " " << paneRect.bottom();
    EXPECT_GE(panel()->width(), panel()->minimumSizeHint().width());
    QStringList cut;
    for (QWidget* w : pane->findChildren<QWidget*>()) {
        // isVisibleTo leaves out parts that are hidden inside the pane, whose sizes may never have
        // been laid out.
        if (!w->isVisibleTo(pane))
            continue;
        auto* label = qobject_cast<QLabel*>(w);
        // A wrapped label may be far wider than its room as a single line. What counts is whether
        // the height it needs at its present width fits.
        if (label && label->wordWrap()) {
            if (label->heightForWidth(label->contentsRect().width()) > label->contentsRect().height())
                cut << QStringLiteral("%1 \"%2\": wrapped past its height")
                           .arg(label->objectName(), label->text());
        } else {
            cut << CutTexts(w);
        }
    }
    EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
    // The pane's parts stand one under the other.
    QWidget* content = pane->findChild<QScrollArea*>(QStringLiteral("productionScroll"))->widget();
    const QList<QWidget*> parts = content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* a : parts) {
        for (QWidget* b : parts) {
            // Comparing the pointers takes each pair once and never a widget with itself. Parts
            // that merely touch do not intersect: one covering rows 0 to 19 and one starting at
            // row 20 are fine.
            if (a < b && a->isVisibleTo(pane) && b->isVisibleTo(pane)) {
                EXPECT_FALSE(a->geometry().intersects(b->geometry()))
                    << a->metaObject()->className() << " " << b->metaObject()->className();
            }
        }
    }
    pane->Stop();
    pane->Stop();
    // The spy sees only signals sent after it is made, and the run may already have ended during
    // Stop. Running() is therefore asked first, and the wait happens only if the run is still
    // going.
    QSignalSpy ended(pane, &CProductionPane::runEnded);
    ASSERT_TRUE(!pane->Running() || ended.wait(20000));
}

// A Chinese window leaves no English of the framework behind: the file dialogs' captions, the
// about box's button, the customise sheet, and the details under the boxes, ours and the
// system's; the texts of the window stay exactly as they are.
TEST_F(LanguageTest, AChineseWindowSpeaksChineseInBoxesDetailsAndDialogs)
{
    StartOnChip("zh");
    LoadFile(WriteScratchFile("bad.hex", kBadHex));
    panel()->fileField->Browse();
    ASSERT_FALSE(messages.messages.empty());
    EXPECT_EQ(messages.messages.front().text, "文件格式错误");
    // The number 2 is carried over into the Chinese sentence, while the text around it is
    // translated.
    EXPECT_EQ(messages.messages.front().detail, "第 2 行：校验和不符");
    ASSERT_EQ(fileDialogs.requests.size(), 1u);
    EXPECT_EQ(fileDialogs.requests[0].title, QString::fromUtf8("打开"));

    QString aboutButton;
    // Reads the button while the about box is open. If the box had no OK button the string would
    // stay empty and the comparison below would fail.
    owner.modal = [&](ui::Dialog& dialog) {
        if (auto* ok = dialog.GetDlgItem<QPushButton>(ui::IDOK))
            aboutButton = ok->text();
        return ui::IDOK;
    };
    frame()->OnAppAbout();
    EXPECT_EQ(aboutButton, QString::fromUtf8("确定"));
    // Built after the language is installed and never shown, as the constructor already sets the
    // title and the captions.
    CustomizeSheet sheet(*frame()->Commands(), frame());
    EXPECT_EQ(sheet.windowTitle(), QString::fromUtf8("自定义"));
    EXPECT_EQ(sheet.AssignButton()->text(), QString::fromUtf8("指定"));
    EXPECT_EQ(panel()->GetDlgItem<QPushButton>(CDlgProgramView::IDC_PROGRAM)->text(),
              QString::fromUtf8("开始编程"));
}

// A detail is taken apart and its pieces are rendered one by one, with numbers, device paths and
// group names kept. In "permission denied (Permission denied); ..." the program's own wording and
// the system's are separate pieces that both become 权限不够. A text with no rendering comes back
// unchanged, and so does an empty one.
TEST(Details, AreRenderedPartByPart)
{
    struct Case {
        const char* detail;
        const char* chinese;
    } cases[] = {
        {"line 2: checksum mismatch", "第 2 行：校验和不符"},
        {"No such file or directory", "没有那个文件或目录"},
        {"line 7: not a hexadecimal digit in column 4", "第 7 行：第 4 列不是十六进制数字"},
        {"permission denied (Permission denied); the device belongs to group \"dialout\": add "
         "your user to it and log in again",
         "权限不够（权限不够）；该设备属于用户组“dialout”：请把您的用户加入该组并重新登录"},
        {"no such device: /dev/pts/7", "没有这个设备：/dev/pts/7"},
        {"Permission denied (read-only file)", "权限不够（只读文件）"},
        {"something we never say", "something we never say"},
        {"", ""},
    };
    InstallLanguage(Language::Chinese);
    for (const Case& c : cases)
        EXPECT_EQ(TranslateDetail(c.detail), QString::fromUtf8(c.chinese)) << c.detail;
    // In English each detail must come back exactly as it went in, including the one that is made
    // up of several parts.
    InstallLanguage(Language::English);
    for (const Case& c : cases)
        EXPECT_EQ(TranslateDetail(c.detail), QString::fromUtf8(c.detail));
    // The installed language belongs to the whole process, so it is taken out again for the tests
    // that run after this one.
    UninstallLanguage();
}

}  // namespace
