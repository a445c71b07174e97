// What kelbri-cli refuses before it reaches a chip, how it finds its port, and the exit codes of
// connecting.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "cli/cli.h"
#include "cli_rig.h"
#include "serial/port_discovery.h"
#include "support/elf_builder.h"
#include "support/pty_pair.h"

namespace {

// One command line that must fail, with its exit code and a piece of the message it must print.
struct UsageCase {
    const char* name;
    // The complete argument list: no port is added to it, unlike with the chip fixture.
    std::vector<std::string> args;
    int exit;
    const char* says;  // on standard error
};

// Exit 2 is a usage or file error and 3 a missing connection, so a 2 here also shows that the
// command line was refused before a port was needed. The two length rows test different limits:
// 0x08000000 + 0xFFFFFFFF passes 32 bits, while 0x1FFF0000 + 0xE0000000 = 0xFFFF0000 still fits
// and must be stopped by its size. 256 for --data0 is one more than a byte holds.
const UsageCase kUsageCases[] = {
    {"UnknownCommand", {"frobnicate"}, 2, "unknown command: frobnicate"},
    {"NoCommand", {}, 2, "no command given"},
    {"BadNumber", {"read", "out.bin", "--length", "12x"}, 2, "bad number for --length: 12x"},
    {"NumberTooLarge", {"options", "set", "--data0", "256"}, 2, "bad number for --data0: 256"},
    {"MissingFile",
     {"write", "/nonexistent/firmware.hex"},
     2,
     "/nonexistent/firmware.hex: cannot read"},
    {"BadRate", {"-b", "1234", "info"}, 2, "bad rate for --baud: 1234"},
    {"BadResetMode", {"-r", "dtr-sideways", "info"}, 2, "unknown reset mode: dtr-sideways"},
    {"ResetAfterWithoutLines", {"--reset-after", "info"}, 2, "--reset-after needs a reset mode"},
    {"ResetWithoutLines", {"reset"}, 2, "reset needs a reset mode"},
    {"OptionsSetNothing", {"options", "set"}, 2, "name at least one field"},
    {"LevelTwoUnasked", {"options", "set", "--rdp", "2"}, 2, "--yes-lock-chip-forever"},
    {"BadPageList", {"erase", "--pages", "3-1"}, 2, "bad page list for --pages: 3-1"},
    {"BadEraseChoice", {"write", "x.bin", "--erase", "some"}, 2, "--erase"},
    {"BothProtections", {"unprotect", "--read", "--write"}, 2, "excludes"},
    {"NoPortAtAll", {"info"}, 3, "no serial port found"},
    {"NoSuchPort", {"-p", "ttyNOSUCH9", "info"}, 3, "no such port: ttyNOSUCH9"},
    {"NotATerminal", {"-p", "/dev/null", "info"}, 3, "cannot open /dev/null: not a serial port"},
    // An empty name (a script's empty variable) is not "the only port present".
    {"EmptyPortName", {"-p", "", "info"}, 2, "empty port name for -p"},
    {"EmptyPortNameAfterTheCommand", {"info", "--port", ""}, 2, "empty port name for -p"},
    {"UnprotectWithoutAFlag", {"unprotect"}, 2, "unprotect: give --read or --write"},
    {"ProtectWithoutAFlag", {"protect"}, 2, "protect: give --read or --write SECTORS"},
    // Lengths are checked before a byte is allocated for them.
    {"ReadPastTheAddressSpace",
     {"read", "out.bin", "--length", "0xFFFFFFFF"},
     2,
     "--length 0xFFFFFFFF from 0x08000000 passes the end of the address space"},
    {"ReadLongerThanAnyFlash",
     {"read", "out.bin", "--address", "0x1FFF0000", "--length", "0xE0000000"},
     2,
     "--length 0xE0000000 is more than any flash of these chips holds"},
    // A control sequence in a file name reaches the terminal escaped.
    {"ControlCharactersInANameAreEscaped",
     {"write", "/nonexistent/\x1b[2J\x7f\xff.hex"},
     2,
     "kelbri-cli: /nonexistent/\\x1b[2J\\x7f\\xff.hex: cannot read"},
};

// Needs no chip, so it does not build on ChipTest. The plain TEST(Usage, ...) further down does
// not use this class; the rows run under the name Cli/Usage.
class Usage : public testing::TestWithParam<UsageCase> {};

TEST_P(Usage, IsRefusedWithItsReasonAndCode)
{
    Scratch scratch;
    // Each row gets an empty runtime folder, so virtual chips started by other tests are not found
    // as ports.
    CliRun run = RunCli(GetParam().args, scratch.path);
    EXPECT_EQ(run.exit, GetParam().exit) << run.err;
    EXPECT_NE(run.err.find(GetParam().says), std::string::npos) << run.err;
    // Checked for each row, but it matters most for the file name with control characters: the raw
    // escape byte must not appear beside its escaped form.
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

// What the argument parser refuses ends, under --json, with the result line of every other error.
TEST(Usage, ParserErrorsEndWithTheJsonResultLine)
{
    Scratch scratch;
    // The third case puts --json after the command and leaves out the file, so the flag has to
    // take effect there too, although parsing fails.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--json", "erase", "--no-such-option"}, "--no-such-option"},
        {{"--json", "write", "x.bin", "--erase", "some"}, "--erase"},
        {{"write", "--json"}, "FILE"},
        {{"--json", "frobnicate"}, "unknown command: frobnicate"},
    };
    for (const auto& [args, says] : cases) {
        CliRun run = RunCli(args, scratch.path);
        EXPECT_EQ(run.exit, 2) << run.err;
        auto lines = JsonLines(run.out);
        // Exactly one line: a failed parse prints the result and no progress before it.
        ASSERT_EQ(lines.size(), 1u) << run.out;
        EXPECT_EQ(lines[0]["event"], "result");
        EXPECT_EQ(lines[0]["ok"], false);
        EXPECT_EQ(lines[0]["exit"], 2);
        // value() returns an empty string if the key is missing, so a missing message shows up as
        // a failed comparison and not as an exception.
        EXPECT_NE(lines[0].value("error", "").find(says), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cli, Usage, testing::ValuesIn(kUsageCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Help, DocumentsTheExitCodesAndTheVersion)
{
    Scratch scratch;
    CliRun help = RunCli({"--help"}, scratch.path);
    EXPECT_EQ(help.exit, 0);
    // The spaces are part of what is compared, so a change to the layout of the exit code table
    // has to be made here too.
    for (const char* line : {"0    success", "1    the chip refused", "2    usage or file error",
                             "3    no connection", "130  interrupted", "143  terminated (SIGTERM)"})
        EXPECT_NE(help.out.find(line), std::string::npos) << line;
    CliRun read = RunCli({"read", "--help"}, scratch.path);
    EXPECT_EQ(read.exit, 0);
    EXPECT_NE(read.out.find("8-bit text, CR LF"), std::string::npos) << read.out;
    EXPECT_NE(read.out.find("143 terminated"), std::string::npos) << read.out;
    // Commands that take one of two flags say so in their own words.
    for (const char* command : {"unprotect", "protect"}) {
        CliRun sub = RunCli({command, "--help"}, scratch.path);
        EXPECT_NE(sub.out.find("give one of the two"), std::string::npos) << sub.out;
        EXPECT_EQ(sub.out.find("[Exactly"), std::string::npos) << sub.out;
    }
    // records stats lists the filters it takes.
    CliRun stats = RunCli({"records", "stats", "--help"}, scratch.path);
    // The help text is added to the failure message, since the name of a filter alone would not
    // show what was printed instead.
    for (const char* filter : {"--since", "--until", "--station", "--uid", "--firmware", "--lot"})
        EXPECT_NE(stats.out.find(filter), std::string::npos) << filter << "\n" << stats.out;
    CliRun version = RunCli({"--version"}, scratch.path);
    EXPECT_EQ(version.exit, 0);
    // rfind with position 0 looks at the start of the text alone, so this is a prefix test.
    EXPECT_EQ(version.out.rfind("kelbri-cli ", 0), 0u) << version.out;
}

TEST(Ports, SeveralAreListedAndNeverGuessed)
{
    Scratch scratch;
    // Both chips use the scratch folder as their runtime folder, which is how the command finds
    // them there.
    Vchip a({}, scratch.path), b({}, scratch.path);
    CliRun ports = RunCli({"ports"}, scratch.path);
    EXPECT_EQ(ports.exit, 0);
    EXPECT_NE(ports.out.find(a.Port() + "  virtual chip\n"), std::string::npos) << ports.out;
    EXPECT_NE(ports.out.find(b.Port() + "  virtual chip\n"), std::string::npos) << ports.out;

    CliRun info = RunCli({"info"}, scratch.path);
    // Having to choose between ports is a usage error, exit 2, while finding none is exit 3. The
    // message must name both candidates so that the user can pick one.
    EXPECT_EQ(info.exit, 2);
    EXPECT_NE(info.err.find("several ports present"), std::string::npos) << info.err;
    EXPECT_NE(info.err.find(a.Port()), std::string::npos) << info.err;
    EXPECT_NE(info.err.find(b.Port()), std::string::npos) << info.err;

    // A name under /dev is enough.
    CliRun named = RunCli({"-p", b.Port().substr(5), "info"}, scratch.path);
    EXPECT_EQ(named.exit, 0) << named.err;
    EXPECT_NE(named.out.find("port:             " + b.Port()), std::string::npos) << named.out;
}

TEST(Ports, TheOnlyOneIsUsedWithoutBeingNamed)
{
    Scratch scratch;
    Vchip chip({}, scratch.path);
    // The list is taken first because serial ports of the machine itself appear in it too. With
    // one of those present the chip is not the only port, and the test has nothing to show.
    CliRun ports = RunCli({"--json", "ports"}, scratch.path);
    auto lines = JsonLines(ports.out);
    ASSERT_EQ(lines.size(), 1u);
    if (lines[0]["ports"].size() != 1)
        GTEST_SKIP() << "this machine has serial ports of its own: " << ports.out;
    CliRun info = RunCli({"info"}, scratch.path);
    EXPECT_EQ(info.exit, 0) << info.err;
    EXPECT_NE(info.out.find(chip.Port()), std::string::npos) << info.out;
}

class Connecting : public ChipTest {};

TEST_F(Connecting, ABootLoaderThatDoesNotAnswerIsExitThree)
{
    StartChip({"--read-protect", "2"});  // level 2 shuts the boot loader out
    CliRun run = Cli({"info"});
    EXPECT_EQ(run.exit, 3);
    // The whole message is compared, with the port and the rate that is used when -b is not given.
    EXPECT_EQ(run.err, "kelbri-cli: no answer from the boot loader on " + Port() +
                           " at 115200 baud (is BOOT0 high, and the reset mode right?)\n");

    auto start = std::chrono::steady_clock::now();
    CliRun patient = Cli({"--json", "--connect-timeout", "1", "info"});
    // Just the lower bound is tested: a busy machine may take longer. The steady clock is not
    // moved by changes to the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(patient.exit, 3);
    int attempts = 0;
    // Each connect progress line carries its attempt number in "done". The highest must reach 2,
    // which shows that the command tried again within its second and did not simply wait.
    for (const auto& line : JsonLines(patient.out))
        if (line["event"] == "progress" && line["phase"] == "connect")
            attempts = std::max(attempts, line["done"].get<int>());
    EXPECT_GE(attempts, 2) << patient.out;
}

TEST_F(Connecting, KeepsTryingUntilTheBoardIsResetByHand)
{
    StartChip();
    ASSERT_EQ(Cli({"go"}).exit, 0);  // the chip runs its program and no longer answers
    // Started as a child that runs alongside the test, because the chip has to be reset while the
    // command is still trying.
    Child cli(KELBRI_CLI_EXE, {"-p", Port(), "--json", "--connect-timeout", "20", "info"},
              scratch.path);
    // Waits for the first attempt to be reported, so that the reset comes after the command has
    // begun trying. The text compared is the serialized JSON, so the order of its keys counts.
    ASSERT_TRUE(cli.ReadUntil(
        [](const std::string& out, const std::string&) {
            return out.find(R"("done":1,"event":"progress","phase":"connect","total":0)") !=
                   std::string::npos;
        },
        10s))
        << cli.out;
    chip->Signal(SIGUSR1);  // the user presses reset
    // The command can succeed only if it tries again after the reset, since the running program
    // does not answer.
    EXPECT_EQ(cli.Wait(20s), 0) << cli.err;
    EXPECT_NE(cli.out.find(R"("productId":"0x0440")"), std::string::npos) << cli.out;
}

}  // namespace

namespace {

// The words the completion offers after `line` (the word under the cursor last, maybe empty).
std::string Complete(const std::string& line, const std::string& runtime)
{
    // Fills in the variables that bash sets for a completion function, calls it and prints the
    // replies. The line is pasted into the script as shell source, so a caller writes '' for an
    // empty last word. The spaces around the output let callers search for " word " and not match
    // a part of a longer word.
    std::string script = "source '" KELBRI_CLI_COMPLETION "'; COMP_WORDS=(" + line +
                         "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kelbri_cli; "
                         "echo \" ${COMPREPLY[*]} \"";
    Child bash("/bin/bash", {"-c", script}, runtime);
    // The exit status is not looked at: a script that fails before printing returns an empty
    // string, and the caller's search then fails.
    bash.Wait(10s);
    return bash.out;
}

// Long options of a --help text: words that start with "--" at the start of a line's item.
std::vector<std::string> HelpOptions(const std::string& help)
{
    // Takes the first word of each line indented by two spaces. A line indented deeper begins with
    // another space at that point, gives an empty item and is dropped, so wrapped descriptions add
    // nothing.
    std::vector<std::string> options;
    std::size_t at = 0;
    while ((at = help.find("\n  ", at)) != std::string::npos) {
        at += 3;
        std::size_t end = help.find_first_of(" \n", at);
        std::string item = help.substr(at, end - at);
        // Cuts off everything up to the last comma, so "-p,--port" becomes "--port". The loop ends
        // when no comma is left.
        for (std::size_t comma; (comma = item.find(',')) != std::string::npos;)
            item = item.substr(comma + 1);
        // --help and --version are left out, so callers do not require them to be offered or
        // documented.
        if (item.rfind("--", 0) == 0 && item != "--help" && item != "--version")
            options.push_back(item);
    }
    return options;
}

TEST(Completion, OffersEveryCommandAndOptionTheHelpNames)
{
    Scratch scratch;
    std::string help = RunCli({"--help"}, scratch.path).out;
    // The quotes make an empty word after the program's name, which is where a command goes.
    std::string commands = Complete("kelbri-cli ''", scratch.path);
    std::size_t start = help.find("Commands:");
    // The list of commands ends at the first blank line after its heading.
    std::string section = help.substr(start, help.find("\n\n", start) - start);
    for (std::size_t at = section.find("\n  "); at != std::string::npos;
         at = section.find("\n  ", at + 1)) {
        // at points to the newline, so the name starts three characters on and ends at the next
        // space.
        std::string command = section.substr(at + 3, section.find(' ', at + 3) - at - 3);
        SCOPED_TRACE(command);
        EXPECT_NE(commands.find(" " + command + " "), std::string::npos) << commands;
        std::vector<std::string> words = {command};
        // The flags are those of "options set", so that is the help to ask for and the line to
        // complete.
        if (command == "options")
            words.push_back("set");
        std::vector<std::string> args = words;
        args.push_back("--help");
        std::string line = "kelbri-cli";
        for (const std::string& w : words)
            line += " " + w;
        std::string offered = Complete(line + " --", scratch.path);
        // HelpOptions returns its own vector, which lives as long as the loop, although the result
        // of RunCli is gone by then.
        for (const std::string& option : HelpOptions(RunCli(args, scratch.path).out))
            EXPECT_NE(offered.find(" " + option + " "), std::string::npos) << option;
    }
    // The options of the program itself must also be offered after a command; write stands in for
    // any of them.
    for (const std::string& option : HelpOptions(help))
        EXPECT_NE(Complete("kelbri-cli write --", scratch.path).find(" " + option + " "),
                  std::string::npos)
            << option;
    // The last word ends in a comma, and what is offered is the whole pair and not just the second
    // half.
    EXPECT_EQ(Complete("kelbri-cli -r dtr-high,", scratch.path),
              " dtr-high,rts-low dtr-high,rts-high \n");
}

// A target or an input that is not a plain file is refused before any port is looked for: in
// this scratch folder there is none, so reaching for the chip would end in exit 3 instead.
TEST(Files, UnfitTargetsAndInputsAreRefusedBeforeTheChip)
{
    Scratch scratch;
    const std::string fifo = scratch.File("fifo"), readOnly = scratch.File("read-only.bin");
    // Opening a FIFO normally blocks until something opens the other end, so a command that opened
    // it without looking first would hang here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    WriteFile(readOnly, {1});
    std::filesystem::permissions(readOnly, std::filesystem::perms::owner_read);
    WriteFile(scratch.File("fw.bin"), Pattern(16, 1));
    // The segment's end does not fit in 64 bits: 0xFFFFFFFFFFFFFF00 + 0x200 wraps round to 0x100.
    // A comparison that used the wrapped end would take the segment for a small one.
    WriteFile(scratch.File("wraps.elf"), MakeElf64({{0xFFFFFFFFFFFFFF00, 0, 0x200}}, Pattern(0x200, 2)));
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"read", fifo}, "cannot create " + fifo + ": not a regular file"},
        {{"read", "/dev/null"}, "cannot create /dev/null: not a regular file"},
        {{"read", readOnly}, "cannot create " + readOnly + ": Permission denied (read-only file)"},
        {{"read", scratch.File("no/such/out.bin")}, "No such file or directory"},
        {{"program", "--options-from", fifo, scratch.File("fw.bin")},
         "cannot read " + fifo + ": not a regular file"},
        {{"program", "--options-from", "/dev/zero", scratch.File("fw.bin")},
         "cannot read /dev/zero: not a regular file"},
        {{"write", scratch.File("wraps.elf")}, "segment 0: data at 0xFFFFFFFFFFFFFF00 runs past"},
    };
    // The cases share the folder, and its listing is compared after the last one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        CliRun run = RunCli(c.args, scratch.path);
        EXPECT_EQ(run.exit, 2) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path))
        left.push_back(entry.path().filename().string());
    // The order in which a directory is listed is not specified, so the names are sorted before
    // the comparison.
    std::sort(left.begin(), left.end());
    // These are the four files made at the start. Neither a part of an output nor a temporary file
    // may be left beside them.
    EXPECT_EQ(left, (std::vector<std::string>{"fifo", "fw.bin", "read-only.bin", "wraps.elf"}));
}

