/*
 * Keeps class names in a function-local static list, made on first use, and hands out a copy
 * without duplicates in first-announced order.
 */
#include "VarnexUtil/NamedFactory.h"

#include <algorithm>

std::vector<std::string>& Varnex::detail::announced_classes()
{
    static std::vector<std::string> names;
    return names;
}

std::vector<std::string> Varnex::announced_classes()
{
    std::vector<std::string> out;
    for (const auto& name : detail::announced_classes()) {
        if (std::find(out.begin(), out.end(), name) == out.end()) {
            out.push_back(name);
        }
    }
    return out;
}
