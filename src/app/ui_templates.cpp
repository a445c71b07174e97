// Fonts, dialog units, ids and the building of controls from a template.
#include "app/ui_layer.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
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
    font.setPixelSize(11);
    return font;
}

void InstallDialogFont()
{
    QApplication::setFont(DialogFont());
}

DialogUnits::DialogUnits(const QFont& font)
{
    const QFontMetrics metrics(font);
    // The average width over the 52 Latin letters, rounded the way the class library rounds it.
    const int width = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    baseX_ = std::max(1, (width / 26 + 1) / 2);
    baseY_ = std::max(1, metrics.height());
}

static int MulDiv(int value, int numerator, int denominator)
{
    return static_cast<int>(std::lround(static_cast<double>(value) * numerator / denominator));
}

int DialogUnits::X(int x) const
{
    return MulDiv(x, baseX_, 4);
}
int DialogUnits::Y(int y) const
{
    return MulDiv(y, baseY_, 8);
}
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

void SetControlId(QWidget* control, int id)
{
    control->setObjectName(QStringLiteral("id%1").arg(id));
    control->setProperty(kIdProperty, id);
}

int ControlId(const QWidget* control)
{
    const QVariant id = control ? control->property(kIdProperty) : QVariant();
    return id.isValid() ? id.toInt() : 0;
}

QWidget* GetDlgItem(const QWidget* form, int id)
{
    if (form == nullptr)
        return nullptr;
    const QString name = QStringLiteral("id%1").arg(id);
    for (QWidget* child : form->findChildren<QWidget*>(name)) {
        if (ControlId(child) == id)
            return child;
    }
    return nullptr;
}

// A template's text in the window's language.
static QString TemplateText(const char* text)
{
    return text ? QCoreApplication::translate("KELBRI", text) : QString();
}

static QString PlainText(const char* text)
{
    QString s = TemplateText(text);
    // A lone '&' marks the mnemonic, as in menus; the accessible name goes without it.
    return s.remove(QRegularExpression(QStringLiteral("&(?!&)")));
}

static void PrepareCombo(QComboBox* combo, bool editable)
{
    combo->setEditable(editable);
    if (editable) {
        combo->setInsertPolicy(QComboBox::NoInsert);
        combo->setCompleter(nullptr);
        QLineEdit* edit = combo->lineEdit();
        // Enter or the focus leaving would select the item that matches the text; a drop-down
        // list selects only what the user picks.
        QObject::disconnect(edit, SIGNAL(returnPressed()), combo, nullptr);
        QObject::disconnect(edit, SIGNAL(editingFinished()), combo, nullptr);
        // A drop-down list forgets its selection once the user types into its edit field.
        QObject::connect(edit, &QLineEdit::textEdited, combo, [combo, edit](const QString& text) {
            if (combo->currentIndex() >= 0 && combo->itemText(combo->currentIndex()) != text) {
                const int cursor = edit->cursorPosition();
                const QSignalBlocker block(combo);
                combo->setCurrentIndex(-1);
                edit->setText(text);
                edit->setCursorPosition(cursor);
            }
        });
    }
    combo->setMaxVisibleItems(30);
}

std::vector<QWidget*> CreateControls(QWidget* form, const DialogUnits& units,
                                     std::span<const ControlTemplate> controls)
{
    std::vector<QWidget*> made;
    made.reserve(controls.size());
    std::vector<QWidget*> boxes;
    for (const ControlTemplate& t : controls) {
        const QString text = TemplateText(t.text);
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
            auto* button = new PushButton(text, form);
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
            for (const ControlTemplate& l : controls) {
                if (l.id == t.labelId)
                    name = PlainText(l.text);
            }
        }
        if (!name.isEmpty()) {
            made[i]->setAccessibleName(name);
            if (auto* browse = qobject_cast<BrowseEdit*>(made[i]))
                browse->LineEdit()->setAccessibleName(name);
            if (auto* combo = qobject_cast<QComboBox*>(made[i]); combo && combo->lineEdit())
                combo->lineEdit()->setAccessibleName(name);
        }
        if (t.labelId != 0) {
            for (std::size_t j = 0; j < controls.size(); ++j) {
                if (controls[j].id == t.labelId)
                    if (auto* label = qobject_cast<QLabel*>(made[j]))
                        label->setBuddy(made[i]);
            }
        }
    }
    // Keyboard focus follows the template's order.
    QWidget* previous = nullptr;
    for (QWidget* w : made) {
        if (w->focusPolicy() == Qt::NoFocus && !qobject_cast<BrowseEdit*>(w))
            continue;
        QWidget* target = w;
        if (auto* browse = qobject_cast<BrowseEdit*>(w))
            target = browse->LineEdit();
        if (previous)
            QWidget::setTabOrder(previous, target);
        previous = target;
        if (auto* browse = qobject_cast<BrowseEdit*>(w)) {
            QWidget::setTabOrder(previous, browse->BrowseButton());
            previous = browse->BrowseButton();
        }
    }
    for (QWidget* box : boxes)
        box->lower();
    return made;
}

}  // namespace ui
