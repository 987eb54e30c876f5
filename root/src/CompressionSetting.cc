/*
 * Turns the compression value of a configuration into the integer that ROOT's files take, and
 * applies it to a file. Text goes through named_setting and an integer is taken as it is, then
 * both meet the same test in known_setting, so the two spellings share one rule and one error
 * message. Both helpers read the algorithms table, so a new algorithm needs a row there, a larger
 * array size and its name in the error text.
 */
#include "CompressionSetting.h"

#include "VarnexUtil/Raise.h"

#include <TFile.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string>
#include <utility>

namespace {

    // The algorithms ROOT writes and other readers know, by ROOT's number,
    // with ROOT's default level of each.
    struct Algorithm {
        const char* name;
        int number, default_level;
    };
    constexpr std::array<Algorithm, 4> algorithms{
        {{"zlib", 1, 1}, {"lzma", 2, 7}, {"lz4", 4, 4}, {"zstd", 5, 5}}};
    constexpr int max_level = 9;

    std::string lower(std::string text)
    {
        // The parameter is unsigned char because std::tolower is undefined for negative values
        // other than EOF.
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        return text;
    }

    bool known_setting(long setting)
    {
        if (setting == 0) {
            return true;
        }
        // 505 splits into algorithm 5 and level 5 and passes; 500 fails on level 0, and 99 or -1
        // fails because both divide to algorithm 0, which is not in the table.
        const long algorithm = setting / 100, level = setting % 100;
        for (const auto& known : algorithms) {
            if (algorithm == known.number) {
                return level >= 1 && level <= max_level;
            }
        }
        return false;
    }

    // "name" or "name:level", in any case, as ROOT's integer; -1 when it is
    // no such text. A bare name takes the algorithm's default level.
    long named_setting(const std::string& given)
    {
        const std::string text = lower(given);
        if (text == "none") {
            return 0;
        }
        const auto colon = text.find(':');
        const std::string name = text.substr(0, colon);
        for (const auto& known : algorithms) {
            if (name != known.name) {
                continue;
            }
            if (colon == std::string::npos) {
                return known.number * 100 + known.default_level;
            }
            long level = -1;
            const char* first = text.data() + colon + 1;
            const char* last = text.data() + text.size();
            const auto [end, ec] = std::from_chars(first, last, level);
            // The whole rest must be a number: "zstd:" leaves nothing to parse and "zstd:3x" stops
            // before the end, so both give -1. "zstd:3" goes on to 5 * 100 + 3 = 503.
            if (ec != std::errc() || end != last || first == last) {
                return -1;
            }
            return level >= 1 && level <= max_level ? known.number * 100 + level : -1;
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
    // A value of another kind keeps -1, which known_setting rejects.
    long setting = -1;
    if (value.isString()) {
        setting = named_setting(value.asString());
    }
    else if (value.isInt()) {
        setting = value.asInt();
    }
    if (!known_setting(setting)) {
        raise<ValueError>("%s: \"%s\" is %s; use zlib, lzma, lz4, zstd or none, optionally "
                          "with a level 1-9 (\"zstd:3\"), or ROOT's number (505)",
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
