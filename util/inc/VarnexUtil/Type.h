#ifndef VARNEX_UTIL_TYPE_H
#define VARNEX_UTIL_TYPE_H

#include <string>
#include <typeinfo>

namespace Varnex {

    // The readable form of a run-time type name; the name itself when it
    // cannot be demangled.
    std::string demangle(const std::string& name);

    // The readable name of a type, a leading '*' of the platform dropped.
    template <typename T>
    std::string type_name()
    {
        const char* raw = typeid(T).name();
        if (*raw == '*') {
            ++raw;
        }
        return demangle(raw);
    }

}  // namespace Varnex

#endif
