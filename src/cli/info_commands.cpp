// ports, info, options show and options set.
#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "options/options.h"

namespace cli {

namespace {

// Resizing to 18 columns lines the values up: "port:" is followed by 13 spaces. Resizing also
// cuts, so a name longer than 17 characters would lose its colon.
std::string Field(const std::string& name)
{
    std::string line = name + ":";
    line.resize(18, ' ');
    return line;
}

// Every code other than CmdErase is named as the extended command, so this must be called only
// with one of the two erase commands.
std::string EraseCommandName(std::uint8_t code)
{
    return code == CmdErase ? "Erase (0x43)" : "Extended Erase (0x44)";
}

// What the table does not give for this chip, in words.
std::vector<std::string> MissingFacts(const device::ChipFacts& chip)
{
    // Without a product ID nothing could be looked up in the table, so nothing is reported as
    // missing from it.
    if (!chip.info.productIdRead)
        return {};
    // An unknown chip gets one line for all its facts and returns here, because the tests below
    // read the row.
    if (!chip.row)
        return {chip.Unknown() +
                ": no row of the chip table knows it, so its flash size, pages "
                "or sectors, option bytes, unique-ID and flash-size registers "
                "are not known; page erase and option-byte writes are refused"};
    std::vector<std::string> missing;
    const device::ChipRow& row = *chip.row;
    // From here each test looks at one optional fact of the row. A row that has them all gives an
    // empty list, and PrintInfo then prints no "missing" line and leaves the key out of the JSON.
    if (!row.optionStart)
        missing.push_back(row.optionLayout == "registers"
                              ? "the option bytes live in registers whose address is not known"
                              : "the option bytes' address is not known");
    if (!row.uniqueId)
        missing.push_back("the unique-ID register's address is not known");
    if (!row.flashSizeRegister)
        missing.push_back("the flash-size register's address is not known");
    if (!row.FreeRam())
        missing.push_back("the RAM the boot loader leaves free is not known");
    if (!row.eraseCommand)
        missing.push_back("the table names no erase command (the boot loader's list decides)");
    return missing;
}

// What the codec of the line's layout decodes, the raw bytes always.
void PrintArea(Output& out, nlohmann::json& json, const device::ChipFacts& chip,
               const std::vector<std::uint8_t>& area)
{
    // chip.row, its optionStart and chip.codec are dereferenced below without a test, so a caller
    // must first know that the chip has a row and that its option bytes have an address. PrintInfo
    // tests optionBytesRead for this and `options show` calls RequireOptionArea. The bytes come as
    // a parameter of their own because SetOptions shows the ones it has just written.
    out.Text(Field("option bytes") + HexBytes(area));
    const auto windows = device::OptionArea(*chip.row);
    std::string where;
    // The option bytes may lie in more than one address window. The text names them all, joined by
    // "and", while the JSON address further down is only the row's start.
    for (const device::AddressRange& w : windows)
        where += (where.empty() ? "" : " and ") + Hex(w.first) + " to " + Hex(w.last);
    out.Text("  layout " + chip.row->optionLayout + " at " + where);
    json["bytes"] = HexBytes(area);
    json["layout"] = chip.row->optionLayout;
    json["address"] = Hex(*chip.row->optionStart);
    DecodedOptions d = chip.codec->Decode(area);
    // The protected units come from the row and the raw bytes and replace whatever the codec left
    // in this member. Below, no value means that the layout is not decoded, while an empty list
    // means that no unit is protected; the two must stay apart, or an undecoded chip would be
    // shown as unprotected.
    d.protectedUnits = device::ProtectedUnitsOf(*chip.row, area);
    if (d.readProtection) {
        out.Text("  read protection:  level " + std::to_string(*d.readProtection));
        json["rdp"] = *d.readProtection;
    }
    if (d.protectedUnits) {
        out.Text("  write protection: " + (d.protectedUnits->empty()
                                               ? std::string("none")
                                               : "sectors " + FormatNumberList(*d.protectedUnits)));
        json["wrp"] = *d.protectedUnits;
    } else {
        out.Text("  write protection: not decoded for this layout (see the raw bytes)");
    }
    for (const OptionField& f : d.fields) {
        std::string line = "  " + f.label + ":";
        // Pads to the same 20 columns as the two protection lines above. Two spaces and the colon
        // take three of them, so a label longer than 17 characters would be cut.
        line.resize(20, ' ');
        out.Text(line + f.text);
        // The value is a variant, and visiting it stores the alternative it holds under that
        // alternative's own JSON type. The JSON therefore carries the value itself and not the
        // wording in f.text.
        std::visit([&](const auto& v) { json[f.key] = v; }, f.value);
    }
    json["consistent"] = d.consistent;
    if (!d.consistent)
        out.Text("  (their complements do not match)");
}

// Each fact is printed only when its own flag says that it was read, since reading may have failed
// part of the way through. Text and JSON are built side by side, and a failure is dealt with at
// the end, after everything that was read has been shown.
void PrintInfo(CommandContext& ctx, Connection& c)
{
    const device::DeviceInfo& info = c.Info();
    const device::ChipFacts& chip = c.Chip();
    Output& out = ctx.out;
    nlohmann::json json;
    out.Text(Field("port") + c.Port() + " at " + std::to_string(ctx.global.baud) + " baud");
    json["port"] = c.Port();
    if (info.commandsRead) {
        // One byte holds the version, major in the high four bits and minor in the low four: 0x31
        // is shown as "3.1".
        std::string version = std::to_string(info.bootLoaderVersion >> 4) + "." +
                              std::to_string(info.bootLoaderVersion & 0x0F);
        out.Text(Field("boot loader") + "version " + version + ", commands " +
                 HexBytes(info.commands));
        json["bootLoaderVersion"] = version;
        json["commands"] = HexBytes(info.commands);
        if (chip.eraseCommand) {
            std::string line = EraseCommandName(*chip.eraseCommand);
            // chip.eraseCommand is the command named first; the table's differing one is added for
            // information. The flag must imply a row with an erase command, as both are
            // dereferenced here.
            if (chip.eraseCommandDisagrees)
                line += " (the chip table has " + EraseCommandName(*chip.row->eraseCommand) +
                        "; the boot loader's list wins)";
            out.Text(Field("erase command") + line);
            json["eraseCommand"] = Hex(*chip.eraseCommand, 2);
        }
    }
    if (info.productIdRead) {
        // An ID that was read but has no row is still shown, as a number marked unknown, and the
        // JSON tells the two cases apart through "known".
        out.Text(Field("product ID") +
                 (chip.row ? device::ChipName(*chip.row) : Hex(info.productId, 4) + ", unknown"));
        json["productId"] = Hex(info.productId, 4);
        json["known"] = chip.row != nullptr;
    }
    if (info.protectionRead) {
        out.Text(Field("read protection") +
                 (info.readProtected ? "on (flash and option bytes cannot be read)" : "off"));
        json["readProtected"] = info.readProtected;
    }
    if (info.optionBytesRead) {
        nlohmann::json o;
        PrintArea(out, o, chip, chip.info.optionArea);
        json["options"] = o;
    }
    if (info.uniqueIdRead) {
        out.Text(Field("unique ID") + HexBytes(info.uniqueId, ""));
        json["uniqueId"] = HexBytes(info.uniqueId, "");
    }
    // Three cases for the size: taken from the row because the register could not be read, read
    // from the register but above the row's maximum, or read and within it. flashSize is
    // dereferenced only when the size did not come from the row, so the order of the two tests
    // matters.
    if (chip.geometry.Known()) {
        std::string size = device::SizeText(chip.geometry.Size());
        if (chip.flashSizeFromRow)
            size += ", the line's largest: the flash-size register could not be read";
        else if (*chip.flashSize > chip.row->flashMax)
            size += " (the register says " + device::SizeText(*chip.flashSize) +
                    ", more than the line's largest)";
        out.Text(Field("flash size") + size);
        out.Text(Field("flash") + FlashText(chip) + ": " + GeometryText(chip.geometry));
        // Size() counts bytes, so 65536 becomes 64 here.
        json["flashSizeKiB"] = chip.geometry.Size() / 1024;
        nlohmann::json runs = nlohmann::json::array();
        // A run is a stretch of equal erase units, so four units of 16 KiB at the start of the
        // flash are one entry with offset 0, unitSize 16384 and count 4.
        for (const device::Run& r : chip.geometry.Runs())
            runs.push_back({{"offset", r.offset}, {"unitSize", r.unitSize}, {"count", r.count}});
        json["runs"] = runs;
        json["banks"] = chip.geometry.Banks();
        // For pages the unit size of the first run is given as the page size. For sectors no
        // single size is given; the runs above carry the size of each stretch.
        if (chip.geometry.Unit() == device::EraseUnit::Pages)
            json["pageSize"] = chip.geometry.Runs().front().unitSize;
        json["flashSizeFromRegister"] = !chip.flashSizeFromRow;
    } else if (info.flashSizeRead) {
        // The register was read but led to no known geometry, so the raw word is shown. The JSON
        // says null here, which differs from a register that was not read, where the key is
        // absent.
        out.Text(Field("flash size") + "unknown (blank register " + HexBytes(info.flashSizeWord) +
                 ")");
        json["flashSizeKiB"] = nullptr;
    }
    if (chip.row) {
        if (auto ram = chip.row->FreeRam()) {
            out.Text(Field("free RAM") + Hex(ram->first) + " to " + Hex(ram->last) +
                     " (for write --address and go)");
            json["freeRam"] = {Hex(ram->first), Hex(ram->last)};
        }
    }
    const auto missing = MissingFacts(chip);
    for (const std::string& m : missing)
        out.Text(Field("missing") + m);
    if (!missing.empty())
        json["missing"] = missing;
    // Stored before the outcome is judged below, so the facts that were read are already in the
    // result if the check ends the command.
    ctx.result["info"] = json;
    if (!c.InfoResult().ok()) {
        // On a read-protected chip the failed reads are to be expected, so they give only a note
        // and the command still returns kExitOk. Any other failure goes through Check.
        if (info.readProtected)
            out.Note("the rest cannot be read while the chip is read-protected");
        else
            Check(c.InfoResult(), "device information");
    }
}

Command MakePorts()
{
    Command command{"ports", "list the serial ports and running virtual chips", {}, false};
    // setup receives the subcommand to add options to and returns the function that does the work.
    // This command has no options, so the parameter stays unnamed.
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
                // The vendor ID decides for both: the two IDs are shown as one "vendor:product"
                // pair or not at all.
                if (!p.vendorId.empty()) {
                    line += "  usb " + p.vendorId + ":" + p.productId;
                    item["vendorId"] = p.vendorId;
                    item["productId"] = p.productId;
                }
                // The first element is spelled as a std::pair so that the list gets its type,
                // which the braced ones after it then follow. The values are pointers into p, so
                // no string is copied; empty ones are left out of the line and of the JSON.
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
            // Finding no port is not a failure: the user gets a note, the result an empty list,
            // and the exit status is still kExitOk.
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

OptionChange OptionFieldsChange(const std::vector<std::pair<std::string, std::string>>& fields)
{
    // Turns the parser's error into a usage error with the same text. Nothing here needs a chip,
    // which lets `options set` refuse bad values before it connects.
    try {
        return ParseOptionFields(fields);
    } catch (const OptionFieldError& e) {
        throw CommandError(kExitUsage, e.what());
    }
}

namespace {

// Where the line's option bytes cannot be read: no row, or no address in it.
void RequireOptionArea(const device::ChipFacts& chip)
{
    // The row must be tested first, because the second message reads the layout from it.
    if (!chip.row)
        throw CommandError(kExitChip,
                           chip.Unknown() + ": the option bytes' address and layout are not known");
    if (!chip.info.optionBytesRead)
        throw CommandError(kExitChip, "option bytes of product ID " + Hex(chip.info.productId, 4) +
                                          " (layout " + chip.row->optionLayout +
                                          ") are not at an address that is known");
}

// Refused before anything is sent: only a layout modelled field by field is written as a block.
void RequireWritableLayout(const device::ChipFacts& chip)
{
    // An empty string means that the layout can be written; otherwise the text is the reason and
    // becomes the error as it stands.
    if (std::string why = chip.OptionsNotWritable(); !why.empty())
        throw CommandError(kExitChip, why);
}

// `options set` through the codec of the line's layout.
ExitCode SetOptions(CommandContext& ctx, Connection& c,
                    const std::vector<std::pair<std::string, std::string>>& fields,
                    const OptionChange& change)
{
    // Three steps: refuse fields that this layout does not have, let ChangedOptions build the new
    // option area, then write it in one call. The first two throw before the write, so a refused
    // field or value leaves the option bytes as they were.
    const device::ChipFacts& chip = c.Chip();
    const OptionCodec& codec = *chip.codec;
    for (const auto& field : fields) {
        const std::string& key = field.first;
        // These two are accepted without asking the codec, and the message below lists them itself
        // for the same reason.
        if (key == "rdp" || key == "wrp")
            continue;
        const auto names = codec.FieldNames();
        if (std::none_of(names.begin(), names.end(),
                         [&](const auto& n) { return n.first == key; })) {
            // Every name is put in with a leading comma, so the list can follow "--rdp, --wrp"
            // directly and may also be empty.
            std::string takes;
            for (const auto& n : names)
                takes += ", --" + std::string(n.first);
            throw CommandError(kExitUsage, "--" + key + " is not a field of layout " +
                                               std::string(codec.Name()) +
                                               " (it takes --rdp, --wrp" + takes + ")");
        }
    }
    // The core bounds the units by the part, and says so.
    std::string error;
    // No value means refused, and `error` then holds the reason for the message.
    auto next = chip.ChangedOptions(change, error);
    if (!next)
        throw CommandError(kExitUsage, "options set: " + error);
    Check(c.Session().WriteOptionBytes(*next, true), "option write");
    ctx.out.Text("option bytes written and read back equal; they take effect at the next reset");
    nlohmann::json o;
    // Shows the bytes handed to the write, not chip.info.optionArea, which is what `options show`
    // prints.
    PrintArea(ctx.out, o, chip, next->bytes);
    ctx.result["options"] = o;
    return kExitOk;
}

Command MakeOptions()
{
    Command command{"options", "show or change the option bytes", {}};
    command.setup = [](CLI::App& sub) -> CommandRun {
        // Exactly one subcommand must be given, so the run function need only ask whether `show`
        // was parsed; otherwise it was `set`.
        sub.require_subcommand(1);
        sub.get_formatter()->label("SUBCOMMAND", "COMMAND");
        CLI::App* show = sub.add_subcommand("show", "read the option bytes and show them in words");
        CLI::App* set = sub.add_subcommand(
            "set", "change the named option fields, write the option bytes and read them back");
        show->group("Commands");
        set->group("Commands");
        // CLI11 keeps references to these members and fills them while parsing, after setup has
        // returned. They are therefore held in a shared_ptr, which the run function captures as
        // well.
        struct Args {
            std::array<std::string, kOptionFieldNames.size()> values;
            bool lockForever = false;
        };
        auto args = std::make_shared<Args>();
        // This table and kTypes run parallel to kOptionFieldNames: the position alone ties a help
        // text to its field and to values[i]. Both take their size from that list, so a field
        // added there without an entry here still compiles and leaves a null pointer at the end,
        // and one inserted in the middle shifts the texts after it.
        constexpr std::array<const char*, kOptionFieldNames.size()> kHelp = {
            "read protection level 0, 1 or 2 (2 locks the chip for ever)",
            "write-protected sectors or page groups as the line counts them, e.g. 0-3,8, or none "
            "(the others unprotected)",
            "watchdog: hw (runs from reset) or sw (started by the program); layout pair16",
            "reset on entering STOP: on or off; layout pair16",
            "reset on entering STANDBY: on or off; layout pair16",
            "nBoot1: 1 (BOOT0 high starts the system memory) or 0 (the SRAM); layout pair16",
            "VDDA monitor: on or off; layout pair16",
            "user data byte 0 (0 to 255); layouts pair16 and pair16-a5",
            "user data byte 1 (0 to 255); layouts pair16 and pair16-a5",
            "the USER byte as a whole (0 to 255), on the layouts that keep one",
        };
        constexpr std::array<const char*, kOptionFieldNames.size()> kTypes = {
            "0|1|2", "SECTORS|none", "hw|sw", "on|off", "on|off", "0|1", "on|off", "N", "N", "N"};
        for (std::size_t i = 0; i < kOptionFieldNames.size(); ++i)
            set->add_option("--" + std::string(kOptionFieldNames[i]), args->values[i], kHelp[i])
                ->type_name(kTypes[i]);
        set->add_flag("--yes-lock-chip-forever", args->lockForever,
                      "allow --rdp 2, which nothing can ever undo");
        // `show` is a plain pointer to a subcommand that the App owns, so the App must still exist
        // when this function runs.
        return [show, args](CommandContext& ctx) {
            if (show->parsed()) {
                Connection& c = ctx.Connect();
                c.RequireReadable("options show");
                Check(c.InfoResult(), "reading the option bytes");
                RequireOptionArea(c.Chip());
                nlohmann::json o;
                PrintArea(ctx.out, o, c.Chip(), c.Info().optionArea);
                ctx.result["options"] = o;
                return kExitOk;
            }
            std::vector<std::pair<std::string, std::string>> fields;
            // An empty string stands for an option that was not given. Only the named fields go
            // on, and at least one is needed.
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
            // Bad values and level 2 are refused before the chip is reached; the fields and the
            // write-protection list are checked against the line once it is known.
            const OptionChange change = OptionFieldsChange(fields);
            // The flag only permits level 2; given without it, the flag changes nothing.
            if (LocksForever(change) && !args->lockForever)
                throw CommandError(kExitUsage, kLevel2);
            Connection& c = ctx.Connect();
            c.RequireReadable("options set");
            // Comes before the check of what was read, so a chip whose option bytes cannot be
            // written gets that reason first and not a read error.
            RequireWritableLayout(c.Chip());
            Check(c.InfoResult(), "reading the option bytes");
            return SetOptions(ctx, c, fields, change);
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
