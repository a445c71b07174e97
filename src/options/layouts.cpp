#include <algorithm>
#include <cstdio>

#include "options/options.h"

namespace {

std::string Hex2(std::uint32_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
    return text;
}

// Read protection where 0xAA is level 0 and 0xCC level 2.
int ThreeLevels(std::uint8_t rdp)
{
    return rdp == 0xAA ? 0 : rdp == 0xCC ? 2 : 1;
}

std::uint8_t ThreeLevelByte(int level)
{
    // Any value but the two named ones is level 1; 0x00 is what the settings encode too.
    return level == 0 ? 0xAA : level == 2 ? 0xCC : 0x00;
}

// Units whose bit is cleared in `bits`, numbered from `first`.
void ClearedBits(std::uint32_t bits, int width, std::uint32_t first,
                 std::vector<std::uint32_t>& units)
{
    for (int k = 0; k < width; ++k)
        if (((bits >> k) & 1) == 0)
            units.push_back(first + static_cast<std::uint32_t>(k));
}

// A whole 16-byte area to change, or why not.
bool SixteenBytes(std::span<const std::uint8_t> current, std::string& error)
{
    if (current.size() == 16)
        return true;
    error = "the option area holds 16 bytes";
    return false;
}

// The protection bits of `change`'s units: `all` with a cleared bit for each, units 0 to `last`.
std::optional<std::uint32_t> ProtectionBits(const std::vector<std::uint32_t>& units,
                                            std::uint32_t last, std::uint32_t all, const char* what,
                                            std::string& error)
{
    std::uint32_t bits = all;
    for (std::uint32_t u : units) {
        if (u > last) {
            error = std::string("write protection ") + what + " 0 to " + std::to_string(last);
            return std::nullopt;
        }
        bits &= ~(1u << u);
    }
    return bits;
}

// A codec that reads read protection from one byte and knows nothing else for sure: the layouts
// whose fields rest on recollection only.
class ReadOnlyCodec : public OptionCodec {
public:
    ReadOnlyCodec(std::string_view name, std::vector<OptionWindow> windows, std::size_t rdpAt)
        : name_(name), windows_(std::move(windows)), rdpAt_(rdpAt)
    {
    }
    std::string_view Name() const override { return name_; }
    std::vector<OptionWindow> Windows() const override { return windows_; }
    bool Writable() const override { return false; }
    std::optional<std::uint32_t> LastProtectionUnit() const override { return std::nullopt; }
    DecodedOptions Decode(std::span<const std::uint8_t> area) const override
    {
        DecodedOptions d;
        if (rdpAt_ < area.size())
            d.readProtection = ThreeLevels(area[rdpAt_]);
        return d;
    }

private:
    std::string_view name_;
    std::vector<OptionWindow> windows_;
    std::size_t rdpAt_;
};

OptionField ByteField(std::string key, std::string label, std::uint8_t value)
{
    return {std::move(key), std::move(label), Hex2(value), std::uint32_t{value}};
}

OptionField WordField(std::string key, std::string label, std::string text, std::string value)
{
    return {std::move(key), std::move(label), std::move(text), std::move(value)};
}

std::string OnOff(bool on)
{
    return on ? "on" : "off";
}

// A bit of the pair16 USER byte that a field names; `inverted`: a set bit means the field is off.
struct UserBit {
    std::string_view key;
    unsigned bit;
    bool inverted;
};
constexpr UserBit kPair16UserBits[] = {
    {"iwdg", 0, false},          // 1: the hardware watchdog
    {"stop-reset", 1, true},     // 1: no reset on entering STOP
    {"standby-reset", 2, true},  // 1: no reset on entering STANDBY
    {"boot1", 4, false},         // nBoot1
    {"vdda", 5, false},          // 1: the VDDA monitor on
};

// Eight value/complement half-words at one address: pair16 and pair16-a5. pair16's USER bits are
// the ones the window's options dialog sets; pair16-a5's are shown as a byte only.
class PairCodec final : public OptionCodec {
public:
    PairCodec(std::string_view name, bool a5) : name_(name), a5_(a5) {}
    std::string_view Name() const override { return name_; }
    std::vector<OptionWindow> Windows() const override { return {{0, 16}}; }
    bool Writable() const override { return true; }
    std::optional<std::uint32_t> LastProtectionUnit() const override { return 31; }
    std::vector<std::pair<std::string_view, std::uint32_t>> FieldNames() const override
    {
        std::vector<std::pair<std::string_view, std::uint32_t>> names = {
            {"user", 0xFF}, {"data0", 0xFF}, {"data1", 0xFF}};
        if (!a5_)
            for (const UserBit& b : kPair16UserBits)
                names.emplace_back(b.key, 1);
        return names;
    }
    DecodedOptions Decode(std::span<const std::uint8_t> b) const override
    {
        DecodedOptions d;
        if (b.size() < 16)
            return d;
        d.readProtection = a5_ ? (b[0] == 0xA5 ? 0 : 1) : ThreeLevels(b[0]);
        std::vector<std::uint32_t> units;
        for (std::size_t i = 0; i < 4; ++i)
            ClearedBits(b[8 + 2 * i], 8, static_cast<std::uint32_t>(8 * i), units);
        d.protectedUnits = units;
        if (a5_) {
            d.fields = {ByteField("user", "user", b[2]), ByteField("data0", "data0", b[4]),
                        ByteField("data1", "data1", b[6])};
        } else {
            auto bit = [&](unsigned k) { return ((b[2] >> k) & 1) != 0; };
            d.fields = {
                WordField("iwdg", "watchdog", bit(0) ? "hardware" : "software",
                          bit(0) ? "hw" : "sw"),
                WordField("stop-reset", "reset on STOP", OnOff(!bit(1)), OnOff(!bit(1))),
                WordField("standby-reset", "reset on STANDBY", OnOff(!bit(2)), OnOff(!bit(2))),
                {"boot1", "nBoot1",
                 bit(4) ? "1 (BOOT0 high starts the system memory)"
                        : "0 (BOOT0 high starts the SRAM)",
                 std::uint32_t{bit(4)}},
                WordField("vdda", "VDDA monitor", OnOff(bit(5)), OnOff(bit(5))),
                ByteField("data0", "user data 0", b[4]),
                ByteField("data1", "user data 1", b[6]),
            };
        }
        for (std::size_t i = 0; i < 16; i += 2)
            d.consistent = d.consistent && b[i + 1] == static_cast<std::uint8_t>(~b[i]);
        return d;
    }
    std::optional<std::vector<std::uint8_t>> Encode(std::span<const std::uint8_t> current,
                                                    const OptionChange& change,
                                                    std::string& error) const override
    {
        if (!SixteenBytes(current, error))
            return std::nullopt;
        std::vector<std::uint8_t> b(current.begin(), current.end());
        if (change.readProtection) {
            const int level = *change.readProtection;
            if (level < 0 || level > (a5_ ? 1 : 2)) {
                error = a5_ ? "read protection level 0 or 1 (this layout has no level 2)"
                            : "read protection level 0, 1 or 2";
                return std::nullopt;
            }
            b[0] = a5_ ? (level == 0 ? 0xA5 : 0x00) : ThreeLevelByte(level);
        }
        if (change.protectedUnits) {
            auto bits = ProtectionBits(*change.protectedUnits, 31, 0xFFFFFFFF, "units", error);
            if (!bits)
                return std::nullopt;
            for (std::size_t i = 0; i < 4; ++i)
                b[8 + 2 * i] = static_cast<std::uint8_t>(*bits >> (8 * i));
        }
        // The whole USER byte first, so that a bit named beside it wins over it.
        for (bool wholeBytes : {true, false})
            for (const auto& [key, value] : change.fields) {
                const std::size_t at = key == "user"    ? 2
                                       : key == "data0" ? 4
                                       : key == "data1" ? 6
                                                        : 0;
                if (at != 0) {
                    if (value > 0xFF) {
                        error = "bad value for option field " + key;
                        return std::nullopt;
                    }
                    if (wholeBytes)
                        b[at] = static_cast<std::uint8_t>(value);
                    continue;
                }
                const UserBit* bit = nullptr;
                for (const UserBit& u : kPair16UserBits)
                    if (!a5_ && u.key == key)
                        bit = &u;
                if (!bit || value > 1) {
                    error = bit ? "bad value for option field " + key
                                : key + " is not a field of layout " + std::string(name_);
                    return std::nullopt;
                }
                if (!wholeBytes) {
                    const bool set = (value != 0) != bit->inverted;
                    b[2] = static_cast<std::uint8_t>(set ? b[2] | (1u << bit->bit)
                                                         : b[2] & ~(1u << bit->bit));
                }
            }
        // The hardware keeps each value with its complement.
        for (std::size_t i = 0; i < 16; i += 2)
            b[i + 1] = static_cast<std::uint8_t>(~b[i]);
        return b;
    }

private:
    std::string_view name_;
    bool a5_;
};

// sector16: USER at +0, RDP at +1, nWRP (a set bit leaves its sector writable) at +8/+9.
class SectorCodec final : public OptionCodec {
public:
    std::string_view Name() const override { return "sector16"; }
    std::vector<OptionWindow> Windows() const override { return {{0, 16}}; }
    bool Writable() const override { return true; }
    // Bit 15 is the protection mode, not a sector.
    std::optional<std::uint32_t> LastProtectionUnit() const override { return 14; }
    std::vector<std::pair<std::string_view, std::uint32_t>> FieldNames() const override
    {
        return {{"user", 0xFF}};
    }
    DecodedOptions Decode(std::span<const std::uint8_t> b) const override
    {
        DecodedOptions d;
        if (b.size() < 16)
            return d;
        d.readProtection = ThreeLevels(b[1]);
        std::vector<std::uint32_t> units;
        ClearedBits(static_cast<std::uint32_t>(b[8] | (b[9] & 0x7F) << 8), 15, 0, units);
        d.protectedUnits = units;
        const std::string mode = (b[9] & 0x80) ? "bit 15 set" : "bit 15 clear";
        d.fields = {ByteField("user", "user", b[0]),
                    WordField("protection-mode", "protection mode", mode, mode)};
        return d;
    }
    std::optional<std::vector<std::uint8_t>> Encode(std::span<const std::uint8_t> current,
                                                    const OptionChange& change,
                                                    std::string& error) const override
    {
        if (!SixteenBytes(current, error))
            return std::nullopt;
        std::vector<std::uint8_t> b(current.begin(), current.end());
        if (change.readProtection) {
            if (*change.readProtection < 0 || *change.readProtection > 2) {
                error = "read protection level 0, 1 or 2";
                return std::nullopt;
            }
            b[1] = ThreeLevelByte(*change.readProtection);
        }
        if (change.protectedUnits) {
            auto bits = ProtectionBits(*change.protectedUnits, 14, 0x7FFF, "sectors", error);
            if (!bits)
                return std::nullopt;
            b[8] = static_cast<std::uint8_t>(*bits);
            b[9] = static_cast<std::uint8_t>((b[9] & 0x80) | (*bits >> 8));
        }
        for (const auto& [name, value] : change.fields) {
            if (name != "user" || value > 0xFF) {
                error = name == "user" ? "bad value for option field user"
                                       : name + " is not a field of layout sector16";
                return std::nullopt;
            }
            b[0] = static_cast<std::uint8_t>(value);
        }
        return b;
    }
};

// sector16-2bank: the bank-2 block first (sectors 12 to 23), the bank-1 block 64 KiB above.
class TwoBankSectorCodec final : public OptionCodec {
public:
    std::string_view Name() const override { return "sector16-2bank"; }
    std::vector<OptionWindow> Windows() const override { return {{0, 16}, {0x10000, 16}}; }
    bool Writable() const override { return false; }
    std::optional<std::uint32_t> LastProtectionUnit() const override { return 23; }
    DecodedOptions Decode(std::span<const std::uint8_t> b) const override
    {
        DecodedOptions d;
        if (b.size() < 32)
            return d;
        d.readProtection = ThreeLevels(b[16 + 1]);
        std::vector<std::uint32_t> units;
        ClearedBits(static_cast<std::uint32_t>(b[16 + 8] | (b[16 + 9] & 0x0F) << 8), 12, 0, units);
        ClearedBits(static_cast<std::uint32_t>(b[8] | (b[9] & 0x0F) << 8), 12, 12, units);
        d.protectedUnits = units;
        d.fields = {ByteField("user", "user", b[16])};
        return d;
    }
};

}  // namespace

