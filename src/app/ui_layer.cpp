/*
 * Builds dialogs and scrolling forms from control templates on top of Qt widgets, and moves their
 * data in and out. CreateControls scales each template entry with DialogUnits and tags the widget
 * with its id, which GetDlgItem and the DDX functions later use to find it. FormView keeps its
 * controls for its lifetime and shifts anchored ones as it grows, while Dialog builds its window
 * inside DoModal and destroys it before returning. UpdateData runs DoDataExchange over a
 * DataExchange, whose failed flag stops the fields that follow. Message boxes, file dialogs and
 * the modal loop each have a process-wide override that replaces the real window or loop.
 */
#include "app/ui_layer.h"

#include <QAbstractItemView>
#include <QCloseEvent>
#include <QRegularExpression>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QStyle>
#include <QStyleOptionTabWidgetFrame>
#include <QTabBar>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace ui {

// ---- Fonts and dialog units ---------------------------------------------------------------------

QFont DialogFont()
{
    // The template font is 8 points at 96 dpi; a pixel size keeps the layout the same on every
    // screen, and a CJK face keeps every Chinese caption readable.
    QFont font;
    font.setFamilies({QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("Droid Sans Fallback"), QStringLiteral("DejaVu Sans")});
    // 8 points at 96 dpi are 8 × 96 / 72 = 10.67 pixels, rounded to 11. The dialog units are
    // measured from this font, so a change here resizes every template.
    font.setPixelSize(11);
    return font;
}

void InstallDialogFont()
{
    QApplication::setFont(DialogFont());
}

// Measures the two base units that turn template coordinates into pixels: baseX_ from the average
// letter width, baseY_ from the font height. Both are at least 1, so a font without usable metrics
// cannot collapse the layout to nothing.
DialogUnits::DialogUnits(const QFont& font)
{
    const QFontMetrics metrics(font);
    // The average width over the 52 Latin letters, rounded the way the class library rounds it.
    const int width = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Dividing by 26 gives twice the average letter width, and (n + 1) / 2 halves it with
    // rounding. A total of 312 pixels gives 312 / 26 = 12, then 13 / 2 = 6; a total of 338 gives
    // 13, then 7.
    baseX_ = std::max(1, (width / 26 + 1) / 2);
    baseY_ = std::max(1, metrics.height());
}

// Works in double, so the product cannot overflow an int, and rounds halves away from zero: 7 × 6
// / 4 = 10.5 becomes 11.
static int MulDiv(int value, int numerator, int denominator)
{
    return static_cast<int>(std::lround(static_cast<double>(value) * numerator / denominator));
}

// Horizontal units are quarters of baseX_ and vertical ones eighths of baseY_. With baseX_ 6, 50
// units are 75 pixels.
int DialogUnits::X(int x) const
{
    return MulDiv(x, baseX_, 4);
}
int DialogUnits::Y(int y) const
{
    return MulDiv(y, baseY_, 8);
}
// Position and size are rounded separately, so the right edge can differ by a pixel from X(x +
// cx).
QRect DialogUnits::Rect(int x, int y, int cx, int cy) const
{
    return QRect(X(x), Y(y), X(cx), Y(cy));
}
QSize DialogUnits::Size(int cx, int cy) const
{
    return QSize(X(cx), Y(cy));
}

// ---- Templates and ids --------------------------------------------------------------------------

static const char* const kIdProperty = "controlId";

// Stores the id twice: the object name lets GetDlgItem search by name, and the property holds the
// number that ControlId reads back. Both must stay in step, or the lookup fails.
void SetControlId(QWidget* control, int id)
{
    control->setObjectName(QStringLiteral("id%1").arg(id));
    control->setProperty(kIdProperty, id);
}

// Returns 0 for a null widget and for one that never got an id, so 0 cannot be told apart from a
// control whose id is 0.
int ControlId(const QWidget* control)
{
    const QVariant id = control ? control->property(kIdProperty) : QVariant();
    return id.isValid() ? id.toInt() : 0;
}

// Searches the whole tree below the form, not just its direct children. Returns null for a null
// form or an unknown id; with repeated ids the first match wins.
QWidget* GetDlgItem(const QWidget* form, int id)
{
    if (form == nullptr)
        return nullptr;
    const QString name = QStringLiteral("id%1").arg(id);
    for (QWidget* child : form->findChildren<QWidget*>(name)) {
        // The object name alone is not enough, since other code may give a widget the same name;
        // the stored number has to agree.
        if (ControlId(child) == id)
            return child;
    }
    return nullptr;
}

