#include "operations/operations.h"

namespace ops {

void OnEraseChip(ProgramPanel& panel)
{
    // The session that connected knows the chip's row, and with it the erase command.
    device::Session session(panel.Link(), nullptr, panel.Cancellation());
    if (!Connect(panel, session))
        return;
    panel.EnablePanelControls(false);
    EraseChip(panel, session);
    panel.EnablePanelControls(true);
}

bool EraseChip(ProgramPanel& panel, device::Session& session)
{
    panel.AppendOutput(op_texts::Tr(op_texts::kErasing), OutputInline);
    // A mass erase may take seconds: it waits on the worker so the window keeps repainting.
    bool ok = JobRunner::RunOnWorker([&session] { return session.EraseAll().ok(); }, panel);
    panel.AppendOutput(op_texts::Tr(ok ? op_texts::kDone : op_texts::kFailed), OutputEntry);
    return ok;
}

}  // namespace ops
