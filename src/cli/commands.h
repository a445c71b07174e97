// The commands of kelbri-cli, one function each; BuiltinCommands lists them. Internal to src/cli.
#pragma once

#include <span>
#include <string_view>

#include "cli/cli.h"
#include "production/production.h"

namespace CLI {
class Option;
}

namespace cli {

Command PortsCommand();
Command ChipsCommand();
Command InfoCommand();
Command EraseCommand();
Command WriteCommand();
Command VerifyCommand();
Command ReadCommand();
Command OptionsCommand();
Command UnprotectCommand();
Command ProtectCommand();
Command GoCommand();
Command ResetCommand();
Command RecordsCommand();
Command SerialsCommand();
Command StoreCommand();
Command ServeCommand();

// Hexadecimal as the production runner's reports write it: "0x20001000", "AA 55 16 E9".
using ::production::Hex;
using ::production::HexBytes;
// A CLI11 option's text taken through ParseUnsigned, for addresses and counts.
std::uint32_t NumberOption(const std::string& option, const std::string& text,
                           std::uint64_t max = 0xFFFFFFFFu);
// A serial number, which may pass 32 bits (up to 2^48 - 1). Throws CommandError (kExitUsage).
std::uint64_t SerialNumberOption(const std::string& option, const std::string& text);
// A value given blank (or only spaces) is a usage error that names the option, never the same
// as leaving the option out. Returns `option`.
CLI::Option* NotBlank(CLI::Option* option);
// The same for a count that must be 1 or more.
CLI::Option* PositiveCount(CLI::Option* option);

// The store's password from --db-password-file: the file's first line, read once. Throws
// CommandError (kExitUsage) unless it is a regular file of the user's own that nobody else may
// read or write.
std::string ReadPasswordFile(const std::string& path);
// Overwrites, in place, every password of a PostgreSQL URL in `text` with '*'. True when there
// was one.
bool HideUrlPasswords(char* text);

}  // namespace cli