static QString PlainText(const char* text)
{
    // The pattern matches an '&' that no other '&' follows, so "&File" becomes "File" and "Save &&
    // Exit" becomes "Save & Exit".
    QString s = QString::fromUtf8(text ? text : "");
    // A lone '&' marks the mnemonic, as in menus; the accessible name goes without it.
    return s.remove(QRegularExpression(QStringLiteral("&(?!&)")));
}

// Sets a combo up for free typing or for choosing only. With an edit field, Enter must not add the
// typed text to the list and no completer may alter it, so both Qt defaults are switched off.
static void PrepareCombo(QComboBox* combo, bool editable)
{
    combo->setEditable(editable);
    if (editable) {
        combo->setInsertPolicy(QComboBox::NoInsert);
        combo->setCompleter(nullptr);
        QLineEdit* edit = combo->lineEdit();
        // A drop-down list forgets its selection once the user types into its edit field.
        QObject::connect(edit, &QLineEdit::textEdited, combo, [combo, edit](const QString& text) {
            // Typing that still equals the selected item's text keeps the selection; only a real
            // difference drops it.
            if (combo->currentIndex() >= 0 && combo->itemText(combo->currentIndex()) != text) {
                // Dropping the selection empties the edit field, so the typed text and the cursor
                // are put back afterwards. Without the saved position the cursor would jump to the
                // end on an edit in the middle of the text.
                const int cursor = edit->cursorPosition();
                // Silences the combo's own signals only; those of the line edit still go out.
                const QSignalBlocker block(combo);
                combo->setCurrentIndex(-1);
                edit->setText(text);
                edit->setCursorPosition(cursor);
            }
        });
    }
    combo->setMaxVisibleItems(30);
}

// Makes one widget per template entry, in three passes: create and place, then link labels and
// accessible names, then set the tab order. The result has the same order as the template, so
// made[i] belongs to controls[i], which the second pass relies on. The widgets are children of the
// form, which owns them; the returned pointers own nothing.
std::vector<QWidget*> CreateControls(QWidget* form, const DialogUnits& units,
                                     std::span<const ControlTemplate> controls)
{
    std::vector<QWidget*> made;
    made.reserve(controls.size());
    // Group boxes are collected here and sent to the back at the end, once their neighbours exist.
    std::vector<QWidget*> boxes;
    for (const ControlTemplate& t : controls) {
        const QString text = QString::fromUtf8(t.text ? t.text : "");
        QRect rect = units.Rect(t.x, t.y, t.cx, t.cy);
        QWidget* w = nullptr;
        switch (t.kind) {
        case ControlKind::Label: {
            auto* label = new QLabel(text, form);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            label->setTextFormat(Qt::PlainText);
            w = label;
            break;
        }
        case ControlKind::GroupBox: {
            auto* box = new QGroupBox(text, form);
            // A group box only frames its neighbours: it lies below them and takes no clicks.
            box->setAttribute(Qt::WA_TransparentForMouseEvents);
            box->setFocusPolicy(Qt::NoFocus);
            boxes.push_back(box);
            w = box;
            break;
        }
        case ControlKind::Button:
        case ControlKind::DefaultButton: {
            auto* button = new QPushButton(text, form);
            // Without this, Qt would let any focused button in a dialog become the default one;
            // here only a DefaultButton entry is.
            button->setAutoDefault(false);
            button->setDefault(t.kind == ControlKind::DefaultButton);
            w = button;
            break;
        }
        case ControlKind::CheckBox:
            w = new QCheckBox(text, form);
            break;
        case ControlKind::Edit: {
            auto* edit = new QLineEdit(text, form);
            w = edit;
            break;
        }
        case ControlKind::BrowseEdit:
            w = new BrowseEdit(form);
            break;
        // The three kinds differ in two switches: ComboList has no edit field, and only
        // ComboSorted gets the "sorted" property, which AddString reads to choose the insert
        // position.
        case ControlKind::ComboEdit:
        case ControlKind::ComboSorted:
        case ControlKind::ComboList: {
            auto* combo = new QComboBox(form);
            PrepareCombo(combo, t.kind != ControlKind::ComboList);
            combo->setProperty("sorted", t.kind == ControlKind::ComboSorted);
            // The template's height is the dropped-down list's; the closed box is one line.
            rect.setHeight(std::max(units.Y(12) + 4, combo->sizeHint().height()));
            w = combo;
            break;
        }
        // Shows the application's window icon at a fixed 32 by 32 pixels, whatever size the
        // template gives.
        case ControlKind::Icon: {
            auto* label = new QLabel(form);
            const QIcon icon = QApplication::windowIcon();
            label->setPixmap(icon.pixmap(32, 32));
            rect.setSize(QSize(32, 32));
            w = label;
            break;
        }
        case ControlKind::ProgressBar: {
            auto* bar = new QProgressBar(form);
            bar->setTextVisible(false);
            w = bar;
            break;
        }
        case ControlKind::TabControl:
            w = new TabControl(form);
            break;
        // A read-only text pane that never wraps and always shows both scroll bars, so its visible
        // area does not change as lines arrive.
        case ControlKind::LogEdit: {
            auto* edit = new QPlainTextEdit(form);
            edit->setReadOnly(true);
            edit->setLineWrapMode(QPlainTextEdit::NoWrap);
            edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            w = edit;
            break;
        }
        }
        SetControlId(w, t.id);
        w->setGeometry(rect);
        made.push_back(w);
    }
    // Accessible names: the control's own caption, else the caption of the label beside it.
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const ControlTemplate& t = controls[i];
        QString name = PlainText(t.text);
        if (t.labelId != 0) {
            // The loop runs on after a match, so if several entries share the id, the text of the
            // last one is used.
            for (const ControlTemplate& l : controls) {
                if (l.id == t.labelId)
                    name = PlainText(l.text);
            }
        }
        if (!name.isEmpty()) {
            made[i]->setAccessibleName(name);
            // The focus sits in the inner line edit of a BrowseEdit or an editable combo, so that
            // widget needs the name as well.
            if (auto* browse = qobject_cast<BrowseEdit*>(made[i]))
                browse->LineEdit()->setAccessibleName(name);
            if (auto* combo = qobject_cast<QComboBox*>(made[i]); combo && combo->lineEdit())
                combo->lineEdit()->setAccessibleName(name);
        }
        if (t.labelId != 0) {
            for (std::size_t j = 0; j < controls.size(); ++j) {
                // The buddy link makes the label's mnemonic move the focus to this control.
                // Entries with the id that are not labels are passed over.
                if (controls[j].id == t.labelId)
                    if (auto* label = qobject_cast<QLabel*>(made[j]))
                        label->setBuddy(made[i]);
            }
        }
    }
    // Keyboard focus follows the template's order.
    QWidget* previous = nullptr;
    for (QWidget* w : made) {
        // A BrowseEdit has no focus policy of its own, because it hands focus to its line edit;
        // without the exception it would be left out of the order.
        if (w->focusPolicy() == Qt::NoFocus && !qobject_cast<BrowseEdit*>(w))
            continue;
        QWidget* target = w;
        if (auto* browse = qobject_cast<BrowseEdit*>(w))
            target = browse->LineEdit();
        if (previous)
            QWidget::setTabOrder(previous, target);
        previous = target;
        // A BrowseEdit takes two stops, first its line edit and then its button, and the next
        // control is chained after the button.
        if (auto* browse = qobject_cast<BrowseEdit*>(w)) {
            QWidget::setTabOrder(previous, browse->BrowseButton());
            previous = browse->BrowseButton();
        }
    }
    // Done last, since lower() puts a box beneath the siblings that exist at that moment.
    for (QWidget* box : boxes)
        box->lower();
    return made;
}

