/*
 * Finds a file by trying the path as given, then, if relative, under each folder of a
 * colon-separated environment variable; "" means not found.
 */
#include "VarnexUtil/Persist.h"
#include "VarnexUtil/String.h"

#include <cstdlib>
#include <filesystem>

std::string Varnex::Persist::resolve(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (path.empty()) {
        return "";
    }
    if (fs::exists(path, ec)) {
        return path;
    }
    const char* folders = std::getenv(search_path_variable);
    if (!folders || fs::path(path).is_absolute()) {
        return "";
    }
    for (const auto& folder : String::split(folders, ":")) {
        // An empty entry, as in "a::b", would only repeat the look-up already made.
        if (folder.empty()) {
            continue;
        }
        const fs::path full = fs::path(folder) / path;
        if (fs::exists(full, ec)) {
            return full.string();
        }
    }
    return "";
}
