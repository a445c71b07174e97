// The controls of our layer (the text field with a browse button, the tab control) and the
// helpers that give combo boxes, progress bars and text fields the platform's semantics.
#include "app/ui_layer.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QResizeEvent>
#include <QStyle>
#include <QStyleOptionTabWidgetFrame>
#include <QTabBar>
#include <QToolButton>

#include <algorithm>

namespace ui {

// ---- BrowseEdit ---------------------------------------------------------------------------------

BrowseEdit::BrowseEdit(QWidget* parent)
    : QWidget(parent), edit_(new QLineEdit(this)), button_(new QToolButton(this))
{
    setFocusProxy(edit_);
    button_->setText(QStringLiteral("..."));
    button_->setAccessibleName(QStringLiteral("..."));
    button_->setEnabled(false);
    button_->setFocusPolicy(Qt::TabFocus);
    connect(edit_, &QLineEdit::textChanged, this, &BrowseEdit::textChanged);
    connect(edit_, &QLineEdit::textEdited, this, &BrowseEdit::textEdited);
    connect(edit_, &QLineEdit::editingFinished, this, &BrowseEdit::editingFinished);
    connect(button_, &QToolButton::clicked, this, &BrowseEdit::Browse);
}

QString BrowseEdit::Text() const
{
    return edit_->text();
}

void BrowseEdit::SetText(const QString& text)
{
    edit_->setText(text);
}

void BrowseEdit::SetDlgOpenFile(const QString& filter, WindowOwner& owner)
{
    fileMode_ = true;
    filter_ = filter;
    owner_ = &owner;
    button_->setEnabled(isEnabled());
}

void BrowseEdit::Browse()
{
    if (!fileMode_)
        return;
    FileDialogRequest request;
    request.filter = filter_;
    request.initialPath = edit_->text();
    const FileDialogResult result = owner_->RunFileDialog(this, request);
    if (!result.accepted)
        return;
    // A chosen path always counts as a change, also when it is the text already there: the
    // file behind it may have changed since.
    const bool same = result.path == edit_->text();
    edit_->setText(result.path);
    if (same)
        emit textChanged(result.path);
    emit pathChosen(result.path);
}

void BrowseEdit::resizeEvent(QResizeEvent*)
{
    const int h = height();
    const int bw = std::min(h + 4, width() / 2);
    edit_->setGeometry(0, 0, width() - bw, h);
    button_->setGeometry(width() - bw, 0, bw, h);
}

void BrowseEdit::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange)
        button_->setEnabled(isEnabled() && fileMode_);
    QWidget::changeEvent(event);
}

// ---- PushButton ---------------------------------------------------------------------------------

void PushButton::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (!enter || event->modifiers() & ~Qt::KeypadModifier) {
        QPushButton::keyPressEvent(event);
        return;
    }
    // A held key presses once: a second programming run is never the repeat of a key.
    if (!event->isAutoRepeat())
        click();
    event->accept();
}

// ---- TabControl ---------------------------------------------------------------------------------

TabControl::TabControl(QWidget* parent) : QWidget(parent), bar_(new QTabBar(this))
{
    bar_->setDrawBase(false);
    bar_->setExpanding(false);
    setFocusProxy(bar_);
    connect(bar_, &QTabBar::currentChanged, this, [this](int) { emit selChange(); });
}

int TabControl::InsertItem(int index, const QString& text)
{
    const QSignalBlocker block(bar_);
    return bar_->insertTab(index, text);
}

int TabControl::GetCurSel() const
{
    return bar_->count() > 0 ? bar_->currentIndex() : -1;
}

void TabControl::SetCurSel(int index)
{
    // Selecting from code notifies nobody, as the platform's tab control does.
    const QSignalBlocker block(bar_);
    if (index >= 0 && index < bar_->count()) {
        bar_->setCurrentIndex(index);
    }
}

int TabControl::GetItemCount() const
{
    return bar_->count();
}

QString TabControl::ItemText(int index) const
{
    return bar_->tabText(index);
}

QTabBar* TabControl::Bar() const
{
    return bar_;
}