// ---- BrowseEdit ---------------------------------------------------------------------------------

BrowseEdit::BrowseEdit(QWidget* parent)
    : QWidget(parent), edit_(new QLineEdit(this)), button_(new QToolButton(this))
{
    // Focus given to the whole control lands in the line edit, so callers need not know about the
    // inner widgets.
    setFocusProxy(edit_);
    button_->setText(QStringLiteral("..."));
    button_->setAccessibleName(QStringLiteral("..."));
    // The button stays disabled until SetDlgOpenFile supplies a filter, as Browse does nothing
    // before that.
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

void BrowseEdit::SetDlgOpenFile(const QString& filter)
{
    fileMode_ = true;
    filter_ = filter;
    button_->setEnabled(isEnabled());
}

// Opens the file dialog at the path now in the field. Cancelling changes nothing; an accepted path
// is written first and announced after, so a pathChosen handler already reads the new text.
// Setting it from code raises textChanged but not textEdited.
void BrowseEdit::Browse()
{
    if (!fileMode_)
        return;
    FileDialogRequest request;
    request.filter = filter_;
    request.initialPath = edit_->text();
    const FileDialogResult result = RunFileDialog(this, request);
    if (!result.accepted)
        return;
    edit_->setText(result.path);
    emit pathChosen(result.path);
}

void BrowseEdit::resizeEvent(QResizeEvent*)
{
    const int h = height();
    // The button is slightly wider than high but takes at most half the control. At 100 by 20 it
    // gets min(24, 50) = 24 pixels and the edit 76; at 30 by 20 it gets 15.
    const int bw = std::min(h + 4, width() / 2);
    edit_->setGeometry(0, 0, width() - bw, h);
    button_->setGeometry(width() - bw, 0, bw, h);
}

void BrowseEdit::changeEvent(QEvent* event)
{
    // The button was disabled in its own right, so enabling the parent alone would not bring it
    // back. Both conditions are checked again on each change.
    if (event->type() == QEvent::EnabledChange)
        button_->setEnabled(isEnabled() && fileMode_);
    QWidget::changeEvent(event);
}

// ---- TabControl ---------------------------------------------------------------------------------

TabControl::TabControl(QWidget* parent) : QWidget(parent), bar_(new QTabBar(this))
{
    bar_->setDrawBase(false);
    bar_->setExpanding(false);
    setFocusProxy(bar_);
    // Passes on only that the selection changed; a listener asks GetCurSel for the new index.
    connect(bar_, &QTabBar::currentChanged, this, [this](int) { emit selChange(); });
}

int TabControl::InsertItem(int index, const QString& text)
{
    // The first tab put into an empty bar becomes current by itself, which would otherwise raise
    // selChange while the tabs are still being filled in.
    const QSignalBlocker block(bar_);
    return bar_->insertTab(index, text);
}

int TabControl::GetCurSel() const
{
    return bar_->count() > 0 ? bar_->currentIndex() : -1;
}

// An index out of range is ignored and the current tab stays, unlike the combo version of
// SetCurSel, which clears the selection.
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

// Draws only the page frame, starting below the tab row; the bar is a child widget and paints
// itself.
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
    // The bar is one pixel taller than its row and is raised, so it overlaps the top line of the
    // frame and the selected tab joins the page.
    bar_->setGeometry(2, 0, std::max(0, width() - 4), kTabRowHeight + 1);
    bar_->raise();
}

