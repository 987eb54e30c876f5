#ifndef VARNEX_UTIL_PERSIST_H
#define VARNEX_UTIL_PERSIST_H

#include <string>

namespace Varnex::Persist {

    // The folders searched, in order, for a name that is not found as given.
    constexpr const char* search_path_variable = "VARNEX_PATH";

    // The path of an existing file: the name as given, else the name under
    // each folder of VARNEX_PATH; "" when none exists.
    std::string resolve(const std::string& path);

}  // namespace Varnex::Persist

#endif