// A port name is whatever someone put in a file; pressing Tab must never run it, and the word
// offered must read back as the very name.
TEST(Completion, OffersHostilePortNamesLiterallyAndRunsNothing)
{
    Scratch scratch;
    // The first two names contain shell commands. ${IFS} stands for the space, so that each name
    // stays one word; if the shell ran one of them, a file ran1 or ran2 would appear in the
    // current folder.
    const std::vector<std::string> names = {"/dev/pts/x$(touch${IFS}ran1)", "/dev/pts/`touch${IFS}ran2`",
                                            "/dev/ttyUSB0"};
    // A script named kelbri-cli goes here and is put first in PATH, so the completion takes its
    // list of ports from the names above and not from the real program.
    std::filesystem::create_directories(scratch.File("bin"));
    {
        // The quotes around EOF stop the shell from expanding the text below it, so the script
        // prints the names exactly as they stand.
        std::string script = "#!/bin/sh\ncat <<'EOF'\n";
        for (const std::string& name : names)
            script += name + "  virtual chip\n";
        script += "EOF\n";
        WriteFile(scratch.File("bin/kelbri-cli"), Bytes(script.begin(), script.end()));
        std::filesystem::permissions(scratch.File("bin/kelbri-cli"),
                                     std::filesystem::perms::owner_all);
    }
    // Each offered word, evaluated as the shell would once it is on the command line, one a line.
    const std::string script = "cd '" + scratch.path + "'; PATH='" + scratch.File("bin") +
                               "':$PATH; source '" KELBRI_CLI_COMPLETION
                               "'; COMP_WORDS=(kelbri-cli -p \"$1\"); COMP_CWORD=2; _kelbri_cli; "
                               "for w in \"${COMPREPLY[@]}\"; do eval \"printf '%s\\n' $w\"; done";
    // The typed text filters the names: nothing typed offers the three, and a prefix offers the
    // ones that begin with it, in the order in which they were listed.
    for (const auto& [typed, offered] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"", names}, {"/dev/pts/", {names[0], names[1]}}, {"/dev/t", {names[2]}}}) {
        SCOPED_TRACE(typed);
        // After the script, "bash" becomes $0 and the typed text $1. It reaches the script as an
        // argument and is not parsed as part of its source.
        Child bash("/bin/bash", {"-c", script, "bash", typed}, scratch.path);
        ASSERT_EQ(bash.Wait(10s), 0) << bash.err;
        std::string expected;
        for (const std::string& name : offered)
            expected += name + "\n";
        // Each offered word has been through eval, so it comes out as the original name only if
        // the completion quoted it.
        EXPECT_EQ(bash.out, expected);
    }
    // The script changed into the scratch folder first, so this is where the files would be.
    EXPECT_FALSE(FileExists(scratch.File("ran1")));
    EXPECT_FALSE(FileExists(scratch.File("ran2")));
}

}  // namespace

