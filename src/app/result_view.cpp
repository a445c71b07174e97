#include "app/result_view.h"

#include <QFontMetricsF>
#include <QPlainTextEdit>
#include <QProgressBar>

#include "app/app_texts.h"

namespace {
const ui::ControlTemplate kTemplate101[] = {
    {CKELBRIView::kProgressId, ui::ControlKind::ProgressBar, nullptr, 7, 222, 333, 14},
    {CKELBRIView::kTabId, ui::ControlKind::TabControl, nullptr, 7, 7, 333, 211},
};
}  // namespace

QFont CKELBRIView::PageFont()
{
    // A Chinese character exactly as wide as two Latin ones, which the reports' blank padding
    // counts on; an even pixel size keeps both widths whole pixels.
    QFont font;
    font.setFamilies({QStringLiteral("Noto Sans Mono CJK SC"),
                      QStringLiteral("WenQuanYi Zen Hei Mono"),
                      QStringLiteral("DejaVu Sans Mono")});
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    font.setPixelSize(12);
    return font;
}

CKELBRIView::CKELBRIView(QWidget* parent) : ui::FormView(kTemplateId, 347, 244, parent)
{
    setObjectName(QStringLiteral("CKELBRIView"));
    BuildTemplate(kTemplate101);
    ui::TabControl* tabs = GetDlgItem<ui::TabControl>(kTabId);
    connect(tabs, &ui::TabControl::selChange, this, &CKELBRIView::ShowSelectedPage);
}

void CKELBRIView::DoDataExchange(ui::DataExchange& dx)
{
    ui::DDX_Control(dx, kProgressId, progress_);
    ui::DDX_Control(dx, kTabId, tabs_);
}

void CKELBRIView::OnInitialUpdate()
{
    ui::FormView::OnInitialUpdate();
    if (setUp_)
        return;
    // The pages sit inside the tab control, below its row of tabs.
    const QRect client = tabs_->rect();
    const QRect area(QPoint(client.left() + 2, client.top() + 23),
                     QPoint(client.right() - 3, client.bottom() - 3));
    for (std::size_t i = 0; i < pages_.size(); ++i) {
        auto* page = new QPlainTextEdit(tabs_);
        ui::SetControlId(page, kPageIds[i]);
        page->setLineWrapMode(QPlainTextEdit::NoWrap);
        // Tab moves on, as in a form: a listing gets no tab character typed into it by the way.
        page->setTabChangesFocus(true);
        page->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        page->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        page->setAccessibleName(QString::fromUtf8(app_texts::kPageTitles[i]));
        page->setGeometry(area);
        page->setFont(PageFont());
        // The listings: one tab stop every 24 dialog units. The option reports pad their columns
        // with blanks for stops 24 characters apart, which no smaller stop lines up.
        const bool optionPage = i >= 2;  // tabs 2 and 3
        page->setTabStopDistance(
            optionPage ? 24 * QFontMetricsF(page->font()).horizontalAdvance(u'0') : Units().X(24));
        pages_[i] = page;
    }
    for (int i = 0; i < 4; ++i)
        tabs_->InsertItem(i, QString::fromUtf8(app_texts::kPageTitles[i]));
    tabs_->SetCurSel(0);
    for (std::size_t i = 0; i < pages_.size(); ++i)
        pages_[i]->setVisible(i == 0);
    progress_->setRange(0, 90);
    progress_->setValue(0);
    SetResize(kTabId, 0, 0, 1, 1);
    SetResize(kProgressId, 0, 1, 1, 1);
    setUp_ = true;
}

void CKELBRIView::ShowSelectedPage()
{
    const int selected = tabs_ ? tabs_->GetCurSel() : -1;
    if (selected < 0 || selected > 3 || pages_[0] == nullptr)
        return;
    for (std::size_t i = 0; i < pages_.size(); ++i)
        pages_[i]->setVisible(static_cast<int>(i) == selected);
}

void CKELBRIView::WritePage(int tab, const QString& text)
{
    if (tab < 0 || tab > 3 || pages_[static_cast<std::size_t>(tab)] == nullptr)
        return;
    ui::SetEditText(pages_[static_cast<std::size_t>(tab)], text);
    ShowSelectedPage();
}

void CKELBRIView::SetProgressPos(int position)
{
    if (progress_)
        ui::SetProgressPos(progress_, position);
}

void CKELBRIView::OnSize()
{
    if (tabs_ == nullptr)
        return;
    const QRect client = tabs_->rect();
    for (QPlainTextEdit* page : pages_) {
        if (page == nullptr)
            continue;
        page->setGeometry(client.left() + 2, client.top() + 23,
                          (client.right() + 1 - 3) - (client.left() + 2),
                          (client.bottom() + 1 - 2) - (client.top() + 23));
    }
}
