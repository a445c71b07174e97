#include <cstdarg>
#include <cstdio>
#include <vector>

#include "operations/operations.h"

namespace ops {

std::string Format(const char* pattern, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(buffer, sizeof buffer, pattern, args);
    va_end(args);
    return buffer;
}

namespace {

std::string HexBytes(const std::uint8_t* bytes, int count, const char* each)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += Format(each, unsigned(bytes[i]));
    return text;
}

}  // namespace

bool Connect(ProgramPanel& panel)
{
    panel.ApplyConnectionSettings();
    if (!panel.Link().Sync()) {
        panel.AppendOutput(op_texts::kConnectFailed, OutputEntry);
        return false;
    }
    ReadDeviceInfo(panel);
    // A mode that resets the chip leaves its boot loader waiting for the sync byte; the erase,
    // the read-back and the unprotect commands that follow at once would go unanswered.
    const int mode = panel.SelectedResetMode();
    panel.Link().ApplyResetMode(mode);
    if (mode >= 1 && !panel.Link().Sync()) {
        panel.AppendOutput(op_texts::kConnectFailed, OutputEntry);
        return false;
    }
    return true;
}

void ReadDeviceInfo(ProgramPanel& panel)
{
    std::vector<std::uint8_t> buffer(65536);
    std::uint8_t* reply = buffer.data();
    IspLink& link = panel.Link();

    if (!link.GetCommands(reply))
        return;
    if (reply[14] == kAck)
        panel.AppendOutput(Format(op_texts::kVersion, reply[2] >> 4, reply[2] & 0x0F), OutputEntry);

    if (!link.GetVersion(reply))
        return;
    if (reply[2] == 0x01 && reply[3] == 0x01) {
        panel.AppendOutput(op_texts::kReadProtected, OutputEntry);
        panel.fields.readProtected = 1;
    } else {
        panel.fields.readProtected = 0;
    }

    if (!link.GetId(reply))
        return;
    panel.AppendOutput(Format(op_texts::kChipId, reply[2] * 256 + reply[3]), OutputEntry);

    if (!link.ReadMemory(kOptionAddress, 20, reply))
        return;
    panel.fields.writeProtected = (reply[8] == 0xFF && reply[10] == 0xFF) ? 0 : 1;
    panel.AppendOutput(op_texts::kOptionsLine + HexBytes(reply, 20, "%02X "), OutputEntry);

    if (!link.ReadMemory(kUniqueIdAddress, 11, reply))
        return;
    panel.AppendOutput(op_texts::kIdLine + HexBytes(reply, 11, "%02X "), OutputEntry);

    if (!link.ReadMemory(kFlashSizeAddress, 4, reply))
        return;
    panel.AppendOutput(op_texts::kFlashSizeLine + HexBytes(reply, 4, "0x%02X "), OutputEntry);
}

bool TryConnect(ProgramPanel& panel)
{
    panel.AppendOutput("", OutputClear);
    panel.AppendOutput(Format(op_texts::kConnectAttempt, panel.fields.connectAttempt),
                       OutputInline);
    panel.ApplyConnectionSettings();
    if (!panel.Link().Sync())
        return false;
    panel.AppendOutput(op_texts::kSucceeded, OutputEntry);
    ReadDeviceInfo(panel);
    return true;
}

}  // namespace ops
