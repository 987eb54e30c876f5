#ifndef VARNEX_UTIL_CONFIGURATION_H
#define VARNEX_UTIL_CONFIGURATION_H

#include <json/json.h>

#include <string>

namespace Varnex {

    using Configuration = Json::Value;

    // The sub-value at a path of keys joined by "."; null when a key is missing.
    Configuration branch(const Configuration& cfg, const std::string& dotpath);

    // A copy of a with b laid over it: members of b replace those of a,
    // objects merge recursively.
    Configuration update(const Configuration& a, const Configuration& b);

    template <typename T>
    T convert(const Configuration& value);
    template <>
    inline int convert<int>(const Configuration& value)
    {
        return value.asInt();
    }
    template <>
    inline double convert<double>(const Configuration& value)
    {
        return value.asDouble();
    }
    template <>
    inline bool convert<bool>(const Configuration& value)
    {
        return value.asBool();
    }
    template <>
    inline std::string convert<std::string>(const Configuration& value)
    {
        return value.asString();
    }

    // The value at the key path, or the default when it is missing or null.
    // A value of an incompatible kind raises the JSON library's error.
    template <typename T>
    T get(Configuration cfg, const std::string& dotpath, const T& def = T())
    {
        const Configuration value = branch(cfg, dotpath);
        if (value.isNull()) {
            return def;
        }
        return convert<T>(value);
    }

}  // namespace Varnex

#endif
