// The image layer's refusals as the window says them: one message box each, with the system's
// text and the line and reason as its detail.
#include "operations/operations.h"

namespace {

// The window's message for each refusal, with the line and the reason as its detail.
bool Show(MessageOwner* owner, const ImageError& error)
{
    Message message;
    switch (error.kind) {
    case ImageErrorKind::CannotRead:
        message.text = kMsgCannotOpenFile;
        message.caption = kAppTitle;
        message.icon = MessageIcon::Exclamation;
        break;
    case ImageErrorKind::Empty:
        message.text = kMsgEmptyFile;
        message.caption = kAppTitle;
        message.icon = MessageIcon::Exclamation;
        break;
    case ImageErrorKind::BelowRange:
        message.text = kMsgHexAddressError;
        message.caption = kAppTitle;
        message.icon = MessageIcon::None;
        break;
    case ImageErrorKind::TooLarge:
    case ImageErrorKind::BeyondRange:
        message.text = kMsgFileSizeMismatch;
        message.caption = kCaptionError;
        message.icon = MessageIcon::Error;
        break;
    case ImageErrorKind::Format:
    case ImageErrorKind::NoData:
        message.text = kMsgFileFormatError;
        message.caption = kCaptionError;
        message.icon = MessageIcon::Error;
        break;
    }
    message.detail =
        error.line > 0 ? "line " + std::to_string(error.line) + ": " + error.reason : error.reason;
    ShowMessage(owner, message);
    return false;
}

bool Report(MessageOwner* owner, const std::optional<FileWriteError>& failure)
{
    if (!failure)
        return true;
    Message message;
    message.text = failure->cannotCreate ? kMsgFileCannotOpen : kMsgFileWriteFailed;
    message.caption = kCaptionError;
    message.icon = MessageIcon::Error;
    message.detail = failure->reason;
    ShowMessage(owner, message);
    return false;
}

}  // namespace

bool ParseHexRecord(MessageOwner* owner, std::string_view line, FlashImage& image,
                    HexLoaderState& state)
{
    auto error = ReadHexRecord(line, image, state);
    return !error || Show(owner, *error);
}

bool LoadHexData(MessageOwner* owner, std::span<const std::uint8_t> fileBytes, FlashImage& image)
{
    auto error = ReadHexData(fileBytes, image);
    return !error || Show(owner, *error);
}

bool LoadHexFile(MessageOwner* owner, const std::string& path, FlashImage& image)
{
    auto error = ReadHexFile(path, image);
    return !error || Show(owner, *error);
}

bool WriteBinFile(MessageOwner* owner, const std::string& path, FlashArea bytes)
{
    return Report(owner, SaveBinaryFile(path, bytes));
}

bool WriteHexFile(MessageOwner* owner, const std::string& path, FlashArea bytes)
{
    return Report(owner, SaveBinaryFile(path, EncodeHexFile(bytes)));
}