namespace {

TEST(PortNames, APathANameUnderDevOrAByIdName)
{
    Scratch scratch;
    const std::string dev = scratch.File("dev");
    std::filesystem::create_directories(dev + "/serial/by-id");
    // An empty plain file is enough here, since names are resolved without opening the port.
    WriteFile(dev + "/ttyUSB0", {});
    // The target is relative to the folder of the link: two levels up from serial/by-id is the
    // device folder itself.
    std::filesystem::create_symlink("../../ttyUSB0", dev + "/serial/by-id/usb-Adapter_A1-if00");
    PortDiscoveryRoots roots;
    roots.devDir = dev;
    // The roots stay replaced until the reset at the end. The checks between are EXPECTs, so that
    // a failed one does not return before the reset.
    SetPortDiscoveryRoots(roots);

    EXPECT_EQ(cli::ResolvePort(dev + "/ttyUSB0"), dev + "/ttyUSB0");
    EXPECT_EQ(cli::ResolvePort("ttyUSB0"), dev + "/ttyUSB0");
    // The path of the link is returned and not the ttyUSB0 it points to.
    EXPECT_EQ(cli::ResolvePort("usb-Adapter_A1-if00"), dev + "/serial/by-id/usb-Adapter_A1-if00");
    for (const std::string& missing : {std::string("ttyUSB1"), dev + "/ttyUSB1"}) {
        try {
            cli::ResolvePort(missing);
            // Reached only if the call above did not throw.
            ADD_FAILURE() << missing;
        } catch (const cli::CommandError& e) {
            // A missing port counts as no connection, and the message repeats the name as it was
            // given, whether short or a full path.
            EXPECT_EQ(e.code(), cli::kExitNoConnection);
            EXPECT_NE(std::string(e.what()).find("no such port: " + missing), std::string::npos)
                << e.what();
        }
    }
    EXPECT_EQ(cli::PortName(dev + "/ttyUSB0"), "ttyUSB0");
    ResetPortDiscoveryRoots();
}

}  // namespace