// ---- Combo boxes --------------------------------------------------------------------------------

int AddString(QComboBox* combo, const QString& text)
{
    // Selection and typed text are noted before the insert, because Qt makes the first item of an
    // empty combo current and so overwrites the edit field.
    const int selected = combo->currentIndex();
    const QString editText = combo->isEditable() ? combo->lineEdit()->text() : QString();
    int at = combo->count();
    if (combo->property("sorted").toBool()) {
        // Sorted by text without regard to case; an equal text goes after the ones already there.
        at = 0;
        // With "Alpha" and "beta" in the list, "ALPHA" passes the equal "Alpha", stops at "beta"
        // and goes in at 1.
        while (at < combo->count() &&
               QString::compare(combo->itemText(at), text, Qt::CaseInsensitive) <= 0)
            ++at;
    }
    const QSignalBlocker block(combo);
    combo->insertItem(at, text);
    // The dropped-down list is wide enough for its longest item, however narrow the box.
    const int wanted = combo->fontMetrics().horizontalAdvance(text) + 32;
    // The minimum width only grows, so the longest text added so far decides it.
    if (combo->view()->minimumWidth() < wanted)
        combo->view()->setMinimumWidth(wanted);
    // Adding an item selects nothing and keeps what the edit field shows.
    if (selected < 0) {
        combo->setCurrentIndex(-1);
        if (combo->isEditable())
            combo->lineEdit()->setText(editText);
    }
    // In a sorted combo this is the real position, which need not be the end; indices from there
    // on have moved up by one.
    return at;
}

// Empties the list, the selection and any typed text without a change notification. The minimum
// width of the dropped-down list stays as it was.
void ResetContent(QComboBox* combo)
{
    const QSignalBlocker block(combo);
    combo->clear();
    combo->setCurrentIndex(-1);
    if (combo->isEditable())
        combo->lineEdit()->clear();
}

// Selects the first item that begins with prefix, ignoring case, and returns its index: "foo"
// finds "Foobar". An empty prefix matches the first item. Without a match it returns -1 and leaves
// the selection alone.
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
    // A selected item with exactly this text stays selected. Otherwise the selection goes first,
    // because clearing it also empties the edit field that is filled next.
    if (combo->currentIndex() >= 0 && combo->itemText(combo->currentIndex()) != text)
        combo->setCurrentIndex(-1);
    // A combo without an edit field cannot show free text; for it, a text unlike the selected item
    // just ends with no selection.
    if (combo->isEditable())
        combo->lineEdit()->setText(text);
}

QString GetComboEditText(const QComboBox* combo)
{
    if (combo->isEditable())
        return combo->lineEdit()->text();
    return combo->currentIndex() >= 0 ? combo->itemText(combo->currentIndex()) : QString();
}

// An index outside the list, -1 included, gives an empty string, so the result of GetCurSel can be
// passed straight in.
QString GetLBText(const QComboBox* combo, int index)
{
    return index >= 0 && index < combo->count() ? combo->itemText(index) : QString();
}

