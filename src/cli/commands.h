// The commands of kelbri-cli, one function each; BuiltinCommands lists them. Internal to src/cli.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <span>
#include <string_view>

#include "cli/cli.h"

namespace cli {

Command PortsCommand();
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

// Hexadecimal as the command line prints it, in capitals: "0x08000000" for 8 digits; "1F"
// without the prefix.
std::string Hex(std::uint64_t value, int digits = 8, bool prefix = true);
// Bytes as two digits each, `gap` between them: "AA 55 16 E9".
std::string HexBytes(std::span<const std::uint8_t> bytes, std::string_view gap = " ");
// A CLI11 option's text taken through ParseUnsigned, for addresses and counts.
std::uint32_t NumberOption(const std::string& option, const std::string& text,
                           std::uint64_t max = 0xFFFFFFFFu);

// A regular file of at most `maxBytes`, read without blocking on a FIFO or a device. Throws
// CommandError (kExitUsage) "FAILING PATH: why" when it cannot be read or `refuse` (given the
// file's status) names a reason.
std::string ReadSmallFile(const std::string& path, std::size_t maxBytes,
                          const std::string& failing,
                          const std::function<std::string(const struct stat&)>& refuse);
// The store's password from --db-password-file: the file's first line, read once. Throws
// CommandError (kExitUsage) unless it is a regular file of the user's own that nobody else may
// read or write.
std::string ReadPasswordFile(const std::string& path);
// Overwrites, in place, every password of a PostgreSQL URL in `text` with '*'. True when there
// was one.
bool HideUrlPasswords(char* text);

}  // namespace cli
