#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "device/device.h"

namespace device {

namespace {

constexpr std::string_view kTableCsv =
#include "chips_csv.inc"
    ;

// The cells of one CSV line; a quoted cell may hold commas.
std::vector<std::string> Cells(std::string_view line)
{
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                cells.back() += '"';
                ++i;
            } else {
                quoted = !quoted;
            }
        } else if (c == ',' && !quoted) {
            cells.emplace_back();
        } else if (c != '\r') {
            cells.back() += c;
        }
    }
    return cells;
}

std::optional<std::uint32_t> Number(std::string_view text)
{
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// An empty cell is a fact the table does not have; anything else must be a number.
bool OptionalNumber(const std::string& cell, std::optional<std::uint32_t>& out)
{
    if (cell.empty()) {
        out.reset();
        return true;
    }
    out = Number(cell);
    return out.has_value();
}

// "4x16K" or "8x128K".
bool SectorRun(std::string_view text, std::uint32_t offset, Run& run)
{
    const auto x = text.find('x');
    if (x == std::string_view::npos || !text.ends_with('K'))
        return false;
    auto count = Number(text.substr(0, x));
    auto kib = Number(text.substr(x + 1, text.size() - x - 2));
    if (!count || !kib || *count == 0 || *kib == 0)
        return false;
    run = {offset, *kib * 1024, *count};
    return true;
}

// One bank's units from `offset`: "page:N" over `bankSize`, or a sector list.
bool BankRuns(std::string_view text, std::uint32_t offset, std::uint32_t bankSize,
              std::vector<Run>& runs, EraseUnit& unit)
{
    if (text.starts_with("page:")) {
        auto size = Number(text.substr(5));
        if (!size || *size == 0 || bankSize % *size != 0)
            return false;
        unit = EraseUnit::Pages;
        runs.push_back({offset, *size, bankSize / *size});
        return true;
    }
    if (text.starts_with("sectors:"))
        text.remove_prefix(8);
    unit = EraseUnit::Sectors;
    while (!text.empty()) {
        const auto comma = text.find(',');
        Run run;
        if (!SectorRun(text.substr(0, comma), offset, run))
            return false;
        runs.push_back(run);
        offset += run.unitSize * run.count;
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    return true;
}

std::uint64_t RunsEnd(const std::vector<Run>& runs)
{
    return runs.empty() ? 0
                        : std::uint64_t{runs.back().offset} +
                              runs.back().unitSize * std::uint64_t{runs.back().count};
}

std::vector<ChipRow> ParseTable()
{
    std::vector<ChipRow> rows;
    std::string_view text = kTableCsv;
    bool header = true;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.empty() || std::exchange(header, false))
            continue;
        std::string error;
        auto row = ParseChipRow(line, error);
        if (!row)
            throw std::logic_error("chip table: " + error + " in: " + std::string(line));
        rows.push_back(std::move(*row));
    }
    return rows;
}

std::string Hex4(std::uint16_t id)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", id);
    return text;
}

}  // namespace

bool ParseEraseUnits(std::string_view cell, std::uint32_t flashMax, ChipRow& row,
                     std::string& error)
{
    row.runs.clear();
    row.bank2.reset();
    const auto semi = cell.find(";bank2:");
    const bool twoBanks = semi != std::string_view::npos;
    const std::string_view first = cell.substr(0, semi);
    // A page line's banks split its flash in halves; a sector line lists each bank's sectors.
    const std::uint32_t bankSize = twoBanks ? flashMax / 2 : flashMax;
    if (!BankRuns(first, 0, bankSize, row.runs, row.unit)) {
        error = "bad erase_unit";
        return false;
    }
    if (twoBanks) {
        const auto bank2 = static_cast<std::uint32_t>(RunsEnd(row.runs));
        EraseUnit second = row.unit;
        if (!BankRuns(cell.substr(semi + 7), bank2, bankSize, row.runs, second) ||
            second != row.unit) {
            error = "bad bank2 in erase_unit";
            return false;
        }
        row.bank2 = bank2;
    }
    if (RunsEnd(row.runs) != flashMax) {
        error = "erase_unit does not cover flash_max";
        return false;
    }
    return true;
}

