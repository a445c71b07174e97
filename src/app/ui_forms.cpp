// The form view (a scrolling form on a template, with anchors) and the modal dialog.
#include "app/ui_layer.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

namespace ui {

// ---- Form view ----------------------------------------------------------------------------------

class FormView::FormWidget : public QWidget {
public:
    FormWidget(FormView* view) : QWidget(nullptr), view_(view) {}

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        view_->LayoutAnchors();
        view_->OnSize();
    }

private:
    FormView* view_;
};

FormView::FormView(int templateId, int cx, int cy, QWidget* parent)
    : QScrollArea(parent),
      templateId_(templateId),
      units_(DialogFont()),
      templateSize_(units_.Size(cx, cy)),
      form_(new FormWidget(this))
{
    form_->setFont(DialogFont());
    form_->setMinimumSize(templateSize_);
    form_->setObjectName(QStringLiteral("form%1").arg(templateId));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setWidget(form_);
    // The form is no stop of its own between its controls.
    setFocusPolicy(Qt::NoFocus);
}

bool FormView::focusNextPrevChild(bool next)
{
    QWidget* current = QApplication::focusWidget();
    if (current == nullptr || !form_->isAncestorOf(current))
        return QScrollArea::focusNextPrevChild(next);
    // The window's focus chain runs through every pane; a form's controls are a circle of their
    // own, as the platform's form view keeps them.
    auto stop = [this](QWidget* w) {
        return form_->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) &&
               w->focusProxy() == nullptr && w->isEnabled() && w->isVisibleTo(form_);
    };
    QWidget* candidate = current;
    // The chain is a circle through the whole window; the bound only guards against a broken one.
    for (int steps = 0; steps < 100000; ++steps) {
        candidate = next ? candidate->nextInFocusChain() : candidate->previousInFocusChain();
        if (candidate == current || stop(candidate))
            break;
    }
    if (!stop(candidate))
        return true;  // no other stop: the focus stays
    candidate->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    ensureWidgetVisible(candidate);
    return true;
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

void FormView::SetResize(int id, double left, double top, double right, double bottom)
{
    QWidget* control = GetDlgItem(id);
    if (control == nullptr)
        return;
    anchors_.erase(std::remove_if(anchors_.begin(), anchors_.end(),
                                  [control](const Anchor& a) { return a.control == control; }),
                   anchors_.end());
    anchors_.push_back({control, control->geometry(), left, top, right, bottom});
    LayoutAnchors();
}

void FormView::LayoutAnchors()
{
    // Each edge moves by its fraction of how much the form has grown beyond its template.
    const int dx = std::max(0, form_->width() - templateSize_.width());
    const int dy = std::max(0, form_->height() - templateSize_.height());
    for (const Anchor& a : anchors_) {
        const int left = a.origin.left() + static_cast<int>(std::lround(dx * a.left));
        const int top = a.origin.top() + static_cast<int>(std::lround(dy * a.top));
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

    void reject() override { owner_->OnCancel(); }  // Esc and the close box
    void accept() override { owner_->OnOK(); }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        event->ignore();
        owner_->OnCancel();
    }
    // Enter is the dialog's OK command, as on the platform: a focused push button takes it
    // itself (PushButton), anything else presses button 1 (or ends the dialog with OK when it
    // has none).
    void keyPressEvent(QKeyEvent* event) override
    {
        const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
        if (!enter || event->modifiers() & ~Qt::KeypadModifier) {
            QDialog::keyPressEvent(event);
            return;
        }
        for (auto* button : findChildren<QPushButton*>()) {
            if (ControlId(button) == IDOK) {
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

Dialog::Dialog(WindowOwner& owner, int templateId, int cx, int cy, const char* caption,
               std::span<const ControlTemplate> controls)
    : owner_(owner),
      templateId_(templateId),
      cx_(cx),
      cy_(cy),
      caption_(QString::fromUtf8(caption ? caption : "")),
      controls_(controls.begin(), controls.end())
{
}

Dialog::~Dialog() = default;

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
    result_ = 0;
    ended_ = false;
    ConnectMessageMap();
}

int Dialog::DoModal(QWidget* parent)
{
    Build(parent);
    OnInitDialog();
    // The initialisation may already have ended the dialog.
    const int result = ended_ ? result_ : owner_.RunModal(*this);
    window_.reset();
    return result;
}

void Dialog::EndDialog(int result)
{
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
    if (!UpdateData(true))
        return;
    EndDialog(IDOK);
}

void Dialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

}  // namespace ui
