// Reads the golden files in fixtures/: settings as "name value" lines, bytes as hex pairs.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "options/options.h"

inline std::string FixturePath(const std::string& name)
{
    return std::string(KELBRI_OPTIONS_FIXTURES) + "/" + name;
}

inline std::string ReadFixture(const std::string& name)
{
    std::ifstream in(FixturePath(name), std::ios::binary);
    if (!in)
        throw std::runtime_error("missing fixture " + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline OptionBytes ReadBytesFixture(const std::string& name)
{
    std::istringstream in(ReadFixture(name));
    OptionBytes bytes{};
    std::size_t count = 0;
    for (std::string pair; in >> pair; ++count) {
        if (count == bytes.size())
            throw std::runtime_error(name + ": more than 20 bytes");
        bytes[count] = static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16));
    }
    if (count != bytes.size())
        throw std::runtime_error(name + ": fewer than 20 bytes");
    return bytes;
}

// Every one of the 24 fields must be named exactly once, so a fixture cannot silently lean on
// the defaults it is meant to check.
inline OptionSettings ReadSettingsFixture(const std::string& name)
{
    std::map<std::string, std::int32_t> values;
    std::istringstream in(ReadFixture(name));
    std::string field;
    std::int32_t value;
    while (in >> field >> value) {
        if (!values.emplace(field, value).second)
            throw std::runtime_error(name + ": twice " + field);
    }
    auto take = [&](const std::string& key) {
        auto it = values.find(key);
        if (it == values.end())
            throw std::runtime_error(name + ": no " + key);
        std::int32_t v = it->second;
        values.erase(it);
        return v;
    };
    OptionSettings s;
    s.vddaMonitor = take("vddaMonitor");
    s.bootMode = take("bootMode");
    s.standbyReset = take("standbyReset");
    s.stopReset = take("stopReset");
    s.watchdog = take("watchdog");
    s.readProtection = take("readProtection");
    s.userData1 = take("userData1");
    s.userData2 = take("userData2");
    for (std::size_t k = 0; k < kSectorCount; ++k)
        s.sectorProtect[k] = take("sectorProtect[" + std::to_string(k) + "]");
    if (!values.empty())
        throw std::runtime_error(name + ": unknown field " + values.begin()->first);
    return s;
}
