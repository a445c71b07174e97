// What the line page's tests share: whether a browser can be driven, and the stores.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/pg_server.h"

inline std::string BrowserDriver()
{
    return KELBRI_BROWSER_DRIVER;
}

inline bool BrowserAvailable()
{
    return std::filesystem::exists("/usr/bin/chromedriver") &&
           std::filesystem::exists("/usr/lib/python3/dist-packages/selenium");
}

// A new database on the tests' PostgreSQL server.
inline std::string NewPgDatabase(const std::string& what)
{
    static int count = 0;
    return kelbri_test::SharedPgServer().CreateDatabase(what + std::to_string(getpid()) + "_" +
                                                        std::to_string(count++));
}