void TabControl::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QStyleOptionTabWidgetFrame frame;
    frame.initFrom(this);
    frame.rect = QRect(0, kTabRowHeight, width(), height() - kTabRowHeight);
    frame.shape = QTabBar::RoundedNorth;
    frame.tabBarSize = bar_->sizeHint();
    frame.lineWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
    style()->drawPrimitive(QStyle::PE_FrameTabWidget, &frame, &painter, this);
}

void TabControl::resizeEvent(QResizeEvent*)
{
    bar_->setGeometry(2, 0, std::max(0, width() - 4), kTabRowHeight + 1);
    bar_->raise();
}

// ---- Combo boxes --------------------------------------------------------------------------------

int AddString(QComboBox* combo, const QString& text)
{
    const int selected = combo->currentIndex();
    const QString editText = combo->isEditable() ? combo->lineEdit()->text() : QString();
    int at = combo->count();
    if (combo->property("sorted").toBool()) {
        // Sorted by text without regard to case; an equal text goes after the ones already there.
        at = 0;
        while (at < combo->count() &&
               QString::compare(combo->itemText(at), text, Qt::CaseInsensitive) <= 0)
            ++at;
    }
    const QSignalBlocker block(combo);
    combo->insertItem(at, text);
    // The dropped-down list is wide enough for its longest item, however narrow the box.
    const int wanted = combo->fontMetrics().horizontalAdvance(text) + 32;
    if (combo->view()->minimumWidth() < wanted)
        combo->view()->setMinimumWidth(wanted);
    // Adding an item selects nothing and keeps what the edit field shows.
    if (selected < 0) {
        combo->setCurrentIndex(-1);
        if (combo->isEditable())
            combo->lineEdit()->setText(editText);
    }
    return at;
}

void ResetContent(QComboBox* combo)
{
    const QSignalBlocker block(combo);
    combo->clear();
    combo->setCurrentIndex(-1);
    if (combo->isEditable())
        combo->lineEdit()->clear();
}

int SelectString(QComboBox* combo, const QString& prefix)
{
    for (int i = 0; i < combo->count(); ++i) {
        if (combo->itemText(i).startsWith(prefix, Qt::CaseInsensitive)) {
            SetCurSel(combo, i);
            return i;
        }
    }
    return -1;
}

void SetComboEditText(QComboBox* combo, const QString& text)
{
    const QSignalBlocker block(combo);
    if (combo->currentIndex() >= 0 && combo->itemText(combo->currentIndex()) != text)
        combo->setCurrentIndex(-1);
    if (combo->isEditable())
        combo->lineEdit()->setText(text);
}

QString GetComboEditText(const QComboBox* combo)
{
    if (combo->isEditable())
        return combo->lineEdit()->text();
    return combo->currentIndex() >= 0 ? combo->itemText(combo->currentIndex()) : QString();
}

QString GetLBText(const QComboBox* combo, int index)
{
    return index >= 0 && index < combo->count() ? combo->itemText(index) : QString();
}

void ConnectSelChange(QComboBox* combo, QObject* receiver, std::function<void()> handler)
{
    // Code selects under a signal blocker, and typing drops the selection to none; what is left
    // is the user picking another item.
    QObject::connect(combo, &QComboBox::currentIndexChanged, receiver,
                     [handler = std::move(handler)](int index) {
                         if (index >= 0)
                             handler();
                     });
}

int GetCurSel(const QComboBox* combo)
{
    return combo->currentIndex();
}

void SetCurSel(QComboBox* combo, int index)
{
    // As the platform's list, a selection made from code raises no change notification.
    const QSignalBlocker block(combo);
    combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : -1);
    if (combo->currentIndex() < 0 && combo->isEditable())
        combo->lineEdit()->clear();
}

// ---- Progress bar -------------------------------------------------------------------------------

void SetProgressPos(QProgressBar* bar, int position)
{
    bar->setValue(std::clamp(position, bar->minimum(), bar->maximum()));
}

// ---- Edit texts ---------------------------------------------------------------------------------

void SetEditText(QPlainTextEdit* edit, const QString& crlfText)
{
    QString text = crlfText;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    edit->setPlainText(text);
}

QString GetEditText(const QPlainTextEdit* edit)
{
    QString text = edit->toPlainText();
    text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    return text;
}

}  // namespace ui
