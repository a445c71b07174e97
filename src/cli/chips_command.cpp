// chips: the chip table, one line per product ID.
#include <CLI/CLI.hpp>

#include "cli/commands.h"

namespace cli {

namespace {

nlohmann::json Optional(const std::optional<std::uint32_t>& value)
{
    return value ? nlohmann::json(Hex(*value)) : nlohmann::json(nullptr);
}

nlohmann::json RowJson(const device::ChipRow& row)
{
    nlohmann::json runs = nlohmann::json::array();
    for (const device::Run& r : row.runs)
        runs.push_back({{"offset", r.offset}, {"unitSize", r.unitSize}, {"count", r.count}});
    nlohmann::json options = nlohmann::json::array();
    for (const device::AddressRange& w : device::OptionArea(row))
        options.push_back({Hex(w.first), Hex(w.last)});
    return {{"productId", Hex(row.productId, 4)},
            {"name", device::ChipName(row)},
            {"flashBase", Hex(row.flashBase)},
            {"flashMax", row.flashMax},
            {"unit", row.unit == device::EraseUnit::Pages ? "pages" : "sectors"},
            {"runs", runs},
            {"bank2", Optional(row.bank2)},
            {"eraseCommand", row.eraseCommand ? nlohmann::json(Hex(*row.eraseCommand, 2))
                                              : nlohmann::json(nullptr)},
            {"noMassErase", row.noMassErase},
            {"bootLoader", row.bootLoader},
            {"ramFree", Optional(row.ramFree)},
            {"ramEnd", Optional(row.ramEnd)},
            {"optionLayout", row.optionLayout},
            {"optionArea", options},
            {"optionsWritable", FindOptionCodec(row.optionLayout)->Writable()},
            {"uniqueId", Optional(row.uniqueId)},
            {"flashSizeRegister", Optional(row.flashSizeRegister)},
            {"confirmed", row.confirmed}};
}

}  // namespace

Command ChipsCommand()
{
    Command command{
        "chips", "list the chip lines KELBRI knows, by product ID and geometry", {}, false};
    command.setup = [](CLI::App&) -> CommandRun {
        return [](CommandContext& ctx) {
            nlohmann::json list = nlohmann::json::array();
            for (const device::ChipRow& row : device::ChipTable()) {
                ctx.out.Text(
                    device::ChipName(row) + "; options " + row.optionLayout +
                    (row.eraseCommand && *row.eraseCommand == CmdErase ? "; Erase 0x43" : "") +
                    (row.noMassErase ? "; no mass erase" : ""));
                list.push_back(RowJson(row));
            }
            ctx.result["chips"] = list;
            return kExitOk;
        };
    };
    return command;
}

}  // namespace cli
