#include <cstdarg>
#include <cstdio>

#include "operations/operations.h"

namespace ops {

std::string Format(const char* pattern, ...)
{
    va_list args;
    va_start(args, pattern);
    // The measuring call below uses up args, so the writing call needs its own copy, taken before
    // it.
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        // length leaves out the terminating zero; the + 1 below lets it land on the string's own
        // terminator. "%02X " with 10 measures 3 and gives "0A ". A zero or negative length (an
        // encoding error) leaves the text empty.
        text.resize(static_cast<std::size_t>(length));
        std::vsnprintf(text.data(), text.size() + 1, pattern, again);
    }
    va_end(again);
    return text;
}

namespace {

// The pattern in `each` takes one unsigned value and brings its own separator, so the text ends
// with one: 0x0A and 0xFF with "%02X " give "0A FF ".
std::string HexBytes(const std::uint8_t* bytes, std::size_t count, const char* each)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += Format(each, unsigned(bytes[i]));
    return text;
}

}  // namespace

bool Connect(ProgramPanel& panel)
{
    device::Session session(panel.Link());
    return Connect(panel, session);
}

bool Connect(ProgramPanel& panel, device::Session& session)
{
    panel.ApplyConnectionSettings();
    if (!session.Sync()) {
        panel.AppendOutput(op_texts::Tr(op_texts::kConnectFailed), OutputEntry);
        return false;
    }
    ReadDeviceInfo(panel, session);
    const int mode = panel.SelectedResetMode();
    if (mode < 1) {
        panel.Link().ApplyResetMode(mode);
        return true;
    }
    // A mode that resets the chip leaves its boot loader waiting for the sync byte; the erase,
    // the read-back and the unprotect commands that follow at once would go unanswered.
    if (!session.Connect(static_cast<ResetMode>(mode))) {
        panel.AppendOutput(op_texts::Tr(op_texts::kConnectFailed), OutputEntry);
        return false;
    }
    return true;
}

void ReadDeviceInfo(ProgramPanel& panel)
{
    device::Session session(panel.Link());
    ReadDeviceInfo(panel, session);
}

void ReadDeviceInfo(ProgramPanel& panel, device::Session& session)
{
    device::DeviceInfo info;
    // What failed shows in the log as the lines that are missing; all 96 bits of the ID.
    (void)session.ReadDeviceInfo(info, device::kUniqueIdBytes);

    // The log gets what was read, up to the first command that failed.
    if (!info.commandsRead)
        return;
    if (info.commandsClosed)
        panel.AppendOutput(Format(op_texts::TrFormat(op_texts::kVersion).c_str(),
                                  info.bootLoaderVersion >> 4, info.bootLoaderVersion & 0x0F),
                           OutputEntry);

    if (!info.protectionRead)
        return;
    panel.fields.readProtected = info.readProtected ? 1 : 0;
    if (info.readProtected)
        panel.AppendOutput(op_texts::Tr(op_texts::kReadProtected), OutputEntry);

    if (!info.productIdRead)
        return;
    panel.AppendOutput(
        Format(op_texts::TrFormat(op_texts::kChipId).c_str(), unsigned(info.productId)),
        OutputEntry);

    if (!info.optionBytesRead)
        return;
    panel.fields.writeProtected = info.writeProtected ? 1 : 0;
    // The dialog's 20-byte record on the lines of its layout; the line's own area elsewhere.
    const device::ChipRow* row = session.Chip().row;
    if (row && row->optionLayout.starts_with("pair16")) {
        const OptionBytes record = OptionRecordOf(info.optionArea);
        panel.AppendOutput(op_texts::kOptionsLine + HexBytes(record.data(), record.size(), "%02X "),
                           OutputEntry);
    } else {
        panel.AppendOutput(op_texts::kOptionsLine +
                               HexBytes(info.optionArea.data(), info.optionArea.size(), "%02X "),
                           OutputEntry);
    }

    if (!info.uniqueIdRead)
        return;
    panel.AppendOutput(
        op_texts::kIdLine + HexBytes(info.uniqueId.data(), info.uniqueId.size(), "%02X "),
        OutputEntry);

    if (!info.flashSizeRead)
        return;
    panel.AppendOutput(op_texts::kFlashSizeLine + HexBytes(info.flashSizeWord.data(),
                                                           info.flashSizeWord.size(), "0x%02X "),
                       OutputEntry);
}

bool TryConnect(ProgramPanel& panel)
{
    panel.AppendOutput("", OutputClear);
    panel.AppendOutput(
        Format(op_texts::TrFormat(op_texts::kConnectAttempt).c_str(), panel.fields.connectAttempt),
        OutputInline);
    panel.ApplyConnectionSettings();
    if (!device::Session(panel.Link()).Sync())
        return false;
    panel.AppendOutput(op_texts::Tr(op_texts::kSucceeded), OutputEntry);
    ReadDeviceInfo(panel);
    return true;
}

}  // namespace ops
