#include "operations/operations.h"

namespace ops {

void OnEraseChip(ProgramPanel& panel)
{
    if (!Connect(panel))
        return;
    panel.EnablePanelControls(false);
    EraseChip(panel);
    panel.EnablePanelControls(true);
}

bool EraseChip(ProgramPanel& panel)
{
    panel.AppendOutput(op_texts::Tr(op_texts::kErasing), OutputInline);
    // A mass erase may take seconds: it waits on the worker so the window keeps repainting.
    bool ok = JobRunner::RunOnWorker(
        [&panel] {
            return device::Session(panel.Link(), nullptr, panel.Cancellation()).EraseAll().ok();
        },
        panel);
    panel.AppendOutput(op_texts::Tr(ok ? op_texts::kDone : op_texts::kFailed), OutputEntry);
    return ok;
}

}  // namespace ops
