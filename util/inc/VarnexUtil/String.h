#ifndef VARNEX_UTIL_STRING_H
#define VARNEX_UTIL_STRING_H

#include <boost/format.hpp>

#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Varnex::String {

    // The shortest text that reads back as the same value: 10.7, not
    // 10.699999999999999, and not 6 digits that lose what the value is.
    std::string shortest(double value);
    std::string shortest(float value);

    namespace Detail {

        // A real value in a format: in its shortest exact form unless the
        // directive asks for a precision or a fixed or scientific notation.
        template <typename Real>
        struct Exact {
            Real value;
        };

        template <typename Real>
        std::ostream& operator<<(std::ostream& os, const Exact<Real>& real)
        {
            const bool plain =
                (os.flags() & std::ios_base::floatfield) == std::ios_base::fmtflags{} &&
                os.precision() == 6;
            return plain ? os << shortest(real.value) : os << real.value;
        }

        template <typename T>
        decltype(auto) exact(T&& value)
        {
            using plain_t = std::decay_t<T>;
            if constexpr (std::is_same_v<plain_t, double> || std::is_same_v<plain_t, float>) {
                return Exact<plain_t>{value};
            }
            else {
                return std::forward<T>(value);
            }
        }

    }  // namespace Detail

    inline boost::format format_flatten(boost::format f) { return f; }

    template <typename T, typename... Rest>
    boost::format format_flatten(boost::format f, T&& first, Rest&&... rest)
    {
        return format_flatten(std::move(f % Detail::exact(std::forward<T>(first))),
                              std::forward<Rest>(rest)...);
    }

    // Printf-like formatting; a mismatch of directives and values raises
    // Boost.Format's own errors. Reals given to a directive without a
    // precision ("%s", "%g", "%d") print in their shortest exact form.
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
