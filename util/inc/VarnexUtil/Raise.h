#ifndef VARNEX_UTIL_RAISE_H
#define VARNEX_UTIL_RAISE_H

#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/String.h"

namespace Varnex {

    // Throw an error of class E with a printf-like formatted message.
    template <class E, typename... Args>
    [[noreturn]] void raise(const std::string& fmt, Args&&... args)
    {
        VARNEX_THROW(E(), String::format(fmt, std::forward<Args>(args)...));
    }

}  // namespace Varnex

#endif
