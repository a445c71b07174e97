// The output log: a read-only text window in the "Output" pane, the only place the operations
// write their progress and outcome lines to.
// Called by: the main frame (WriteOutput), the program panel (its JobHost side). UI thread only:
// the panel carries a worker's appends over to the UI thread before they reach this window.
#pragma once

#include <QString>

#include "app/ui_layer.h"

class QPlainTextEdit;

class CDlgOutputView : public ui::FormView {
    Q_OBJECT
public:
    explicit CDlgOutputView(QWidget* parent = nullptr);

    void DoDataExchange(ui::DataExchange& dx) override;
    void OnInitialUpdate() override;
    // mode: OutputClear (0), OutputEntry (1), OutputInline (2); any other changes nothing.
    void AppendOutput(const QString& text, int mode);

    QString outputText;
    QPlainTextEdit* LogControl() const { return log_; }

    static constexpr int kTemplateId = 134;
    static constexpr int kLogId = 1075;

private:
    QPlainTextEdit* log_ = nullptr;
    bool setUp_ = false;
};