namespace {

TEST(Printable, EscapesWhatCouldDriveTheTerminal)
{
    // Valid UTF-8 passes unchanged unless it is a control character, which is why U+009B is
    // escaped although its two bytes are well formed. Its literal is split because the digits of
    // "31m" would otherwise be read as part of the \x escape. The bytes E5 9B are the first two of
    // the three that make 固.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"a\x1b[2Jb", "a\\x1b[2Jb"},
        {"tab\tnew\nline\r", "tab\\x09new\\x0aline\\x0d"},
        {"del\x7f", "del\\x7f"},
        {"\xc2\x9b"
         "31m",
         "\\xc2\\x9b31m"},  // U+009B, the one-byte CSI
        {"固件.hex", "固件.hex"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xe5\x9b", "\\xe5\\x9b"},  // cut short
        {"\xc0\xaf", "\\xc0\\xaf"},  // overlong '/'
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(cli::Printable(text), shown) << text;
}

#ifdef KELBRI_CLI_MAN_PAGE
// The man page holds every command with each of its options, the examples and the exit status.
TEST(ManPage, HoldsEveryCommandItsOptionsExamplesAndExitStatus)
{
    Scratch scratch;
    // The installed page is compressed; -dc unpacks it to standard output and leaves the file
    // alone.
    Child gunzip("/bin/gzip", {"-dc", KELBRI_CLI_MAN_PAGE}, scratch.path);
    ASSERT_EQ(gunzip.Wait(10s), 0) << gunzip.err;
    const std::string& page = gunzip.out;
    // The page writes a hyphen as \-, so "--erase" has to be looked for as "\-\-erase".
    auto roff = [](std::string text) {
        std::string escaped;
        for (char c : text)
            escaped += c == '-' ? std::string("\\-") : std::string(1, c);
        return escaped;
    };
    for (const char* section : {".SH COMMANDS", ".SH EXAMPLES", ".SH \"EXIT STATUS\""})
        EXPECT_NE(page.find(section), std::string::npos) << section;
    // The newline at the end makes the number match as a whole: ".B 4" must not be satisfied by a
    // longer one that begins with 4.
    for (const char* status : {".B 4\n", ".B 129\n", ".B 143\n"})
        EXPECT_NE(page.find(status), std::string::npos) << status;
    EXPECT_EQ(page.find("boards.log.serial"), std::string::npos) << "there is no counter file";
    EXPECT_NE(page.find("store init"), std::string::npos);
    EXPECT_NE(page.find("program board after board"), std::string::npos);
    EXPECT_NE(page.find("One board's job"), std::string::npos) << "program's explanation";
    std::string help = RunCli({"--help"}, scratch.path).out;
    std::size_t start = help.find("Commands:");
    std::string section = help.substr(start, help.find("\n\n", start) - start);
    // The commands come from the program's own help, so a command added there must also appear in
    // the page.
    for (std::size_t at = section.find("\n  "); at != std::string::npos;
         at = section.find("\n  ", at + 1)) {
        std::string command = section.substr(at + 3, section.find(' ', at + 3) - at - 3);
        SCOPED_TRACE(command);
        // With the newline the heading must be the whole name, so a longer name that begins the
        // same way does not count.
        EXPECT_NE(page.find(".SS " + command + "\n"), std::string::npos);
        std::vector<std::string> words = {command};
        if (command == "options")
            words.push_back("set");
        words.push_back("--help");
        for (const std::string& option : HelpOptions(RunCli(words, scratch.path).out))
            EXPECT_NE(page.find(roff(option)), std::string::npos) << option;
    }
}
#endif

// Joining the device's group is suggested only where that helps; otherwise the line says who may
// open the port.
TEST(Permission, TheHintNamesAGroupOnlyWhereJoiningItHelps)
{
    // Root is needed twice: chown gives the port to another group, and setpriv starts the command
    // under another user ID.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to change the port's group and run as another user";
    struct Case {
        const char* group;
        mode_t mode;
        const char* hint;
    };
    // The hint depends on the mode as well as on the group. dialout with 0660 can be helped by
    // joining, but with 0600 the group has no access and only root is named. tty with 0620 lets
    // the group write but not read, which is not enough for a port.
    const Case cases[] = {
        {"root", 0660, "(only root and the group root may open it)"},
        {"tty", 0620, "(only root may open it)"},
        {"dialout", 0660, "(add yourself to the group dialout)"},
        {"dialout", 0600, "(only root may open it)"},
    };
    Scratch scratch;
    // The other user has to pass through this folder to reach the copy of the program.
    chmod(scratch.path.c_str(), 0755);
    // The build may sit in a folder the other user cannot enter (a private temporary clone).
    const std::string cli = scratch.path + "/kelbri-cli";
    std::filesystem::copy_file(KELBRI_CLI_EXE, cli);
    chmod(cli.c_str(), 0755);
    PtyPair pty;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hint);
        const struct group* g = getgrnam(c.group);
        // A system may lack one of the groups. That is reported as a failure, but the remaining
        // rows still run.
        if (!g) {
            ADD_FAILURE() << "no group " << c.group;
            continue;
        }
        // One pseudo-terminal serves all the rows: its group and mode are set anew for each, and
        // root stays the owner.
        ASSERT_EQ(chown(pty.slavePath.c_str(), 0, g->gr_gid), 0);
        ASSERT_EQ(chmod(pty.slavePath.c_str(), c.mode), 0);
        // Likewise a sanitizer's suppressions file, which the other user's run need not read.
        Child run("/usr/bin/setpriv",
                  {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env",
                   "-u", "TSAN_OPTIONS", "-u", "LSAN_OPTIONS", cli, "-p",
                   pty.slavePath, "info"},
                  scratch.path);
        // The command ran as user and group 65534 without further groups, so neither the owner's
        // nor the group's permissions apply to it and the port cannot be opened.
        EXPECT_EQ(run.Wait(20s), 3) << run.err;
        // The whole line is compared, so a second hint or a wrong one would fail the row.
        EXPECT_EQ(run.err, "kelbri-cli: cannot open " + pty.slavePath + ": permission denied " +
                               c.hint + "\n");
    }
}

}  // namespace
