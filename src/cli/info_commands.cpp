// ports, info, options show and options set.
#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "options/options.h"

namespace cli {

namespace {

OptionBytes AsOptionBytes(const device::OptionRecord& record)
{
    OptionBytes bytes;
    std::copy(record.begin(), record.end(), bytes.begin());
    return bytes;
}

std::vector<std::uint32_t> ProtectedSectorList(const OptionSettings& s)
{
    std::vector<std::uint32_t> sectors;
    for (std::size_t k = 0; k < kSectorCount; ++k)
        if (s.sectorProtect[k] == 0)
            sectors.push_back(static_cast<std::uint32_t>(k));
    return sectors;
}

const char* OnOff(bool on)
{
    return on ? "on" : "off";
}

// The option fields in words, in the order `options set` takes them.
std::vector<std::pair<std::string, std::string>> OptionWords(const OptionSettings& s)
{
    return {
        {"read protection", "level " + std::to_string(s.readProtection)},
        {"write protection", ProtectedSectorList(s).empty()
                                 ? "none"
                                 : "sectors " + FormatNumberList(ProtectedSectorList(s))},
        {"watchdog", s.watchdog ? "hardware" : "software"},
        {"reset on STOP", OnOff(s.stopReset == 0)},
        {"reset on STANDBY", OnOff(s.standbyReset == 0)},
        {"nBoot1",
         s.bootMode ? "1 (BOOT0 high starts the system memory)" : "0 (BOOT0 high starts the SRAM)"},
        {"VDDA monitor", OnOff(s.vddaMonitor == 1)},
        {"user data 0", Hex(static_cast<std::uint32_t>(s.userData1), 2)},
        {"user data 1", Hex(static_cast<std::uint32_t>(s.userData2), 2)},
    };
}

nlohmann::json OptionJson(const device::OptionRecord& record)
{
    OptionSettings s = DecodeOptionBytes(AsOptionBytes(record));
    return {{"bytes", HexBytes(record)},
            {"consistent", OptionBytesConsistent(AsOptionBytes(record))},
            {"rdp", s.readProtection},
            {"wrp", ProtectedSectorList(s)},
            {"iwdg", s.watchdog ? "hw" : "sw"},
            {"stop-reset", OnOff(s.stopReset == 0)},
            {"standby-reset", OnOff(s.standbyReset == 0)},
            {"boot1", s.bootMode},
            {"vdda", OnOff(s.vddaMonitor == 1)},
            {"data0", s.userData1},
            {"data1", s.userData2}};
}

void PrintOptions(Output& out, const device::OptionRecord& record)
{
    out.Text("option bytes:     " + HexBytes(record));
    if (!OptionBytesConsistent(AsOptionBytes(record)))
        out.Text("  (their complements or copies do not match)");
    for (const auto& [name, value] : OptionWords(DecodeOptionBytes(AsOptionBytes(record)))) {
        std::string line = "  " + name + ":";
        line.resize(20, ' ');
        out.Text(line + value);
    }
}

std::string Field(const std::string& name)
{
    std::string line = name + ":";
    line.resize(18, ' ');
    return line;
}

void PrintInfo(CommandContext& ctx, Connection& c)
{
    const device::DeviceInfo& info = c.Info();
    Output& out = ctx.out;
    nlohmann::json json;
    out.Text(Field("port") + c.Port() + " at " + std::to_string(ctx.global.baud) + " baud");
    json["port"] = c.Port();
    if (info.commandsRead) {
        std::string version = std::to_string(info.bootLoaderVersion >> 4) + "." +
                              std::to_string(info.bootLoaderVersion & 0x0F);
        out.Text(Field("boot loader") + "version " + version + ", commands " +
                 HexBytes(info.commands));
        json["bootLoaderVersion"] = version;
        json["commands"] = HexBytes(info.commands);
    }
    if (info.productIdRead) {
        auto page = device::PageSize(info.productId);
        out.Text(
            Field("product ID") + Hex(info.productId, 4) +
            (page ? ", pages of " + std::to_string(*page / 1024) + " KiB" : ", page size unknown"));
        json["productId"] = Hex(info.productId, 4);
        json["pageSize"] = page ? nlohmann::json(*page) : nlohmann::json(nullptr);
    }
    if (info.protectionRead) {
        out.Text(Field("read protection") +
                 (info.readProtected ? "on (flash and option bytes cannot be read)" : "off"));
        json["readProtected"] = info.readProtected;
    }
    if (info.optionBytesRead) {
        PrintOptions(out, info.optionBytes);
        json["options"] = OptionJson(info.optionBytes);
    }
    if (info.uniqueIdRead) {
        out.Text(Field("unique ID") + HexBytes(info.uniqueId, ""));
        json["uniqueId"] = HexBytes(info.uniqueId, "");
    }
    if (info.flashSizeRead) {
        auto bytes = device::FlashSize(info.flashSizeWord);
        out.Text(Field("flash size") +
                 (bytes ? std::to_string(*bytes / 1024) + " KiB"
                        : "unknown (blank word " + HexBytes(info.flashSizeWord) + ")"));
        json["flashSizeKiB"] = bytes ? nlohmann::json(*bytes / 1024) : nlohmann::json(nullptr);
    }
    ctx.result["info"] = json;
    if (!c.InfoResult().ok()) {
        if (info.readProtected)
            out.Note("the rest cannot be read while the chip is read-protected");
        else
            Check(c.InfoResult(), "device information");
    }
}

Command MakePorts()
{
    Command command{"ports", "list the serial ports and running virtual chips", {}, false};
    command.setup = [](CLI::App&) -> CommandRun {
        return [](CommandContext& ctx) {
            nlohmann::json list = nlohmann::json::array();
            std::vector<PortEntry> ports = ListPorts();
            for (const PortEntry& p : ports) {
                std::string line = p.path;
                nlohmann::json item = {{"path", p.path}, {"name", p.name}};
                if (p.virtualChip) {
                    line += "  virtual chip";
                    item["virtualChip"] = true;
                }
                if (!p.vendorId.empty()) {
                    line += "  usb " + p.vendorId + ":" + p.productId;
                    item["vendorId"] = p.vendorId;
                    item["productId"] = p.productId;
                }
                for (auto [label, value] : {std::pair{"manufacturer", &p.manufacturer},
                                            {"product", &p.product},
                                            {"serial", &p.serial},
                                            {"driver", &p.driver},
                                            {"by-id", &p.byId}}) {
                    if (value->empty())
                        continue;
                    line += std::string("  ") + label + " " + *value;
                    item[label] = *value;
                }
                ctx.out.Text(line);
                list.push_back(item);
            }
            if (ports.empty())
                ctx.out.Note("no serial port found");
            ctx.result["ports"] = list;
            return kExitOk;
        };
    };
    return command;
}

Command MakeInfo()
{
    Command command{"info",
                    "show the boot loader, product ID, protection, option bytes, unique ID and "
                    "flash size",
                    {}};
    command.setup = [](CLI::App&) -> CommandRun {
        return [](CommandContext& ctx) {
            Connection& c = ctx.Connect();
            PrintInfo(ctx, c);
            return kExitOk;
        };
    };
    return command;
}

}  // namespace

// ---- options set --------------------------------------------------------------------------

device::OptionRecord ChangeOptionFields(
    const device::OptionRecord& current,
    const std::vector<std::pair<std::string, std::string>>& fields)
{
    try {
        return ::ChangeOptionFields(current, fields);
    } catch (const OptionFieldError& e) {
        throw CommandError(kExitUsage, e.what());
    }
}

namespace {

Command MakeOptions()
{
    Command command{"options", "show or change the option bytes", {}};
    command.setup = [](CLI::App& sub) -> CommandRun {
        sub.require_subcommand(1);
        sub.get_formatter()->label("SUBCOMMAND", "COMMAND");
        CLI::App* show = sub.add_subcommand("show", "read the option bytes and show them in words");
        CLI::App* set = sub.add_subcommand(
            "set", "change the named option fields, write the option bytes and read them back");
        show->group("Commands");
        set->group("Commands");
        struct Args {
            std::array<std::string, kOptionFieldNames.size()> values;
            bool lockForever = false;
        };
        auto args = std::make_shared<Args>();
        constexpr std::array<const char*, kOptionFieldNames.size()> kHelp = {
            "read protection level 0, 1 or 2 (2 locks the chip for ever)",
            "write-protected sectors 0 to 15, e.g. 0-3,8, or none (the others unprotected)",
            "watchdog: hw (runs from reset) or sw (started by the program)",
            "reset on entering STOP: on or off",
            "reset on entering STANDBY: on or off",
            "nBoot1: 1 (BOOT0 high starts the system memory) or 0 (the SRAM)",
            "VDDA monitor: on or off",
            "user data byte 0 (0 to 255)",
            "user data byte 1 (0 to 255)",
        };
        constexpr std::array<const char*, kOptionFieldNames.size()> kTypes = {
            "0|1|2", "SECTORS|none", "hw|sw", "on|off", "on|off", "0|1", "on|off", "N", "N"};
        for (std::size_t i = 0; i < kOptionFieldNames.size(); ++i)
            set->add_option("--" + std::string(kOptionFieldNames[i]), args->values[i], kHelp[i])
                ->type_name(kTypes[i]);
        set->add_flag("--yes-lock-chip-forever", args->lockForever,
                      "allow --rdp 2, which nothing can ever undo");
        return [show, args](CommandContext& ctx) {
            if (show->parsed()) {
                Connection& c = ctx.Connect();
                c.RequireReadable("options show");
                Check(c.InfoResult(), "reading the option bytes");
                PrintOptions(ctx.out, c.Info().optionBytes);
                ctx.result["options"] = OptionJson(c.Info().optionBytes);
                return kExitOk;
            }
            std::vector<std::pair<std::string, std::string>> fields;
            for (std::size_t i = 0; i < kOptionFieldNames.size(); ++i)
                if (!args->values[i].empty())
                    fields.emplace_back(kOptionFieldNames[i], args->values[i]);
            if (fields.empty())
                throw CommandError(kExitUsage,
                                   "options set: name at least one field (see "
                                   "kelbri-cli options set --help)");
            const char* kLevel2 =
                "--rdp 2 locks the chip for ever: its boot loader, flash and option bytes can "
                "never be reached again; add --yes-lock-chip-forever if that is what you want";
            // Bad values and level 2 are refused before the chip is reached.
            if (LocksForever(ChangeOptionFields(device::OptionRecord{}, fields)) &&
                !args->lockForever)
                throw CommandError(kExitUsage, kLevel2);
            Connection& c = ctx.Connect();
            c.RequireReadable("options set");
            Check(c.InfoResult(), "reading the option bytes");
            device::OptionRecord next = ChangeOptionFields(c.Info().optionBytes, fields);
            if (LocksForever(next) && !args->lockForever)
                throw CommandError(kExitUsage, kLevel2);
            Check(c.Session().WriteOptionBytes(next, true), "option write");
            ctx.out.Text(
                "option bytes written and read back equal; they take effect at the "
                "next reset");
            PrintOptions(ctx.out, next);
            ctx.result["options"] = OptionJson(next);
            return kExitOk;
        };
    };
    return command;
}

}  // namespace

Command PortsCommand()
{
    return MakePorts();
}
Command InfoCommand()
{
    return MakeInfo();
}
Command OptionsCommand()
{
    return MakeOptions();
}

}  // namespace cli