int GetCurSel(const QComboBox* combo)
{
    return combo->currentIndex();
}

void SetCurSel(QComboBox* combo, int index)
{
    // As the platform's list, a selection made from code raises no change notification.
    const QSignalBlocker block(combo);
    // Any index outside the list means no selection, and the edit field is then left empty too.
    combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : -1);
    if (combo->currentIndex() < 0 && combo->isEditable())
        combo->lineEdit()->clear();
}

// ---- Progress bar -------------------------------------------------------------------------------

void SetProgressPos(QProgressBar* bar, int position)
{
    // Qt ignores a value outside the bar's range, so it is clamped: in a range of 0 to 100, 150
    // shows as 100 rather than leaving the old position.
    bar->setValue(std::clamp(position, bar->minimum(), bar->maximum()));
}

// ---- Edit texts ---------------------------------------------------------------------------------

void SetEditText(QPlainTextEdit* edit, const QString& crlfText)
{
    // The caller's text uses CR LF and the widget LF. GetEditText reverses this, so "a\r\nb" is
    // shown as two lines and read back unchanged.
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

// ---- Data exchange ------------------------------------------------------------------------------

void DataExchange::Fail(int id)
{
    // A second failure in the same exchange must not move the focus away from the first field at
    // fault.
    if (failed)
        return;
    failed = true;
    QWidget* control = Control(id);
    if (control == nullptr)
        return;
    control->setFocus(Qt::OtherFocusReason);
    if (auto* edit = qobject_cast<QLineEdit*>(control))
        edit->selectAll();
    else if (auto* browse = qobject_cast<BrowseEdit*>(control))
        browse->LineEdit()->selectAll();
    else if (auto* combo = qobject_cast<QComboBox*>(control); combo && combo->lineEdit())
        combo->lineEdit()->selectAll();
}

// Tries the supported control types in turn and moves the text in the direction saveAndValidate
// gives. No control with this id, or one of another type, leaves value untouched.
void DDX_Text(DataExchange& dx, int id, QString& value)
{
    if (dx.failed)
        return;
    QWidget* control = dx.Control(id);
    if (auto* edit = qobject_cast<QLineEdit*>(control)) {
        if (dx.saveAndValidate)
            value = edit->text();
        else
            edit->setText(value);
    } else if (auto* browse = qobject_cast<BrowseEdit*>(control)) {
        if (dx.saveAndValidate)
            value = browse->Text();
        else
            browse->SetText(value);
    } else if (auto* combo = qobject_cast<QComboBox*>(control)) {
        if (dx.saveAndValidate)
            value = GetComboEditText(combo);
        else
            SetComboEditText(combo, value);
    } else if (auto* text = qobject_cast<QPlainTextEdit*>(control)) {
        if (dx.saveAndValidate)
            value = GetEditText(text);
        else
            SetEditText(text, value);
    } else if (auto* label = qobject_cast<QLabel*>(control)) {
        if (dx.saveAndValidate)
            value = label->text();
        else
            label->setText(value);
    }
}

void DDX_Check(DataExchange& dx, int id, int& value)
{
    if (dx.failed)
        return;
    auto* box = qobject_cast<QCheckBox*>(dx.Control(id));
    if (box == nullptr)
        return;
    // Loading treats any non-zero value as ticked, while saving yields just 0 or 1.
    if (dx.saveAndValidate)
        value = box->isChecked() ? 1 : 0;
    else
        box->setChecked(value != 0);
}

void DDX_CBString(DataExchange& dx, int id, QString& value)
{
    if (dx.failed)
        return;
    auto* combo = qobject_cast<QComboBox*>(dx.Control(id));
    if (combo == nullptr)
        return;
    if (dx.saveAndValidate) {
        // Loading prefers a list item that starts with value, so a match shows the item's full
        // text, and a later save returns that text rather than the shorter original.
        value = GetComboEditText(combo);
    } else if (SelectString(combo, value) < 0) {
        SetComboEditText(combo, value);
    }
}

// Saving gives -1 when nothing is selected, and loading an index outside the list clears the
// selection.
void DDX_CBIndex(DataExchange& dx, int id, int& index)
{
    if (dx.failed)
        return;
    auto* combo = qobject_cast<QComboBox*>(dx.Control(id));
    if (combo == nullptr)
        return;
    if (dx.saveAndValidate)
        index = GetCurSel(combo);
    else
        SetCurSel(combo, index);
}

// ---- Form view ----------------------------------------------------------------------------------

class FormView::FormWidget : public QWidget {
public:
    FormWidget(FormView* view) : QWidget(nullptr), view_(view) {}

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        // The anchors are applied first, so OnSize finds the controls at their new places.
        view_->LayoutAnchors();
        view_->OnSize();
    }

private:
    FormView* view_;
};

