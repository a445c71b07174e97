// erase, write, verify and read.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstring>

#include "cli/commands.h"

namespace cli {

namespace {

// Adds an offset to the events of one segment, so that a bar runs once over the whole image.
class OffsetSink : public device::ProgressSink {
public:
    OffsetSink(device::ProgressSink& target, std::uint64_t total) : target_(target), total_(total)
    {
    }
    void SetOffset(std::uint64_t offset) { offset_ = offset; }
    void OnProgress(const device::Progress& e) override
    {
        target_.OnProgress({e.phase, offset_ + e.done, total_});
    }

private:
    device::ProgressSink& target_;
    std::uint64_t total_;
    std::uint64_t offset_ = 0;
};

// The flash-size word counts KiB in 16 bits.
constexpr std::uint64_t kLargestFlash = std::uint64_t{0xFFFF} * 1024;

std::string Span(std::uint32_t address, std::uint64_t length)
{
    return Hex(address) + " to " + Hex(address + length - 1);
}

std::string ProtectedSectorsText(const device::DeviceInfo& info)
{
    std::vector<std::uint32_t> sectors;
    std::uint16_t bits = device::ProtectedSectors(info.optionBytes);
    for (std::uint32_t k = 0; k < 16; ++k)
        if (bits & (1u << k))
            sectors.push_back(k);
    return FormatNumberList(sectors);
}

// A NACK from a chip with protected sectors is most likely their doing.
void CheckWrite(const device::Result& r, std::string_view what, const device::DeviceInfo& info)
{
    if (r.ok())
        return;
    std::string line = FailureLine(what, r);
    if (r.kind == device::ErrorKind::Nack && info.writeProtected)
        line += " (sectors " + ProtectedSectorsText(info) +
                " are write-protected; kelbri-cli unprotect --write lifts it)";
    throw CommandError(ExitCodeFor(r), line);
}

void RefuseProtectedMassErase(const Connection& c)
{
    if (c.Info().writeProtected)
        throw CommandError(kExitChip, "erase refused: sectors " + ProtectedSectorsText(c.Info()) +
                                          " are write-protected, which keeps the whole flash from "
                                          "a mass erase (kelbri-cli unprotect --write lifts it)");
}

void EraseAll(Connection& c, Output& out)
{
    RefuseProtectedMassErase(c);
    CheckWrite(c.Session().EraseAll(), "erase", c.Info());
    out.Text("erased the whole flash");
}

std::uint32_t PageSizeOf(const Connection& c)
{
    if (!c.Info().productIdRead)
        throw CommandError(kExitChip, "page erase refused: the product ID was not read");
    auto size = device::PageSize(c.Info().productId);
    if (!size)
        throw CommandError(kExitUsage,
                           "page erase refused: the page size of product ID " +
                               Hex(c.Info().productId, 4) +
                               " is not known (erase without --pages, or write with --erase all)");
    return *size;
}

void ErasePages(Connection& c, Output& out, const std::vector<std::uint16_t>& pages,
                std::uint32_t pageSize)
{
    if (pages.empty())
        return;
    CheckWrite(c.Session().ErasePages(pages), "erase", c.Info());
    std::vector<std::uint32_t> numbers(pages.begin(), pages.end());
    out.Text("erased pages " + FormatNumberList(numbers) + " (" + std::to_string(pages.size()) +
             " of " + std::to_string(pageSize / 1024) + " KiB)");
}

Command MakeErase()
{
    Command command{"erase", "erase the whole flash, or the listed pages", {}};
    command.setup = [](CLI::App& sub) -> CommandRun {
        auto pagesText = std::make_shared<std::string>();
        CLI::Option* pagesOption =
            sub.add_option("--pages", *pagesText,
                           "erase only these pages, counted from 0x08000000, e.g. 0-3,8 (a page "
                           "is 1 or 2 KiB by the product ID)")
                ->type_name("LIST");
        return [pagesText, pagesOption](CommandContext& ctx) {
            std::optional<std::vector<std::uint32_t>> pages;
            // An empty list (a script's empty variable) must not turn into a mass erase.
            if (pagesOption->count() > 0 && IsBlank(*pagesText))
                throw CommandError(kExitUsage,
                                   "empty page list for --pages (e.g. 0-3,8; without --pages the "
                                   "whole flash is erased)");
            if (pagesOption->count() > 0) {
                pages = ParseNumberList(*pagesText, 0xFFFF);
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
            std::uint32_t pageSize = PageSizeOf(c);
            std::uint32_t count = c.FlashBytes("page erase") / pageSize;
            if (pages->back() >= count)
                throw CommandError(kExitUsage, "page " + std::to_string(pages->back()) +
                                                   " is beyond the flash (pages 0 to " +
                                                   std::to_string(count - 1) + ")");
            ErasePages(c, ctx.out, std::vector<std::uint16_t>(pages->begin(), pages->end()),
                       pageSize);
            ctx.result["erased"] = *pages;
            return kExitOk;
        };
    };
    return command;
}

// The job's events as the command line shows them: its bars, and a line once the erase is done.
class WriteSink final : public device::JobSink {
public:
    explicit WriteSink(Output& out) : out_(out) {}
    void OnJobEvent(const device::JobEvent& e) override
    {
        using Kind = device::JobEvent::Kind;
        if (e.kind == Kind::Plan) {
            pages_.assign(e.plan->pages.begin(), e.plan->pages.end());
            pageSize_ = e.plan->pageSize;
        } else if (e.kind == Kind::Started || e.kind == Kind::Progress) {
            out_.Progress().OnProgress({e.phase, e.done, e.total});
        } else if (e.kind == Kind::Finished && e.phase == device::Phase::Erase) {
            out_.Text(pages_.empty() ? "erased the whole flash"
                                     : "erased pages " + FormatNumberList(pages_) + " (" +
                                           std::to_string(pages_.size()) + " of " +
                                           std::to_string(pageSize_ / 1024) + " KiB)");
        }
    }

private:
    Output& out_;
    std::vector<std::uint32_t> pages_;
    std::uint32_t pageSize_ = 0;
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
                       "where a raw binary goes (default 0x08000000); other formats carry "
                       "their addresses")
            ->type_name("ADDR");
        sub.add_option("--erase", a->erase,
                       "all: mass erase (default); pages: only the pages the image touches, so "
                       "that the rest of the flash survives; none: no erase")
            ->check(CLI::IsMember({"all", "pages", "none"}))
            ->type_name("all|pages|none");
        sub.add_flag("--no-verify", a->noVerify, "do not read back what was written");
        sub.add_flag("--go", a->go, "start the program at 0x08000000 afterwards");
        return [a](CommandContext& ctx) {
            std::uint32_t address =
                a->address.empty() ? kFlashAddress : NumberOption("--address", a->address);
            Image image = LoadImage(a->file, address);
            Connection& c = ctx.Connect();
            c.RequireReadable("write");
            CheckImageFits(image, c.FlashBytes("write"));

            // Refused here, with the words of the erase command, before anything is sent.
            device::JobOptions options;
            if (a->erase == "all") {
                RefuseProtectedMassErase(c);
            } else if (a->erase == "pages") {
                PageSizeOf(c);
                options.erase = device::EraseMode::Pages;
            } else {
                options.erase = device::EraseMode::None;
            }
            bool verify = !a->noVerify;
            options.verify = verify;
            options.unprotect = false;  // lifting protection is the unprotect command's
            if (a->go)
                options.go = kFlashAddress;
            std::vector<device::Segment> segments;
            for (const ImageSegment& s : image.segments)
                segments.push_back({s.address, s.bytes});
            WriteSink sink(ctx.out);
            device::Result r = device::Program(c.Session(), std::move(segments), options, &sink);
            if (r.kind == device::ErrorKind::BadRequest && r.command == CmdExtendedErase)
                throw CommandError(kExitUsage, "the image's pages cannot be numbered");
            const bool written = r.ok() || r.phase == device::Phase::Go;
            if (!written)
                CheckWrite(r, device::PhaseName(r.phase), c.Info());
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
                ctx.out.Text("started the program at " + Hex(kFlashAddress));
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
        sub.add_option("--address", *address, "where a raw binary lies (default 0x08000000)")
            ->type_name("ADDR");
        return [file, address](CommandContext& ctx) {
            std::uint32_t at =
                address->empty() ? kFlashAddress : NumberOption("--address", *address);
            Image image = LoadImage(*file, at);
            Connection& c = ctx.Connect();
            c.RequireReadable("verify");
            CheckImageFits(image, c.FlashBytes("verify"));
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

bool EndsWithHex(const std::string& path)
{
    if (path.size() < 4)
        return false;
    std::string end = path.substr(path.size() - 4);
    std::transform(end.begin(), end.end(), end.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return end == ".hex";
}

// The file is written only once every byte has been read, and then replaced whole.
void Save(const std::string& out, std::uint32_t address, const std::vector<std::uint8_t>& data)
{
    if (out == "-") {
        if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() || std::fflush(stdout))
            throw CommandError(kExitUsage, "cannot write to standard output: " +
                                               std::string(std::strerror(errno)));
        return;
    }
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
        sub.add_option("--address", a->address, "first address (default 0x08000000)")
            ->type_name("ADDR");
        sub.add_option("--length", a->length,
                       "bytes to read (default: to the end of the flash, by its size word)")
            ->type_name("N");
        return [a](CommandContext& ctx) {
            std::uint32_t address =
                a->address.empty() ? kFlashAddress : NumberOption("--address", a->address);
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
            std::optional<std::uint64_t> flashEnd;
            if (auto size = c.Info().flashSizeRead ? device::FlashSize(c.Info().flashSizeWord)
                                                   : std::nullopt)
                flashEnd = std::uint64_t{kFlashAddress} + *size;
            bool inFlash = flashEnd && address >= kFlashAddress && address < *flashEnd;
            if (!length) {
                std::uint64_t end = std::uint64_t{kFlashAddress} + c.FlashBytes("read");
                if (!inFlash)
                    throw CommandError(kExitUsage,
                                       Hex(address) + " is outside the flash: give --length");
                length = static_cast<std::uint32_t>(end - address);
            }
            // A range that starts in the flash stays in it; elsewhere (option bytes, system
            // memory) the chip decides what may be read, up to the size of its flash.
            if (inFlash && address + std::uint64_t{*length} > *flashEnd)
                throw CommandError(
                    kExitUsage,
                    Span(address, *length) + " passes the end of the flash at " + Hex(*flashEnd));
            if (flashEnd && *length > *flashEnd - kFlashAddress)
                throw CommandError(
                    kExitUsage, "--length " + a->length + " is more than the chip's flash (" +
                                    std::to_string((*flashEnd - kFlashAddress) / 1024) + " KiB)");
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
