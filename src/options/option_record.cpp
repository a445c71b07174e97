#include <algorithm>

#include "options/options.h"

OptionImage Pair16Image(const OptionBytes& record)
{
    return {FindOptionCodec("pair16"), {record.begin(), record.begin() + 16}};
}

OptionBytes OptionRecordOf(std::span<const std::uint8_t> area)
{
    OptionBytes record;
    record.fill(0xFF);
    std::copy_n(area.begin(), std::min<std::size_t>(area.size(), 16), record.begin());
    std::copy_n(record.begin(), 4, record.begin() + 16);
    return record;
}
