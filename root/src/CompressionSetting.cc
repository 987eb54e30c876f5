#include "CompressionSetting.h"

#include "VarnexUtil/Raise.h"

#include <TFile.h>

#include <array>
#include <charconv>
#include <string>
#include <utility>

namespace {

    // The algorithms ROOT writes and other readers know, by ROOT's number.
    constexpr std::array<std::pair<const char*, int>, 4> algorithms{
        {{"zlib", 1}, {"lzma", 2}, {"lz4", 4}, {"zstd", 5}}};
    constexpr int max_level = 9;

    bool known_setting(long setting)
    {
        if (setting == 0) {
            return true;
        }
        const long algorithm = setting / 100, level = setting % 100;
        for (const auto& [name, number] : algorithms) {
            if (algorithm == number) {
                return level >= 1 && level <= max_level;
            }
        }
        return false;
    }

    // "name:level" as ROOT's integer; -1 when it is no such text.
    long named_setting(const std::string& text)
    {
        if (text == "none") {
            return 0;
        }
        const auto colon = text.find(':');
        if (colon == std::string::npos) {
            return -1;
        }
        const std::string name = text.substr(0, colon);
        long level = -1;
        const char* first = text.data() + colon + 1;
        const char* last = text.data() + text.size();
        const auto [end, ec] = std::from_chars(first, last, level);
        if (ec != std::errc() || end != last || first == last) {
            return -1;
        }
        for (const auto& [known, number] : algorithms) {
            if (name == known) {
                return level >= 1 && level <= max_level ? number * 100 + level : -1;
            }
        }
        return -1;
    }

}  // namespace

std::optional<int> Varnex::Root::compression_setting(const Configuration& cfg, const char* who,
                                                     const char* key)
{
    const Configuration& value = cfg[key];
    if (value.isNull()) {
        return std::nullopt;
    }
    long setting = -1;
    if (value.isString()) {
        setting = named_setting(value.asString());
    }
    else if (value.isInt()) {
        setting = value.asInt();
    }
    if (!known_setting(setting)) {
        raise<ValueError>("%s: \"%s\" is %s; ROOT's setting, 100 x algorithm + level as in 101, "
                          "207, 404, 505 (0 for none), or a name with a level as in \"zlib:1\", "
                          "\"lzma:7\", \"lz4:4\", \"zstd:5\" (\"none\") is needed, the algorithm "
                          "zlib (1), lzma (2), lz4 (4) or zstd (5), the level 1 to 9",
                          who, key, compact_text(value));
    }
    return static_cast<int>(setting);
}

void Varnex::Root::set_compression(TFile& file, std::optional<int> setting)
{
    if (setting) {
        file.SetCompressionSettings(*setting);
    }
}
