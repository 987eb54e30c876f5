#ifndef VARNEX_UTIL_STRING_H
#define VARNEX_UTIL_STRING_H

#include <boost/format.hpp>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace Varnex::String {

    inline boost::format format_flatten(boost::format f) { return f; }

    template <typename T, typename... Rest>
    boost::format format_flatten(boost::format f, T&& first, Rest&&... rest)
    {
        return format_flatten(std::move(f % std::forward<T>(first)), std::forward<Rest>(rest)...);
    }

    // Printf-like formatting; a mismatch of directives and values raises
    // Boost.Format's own errors.
    template <typename... Args>
    std::string format(const std::string& fmt, Args&&... args)
    {
        std::stringstream ss;
        ss << format_flatten(boost::format(fmt), std::forward<Args>(args)...);
        return ss.str();
    }

    // Split at the first delimiter; without one, the whole text and "".
    std::pair<std::string, std::string> parse_pair(const std::string& text,
                                                   const std::string& delim = ":");

    std::vector<std::string> split(const std::string& text, const std::string& delim);

    // The known word a misspelt one most likely meant (letter case aside,
    // a few letters wrong, missing, extra or swapped), or "" when none is
    // close enough to suggest.
    std::string closest(const std::string& word, const std::vector<std::string>& known);

}  // namespace Varnex::String

#endif
