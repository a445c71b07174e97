#include "operations/operations.h"

namespace ops {

namespace {

void Box(ProgramPanel& panel, const std::string& text)
{
    Message m;
    m.text = text;
    m.caption = kAppTitle;
    m.icon = MessageIcon::None;
    ShowMessage(panel.Owner(), m);
}

// Read protection level 2 cannot be undone on the chip: ask before anything is sent.
bool ConfirmPermanentLock(ProgramPanel& panel, const OptionBytes& bytes)
{
    if (bytes[0] != 0xCC)
        return true;
    Message m;
    m.text = op_texts::Tr(op_texts::kLevel2Warning);
    m.caption = kAppTitle;
    m.buttons = MessageButtons::YesNo;
    m.icon = MessageIcon::Exclamation;
    m.defaultAnswer = MessageAnswer::No;
    return ShowMessage(panel.Owner(), m) == MessageAnswer::Yes;
}

}  // namespace

void OnProgram(ProgramPanel& panel)
{
    panel.UpdateData();
    panel.AppendOutput("", OutputClear);

    FlashImage image;
    PanelFields& f = panel.fields;
    f.firstAddress = -1;
    f.length = 0;

    if (f.programFlash) {
        std::string path = panel.FileFieldText();
        if (path.empty()) {
            Box(panel, op_texts::Tr(op_texts::kNoFile));
            return;
        }
        if (!LoadHexFile(panel.Owner(), path, image))
            return;
        f.firstAddress = image.firstAddress;
        f.length = image.length;
    }

    OptionBytes optionBytes = EncodeOptionBytes(panel.Options());
    if (f.programOptions && !ConfirmPermanentLock(panel, optionBytes))
        return;

    if (!Connect(panel))
        return;

    device::Session session(panel.Link());
    if (f.writeProtected) {
        if (!f.programOptions) {
            Box(panel, op_texts::Tr(op_texts::kWriteProtectedFlashOnly));
            return;
        }
        session.Unprotect(device::Protection::Write);
    }
    if (f.readProtected) {
        // Write Unprotect restarts the chip; its boot loader waits for a sync byte again.
        if (f.writeProtected)
            session.Sync();
        session.Unprotect(device::Protection::Read);
    }
    if (!session.Sync()) {
        panel.AppendOutput(op_texts::Tr(op_texts::kConnectFailed), OutputEntry);
        return;
    }

    bool run = true;
    if (f.programFlash) {
        // Locked from the erase on: it may take seconds, and the window stays live meanwhile.
        panel.EnablePanelControls(false);
        if (!f.readProtected && !EraseChip(panel)) {
            panel.EnablePanelControls(true);
            return;
        }
        panel.AppendOutput(op_texts::Tr(op_texts::kWritingFlash), OutputInline);
        std::int32_t count = 0;
        std::int32_t offset = 0;
        std::uint32_t start = static_cast<std::uint32_t>(f.firstAddress);
        if (f.firstAddress != -1) {
            offset = f.firstAddress - FlashBase;
            count = f.length - offset;
        }
        if (JobRunner::RunWriteJob(f.verify != 0, start, count, image.bytes.data() + offset,
                                   panel)) {
            panel.AppendOutput(op_texts::Tr(op_texts::kDone), OutputEntry);
        } else {
            run = false;
            // The job ends its line itself; a thread that never started could not.
            if (panel.jobThreadFailed)
                panel.AppendOutput(op_texts::Tr(op_texts::kFailed), OutputEntry);
        }
    }

    if (f.programOptions && run) {
        panel.AppendOutput(op_texts::Tr(op_texts::kWritingOptions), OutputInline);
        run = WriteOptionBlock(f.verify != 0, optionBytes, panel);
        if (run)
            panel.AppendOutput(op_texts::Tr(op_texts::kDone), OutputEntry);
    }

    if (run && f.runAfterProgramming && !session.Go(kFlashAddress))
        panel.AppendOutput(op_texts::Tr(op_texts::kGoFailed), OutputEntry);

    panel.EnablePanelControls(true);
}

}  // namespace ops
