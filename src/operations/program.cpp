#include <vector>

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

// The job's events as the window shows them: the log's lines and the bar of the flash write.
class WindowSink final : public device::JobSink {
public:
    WindowSink(JobHost& host, bool verify)
        : host_(host), blockDone_(verify ? device::Phase::Verify : device::Phase::Write)
    {
    }

    void OnJobEvent(const device::JobEvent& e) override
    {
        using Kind = device::JobEvent::Kind;
        using device::Phase;
        const bool block = e.phase == blockDone_ || e.phase == Phase::Options;
        switch (e.kind) {
        case Kind::Plan:
            break;
        case Kind::Started:
            if (e.phase == Phase::Erase)
                host_.AppendOutput(op_texts::Tr(op_texts::kErasing), OutputInline);
            else if (e.phase == Phase::Write)
                host_.AppendOutput(op_texts::Tr(op_texts::kWritingFlash), OutputInline);
            else if (e.phase == Phase::Options)
                host_.AppendOutput(op_texts::Tr(op_texts::kWritingOptions), OutputInline);
            break;
        case Kind::Progress:
            // The option block moves the bar as the dialog's 20-byte record, of which the
            // line's area takes the first 16.
            if (e.phase == Phase::Options)
                host_.SetProgress(
                    BlockProgressPosition(0, static_cast<std::int32_t>(kOptionByteCount)));
            else if (block)
                host_.SetProgress(BlockProgressPosition(static_cast<std::int32_t>(e.done - e.step),
                                                        static_cast<std::int32_t>(e.total)));
            break;
        case Kind::Finished:
            if (block)
                host_.SetProgress(0);
            if (block || e.phase == Phase::Erase)
                host_.AppendOutput(op_texts::Tr(op_texts::kDone), OutputEntry);
            break;
        case Kind::Failed:
            Failed(e);
            break;
        }
    }

private:
    void Failed(const device::JobEvent& e)
    {
        switch (e.phase) {
        case device::Phase::Unprotect:
            // The chip did not come back from lifting its protection.
            host_.AppendOutput(op_texts::Tr(op_texts::kConnectFailed), OutputEntry);
            return;
        case device::Phase::Go:
            host_.AppendOutput(op_texts::Tr(op_texts::kGoFailed), OutputEntry);
            return;
        default:
            break;
        }
        host_.AppendOutput(op_texts::Tr(op_texts::kFailed), OutputEntry);
        if (e.result.kind == device::ErrorKind::VerifyDifference) {
            const device::Difference& d = e.result.difference;
            host_.AppendOutput(Format(op_texts::TrFormat(op_texts::kVerifyDifference).c_str(),
                                      d.address, unsigned(d.wrote), unsigned(d.read)),
                               OutputEntry);
        }
        if (e.phase != device::Phase::Erase)
            host_.SetProgress(0);
    }

    JobHost& host_;
    device::Phase blockDone_;  // the bar moves when a block is written, or verified with verify
};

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

    device::Session session(panel.Link(), nullptr, panel.Cancellation());
    if (!Connect(panel, session))
        return;
    // Refused before anything is sent: the dialog's bytes mean something else on another line.
    const device::ChipFacts& chip = session.Chip();
    if (f.programOptions && (!chip.row || chip.row->optionLayout != "pair16")) {
        const std::string layout = chip.row ? chip.row->optionLayout : std::string("?");
        Box(panel, Format(op_texts::Tr(op_texts::kOptionLayoutRefused).c_str(), layout.c_str()));
        return;
    }
    if (f.writeProtected && !f.programOptions) {
        Box(panel, op_texts::Tr(op_texts::kWriteProtectedFlashOnly));
        return;
    }

    // The image from its first data record to the end of its data, gaps as the file left them.
    std::vector<device::Segment> segments;
    if (f.programFlash && f.firstAddress != -1 && f.length > f.firstAddress - FlashBase) {
        const auto from = image.bytes.begin() + (f.firstAddress - FlashBase);
        segments.push_back(
            {static_cast<std::uint32_t>(f.firstAddress), {from, image.bytes.begin() + f.length}});
    }
    device::JobOptions options;
    options.writeFlash = f.programFlash != 0;
    options.verify = f.verify != 0;
    if (f.programOptions)
        options.optionBytes = Pair16Image(optionBytes);
    if (f.runAfterProgramming)
        options.go = chip.FlashBase();

    WindowSink sink(panel, options.verify);
    panel.EnablePanelControls(false);
    JobRunner::RunOnWorker(
        [&] { return device::Program(session, std::move(segments), options, &sink).ok(); }, panel);
    panel.EnablePanelControls(true);
}

}  // namespace ops