std::optional<ChipRow> ParseChipRow(std::string_view line, std::string& error)
{
    enum Col {
        Pid,
        FlashStart,
        FlashMax,
        EraseUnitCol,
        EraseCmd,
        NoMassErase,
        BlVersions,
        RamBlStart,
        RamEnd,
        SysmemStart,
        SysmemEnd,
        OptStart,
        OptEnd,
        OptLayout,
        UidAddr,
        FlashSizeReg,
        Description,
        Confirmed,
        Unverified,
        Columns
    };
    const std::vector<std::string> c = Cells(line);
    if (c.size() != Columns) {
        error = "expected " + std::to_string(Columns) + " cells, found " + std::to_string(c.size());
        return std::nullopt;
    }
    ChipRow row;
    auto need = [&error](const std::string& cell,
                         const char* column) -> std::optional<std::uint32_t> {
        auto n = Number(cell);
        if (!n)
            error = std::string("bad ") + column;
        return n;
    };
    auto pid = need(c[Pid], "pid");
    auto start = need(c[FlashStart], "flash_start");
    auto max = need(c[FlashMax], "flash_max");
    if (!pid || !start || !max || *pid > 0xFFFF)
        return std::nullopt;
    row.productId = static_cast<std::uint16_t>(*pid);
    row.flashBase = *start;
    row.flashMax = *max;
    if (!ParseEraseUnits(c[EraseUnitCol], row.flashMax, row, error))
        return std::nullopt;
    std::optional<std::uint32_t> cmd;
    if (!OptionalNumber(c[EraseCmd], cmd) || (cmd && *cmd != 0x43 && *cmd != 0x44)) {
        error = "bad erase_cmd";
        return std::nullopt;
    }
    if (cmd)
        row.eraseCommand = static_cast<std::uint8_t>(*cmd);
    if (c[NoMassErase] != "" && c[NoMassErase] != "yes") {
        error = "bad no_mass_erase";
        return std::nullopt;
    }
    row.noMassErase = c[NoMassErase] == "yes";
    row.bootLoader = c[BlVersions];
    std::optional<std::uint32_t> sysStart, sysEnd;
    struct {
        int col;
        std::optional<std::uint32_t>* out;
        const char* name;
    } optionalCells[] = {
        {RamBlStart, &row.ramFree, "ram_bl_start"},
        {RamEnd, &row.ramEnd, "ram_end"},
        {SysmemStart, &sysStart, "sysmem_start"},
        {SysmemEnd, &sysEnd, "sysmem_end"},
        {OptStart, &row.optionStart, "opt_start"},
        {OptEnd, &row.optionEnd, "opt_end"},
        {UidAddr, &row.uniqueId, "uid_addr"},
        {FlashSizeReg, &row.flashSizeRegister, "flash_size_reg"},
    };
    for (const auto& o : optionalCells)
        if (!OptionalNumber(c[static_cast<std::size_t>(o.col)], *o.out)) {
            error = std::string("bad ") + o.name;
            return std::nullopt;
        }
    if (sysStart && sysEnd)
        row.systemMemory = AddressRange{*sysStart, *sysEnd};
    if (row.optionStart.has_value() != row.optionEnd.has_value() ||
        (row.optionStart && *row.optionEnd < *row.optionStart)) {
        error = "opt_start and opt_end do not make a range";
        return std::nullopt;
    }
    row.optionLayout = c[OptLayout];
    row.description = c[Description];
    if (c[Confirmed] != "yes" && c[Confirmed] != "once") {
        error = "bad confirmed";
        return std::nullopt;
    }
    row.confirmed = c[Confirmed] == "yes";
    row.unverified = c[Unverified];
    return row;
}

std::uint32_t ChipRow::UnitCount() const
{
    std::uint32_t n = 0;
    for (const Run& r : runs)
        n += r.count;
    return n;
}

std::optional<AddressRange> ChipRow::FreeRam() const
{
    if (!ramFree || !ramEnd || *ramEnd < *ramFree)
        return std::nullopt;
    return AddressRange{*ramFree, *ramEnd};
}

const std::vector<ChipRow>& ChipTable()
{
    static const std::vector<ChipRow> table = ParseTable();
    return table;
}

const ChipRow* FindChip(std::uint16_t productId)
{
    for (const ChipRow& row : ChipTable())
        if (row.productId == productId)
            return &row;
    return nullptr;
}

std::uint32_t CommonFlashBase()
{
    // Every row has the same base today; the first row's stands for a chip no row knows.
    return ChipTable().front().flashBase;
}

