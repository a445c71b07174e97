// A tooltip control as dialogs use it: tools are widgets with a text, the owner relays its mouse
// moves, and the tip shows after a delay in its own colours, at most so wide.
//
// Offers: ToolTipControl (Activate, SetDelayTime, SetMaxTipWidth, AddTool, the tip colours,
// RelayEvent) and what a test needs to see it (Tools, ToolText, Tip, signal shown).
// Called by: the options dialog.
// Threads: the UI thread only.
#pragma once

#include <QColor>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <vector>

class QLabel;
class QMouseEvent;
class QWidget;

namespace ui {

class ToolTipControl : public QObject {
    Q_OBJECT
public:
    // The tip window is a child of `parent` and goes with it.
    explicit ToolTipControl(QWidget* parent);
    ~ToolTipControl() override;

    void Activate(bool active);
    // The automatic delays: the tip shows `initial` ms after the mouse came onto a tool, moves to
    // another tool within initial/5 ms while a tip is up, and goes after 10 × initial ms.
    void SetDelayTime(int initial);
    // Lines longer than this many pixels wrap; line feeds in a text always break.
    void SetMaxTipWidth(int pixels);
    void AddTool(QWidget* tool, const QString& text);
    void SetTipBkColor(const QColor& color);
    void SetTipTextColor(const QColor& color);

    // The owner hands every mouse move to this first; `target` is the widget it is bound for.
    void RelayEvent(QWidget* target, const QMouseEvent* event);
    void Pop();  // hides the tip at once

    int InitialDelay() const { return initialDelay_; }
    int MaxTipWidth() const { return maxTipWidth_; }
    QColor TipBkColor() const { return background_; }
    QColor TipTextColor() const { return text_; }
    std::vector<QWidget*> Tools() const;
    QString ToolText(const QWidget* tool) const;  // empty: not a tool
    QLabel* Tip() const { return tip_; }          // visible while a tip shows
    QWidget* CurrentTool() const { return current_; }
    bool Pending() const { return showTimer_.isActive(); }

signals:
    void shown(QWidget* tool);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Tool {
        QPointer<QWidget> widget;
        QString text;
    };
    const Tool* ToolFor(const QWidget* widget) const;
    void Show();
    void ApplyStyle();

    std::vector<Tool> tools_;
    QLabel* tip_;
    QTimer showTimer_;
    QTimer popTimer_;
    QPointer<QWidget> current_;
    QPoint cursor_;
    bool active_ = false;
    int initialDelay_ = 500;
    int maxTipWidth_ = -1;
    QColor background_{Qt::white};
    QColor text_{Qt::black};
};

}  // namespace ui