std::size_t OptionCodec::Size() const
{
    std::size_t n = 0;
    for (const OptionWindow& w : Windows())
        n += w.size;
    return n;
}

std::vector<std::pair<std::string_view, std::uint32_t>> OptionCodec::FieldNames() const
{
    return {};
}

std::optional<std::vector<std::uint8_t>> OptionCodec::Encode(std::span<const std::uint8_t>,
                                                             const OptionChange&,
                                                             std::string& error) const
{
    error = "layout " + std::string(Name()) + " is not modelled field by field";
    return std::nullopt;
}

namespace {

const std::vector<const OptionCodec*>& Codecs()
{
    static const PairCodec pair16("pair16", false);
    static const PairCodec pair16a5("pair16-a5", true);
    static const SectorCodec sector16;
    static const TwoBankSectorCodec sector16TwoBank;
    // USER/RDP half-word first: RDP is the second byte.
    static const ReadOnlyCodec pair32Boot("pair32-boot", {{0, 0x20}}, 1);
    // The value is the low half of each word: RDP is the first byte.
    static const ReadOnlyCodec word32("word32", {{0, 0x20}}, 0);
    static const ReadOnlyCodec word32Ext("word32-ext", {{0, 0x20}, {0x80, 0x20}}, 0);
    static const ReadOnlyCodec rec64("rec64", {{0, 0x28}}, 0);
    static const ReadOnlyCodec rec64TwoBank("rec64-2bank", {{0, 0x28}, {0x8000, 0x28}}, 0);
    static const ReadOnlyCodec rec64Sec("rec64-sec", {{0, 0x30}}, 0);
    static const ReadOnlyCodec rec64SecTwoBank("rec64-sec-2bank", {{0, 0x30}, {0x8000, 0x30}}, 0);
    static const ReadOnlyCodec rec64Radio("rec64-radio", {{0, 0x80}}, 0);
    static const ReadOnlyCodec rec32Area("rec32-area", {{0, 0x80}}, 0);
    static const ReadOnlyCodec rec32Dualcore("rec32-dualcore", {{0, 0x80}}, 0);
    // No image in memory: nothing to read, nothing decoded.
    static const ReadOnlyCodec registers("registers", {}, 0);
    static const std::vector<const OptionCodec*> all = {
        &pair16,          &pair16a5,   &sector16,  &sector16TwoBank, &pair32Boot,
        &word32,          &word32Ext,  &rec64,     &rec64TwoBank,    &rec64Sec,
        &rec64SecTwoBank, &rec64Radio, &rec32Area, &rec32Dualcore,   &registers};
    return all;
}

}  // namespace

const OptionCodec* FindOptionCodec(std::string_view layout)
{
    for (const OptionCodec* c : Codecs())
        if (c->Name() == layout)
            return c;
    return nullptr;
}

std::vector<std::string_view> OptionLayoutNames()
{
    std::vector<std::string_view> names;
    for (const OptionCodec* c : Codecs())
        names.push_back(c->Name());
    return names;
}
