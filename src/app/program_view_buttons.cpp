// The panel's device-operation buttons and the connection timer, joined to the device
// operations. One operation holds the link at a time: while one runs (its connection, its
// message boxes, its worker), a timer tick is skipped, and a port, rate or device change is
// held until it ends.
#include "app/program_view.h"

#include "app/app_texts.h"

namespace {

class OperationScope {
public:
    explicit OperationScope(int& depth, CDlgProgramView& view) : depth_(depth), view_(view)
    {
        ++depth_;
    }
    ~OperationScope()
    {
        if (--depth_ == 0)  // what was held off may run once this handler has returned
            QMetaObject::invokeMethod(&view_, &CDlgProgramView::jobFinished, Qt::QueuedConnection);
    }

private:
    int& depth_;
    CDlgProgramView& view_;
};

}  // namespace

void CDlgProgramView::RunOperation(void (*operation)(ProgramPanel&))
{
    if (Busy())
        return;
    OperationScope scope(operationDepth_, *this);
    jobCancel_.Reset();
    operation(*this);
}

void CDlgProgramView::ReapplyConnectionSettings(bool deviceChange)
{
    if (Busy()) {
        reapplyPending_ = true;
        pendingUserChange_ = pendingUserChange_ || !deviceChange;
        return;
    }
    reapplyPending_ = false;
    OperationScope scope(operationDepth_, *this);
    deviceChangeOpen_ = deviceChange;
    ApplyConnectionSettings();
    deviceChangeOpen_ = false;
}

void CDlgProgramView::OnProgram()
{
    RunOperation(ops::OnProgram);
}
void CDlgProgramView::OnEraseChip()
{
    RunOperation(ops::OnEraseChip);
}
void CDlgProgramView::OnReadFlash()
{
    RunOperation(ops::OnReadFlash);
}

void CDlgProgramView::OnDeviceInfo()
{
    fields.connectAttempt = 0;
    if (fields.connecting == 0) {
        connectTimer_.start(kConnectTimerPeriodMs);
        fields.connecting = 1;
        return;
    }
    connectTimer_.stop();
    fields.connecting = 0;
    AppendOutput(op_texts::kCancelled, OutputEntry);
}

void CDlgProgramView::OnTimer()
{
    // A tick during an operation, or during an attempt whose message box is open, is skipped.
    if (Busy())
        return;
    OperationScope scope(operationDepth_, *this);
    ++fields.connectAttempt;
    if (ops::TryConnect(*this)) {
        connectTimer_.stop();
        fields.connecting = 0;
    }
}
