// erase, write, verify and read.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstring>
#include <set>

#include "cli/commands.h"

namespace cli {

namespace {

// Adds an offset to the events of one segment, so that a bar runs once over the whole image.
class OffsetSink : public device::ProgressSink {
public:
    OffsetSink(device::ProgressSink& target, std::uint64_t total) : target_(target), total_(total)
    {
    }
    // Must be called before each segment with the number of bytes in the segments before it. For
    // segments of 1000 and 500 bytes the offsets are 0 and 1000, so the second segment moves the
    // bar from 1000 to 1500 of 1500.
    void SetOffset(std::uint64_t offset) { offset_ = offset; }
    void OnProgress(const device::Progress& e) override
    {
        // The total of the event covers a single segment, so the total of the whole image takes
        // its place; only the phase passes through unchanged.
        target_.OnProgress({e.phase, offset_ + e.done, total_});
    }

private:
    // Borrowed, so the target has to outlive this sink.
    device::ProgressSink& target_;
    std::uint64_t total_;
    std::uint64_t offset_ = 0;
};

// The flash-size word counts KiB in 16 bits.
constexpr std::uint64_t kLargestFlash = std::uint64_t{0xFFFF} * 1024;

// Both ends are inclusive, hence the minus one: 1024 bytes from 0x08000000 run to 0x080003FF. The
// length must be at least 1, since 0 would put the end below the start.
std::string Span(std::uint32_t address, std::uint64_t length)
{
    return Hex(address) + " to " + Hex(address + length - 1);
}

// "page", "sector": what the line's erase unit is called.
std::string UnitWord(const device::ChipFacts& chip)
{
    return chip.geometry.Unit() == device::EraseUnit::Sectors ? "sector" : "page";
}

// Write protection counts in sectors (page groups on the page lines), whatever the erase unit.
std::string ProtectedUnitsText(const device::ChipFacts& chip)
{
    auto units = chip.ProtectedUnits();
    return units ? FormatNumberList(*units) : "?";
}

// A NACK from a chip with protected units is most likely their doing.
void CheckWrite(const device::Result& r, std::string_view what, const device::ChipFacts& chip)
{
    if (r.ok())
        return;
    std::string line = FailureLine(what, r);
    if (r.kind == device::ErrorKind::Nack && chip.info.writeProtected)
        line += " (sectors " + ProtectedUnitsText(chip) +
                " are write-protected; kelbri-cli unprotect --write lifts it)";
    throw CommandError(ExitCodeFor(r), line);
}

void RefuseProtectedMassErase(const Connection& c)
{
    if (c.Info().writeProtected)
        throw CommandError(kExitChip, "erase refused: sectors " + ProtectedUnitsText(c.Chip()) +
                                          " are write-protected, which keeps the whole flash from "
                                          "a mass erase (kelbri-cli unprotect --write lifts it)");
}

// Said once per command: the boot loader's list wins over the table.
void NoteEraseCommand(const Connection& c, Output& out)
{
    const device::ChipFacts& chip = c.Chip();
    if (chip.eraseCommandDisagrees)
        out.Note("the boot loader lists erase command " + Hex(*chip.eraseCommand, 2) +
                 " where the chip table has " + Hex(*chip.row->eraseCommand, 2) +
                 "; using the boot loader's");
}

void EraseAll(Connection& c, Output& out)
{
    RefuseProtectedMassErase(c);
    NoteEraseCommand(c, out);
    CheckWrite(c.Session().EraseAll(), "erase", c.Chip());
    out.EndProgress();
    out.Text("erased the whole flash");
}

// Refused before anything is sent where the line's units are not known.
void RequireGeometry(const Connection& c, const std::string& what)
{
    const device::ChipFacts& chip = c.Chip();
    if (!chip.info.productIdRead)
        throw CommandError(kExitChip, what + " refused: the product ID was not read");
    if (!chip.row)
        throw CommandError(kExitUsage, chip.Unknown() + ": " + what +
                                           " needs the line's pages or sectors, which no row of "
                                           "the chip table gives (erase without --pages, or "
                                           "write with --erase all)");
}

std::string UnitsText(const device::ChipFacts& chip, const std::vector<std::uint32_t>& units)
{
    std::set<std::uint32_t> sizes;
    for (std::uint32_t u : units)
        sizes.insert(chip.geometry.UnitNumbered(u)->size);
    std::string text = UnitWord(chip) + (units.size() == 1 ? " " : "s ") + FormatNumberList(units) +
                       " (" + std::to_string(units.size()) + " of ";
    bool first = true;
    for (std::uint32_t size : sizes) {
        text += (first ? "" : ", ") + device::SizeText(size);
        first = false;
    }
    return text + ")";
}

void ErasePages(Connection& c, Output& out, const std::vector<std::uint32_t>& pages)
{
    if (pages.empty())
        return;
    NoteEraseCommand(c, out);
    CheckWrite(c.Session().ErasePages(pages), "erase", c.Chip());
    out.EndProgress();
    out.Text("erased " + UnitsText(c.Chip(), pages));
}

Command MakeErase()
{
    Command command{"erase", "erase the whole flash, or the listed pages or sectors", {}};
    command.setup = [](CLI::App& sub) -> CommandRun {
        auto pagesText = std::make_shared<std::string>();
        CLI::Option* pagesOption =
            sub.add_option("--pages", *pagesText,
                           "erase only these pages or sectors, numbered as the chip line numbers "
                           "them from the start of its flash, e.g. 0-3,8 (kelbri-cli chips lists "
                           "each line's)")
                ->type_name("LIST");
        return [pagesText, pagesOption](CommandContext& ctx) {
            std::optional<std::vector<std::uint32_t>> pages;
            // An empty list (a script's empty variable) must not turn into a mass erase.
            if (pagesOption->count() > 0 && IsBlank(*pagesText))
                throw CommandError(kExitUsage,
                                   "empty page list for --pages (e.g. 0-3,8; without --pages the "
                                   "whole flash is erased)");
            if (pagesOption->count() > 0) {
                pages = ParseNumberList(*pagesText, 0xFFFFFFFF);
                if (!pages)
                    throw CommandError(
                        kExitUsage, "bad page list for --pages: " + *pagesText + " (e.g. 0-3,8)");
            }
            Connection& c = ctx.Connect();
            c.RequireReadable("erase");
            if (!pages) {
                EraseAll(c, ctx.out);
                ctx.result["erased"] = "all";
                return kExitOk;
            }
            RequireGeometry(c, "page erase");
            const device::Geometry& g = c.Chip().geometry;
            for (std::uint32_t u : *pages)
                if (!g.UnitNumbered(u))
                    throw CommandError(kExitUsage, UnitWord(c.Chip()) + " " + std::to_string(u) +
                                                       " is beyond the flash (" + GeometryText(g) +
                                                       ")");
            if (c.Chip().EraseCommandShort() && pages->back() > 0xFF)
                throw CommandError(kExitUsage,
                                   UnitWord(c.Chip()) + " " + std::to_string(pages->back()) +
                                       " cannot be named by the boot loader's Erase (0x43), "
                                       "which numbers pages 0 to 255");
            ErasePages(c, ctx.out, *pages);
            ctx.result["erased"] = *pages;
            return kExitOk;
        };
    };
    return command;
}

// The job's events as the command line shows them: its bars, and a line once the erase is done.
class WriteSink final : public device::JobSink {
public:
    WriteSink(Output& out, const device::ChipFacts& chip) : out_(out), chip_(chip) {}
    void OnJobEvent(const device::JobEvent& e) override
    {
        using Kind = device::JobEvent::Kind;
        if (e.kind == Kind::Plan) {
            pages_ = e.plan->pages;
        } else if (e.kind == Kind::Started || e.kind == Kind::Progress) {
            out_.Progress().OnProgress({e.phase, e.done, e.total});
        } else if (e.kind == Kind::Finished && e.phase == device::Phase::Erase) {
            out_.EndProgress();
            out_.Text(pages_.empty() ? "erased the whole flash"
                                     : "erased " + UnitsText(chip_, pages_));
        }
    }

private:
    Output& out_;
    const device::ChipFacts& chip_;
    std::vector<std::uint32_t> pages_;
};

Command MakeWrite()
{
    Command command{"write",
                    "erase, write a firmware file (Intel HEX, S-record, ELF or raw binary) and "
                    "verify it",
                    {}};
    command.setup = [](CLI::App& sub) -> CommandRun {
        struct Args {
            std::string file;
            std::string address;
            std::string erase = "all";
            bool noVerify = false;
            bool go = false;
        };
        auto a = std::make_shared<Args>();
        sub.add_option("FILE", a->file, "the firmware file, recognised by its content")
            ->required()
            ->type_name("FILE");
        sub.add_option("--address", a->address,
                       "where a raw binary goes (default: the flash base; the RAM the boot "
                       "loader leaves free takes a program for go); other formats carry their "
                       "addresses")
            ->type_name("ADDR");
        sub.add_option("--erase", a->erase,
                       "all: mass erase (default); pages: only the pages or sectors the image "
                       "touches, so that the rest of the flash survives; none: no erase")
            ->check(CLI::IsMember({"all", "pages", "none"}))
            ->type_name("all|pages|none");
        sub.add_flag("--no-verify", a->noVerify, "do not read back what was written");
        sub.add_flag("--go", a->go, "start the program at the flash base afterwards");
        return [a](CommandContext& ctx) {
            Image image = LoadImage(a->file, DefaultAddress(a->address));
            Connection& c = ctx.Connect();
            c.RequireReadable("write");
            CheckImageFits(image, c.Chip());

            // Refused here, with the words of the erase command, before anything is sent.
            device::JobOptions options;
            if (a->erase == "all") {
                RefuseProtectedMassErase(c);
            } else if (a->erase == "pages") {
                RequireGeometry(c, "page erase");
                options.erase = device::EraseMode::Pages;
            } else {
                options.erase = device::EraseMode::None;
            }
            bool verify = !a->noVerify;
            options.verify = verify;
            options.unprotect = false;  // lifting protection is the unprotect command's
            if (a->go)
                options.go = c.Chip().FlashBase();
            std::vector<device::Segment> segments;
            for (const ImageSegment& s : image.segments)
                segments.push_back({s.address, s.bytes});
            device::JobPlan plan;
            device::Result r = device::PlanJob(c.Session(), std::move(segments), options, plan);
            if (!r)
                throw CommandError(kExitUsage,
                                   "the image's " + UnitWord(c.Chip()) +
                                       "s cannot be erased: " + FailureLine("planning", r));
            if (plan.erase == device::EraseMode::Pages && c.Chip().EraseCommandShort() &&
                plan.pages.back() > 0xFF)
                throw CommandError(kExitUsage,
                                   "the image reaches page " + std::to_string(plan.pages.back()) +
                                       ", which the boot loader's Erase (0x43) cannot name (pages "
                                       "0 to 255): write with --erase all");
            if (plan.erase != device::EraseMode::None)
                NoteEraseCommand(c, ctx.out);
            WriteSink sink(ctx.out, c.Chip());
            r = device::RunJob(c.Session(), plan, &sink);
            const bool written = r.ok() || r.phase == device::Phase::Go;
            if (!written)
                CheckWrite(r, device::PhaseName(r.phase), c.Chip());
            ctx.out.EndProgress();
            std::string what = std::to_string(image.Bytes()) + " bytes of " + image.format;
            if (image.segments.size() == 1)
                what +=
                    " (" + Span(image.segments[0].address, image.segments[0].bytes.size()) + ")";
            else
                what += " in " + std::to_string(image.segments.size()) + " pieces";
            ctx.out.Text("wrote " + what + (verify ? " and read them back equal" : ""));
            ctx.result["bytes"] = image.Bytes();
            ctx.result["format"] = image.format;
            ctx.result["verified"] = verify;
            if (a->go) {
                Check(r, "go");
                ctx.out.Text("started the program at " + Hex(*options.go));
            }
            return kExitOk;
        };
    };
    return command;
}

Command MakeVerify()
{
    Command command{"verify", "compare the chip's flash with a firmware file, reading only", {}};
    command.setup = [](CLI::App& sub) -> CommandRun {
        auto file = std::make_shared<std::string>();
        auto address = std::make_shared<std::string>();
        sub.add_option("FILE", *file, "the firmware file, recognised by its content")
            ->required()
            ->type_name("FILE");
        sub.add_option("--address", *address, "where a raw binary lies (default: the flash base)")
            ->type_name("ADDR");
        return [file, address](CommandContext& ctx) {
            Image image = LoadImage(*file, DefaultAddress(*address));
            Connection& c = ctx.Connect();
            c.RequireReadable("verify");
            CheckImageFits(image, c.Chip());
            OffsetSink sink(ctx.out.Progress(), image.Bytes());
            device::Session session(c.Link(), &sink, &ctx.cancel);
            std::uint64_t offset = 0;
            for (const ImageSegment& s : image.segments) {
                sink.SetOffset(offset);
                std::vector<std::uint8_t> chip(s.bytes.size());
                Check(session.Read(s.address, chip), "verify");
                auto [file_at, chip_at] =
                    std::mismatch(s.bytes.begin(), s.bytes.end(), chip.begin());
                if (file_at != s.bytes.end()) {
                    auto index = static_cast<std::uint32_t>(file_at - s.bytes.begin());
                    const std::string line = "file has " + Hex(*file_at, 2, false) + ", chip has " +
                                             Hex(*chip_at, 2, false);
                    ctx.result["difference"] = {{"address", Hex(s.address + index)},
                                                {"file", *file_at},
                                                {"chip", *chip_at}};
                    throw CommandError(kExitChip,
                                       "verify failed at " + Hex(s.address + index) + ": " + line);
                }
                offset += s.bytes.size();
            }
            ctx.out.EndProgress();
            ctx.out.Text("the chip holds the " + std::to_string(image.Bytes()) + " bytes of " +
                         *file);
            ctx.result["bytes"] = image.Bytes();
            return kExitOk;
        };
    };
    return command;
}

// Case does not matter, so FLASH.HEX counts as well. A path shorter than four characters is turned
// away first, because the subtraction for substr would wrap around.
bool EndsWithHex(const std::string& path)
{
    if (path.size() < 4)
        return false;
    std::string end = path.substr(path.size() - 4);
    // The parameter is an unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for bytes above 0x7F.
    std::transform(end.begin(), end.end(), end.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return end == ".hex";
}

// The file is written only once every byte has been read, and then replaced whole.
void Save(const std::string& out, std::uint32_t address, const std::vector<std::uint8_t>& data)
{
    if (out == "-") {
        // The flush belongs to the check: fwrite may merely fill the buffer, and a full disk or a
        // closed pipe then shows only when the buffer is written out.
        if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() || std::fflush(stdout))
            throw CommandError(kExitUsage, "cannot write to standard output: " +
                                               std::string(std::strerror(errno)));
        return;
    }
    // The address goes into Intel HEX records only; a raw binary has no place for it, so the user
    // has to remember where the data came from. An empty optional means success.
    std::optional<FileWriteError> failed =
        EndsWithHex(out) ? SaveIntelHexFile(out, address, data) : SaveBinaryFile(out, data);
    if (failed)
        throw CommandError(kExitUsage,
                           std::string(failed->cannotCreate ? "cannot create " : "cannot write ") +
                               out + ": " + failed->reason);
}

Command MakeRead()
{
    Command command{"read",
                    "read the flash into a file: BIN, or Intel HEX when OUT ends in .hex (8-bit "
                    "text with CR LF); - writes BIN to standard output",
                    {}};
    command.setup = [](CLI::App& sub) -> CommandRun {
        struct Args {
            std::string out, address, length;
        };
        auto a = std::make_shared<Args>();
        sub.add_option("OUT", a->out,
                       "the file to write: .hex for Intel HEX (8-bit text, CR LF), anything else "
                       "raw binary, - for standard output (binary); it is complete or absent")
            ->required()
            ->type_name("OUT");
        sub.add_option("--address", a->address, "first address (default: the flash base)")
            ->type_name("ADDR");
        sub.add_option("--length", a->length,
                       "bytes to read (default: to the end of the flash, by its flash-size "
                       "register)")
            ->type_name("N");
        return [a](CommandContext& ctx) {
            std::uint32_t address = DefaultAddress(a->address);
            std::optional<std::uint32_t> length;
            if (!a->length.empty())
                length = NumberOption("--length", a->length);
            if (length && *length == 0)
                throw CommandError(kExitUsage, "--length must be at least 1");
            if (a->out == "-" && ctx.out.Json())
                throw CommandError(kExitUsage,
                                   "read -: standard output carries the data, so --json cannot");
            if (a->out == "-" && isatty(STDOUT_FILENO) == 1)
                throw CommandError(kExitUsage,
                                   "refusing to write binary to a terminal; redirect it or name a "
                                   "file");
            // Checked before anything is allocated: the length is the user's, not the chip's.
            if (length && std::uint64_t{address} + *length > 0x100000000u)
                throw CommandError(kExitUsage, "--length " + a->length + " from " + Hex(address) +
                                                   " passes the end of the address space");
            if (length && *length > kLargestFlash)
                throw CommandError(kExitUsage,
                                   "--length " + a->length +
                                       " is more than any flash of these chips holds (" +
                                       std::to_string(kLargestFlash / 1024) + " KiB)");
            // Before the chip is touched: a read of the whole flash takes seconds, and a FIFO
            // or a device as OUT would only be refused after it.
            if (a->out != "-") {
                if (std::optional<FileWriteError> unfit = CheckSaveTarget(a->out))
                    throw CommandError(kExitUsage, "cannot create " + a->out + ": " + unfit->reason);
            }
            Connection& c = ctx.Connect();
            c.RequireReadable("read");
            const std::uint32_t base = c.Chip().FlashBase();
            std::optional<std::uint64_t> flashEnd;
            if (auto size = c.FlashBytes("read"))
                flashEnd = std::uint64_t{base} + *size;
            bool inFlash = flashEnd && address >= base && address < *flashEnd;
            if (!length) {
                if (!flashEnd)
                    throw CommandError(kExitUsage, c.Chip().Unknown() +
                                                       ": its flash size is not known: give "
                                                       "--length");
                if (!inFlash)
                    throw CommandError(kExitUsage,
                                       Hex(address) + " is outside the flash: give --length");
                length = static_cast<std::uint32_t>(*flashEnd - address);
            }
            // A range that starts in the flash stays in it; elsewhere (option bytes, system
            // memory) the chip decides what may be read, up to the size of its flash.
            if (inFlash && address + std::uint64_t{*length} > *flashEnd)
                throw CommandError(
                    kExitUsage,
                    Span(address, *length) + " passes the end of the flash at " + Hex(*flashEnd));
            if (flashEnd && *length > *flashEnd - base)
                throw CommandError(kExitUsage, "--length " + a->length +
                                                   " is more than the chip's flash (" +
                                                   device::SizeText(*flashEnd - base) + ")");
            std::vector<std::uint8_t> data(*length);
            Check(c.Session().Read(address, data), "read");
            ctx.out.EndProgress();
            Save(a->out, address, data);
            if (a->out != "-")
                ctx.out.Text("read " + std::to_string(data.size()) + " bytes (" +
                             Span(address, data.size()) + ") into " + a->out);
            ctx.result["bytes"] = data.size();
            ctx.result["address"] = Hex(address);
            return kExitOk;
        };
    };
    return command;
}

}  // namespace

// The Make functions live in the unnamed namespace and cannot be linked from elsewhere, so these
// four functions hand their commands to the rest of the program.
Command EraseCommand()
{
    return MakeErase();
}
Command WriteCommand()
{
    return MakeWrite();
}
Command VerifyCommand()
{
    return MakeVerify();
}
Command ReadCommand()
{
    return MakeRead();
}

}  // namespace cli
