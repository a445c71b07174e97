// The page's own files, compiled into the program (made from src/lineview/page at build time).
#pragma once

#include <string_view>
#include <vector>

namespace lineview {

struct PageFile {
    std::string_view name;  // "index.html", "page.js", ...
    std::string_view body;
};
const std::vector<PageFile>& PageFiles();

}  // namespace lineview
