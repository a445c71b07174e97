#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "operations/operations.h"

namespace ops {

std::string SavePathFor(const SaveChoice& choice)
{
    std::string extension = choice.filterIndex == 1 ? ".bin" : ".hex";
    std::string lower = choice.fileName;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // With filter 1, "Dump.BIN" stays as it is and "dump" gets ".bin"; "a.bin.old" also stays,
    // since the match may be anywhere in the name.
    if (lower.find(extension) == std::string::npos)
        return choice.path + extension;
    return choice.path;
}

void SaveReadBack(ProgramPanel& panel, FlashArea area)
{
    SaveChoice choice;
    if (!panel.AskSaveFile(op_texts::kSaveFilter, choice))
        return;
    std::string path = SavePathFor(choice);

    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        Message m;
        m.text = Format(op_texts::TrFormat(op_texts::kReplaceQuestion).c_str(), path.c_str());
        m.caption = op_texts::Tr(op_texts::kReplaceCaption);
        m.buttons = MessageButtons::YesNo;
        m.icon = MessageIcon::Question;
        m.defaultAnswer = MessageAnswer::Yes;
        if (ShowMessage(panel.Owner(), m) != MessageAnswer::Yes)
            return;
    }
    if (choice.filterIndex == 1)
        WriteBinFile(panel.Owner(), path, area);
    else
        WriteHexFile(panel.Owner(), path, area);
}

void OnReadFlash(ProgramPanel& panel)
{
    device::Session session(panel.Link());
    if (!Connect(panel, session))
        return;
    panel.AppendOutput(op_texts::Tr(op_texts::kReadingFlash), OutputInline);
    std::vector<std::uint8_t> area(kFlashImageSize, 0xFF);
    panel.EnablePanelControls(false);
    if (JobRunner::RunReadJob(static_cast<std::uint32_t>(FlashBase), area.data(), panel)) {
        FlashArea bytes(area.data(), kFlashImageSize);
        panel.ShowPage(PageRead, RenderHexDump(bytes));
        SaveReadBack(panel, bytes);
        // The option area at the line's address; the page shows the dialog's layout only.
        const device::ChipRow* row = session.Chip().row;
        if (panel.fields.programOptions && row && row->optionLayout == "pair16") {
            std::vector<std::uint8_t> read(session.Chip().codec->Size());
            if (session.Read(device::OptionArea(*row).front().first, read))
                panel.ShowPage(PageOptionRead, RenderOptionReport(OptionRecordOf(read)));
        }
        panel.AppendOutput(op_texts::Tr(op_texts::kDone), OutputEntry);
    } else {
        panel.AppendOutput(op_texts::Tr(op_texts::kFailed), OutputEntry);
    }
    panel.EnablePanelControls(true);
}

}  // namespace ops