// Sets up the scroll area around a form of the template's size. templateSize_ is computed from
// units_ in the initialiser list, so the class must declare units_ first.
FormView::FormView(int templateId, int cx, int cy, QWidget* parent)
    : QScrollArea(parent),
      templateId_(templateId),
      units_(DialogFont()),
      templateSize_(units_.Size(cx, cy)),
      form_(new FormWidget(this))
{
    form_->setFont(DialogFont());
    // With the resizable setting below, the form fills a larger view but never goes under the
    // template's size; in a smaller view scroll bars appear instead.
    form_->setMinimumSize(templateSize_);
    form_->setObjectName(QStringLiteral("form%1").arg(templateId));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setWidget(form_);
}

FormView::~FormView() = default;

std::vector<QWidget*> FormView::BuildTemplate(std::span<const ControlTemplate> controls)
{
    return CreateControls(form_, units_, controls);
}

bool FormView::UpdateData(bool saveAndValidate)
{
    DataExchange dx(form_, saveAndValidate);
    DoDataExchange(dx);
    return !dx.failed;
}

void FormView::DoDataExchange(DataExchange&) {}

void FormView::OnInitialUpdate()
{
    UpdateData(false);
}

// Ties each edge of a control to the form's growth, 0 for staying put and 1 for following fully. A
// second call for the same control replaces its earlier anchor.
void FormView::SetResize(int id, double left, double top, double right, double bottom)
{
    QWidget* control = GetDlgItem(id);
    if (control == nullptr)
        return;
    anchors_.erase(std::remove_if(anchors_.begin(), anchors_.end(),
                                  [control](const Anchor& a) { return a.control == control; }),
                   anchors_.end());
    // The current geometry is stored as the place at template size, and growth is added to it.
    // Call this before the form has grown, or the control is shifted twice.
    anchors_.push_back({control, control->geometry(), left, top, right, bottom});
    LayoutAnchors();
}

void FormView::LayoutAnchors()
{
    // Each edge moves by its fraction of how much the form has grown beyond its template.
    const int dx = std::max(0, form_->width() - templateSize_.width());
    const int dy = std::max(0, form_->height() - templateSize_.height());
    // Positions are worked out from the stored origin each time, so rounding does not build up
    // over many resizes. If the form is 100 pixels wider, left 0 and right 1 widen a control by
    // 100, while 1 and 1 move it by 100.
    for (const Anchor& a : anchors_) {
        const int left = a.origin.left() + static_cast<int>(std::lround(dx * a.left));
        const int top = a.origin.top() + static_cast<int>(std::lround(dy * a.top));
        // Uses left plus width because QRect::right() is one less than the true edge.
        const int right =
            a.origin.left() + a.origin.width() + static_cast<int>(std::lround(dx * a.right));
        const int bottom =
            a.origin.top() + a.origin.height() + static_cast<int>(std::lround(dy * a.bottom));
        a.control->setGeometry(left, top, right - left, bottom - top);
    }
}

// ---- Dialog -------------------------------------------------------------------------------------

class Dialog::ModalWindow : public QDialog {
public:
    ModalWindow(Dialog* owner, QWidget* parent) : QDialog(parent), owner_(owner) {}

    // Both overrides hand the decision to the Dialog, so a derived OnOK or OnCancel can refuse to
    // end it.
    void reject() override { owner_->OnCancel(); }  // Esc and the close box
    void accept() override { owner_->OnOK(); }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        // Qt must not close the window itself; it goes away only if OnCancel ends the dialog.
        event->ignore();
        owner_->OnCancel();
    }
    // Enter is the dialog's OK command, as on the platform: a focused push button is pressed
    // itself, anything else presses button 1 (or ends the dialog with OK when it has none).
    void keyPressEvent(QKeyEvent* event) override
    {
        const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
        // The keypad's Enter carries the keypad modifier, so that one is allowed. Enter with
        // Shift, Ctrl or Alt, and every other key, goes to QDialog, which also handles Esc.
        if (!enter || event->modifiers() & ~Qt::KeypadModifier) {
            QDialog::keyPressEvent(event);
            return;
        }
        if (auto* focused = qobject_cast<QPushButton*>(focusWidget())) {
            focused->click();
            return;
        }
        for (auto* button : findChildren<QPushButton*>()) {
            if (ControlId(button) == IDOK) {
                // A disabled OK button swallows Enter: the return below keeps the dialog from
                // ending by another way.
                if (button->isEnabled())
                    button->click();
                return;
            }
        }
        owner_->OnOK();
    }

