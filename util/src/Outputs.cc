#include "VarnexUtil/Outputs.h"

#include <filesystem>
#include <map>

namespace fs = std::filesystem;
using namespace Varnex;

namespace {

    // By absolute path, so that two spellings of one file meet; the value
    // says whether a frame went in.
    std::map<std::string, bool>& made_files()
    {
        static std::map<std::string, bool> files;
        return files;
    }

    std::string key(const std::string& path)
    {
        std::error_code ec;
        const fs::path abs = fs::absolute(path, ec);
        return (ec ? fs::path(path) : abs).lexically_normal().string();
    }

}  // namespace

void Outputs::made(const std::string& path) { made_files()[key(path)] = false; }

void Outputs::filled(const std::string& path)
{
    auto it = made_files().find(key(path));
    if (it != made_files().end()) {
        it->second = true;
    }
}

std::vector<std::string> Outputs::remove_unfilled()
{
    std::vector<std::string> removed;
    for (const auto& [path, filled] : made_files()) {
        std::error_code ec;
        // Whatever has taken the name since is not ours to remove.
        if (!filled && fs::is_regular_file(fs::symlink_status(path, ec)) && fs::remove(path, ec)) {
            removed.push_back(path);
        }
    }
    made_files().clear();
    return removed;
}