std::string SizeText(std::uint64_t bytes)
{
    if (bytes >= 1024 * 1024) {
        const std::uint64_t tenths = bytes * 10 / (1024 * 1024);
        std::string text = std::to_string(tenths / 10);
        if (tenths % 10 != 0)
            text += "." + std::to_string(tenths % 10);
        return text + " MiB";
    }
    if (bytes >= 1024 && bytes % 1024 == 0)
        return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

std::string ChipName(const ChipRow& row)
{
    std::string name = Hex4(row.productId) + ": up to " + SizeText(row.flashMax) + ", ";
    const int banks = row.bank2 ? 2 : 1;
    if (row.unit == EraseUnit::Pages) {
        name += SizeText(row.runs.front().unitSize) + " pages";
    } else {
        std::vector<std::uint32_t> sizes;
        for (const Run& r : row.runs)
            if (std::find(sizes.begin(), sizes.end(), r.unitSize) == sizes.end())
                sizes.push_back(r.unitSize);
        std::sort(sizes.begin(), sizes.end());
        name += std::to_string(row.UnitCount()) + " sectors (";
        for (std::size_t i = 0; i < sizes.size(); ++i)
            name += (i ? ", " : "") + std::to_string(sizes[i] / 1024);
        name += " KiB)";
    }
    return name + (banks == 2 ? ", two banks" : ", one bank");
}

// ---- Geometry ---------------------------------------------------------------------------------

Geometry::Geometry(const ChipRow& row, std::uint32_t flashSize)
    : base_(row.flashBase), unit_(row.unit), banks_(1)
{
    std::uint32_t number = 0;
    for (const Run& r : row.runs) {
        const int bank = row.bank2 && r.offset >= *row.bank2 ? 2 : 1;
        const std::uint32_t first = number;
        number += r.count;
        if (r.offset >= flashSize)
            continue;
        // A smaller part keeps the whole units that fit.
        const std::uint32_t fit = std::min(r.count, (flashSize - r.offset) / r.unitSize);
        if (fit == 0)
            continue;
        runs_.push_back({r.offset, r.unitSize, fit});
        firstNumbers_.push_back(first);
        runBanks_.push_back(bank);
        banks_ = std::max(banks_, bank);
        size_ = r.offset + fit * r.unitSize;
    }
}

std::size_t Geometry::UnitCount() const
{
    std::size_t n = 0;
    for (const Run& r : runs_)
        n += r.count;
    return n;
}

std::uint32_t Geometry::LastUnit() const
{
    return runs_.empty() ? 0 : firstNumbers_.back() + runs_.back().count - 1;
}

std::optional<FlashUnit> Geometry::UnitNumbered(std::uint32_t number) const
{
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        const Run& r = runs_[i];
        if (number >= firstNumbers_[i] && number - firstNumbers_[i] < r.count) {
            const std::uint32_t k = number - firstNumbers_[i];
            return FlashUnit{number, r.offset + k * r.unitSize, r.unitSize, runBanks_[i]};
        }
    }
    return std::nullopt;
}

bool Geometry::Holds(std::uint32_t address, std::uint64_t length) const
{
    if (!Known() || address < base_)
        return false;
    const std::uint64_t offset = address - base_;
    // Between two banks of a smaller part there may be a hole that no run covers.
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        const Run& r = runs_[i];
        const std::uint64_t end = std::uint64_t{r.offset} + std::uint64_t{r.unitSize} * r.count;
        if (offset >= r.offset && offset < end) {
            std::uint64_t reach = end;
            for (std::size_t j = i + 1; j < runs_.size() && runs_[j].offset == reach; ++j)
                reach += std::uint64_t{runs_[j].unitSize} * runs_[j].count;
            return offset + length <= reach;
        }
    }
    return false;
}

std::optional<std::vector<std::uint32_t>> Geometry::UnitsTouched(std::uint32_t address,
                                                                 std::uint64_t length) const
{
    std::vector<std::uint32_t> units;
    if (length == 0)
        return Known() && address >= base_ ? std::optional(units) : std::nullopt;
    if (!Holds(address, length))
        return std::nullopt;
    const std::uint64_t first = address - base_;
    const std::uint64_t last = first + length - 1;
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        const Run& r = runs_[i];
        const std::uint64_t end = std::uint64_t{r.offset} + std::uint64_t{r.unitSize} * r.count;
        if (last < r.offset || first >= end)
            continue;
        const std::uint64_t from =
            (std::max<std::uint64_t>(first, r.offset) - r.offset) / r.unitSize;
        const std::uint64_t to = (std::min(last, end - 1) - r.offset) / r.unitSize;
        for (std::uint64_t k = from; k <= to; ++k)
            units.push_back(firstNumbers_[i] + static_cast<std::uint32_t>(k));
    }
    return units;
}

std::vector<std::uint32_t> Geometry::BankUnits(int bank) const
{
    std::vector<std::uint32_t> units;
    for (std::size_t i = 0; i < runs_.size(); ++i)
        if (runBanks_[i] == bank)
            for (std::uint32_t k = 0; k < runs_[i].count; ++k)
                units.push_back(firstNumbers_[i] + k);
    return units;
}

}  // namespace device