private:
    Dialog* owner_;
};

// Holds the one hook shared by all dialogs; it is empty until SetModalHook is called and is
// created on first use.
static Dialog::ModalHook& Hook()
{
    static Dialog::ModalHook hook;
    return hook;
}

void Dialog::SetModalHook(ModalHook hook)
{
    Hook() = std::move(hook);
}

// Only keeps the description; no widget exists until Build. The entries are copied, but their
// texts are still pointers, so those strings must live until the dialog is built.
Dialog::Dialog(int templateId, int cx, int cy, const char* caption,
               std::span<const ControlTemplate> controls)
    : templateId_(templateId),
      cx_(cx),
      cy_(cy),
      caption_(QString::fromUtf8(caption ? caption : "")),
      controls_(controls.begin(), controls.end())
{
}

Dialog::~Dialog() = default;

// Creates the window and its controls anew for each run. The clicks of OK and Cancel are wired
// here with the window as context, so the connections end with it.
void Dialog::Build(QWidget* parent)
{
    window_ = std::make_unique<ModalWindow>(this, parent);
    QDialog* w = window_.get();
    w->setObjectName(QStringLiteral("dialog%1").arg(templateId_));
    w->setFont(DialogFont());
    w->setWindowTitle(caption_);
    w->setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    const DialogUnits units(DialogFont());
    w->setFixedSize(units.Size(cx_, cy_));
    const std::vector<QWidget*> made = CreateControls(w, units, controls_);
    for (QWidget* control : made) {
        auto* button = qobject_cast<QPushButton*>(control);
        if (button == nullptr)
            continue;
        const int id = ControlId(button);
        if (id == IDOK)
            QObject::connect(button, &QPushButton::clicked, w, [this] { OnOK(); });
        else if (id == IDCANCEL)
            QObject::connect(button, &QPushButton::clicked, w, [this] { OnCancel(); });
    }
    // Cleared before OnInitDialog runs, so the outcome of an earlier run cannot end this one, and
    // an EndDialog during initialisation is still noticed.
    result_ = 0;
    ended_ = false;
    ConnectMessageMap();
}

// Runs build, initialisation and loop, then destroys the window. Afterwards GetDlgItem returns
// null, so whatever the caller needs must already have been saved to fields by the data exchange.
int Dialog::DoModal(QWidget* parent)
{
    Build(parent);
    OnInitDialog();
    int result;
    if (Hook()) {
        window_->show();
        // The hook takes the place of the event loop, and its return value is the result, whatever
        // EndDialog has recorded.
        result = Hook()(*this);
    } else if (ended_) {
        result = result_;  // the initialisation already ended the dialog
    } else {
        window_->exec();
        // The result comes from EndDialog, not from exec's return value.
        result = result_;
    }
    window_.reset();
    return result;
}

void Dialog::EndDialog(int result)
{
    // Recorded before the window is told to finish, so both values are in place when the loop in
    // DoModal returns.
    result_ = result;
    ended_ = true;
    if (window_) {
        // QDialog::done would call our accept/reject again; end the loop directly.
        window_->QDialog::done(result);
    }
}

QWidget* Dialog::GetDlgItem(int id) const
{
    return window_ ? ui::GetDlgItem(window_.get(), id) : nullptr;
}

bool Dialog::UpdateData(bool saveAndValidate)
{
    // Without a window there is nothing to exchange. The false result also keeps OnOK from ending
    // a dialog that is not open.
    if (!window_)
        return false;
    DataExchange dx(window_.get(), saveAndValidate);
    DoDataExchange(dx);
    return !dx.failed;
}

void Dialog::DoDataExchange(DataExchange&) {}

bool Dialog::OnInitDialog()
{
    UpdateData(false);
    return true;
}

void Dialog::OnOK()
{
    // A failed exchange leaves the dialog open so that the user can correct the entry.
    if (!UpdateData(true))
        return;
    EndDialog(IDOK);
}

// Ends without an exchange, so what the user typed does not reach the fields.
void Dialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

// ---- Message boxes ------------------------------------------------------------------------------

static MessageOwner*& MessageOverride()
{
    static MessageOwner* owner = nullptr;
    return owner;
}

// The object is not owned: it must outlive its use here, and passing null brings the real message
// boxes back.
void SetMessageBoxOverride(MessageOwner* owner)
{
    MessageOverride() = owner;
}

