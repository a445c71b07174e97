// Texts the operation tests build their inputs and expectations from: a small Intel HEX file,
// and the output log's entries of an unprotected chip's device information.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Intel HEX text (8-bit, LF line ends) of `data` placed at `address`, 16 bytes a record.
std::string MakeHex(std::uint32_t address, const std::vector<std::uint8_t>& data);

// A log entry: the text and the entry's end.
std::string Entry(const std::string& text);

// The entries that the device information logs for an unprotected chip with these option bytes
// and unique ID, of which the window reads the first 11 bytes.
std::string InfoLog(std::span<const std::uint8_t> options, std::span<const std::uint8_t> uniqueId);
