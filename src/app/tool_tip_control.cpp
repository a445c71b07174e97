#include "app/tool_tip_control.h"

#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPalette>
#include <QScreen>

#include <algorithm>

namespace ui {

namespace {
constexpr int kTipMargin = 3;  // pixels between the frame and the text
}

ToolTipControl::ToolTipControl(QWidget* parent)
    : QObject(parent), tip_(new QLabel(parent, Qt::ToolTip | Qt::FramelessWindowHint))
{
    tip_->setObjectName(QStringLiteral("toolTip"));
    tip_->setTextFormat(Qt::PlainText);
    tip_->setWordWrap(true);
    tip_->setFrameStyle(QFrame::Box | QFrame::Plain);
    tip_->setMargin(kTipMargin);
    tip_->setAutoFillBackground(true);
    tip_->hide();
    showTimer_.setSingleShot(true);
    popTimer_.setSingleShot(true);
    connect(&showTimer_, &QTimer::timeout, this, &ToolTipControl::Show);
    // Once the tip has timed out it stays away until the mouse comes onto a tool anew.
    connect(&popTimer_, &QTimer::timeout, tip_, &QWidget::hide);
    SetDelayTime(initialDelay_);
    ApplyStyle();
}

ToolTipControl::~ToolTipControl() = default;

void ToolTipControl::Activate(bool active)
{
    active_ = active;
    if (!active)
        Pop();
}

void ToolTipControl::SetDelayTime(int initial)
{
    initialDelay_ = std::max(0, initial);
    popTimer_.setInterval(initialDelay_ * 10);
}

void ToolTipControl::SetMaxTipWidth(int pixels)
{
    maxTipWidth_ = pixels;
}

void ToolTipControl::AddTool(QWidget* tool, const QString& text)
{
    if (tool == nullptr)
        return;
    tools_.push_back({tool, text});
    // Leaving a tool ends its tip even when no further move is relayed (the mouse left the window).
    tool->installEventFilter(this);
}

void ToolTipControl::SetTipBkColor(const QColor& color)
{
    background_ = color;
    ApplyStyle();
}

void ToolTipControl::SetTipTextColor(const QColor& color)
{
    text_ = color;
    ApplyStyle();
}

void ToolTipControl::ApplyStyle()
{
    QPalette palette = tip_->palette();
    palette.setColor(QPalette::Window, background_);
    palette.setColor(QPalette::ToolTipBase, background_);
    palette.setColor(QPalette::WindowText, text_);
    palette.setColor(QPalette::ToolTipText, text_);
    tip_->setPalette(palette);
}

std::vector<QWidget*> ToolTipControl::Tools() const
{
    std::vector<QWidget*> widgets;
    for (const Tool& tool : tools_) {
        if (tool.widget)
            widgets.push_back(tool.widget);
    }
    return widgets;
}

const ToolTipControl::Tool* ToolTipControl::ToolFor(const QWidget* widget) const
{
    for (const Tool& tool : tools_) {
        if (tool.widget && tool.widget == widget)
            return &tool;
    }
    return nullptr;
}

QString ToolTipControl::ToolText(const QWidget* tool) const
{
    const Tool* found = ToolFor(tool);
    return found ? found->text : QString();
}

void ToolTipControl::RelayEvent(QWidget* target, const QMouseEvent* event)
{
    if (!active_ || event == nullptr || event->type() != QEvent::MouseMove)
        return;
    cursor_ = event->globalPosition().toPoint();
    // A move that a control passed on to its parent is the same move: the widget under the
    // cursor decides, and a move over a tool's child still belongs to the tool.
    if (QWidget* under = target->childAt(event->position().toPoint()))
        target = under;
    const Tool* tool = nullptr;
    for (QWidget* w = target; w != nullptr && tool == nullptr; w = w->parentWidget())
        tool = ToolFor(w);
    QWidget* widget = tool ? tool->widget.data() : nullptr;
    if (widget == current_)
        return;
    const bool tipUp = tip_->isVisible();
    Pop();
    current_ = widget;
    if (widget != nullptr)
        showTimer_.start(tipUp ? initialDelay_ / 5 : initialDelay_);
}

void ToolTipControl::Show()
{
    const Tool* tool = ToolFor(current_);
    if (!active_ || tool == nullptr || tool->text.isEmpty())
        return;
    tip_->setText(tool->text);
    // The maximum counts the whole tip; two pixels of slack keep the label from wrapping a line
    // that the measurement just fitted.
    const int chrome = 2 * (kTipMargin + tip_->frameWidth());
    const int room = maxTipWidth_ > 0 ? std::max(1, maxTipWidth_ - chrome) : 10000;
    const QRect text = QFontMetrics(tip_->font())
                           .boundingRect(QRect(0, 0, room - 2, 10000),
                                         Qt::AlignLeft | Qt::TextWordWrap, tool->text);
    tip_->setFixedSize(std::min(text.width() + 2, room) + chrome, text.height() + chrome);
    // Below the cursor, as far as the screen allows.
    QPoint at = cursor_ + QPoint(0, 20);
    if (const QScreen* screen = QGuiApplication::screenAt(cursor_)) {
        const QRect area = screen->availableGeometry();
        at.setX(
            std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - tip_->width())));
        if (at.y() + tip_->height() > area.bottom())
            at.setY(cursor_.y() - tip_->height() - 4);
    }
    tip_->move(at);
    tip_->show();
    tip_->raise();
    popTimer_.start();
    emit shown(current_);
}

void ToolTipControl::Pop()
{
    showTimer_.stop();
    popTimer_.stop();
    tip_->hide();
    current_ = nullptr;
}

bool ToolTipControl::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == current_ &&
        (event->type() == QEvent::Leave || event->type() == QEvent::MouseButtonPress ||
         event->type() == QEvent::Hide))
        Pop();
    return QObject::eventFilter(watched, event);
}

}  // namespace ui
