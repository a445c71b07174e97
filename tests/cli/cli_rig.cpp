/*
 * Starts kelbri-cli and kelbri-vchip as children of a test and collects what they print and write.
 * StartChip starts a chip whose first output line gives the port, Cli puts that port before the
 * command's arguments, and Dumped stops the chip to read back its flash, so StartChip has to come
 * first and Dumped last. The scratch folder is shared by the children and the test's own files.
 */
#include "cli_rig.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

Scratch::Scratch()
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/kelbri-cli-test-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("no scratch folder");
    path = pattern;
}

Scratch::~Scratch()
{
    std::filesystem::remove_all(path);
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool FileExists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

Bytes Pattern(std::size_t count, unsigned seed)
{
    Bytes bytes(count);
    // The i >> 8 term keeps the sequence from repeating after 256 bytes: with seed 1, byte 0 is 17
    // and byte 256 is 18.
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    return bytes;
}

CliRun RunCli(const std::vector<std::string>& args, const std::string& runtime)
{
    Child child(KELBRI_CLI_EXE, args, runtime);
    CliRun run;
    run.exit = child.Wait(60s);
    run.out = child.out;
    run.err = child.err;
    return run;
}

Vchip::Vchip(const std::vector<std::string>& args, const std::string& runtime)
    : child_(KELBRI_VCHIP_EXE, args, runtime)
{
    child_.ReadUntil([](const std::string& out,
                        const std::string&) { return out.find('\n') != std::string::npos; },
                     5s);
    // Without a newline find gives npos, and substr keeps whatever was printed for the check
    // below.
    port_ = child_.out.substr(0, child_.out.find('\n'));
    if (port_.rfind("/dev/", 0) != 0)
        throw std::runtime_error("kelbri-vchip printed no port: " + child_.out + child_.err);
}

Vchip::~Vchip()
{
    if (!stopped_)
        Stop();
}

int Vchip::Stop()
{
    // Set before the signal, so the destructor does not stop the chip a second time after Dumped.
    stopped_ = true;
    child_.Signal(SIGTERM);
    return child_.Wait(5s);
}

void ChipTest::StartChip(std::vector<std::string> args)
{
    args.push_back("--dump");
    args.push_back(scratch.File("dump.bin"));
    chip = std::make_unique<Vchip>(args, scratch.path);
}

CliRun ChipTest::Cli(std::vector<std::string> args)
{
    args.insert(args.begin(), {"-p", Port()});
    return RunCli(args, scratch.path);
}

Bytes ChipTest::Dumped()
{
    EXPECT_EQ(chip->Stop(), 0);
    return ReadFile(scratch.File("dump.bin"));
}

std::vector<nlohmann::json> JsonLines(const std::string& out)
{
    std::vector<nlohmann::json> lines;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        std::string line = out.substr(at, end - at);
        // A last line without a newline is still parsed: substr takes the rest of the text, and
        // this ends the loop.
        at = end == std::string::npos ? out.size() : end + 1;
        nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(object.is_object()) << line;
        if (object.is_object())
            lines.push_back(object);
    }
    return lines;
}

Bytes Erased(std::size_t size, std::size_t at, const Bytes& bytes)
{
    Bytes flash(size, 0xFF);
    std::copy(bytes.begin(), bytes.end(), flash.begin() + static_cast<long>(at));
    return flash;
}
