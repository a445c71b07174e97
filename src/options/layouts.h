// The option-layout codecs (part of options.h): one per way a chip line lays out its option
// bytes, as layouts.md in this folder describes them. A codec knows the area's shape (its windows,
// counted from the line's option address), where read and write protection sit, and, for the
// layouts whose every field is modelled, how to encode a change. It knows no address of its own:
// the chip table gives each line's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// A stretch of the option area, from the line's option address.
struct OptionWindow {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

struct OptionField {
    std::string key;    // what `options set` calls it, and its key in JSON ("iwdg", "data0")
    std::string label;  // in words ("watchdog")
    std::string text;   // the value in words ("software", "0x5A")
    // The value in JSON: a number where the field is one, else a short word ("sw", "on").
    std::variant<std::uint32_t, std::string> value;
};

// What a layout's bytes say, as far as the layout is described.
struct DecodedOptions {
    std::optional<int> readProtection;  // 0, 1 or 2
    // Write-protected units (sectors, or page groups as the line counts them); nullopt where the
    // layout places no write protection that is known.
    std::optional<std::vector<std::uint32_t>> protectedUnits;
    std::vector<OptionField> fields;  // the other described fields, in words
    bool consistent = true;           // every complement the layout has is right
};

// A change to apply to an option area; what is not named keeps its bits.
struct OptionChange {
    std::optional<int> readProtection;
    std::optional<std::vector<std::uint32_t>> protectedUnits;  // the whole new set
    // Fields by key, each a number: a byte's value, or 1 for "on", "hw" and a set boot bit.
    std::vector<std::pair<std::string, std::uint32_t>> fields;

    bool operator==(const OptionChange&) const = default;
};

class OptionCodec {
public:
    virtual ~OptionCodec() = default;
    virtual std::string_view Name() const = 0;
    virtual std::vector<OptionWindow> Windows() const = 0;
    // Bytes in all windows together: what Decode takes and Encode gives.
    std::size_t Size() const;
    // Every field is modelled, so a whole area may be written.
    virtual bool Writable() const = 0;
    // The fields Encode takes by key, with their largest values.
    virtual std::vector<std::pair<std::string_view, std::uint32_t>> FieldNames() const;
    // The last unit number that write protection can name; nullopt where it is not modelled.
    virtual std::optional<std::uint32_t> LastProtectionUnit() const = 0;

    virtual DecodedOptions Decode(std::span<const std::uint8_t> area) const = 0;
    std::optional<int> ReadProtectionLevel(std::span<const std::uint8_t> area) const
    {
        return Decode(area).readProtection;
    }
    std::optional<std::vector<std::uint32_t>> ProtectedUnits(
        std::span<const std::uint8_t> area) const
    {
        return Decode(area).protectedUnits;
    }
    // `current` with `change` applied; nullopt with `error` set when the layout cannot be
    // written or a value does not fit it.
    virtual std::optional<std::vector<std::uint8_t>> Encode(std::span<const std::uint8_t> current,
                                                            const OptionChange& change,
                                                            std::string& error) const;
};

// Option bytes in one layout, as a whole area: what a chip of that layout is written with.
struct OptionImage {
    const OptionCodec* codec = nullptr;
    std::vector<std::uint8_t> bytes;  // codec->Size() of them, its windows one after another
};

// The codec of a layout key ("pair16", "sector16", ...); nullptr for a key no codec has.
const OptionCodec* FindOptionCodec(std::string_view layout);
// Every layout key that has a codec.
std::vector<std::string_view> OptionLayoutNames();
