// The output log's modes and the result view's pages, tabs, progress bar and resizing.
#include <QApplication>
#include <QDockWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QTabBar>
#include <QTest>
#include <QTextLayout>

#include "app_fixture.h"
#include "options/options.h"

namespace {

// The tests write through the frame, panel, view or log and then read the Qt controls behind them,
// so they cover the path from call to screen. Text is compared in two forms: CR LF through
// GetEditText, single \n through toPlainText.
class ViewsTest : public AppFixture {};

TEST_F(ViewsTest, EachLogModeChangesTheKeptTextAndTheControl)
{
    Start();
    // The steps build on one another. An inline text is appended as it is; an entry also gets two
    // line ends and three blanks, which indent whatever comes next. Clearing keeps four blanks in
    // outputText while the control is empty; they reach the control with the next append. Mode 7
    // is none of the modes and changes nothing.
    struct Step {
        int mode;
        const char* text;
        const char* outputText;  // after the step
        const char* shown;       // what the control holds, with CR LF
    } steps[] = {
        {OutputClear, "", "    ", ""},
        {OutputInline, "擦除 ... ", "    擦除 ... ", "    擦除 ... "},
        {OutputEntry, "完成", "    擦除 ... 完成\r\n\r\n   ", "    擦除 ... 完成\r\n\r\n   "},
        {OutputInline, "a", "    擦除 ... 完成\r\n\r\n   a", "    擦除 ... 完成\r\n\r\n   a"},
        {OutputInline, "b", "    擦除 ... 完成\r\n\r\n   ab", "    擦除 ... 完成\r\n\r\n   ab"},
        {7, "ignored", "    擦除 ... 完成\r\n\r\n   ab", "    擦除 ... 完成\r\n\r\n   ab"},
        {OutputClear, "", "    ", ""},
        {OutputEntry, "完成", "    完成\r\n\r\n   ", "    完成\r\n\r\n   "},
    };
    for (const Step& s : steps) {
        // Goes in through the frame, while both checks look at the log view the text must arrive
        // in.
        frame()->WriteOutput(QString::fromUtf8(s.text), s.mode);
        EXPECT_EQ(log()->outputText, QString::fromUtf8(s.outputText)) << s.mode << s.text;
        EXPECT_EQ(ui::GetEditText(log()->LogControl()), QString::fromUtf8(s.shown));
    }
    // The example: four spaces and "完成" on the first line, a blank line, three spaces last.
    EXPECT_EQ(log()->LogControl()->toPlainText().split('\n'), (QStringList{"    完成", "", "   "}));
    EXPECT_TRUE(log()->LogControl()->isReadOnly());
}

TEST_F(ViewsTest, LogScrollsToItsEndAfterEveryAppend)
{
    Start(true);
    for (int i = 0; i < 200; ++i)
        log()->AppendOutput(QStringLiteral("line %1").arg(i), OutputEntry);
    QScrollBar* bar = log()->LogControl()->verticalScrollBar();
    // Makes sure the lines overflow the control; with nothing to scroll, value and maximum would
    // both be 0 and the next check would prove nothing.
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(ViewsTest, TabsShowExactlyTheirPage)
{
    Start(true);
    // isVisible is true just when the widget and its ancestors are shown, so the frame has to be
    // on the screen for this test.
    auto visible = [&] {
        std::vector<bool> v;
        for (int i = 0; i < 4; ++i)
            v.push_back(view()->Page(i)->isVisible());
        return v;
    };
    EXPECT_EQ(visible(), (std::vector<bool>{true, false, false, false}));
    for (int tab = 0; tab < 4; ++tab) {
        view()->TabControl()->Bar()->setCurrentIndex(tab);  // as a click does
        std::vector<bool> expected(4, false);
        expected[static_cast<std::size_t>(tab)] = true;
        EXPECT_EQ(visible(), expected) << tab;
    }
    // Writing the Option Read page while tab 0 is selected keeps the Write page in view.
    view()->TabControl()->Bar()->setCurrentIndex(0);
    view()->WritePage(PageOptionRead, "a\r\nb");
    EXPECT_EQ(visible(), (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(ui::GetEditText(view()->Page(PageOptionRead)), "a\r\nb");
    // Pages can be typed into.
    QTest::keyClicks(view()->Page(PageWrite), "x");
    EXPECT_EQ(view()->Page(PageWrite)->toPlainText(), "x");
}

TEST_F(ViewsTest, TabLeavesAPageAsWrittenAndTheViewKeepsTheFocus)
{
    Start(true);
    frame()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame()));
    // Holds tabs and CR LF, so a Tab key taken as input by the page would show up as a changed
    // listing.
    const QString listing = "0800-0000\t01 02\r\n0800-0010\tFF FF";
    view()->WritePage(PageWrite, listing);
    QPlainTextEdit* page = view()->Page(PageWrite);
    QWidget* tabs = view()->TabControl()->Bar();
    page->setFocus();
    // Round the view's two stops, the tab row and the page shown, either way; the listing stays.
    for (const auto& [key, modifier] :
         {std::pair{Qt::Key_Tab, Qt::NoModifier}, std::pair{Qt::Key_Backtab, Qt::ShiftModifier}}) {
        // The first press leaves the page for the tab row, the second comes back. With two stops
        // both directions make the same trip.
        QTest::keyClick(QApplication::focusWidget(), key, modifier);
        EXPECT_EQ(QApplication::focusWidget(), tabs);
        QTest::keyClick(QApplication::focusWidget(), key, modifier);
        EXPECT_EQ(QApplication::focusWidget(), page);
    }
    EXPECT_EQ(ui::GetEditText(page), listing);
    // Selecting and copying still work.
    QTest::keyClick(page, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(page, Qt::Key_C, Qt::ControlModifier);
    // selectedText separates lines with the Unicode paragraph separator where toPlainText uses \n,
    // so it is replaced before the comparison.
    EXPECT_EQ(page->textCursor().selectedText().replace(QChar::ParagraphSeparator, '\n'),
              page->toPlainText());
}

// Where the characters at `positions` of `line` begin, in pixels, on a page laid out as the page
// lays it out.
std::vector<double> XsOf(const QPlainTextEdit* page, const QString& line,
                         const std::vector<int>& positions)
{
    QTextLayout layout(line, page->font());
    layout.setTextOption(page->document()->defaultTextOption());
    layout.beginLayout();
    QTextLine row = layout.createLine();
    row.setLineWidth(100000);
    layout.endLayout();
    std::vector<double> xs;
    for (int position : positions)
        xs.push_back(row.cursorToX(position));
    return xs;
}

// Where each column after a tab begins.
std::vector<double> ColumnStarts(const QPlainTextEdit* page, const QString& line)
{
    std::vector<int> starts;
    for (int i = 0; i + 1 < line.size(); ++i)
        if (line[i] == '\t' && line[i + 1] != '\t')
            starts.push_back(i + 1);
    return XsOf(page, line, starts);
}

// Where the value and the two sector columns begin on a line of the English report, which is
// laid out in spaces.
std::vector<double> EnglishColumnStarts(const QPlainTextEdit* page, const QString& line)
{
    int value = static_cast<int>(line.indexOf(QLatin1Char(':'))) + 1;
    while (value < line.size() && line[value] == QLatin1Char(' '))
        ++value;
    return XsOf(page, line,
                {value, static_cast<int>(line.indexOf(QStringLiteral("Sector"))),
                 static_cast<int>(line.lastIndexOf(QStringLiteral("Sector")))});
}

TEST_F(ViewsTest, OptionReportColumnsLineUpOnBothOptionPages)
{
    OptionBytes ones{};
    ones.fill(0xFF);
    OptionBytes zeros{};
    // The Chinese report lines up with its blanks and tabs; the English one is laid out again
    // for its own labels, values and sector columns.
    for (const char* language : {"en", "zh"}) {
        SCOPED_TRACE(language);
        if (app)
            Stop();
        arguments = {QStringLiteral("kelbri"), QStringLiteral("--lang"),
                     QString::fromUtf8(language)};
        Start(true);
        for (int tab : {PageOptionWrite, PageOptionRead}) {
            for (const OptionBytes& bytes : {EncodeOptionBytes(OptionSettings{}), ones, zeros}) {
                view()->WritePage(tab, QString::fromStdString(RenderOptionReport(bytes)));
                QPlainTextEdit* page = view()->Page(tab);
                const QStringList rows = page->toPlainText().split('\n');
                ASSERT_GE(rows.size(), 8);
                const bool english = language[0] == 'e';
                const auto starts = english ? EnglishColumnStarts : ColumnStarts;
                const std::vector<double> first = starts(page, rows[0]);
                ASSERT_EQ(first.size(), english ? 3u : 4u);
                for (int r = 1; r < 8; ++r) {
                    EXPECT_EQ(starts(page, rows[r]), first)
                        << tab << ": " << rows[r].toStdString();
                    EXPECT_EQ(english, !rows[r].contains(QLatin1Char('\t')));
                }
            }
        }
    }
    // Chinese characters are two Latin ones wide, which the blanks of the reports count on.
    const QFontMetricsF metrics(view()->Page(PageOptionWrite)->font());
    EXPECT_EQ(metrics.horizontalAdvance(QString::fromUtf8("读保护级别：")),
              metrics.horizontalAdvance(QStringLiteral("STANDBY 0123")));
    view()->TabControl()->Bar()->setCurrentIndex(PageOptionWrite);
    view()->WritePage(
        PageOptionWrite,
        QString::fromStdString(RenderOptionReport(EncodeOptionBytes(OptionSettings{}))));
    SaveScreenshot(frame(), QStringLiteral("option_write_page.png"));
}

TEST_F(ViewsTest, ProgressShowsFullAboveTheRangeAndEmptyAtZero)
{
    Start();
    // Set on the panel and read from the view's bar. The 45 between the high values and 0 shows
    // that the bar moves within its range too.
    for (auto [position, shown] : {std::pair{100, 90}, {101, 90}, {45, 45}, {0, 0}}) {
        panel()->SetProgress(position);
        EXPECT_EQ(view()->ProgressBar()->value(), shown) << position;
    }
}

TEST_F(ViewsTest, ARepeatedInitialUpdateAddsNothing)
{
    Start();
    view()->WritePage(PageRead, "kept");
    // Counted before the repeated updates, to compare with the count after them.
    const auto pages = view()->TabControl()->findChildren<QPlainTextEdit*>().size();
    for (int i = 0; i < 3; ++i)
        frame()->InitialUpdateFrame();
    EXPECT_EQ(view()->TabControl()->GetItemCount(), 4);
    EXPECT_EQ(view()->TabControl()->findChildren<QPlainTextEdit*>().size(), pages);
    EXPECT_EQ(pages, 4);
    EXPECT_EQ(ui::GetEditText(view()->Page(PageRead)), "kept");
}

TEST_F(ViewsTest, ResizingKeepsThePagesInsideTheTabsAndTheBarAtTheBottom)
{
    Start(true);
    const int barHeight = view()->ProgressBar()->height();
    // Larger, smaller and larger again, so that errors adding up from one resize to the next would
    // show.
    for (QSize size : {QSize(1400, 900), QSize(900, 700), QSize(1600, 1000)}) {
        frame()->resize(size);
        QApplication::processEvents();
        // The tab control's own rectangle starts at 0,0, the coordinates its child pages are
        // placed in.
        const QRect tabs = view()->TabControl()->rect();
        for (int i = 0; i < 4; ++i) {
            const QRect page = view()->Page(i)->geometry();
            EXPECT_EQ(page.topLeft(), QPoint(2, 23));
            // QRect::right() and bottom() name the last pixel inside, here on both sides, so the
            // differences are plain insets: 3 pixels at the right, 2 at the bottom.
            EXPECT_EQ(page.right(), tabs.right() - 3);
            EXPECT_EQ(page.bottom(), tabs.bottom() - 2);
        }
        QProgressBar* bar = view()->ProgressBar();
        EXPECT_EQ(bar->height(), barHeight);
        // The gap below the bar stays what the template gave it.
        const ui::DialogUnits& units = view()->Units();
        // bottom() is the last row inside the bar, hence the extra 1: in a form 500 high with
        // bottom() at 489, 500 - 489 - 1 = 10 rows stay free. On the right, the three heights are
        // converted one by one, because converting the 8 units left over in one go could round
        // differently.
        EXPECT_EQ(view()->Form()->height() - bar->geometry().bottom() - 1,
                  units.Y(244) - units.Y(222) - units.Y(14));
        EXPECT_EQ(bar->geometry().right(), view()->TabControl()->geometry().right());
    }
}

}  // namespace
