#include <algorithm>
#include <cstdio>

#include "device/device.h"

namespace device {

const char* KindName(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::None:
        return "none";
    case ErrorKind::NoAnswer:
        return "no-answer";
    case ErrorKind::Nack:
        return "nack";
    case ErrorKind::ShortReply:
        return "short-reply";
    case ErrorKind::Malformed:
        return "malformed";
    case ErrorKind::VerifyDifference:
        return "verify-difference";
    case ErrorKind::LineGone:
        return "line-gone";
    case ErrorKind::Cancelled:
        return "cancelled";
    case ErrorKind::BadRequest:
        return "bad-request";
    }
    return "unknown";
}

const char* PhaseName(Phase phase)
{
    switch (phase) {
    case Phase::Connect:
        return "connect";
    case Phase::Unprotect:
        return "unprotect";
    case Phase::Erase:
        return "erase";
    case Phase::Write:
        return "write";
    case Phase::Verify:
        return "verify";
    case Phase::Options:
        return "options";
    case Phase::Go:
        return "go";
    case Phase::Read:
        return "read";
    }
    return "unknown";
}

std::optional<std::uint32_t> FlashSize(const FlashSizeWord& word)
{
    // The low byte comes first: 0x80, 0x00 gives 128 KiB, returned as 131072.
    const auto kib = static_cast<std::uint32_t>(word[0] | (word[1] << 8));
    // An unprogrammed word reads as all ones; zero is no size either.
    if (kib == 0 || kib == 0xFFFF)
        return std::nullopt;
    return kib * 1024;
}

std::optional<std::vector<std::uint32_t>> ProtectedUnitsOf(const ChipRow& row,
                                                           std::span<const std::uint8_t> area)
{
    const OptionCodec* codec = FindOptionCodec(row.optionLayout);
    if (!codec)
        return std::nullopt;
    auto units = codec->ProtectedUnits(area);
    // A sector layout has a bit for sectors that a smaller line does not have.
    if (units && row.optionLayout.starts_with("sector"))
        std::erase_if(*units, [&row](std::uint32_t u) { return u >= row.UnitCount(); });
    return units;
}

bool ChipFacts::Reachable(std::uint32_t address, std::uint64_t length) const
{
    if (!row)
        return true;
    const auto ram = row->FreeRam();
    return geometry.Holds(address, length) || (ram && ram->Holds(address, length));
}

std::optional<std::vector<std::uint32_t>> ChipFacts::ProtectedUnits() const
{
    if (!row || !info.optionBytesRead)
        return std::nullopt;
    return ProtectedUnitsOf(*row, info.optionArea);
}

std::optional<std::uint32_t> ChipFacts::LastProtectionUnit() const
{
    if (!row)
        return std::nullopt;
    // On a sector line the units are the sectors this part has.
    const bool sectors = row->unit == EraseUnit::Sectors;
    const std::uint32_t lastSector = geometry.Known() ? geometry.LastUnit() : row->UnitCount() - 1;
    if (auto last = codec ? codec->LastProtectionUnit() : std::nullopt)
        return sectors ? std::min(*last, lastSector) : *last;
    if (sectors)
        return lastSector;
    return std::nullopt;
}

std::string ChipFacts::Unknown() const
{
    if (row || !info.productIdRead)
        return {};
    char text[40];
    std::snprintf(text, sizeof text, "unknown product ID 0x%04X", info.productId);
    return text;
}

std::string ChipFacts::OptionsNotWritable() const
{
    if (!row)
        return Unknown() +
               ": option bytes cannot be written without their layout; use "
               "protect/unprotect";
    if (!codec || !codec->Writable() || !row->optionStart) {
        char text[40];
        std::snprintf(text, sizeof text, "0x%04X", info.productId);
        return std::string("option bytes of product ID ") + text + " (layout " + row->optionLayout +
               ") cannot be written yet; use protect/unprotect";
    }
    return {};
}

std::optional<OptionImage> ChipFacts::ChangedOptions(const OptionChange& change,
                                                     std::string& error) const
{
    error = OptionsNotWritable();
    if (!error.empty())
        return std::nullopt;
    if (!info.optionBytesRead) {
        error = "the option bytes could not be read, so there is nothing to change";
        return std::nullopt;
    }
    if (change.protectedUnits && !change.protectedUnits->empty()) {
        const auto last = LastProtectionUnit();
        const std::uint32_t highest =
            *std::max_element(change.protectedUnits->begin(), change.protectedUnits->end());
        if (last && highest > *last) {
            error = "write protection of unit " + std::to_string(highest) +
                    ": this chip counts units 0 to " + std::to_string(*last);
            return std::nullopt;
        }
    }
    auto bytes = codec->Encode(info.optionArea, change, error);
    if (!bytes)
        return std::nullopt;
    return OptionImage{codec, std::move(*bytes)};
}

bool ChipFacts::OptionChangeFits(const OptionChange& change, std::string& error) const
{
    if (info.optionBytesRead || !codec)
        return ChangedOptions(change, error).has_value();
    ChipFacts trial = *this;
    trial.info.optionBytesRead = true;
    trial.info.optionArea.assign(codec->Size(), 0xFF);
    return trial.ChangedOptions(change, error).has_value();
}

std::vector<AddressRange> OptionArea(const ChipRow& row)
{
    std::vector<AddressRange> area;
    const OptionCodec* codec = FindOptionCodec(row.optionLayout);
    if (!row.optionStart || !codec)
        return area;
    for (const OptionWindow& w : codec->Windows())
        area.push_back({*row.optionStart + w.offset, *row.optionStart + w.offset + w.size - 1});
    return area;
}

std::array<std::uint32_t, 3> UniqueIdWords(const ChipRow& row)
{
    const std::uint32_t at = row.uniqueId.value_or(0);
    if (row.optionLayout == "word32" || row.optionLayout == "word32-ext")
        return {at, at + 0x04, at + 0x14};
    return {at, at + 0x04, at + 0x08};
}

std::chrono::milliseconds EraseWindow(std::uint64_t bytes, std::uint64_t units)
{
    using std::chrono::milliseconds;
    // Half as much again as the worst case, each unit's setup, and the answer's own way back.
    return milliseconds(bytes * 48 / 1024) + milliseconds(50) * units + milliseconds(500);
}

}  // namespace device
