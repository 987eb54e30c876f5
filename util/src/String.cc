#include "VarnexUtil/String.h"

std::pair<std::string, std::string> Varnex::String::parse_pair(const std::string& text,
                                                               const std::string& delim)
{
    const auto pos = text.find(delim);
    if (pos == std::string::npos) {
        return {text, ""};
    }
    return {text.substr(0, pos), text.substr(pos + delim.size())};
}

std::vector<std::string> Varnex::String::split(const std::string& text, const std::string& delim)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (true) {
        const auto pos = text.find(delim, start);
        parts.push_back(text.substr(start, pos - start));
        if (pos == std::string::npos) {
            return parts;
        }
        start = pos + delim.size();
    }
}
