#include "app/output_view.h"

#include <QPlainTextEdit>
#include <QScrollBar>

#include "app/app_texts.h"
#include "app/result_view.h"

namespace {
const ui::ControlTemplate kTemplate134[] = {
    {CDlgOutputView::kLogId, ui::ControlKind::LogEdit, nullptr, 7, 0, 350, 79},
};
}  // namespace

CDlgOutputView::CDlgOutputView(QWidget* parent) : ui::FormView(kTemplateId, 364, 86, parent)
{
    setObjectName(QStringLiteral("CDlgOutputView"));
    BuildTemplate(kTemplate134);
    log_ = GetDlgItem<QPlainTextEdit>(kLogId);
    log_->setAccessibleName(QString::fromUtf8(app_texts::kOutputPaneTitle));
    log_->setFont(CKELBRIView::PageFont());
}

void CDlgOutputView::DoDataExchange(ui::DataExchange& dx)
{
    // The log is only ever written: nothing copies the control back.
    if (!dx.saveAndValidate)
        ui::SetEditText(log_, outputText);
}

void CDlgOutputView::OnInitialUpdate()
{
    ui::FormView::OnInitialUpdate();
    if (setUp_)
        return;
    SetResize(kLogId, 0, 0, 1, 1);
    setUp_ = true;
}

void CDlgOutputView::AppendOutput(const QString& text, int mode)
{
    switch (mode) {
    case 0:  // OutputClear: the log goes blank, while the text kept starts with four spaces
        outputText = QString::fromUtf8(app_texts::kClearedLog);
        ui::SetEditText(log_, text);
        break;
    case 1:  // OutputEntry
        outputText += text;
        outputText += QString::fromUtf8(app_texts::kEntryEnd);
        ui::SetEditText(log_, outputText);
        break;
    case 2:  // OutputInline
        outputText += text;
        ui::SetEditText(log_, outputText);
        break;
    default:
        break;
    }
    // Bring the end of the text into view.
    log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
}