// An override answers instead of a window. Otherwise the call blocks until the user answers, with
// Yes or No for a YesNo message and Ok for the rest.
MessageAnswer ShowMessageBox(QWidget* parent, const Message& message)
{
    if (MessageOverride() != nullptr)
        return MessageOverride()->ShowMessage(message);
    QMessageBox box(parent);
    box.setWindowTitle(QString::fromStdString(message.caption));
    box.setText(QString::fromStdString(message.text));
    if (!message.detail.empty())
        box.setInformativeText(QString::fromStdString(message.detail));
    switch (message.icon) {
    case MessageIcon::None:
        box.setIcon(QMessageBox::NoIcon);
        break;
    case MessageIcon::Exclamation:
        box.setIcon(QMessageBox::Warning);
        break;
    case MessageIcon::Error:
        box.setIcon(QMessageBox::Critical);
        break;
    case MessageIcon::Question:
        box.setIcon(QMessageBox::Question);
        break;
    case MessageIcon::Information:
        box.setIcon(QMessageBox::Information);
        break;
    }
    if (message.buttons == MessageButtons::YesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        // Yes is the default button unless the message asks for No, while Esc always means No.
        box.setDefaultButton(message.defaultAnswer == MessageAnswer::No ? QMessageBox::No
                                                                        : QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    const int answer = box.exec();
    if (message.buttons == MessageButtons::YesNo)
        return answer == QMessageBox::Yes ? MessageAnswer::Yes : MessageAnswer::No;
    return MessageAnswer::Ok;
}

MessageAnswer MessageBoxOwner::ShowMessage(const Message& message)
{
    return ShowMessageBox(parent_, message);
}

// ---- File dialogs -------------------------------------------------------------------------------

static FileDialogs*& FileDialogOverride()
{
    static FileDialogs* dialogs = nullptr;
    return dialogs;
}

void SetFileDialogOverride(FileDialogs* dialogs)
{
    FileDialogOverride() = dialogs;
}

// Turns "Text|*.txt;*.log|All|*.*||" into "Text (*.txt *.log)" and "All (*.*)", the form Qt
// expects. The order is kept, since the index returned by RunFileDialog counts along it.
QStringList NameFilters(const QString& filter)
{
    // "Name|pattern|Name|pattern||": pairs until the empty entry that closes the list.
    QStringList parts = filter.split(QLatin1Char('|'));
    QStringList filters;
    // A name without a pattern after it is dropped, because i + 1 must still lie inside the list.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty())
            break;
        QString patterns = parts[i + 1];
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        filters << QStringLiteral("%1 (%2)").arg(parts[i], patterns.simplified());
    }
    return filters;
}

FileDialogResult RunFileDialog(QWidget* parent, const FileDialogRequest& request)
{
    if (FileDialogOverride() != nullptr)
        return FileDialogOverride()->Run(parent, request);
    QFileDialog dialog(parent);
    dialog.setOption(QFileDialog::DontUseNativeDialog, false);
    dialog.setWindowTitle(!request.title.isEmpty() ? request.title
                          : request.save           ? QStringLiteral("Save As")
                                                   : QStringLiteral("Open"));
    QStringList filters = NameFilters(request.filter);
    if (filters.isEmpty())
        filters << QStringLiteral("All Files (*)");
    dialog.setNameFilters(filters);
    if (request.save) {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        // The caller asks before replacing a file, in its own words.
        dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
        if (!request.defaultExt.isEmpty())
            dialog.setDefaultSuffix(request.defaultExt);
    } else {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
    }
    // A folder is opened; a file path is preselected if its folder exists, even when the file
    // itself does not. Any other path is ignored and the dialog starts at its default place.
    if (!request.initialPath.isEmpty()) {
        const QFileInfo info(request.initialPath);
        if (info.isDir())
            dialog.setDirectory(info.absoluteFilePath());
        else if (info.dir().exists())
            dialog.selectFile(info.absoluteFilePath());
    }
    FileDialogResult result;
    // Cancelling, or accepting with nothing selected, returns the result as constructed, with no
    // path filled in.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return result;
    result.accepted = true;
    result.path = dialog.selectedFiles().front();
    // The index counts from 1, so the second filter gives 2. A filter that is not found gives -1,
    // which becomes 0 and then 1.
    result.filterIndex =
        std::max(0, static_cast<int>(filters.indexOf(dialog.selectedNameFilter()))) + 1;
    return result;
}

// Stands in for the real dialogs: it records each request and hands out the prepared answers in
// order, one per call. Once they run out, it returns a default result.
FileDialogResult ScriptedFileDialogs::Run(QWidget*, const FileDialogRequest& request)
{
    requests.push_back(request);
    if (answers.empty())
        return {};
    FileDialogResult answer = answers.front();
    answers.erase(answers.begin());
    return answer;
}

}  // namespace ui
