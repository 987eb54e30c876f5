#include "VarnexUtil/Outputs.h"

#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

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

    // The frame last put into each file of the job, and the count of
    // frames so lost.
    struct Frames {
        std::map<std::string, int> last;
        std::size_t replaced{0};
    };
    Frames& frames()
    {
        static Frames all;
        return all;
    }

    std::string key(const std::string& path)
    {
        std::error_code ec;
        const fs::path abs = fs::absolute(path, ec);
        return (ec ? fs::path(path) : abs).lexically_normal().string();
    }

    // A fixed buffer and a flag, as a signal handler may read them at any time.
    char g_temporary[PATH_MAX];
    volatile std::sig_atomic_t g_has_temporary = 0;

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

void Outputs::forget()
{
    made_files().clear();
    frames() = Frames{};
}

std::optional<int> Outputs::frame_written(const std::string& path, int ident, bool replacing)
{
    auto [it, fresh] = frames().last.emplace(key(path), ident);
    if (fresh) {
        return std::nullopt;
    }
    const int earlier = std::exchange(it->second, ident);
    if (!replacing) {
        return std::nullopt;
    }
    ++frames().replaced;
    return earlier;
}

std::size_t Outputs::replaced() { return frames().replaced; }

void Outputs::temporary(const std::string& path)
{
    g_has_temporary = 0;
    if (!path.empty() && path.size() < sizeof g_temporary) {
        std::memcpy(g_temporary, path.c_str(), path.size() + 1);
        g_has_temporary = 1;
    }
}

void Outputs::remove_temporary() noexcept
{
    if (g_has_temporary) {
        ::unlink(g_temporary);
    }
}
