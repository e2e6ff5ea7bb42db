// Page texts and font files compiled into the executable.
#pragma once

#include <string_view>
#include <vector>

namespace orvane::pages {

// Contents of an embedded file by its file name ("login.html", "index.html",
// "dm-sans-latin.woff2", ...); empty when there is no such file.
std::string_view embeddedFile(std::string_view name);
// The names of every embedded file.
std::vector<std::string_view> embeddedFileNames();

}  // namespace orvane::pages
