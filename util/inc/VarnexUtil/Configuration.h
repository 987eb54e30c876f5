#ifndef VARNEX_UTIL_CONFIGURATION_H
#define VARNEX_UTIL_CONFIGURATION_H

#include "VarnexUtil/Raise.h"

#include <json/json.h>

#include <string>

namespace Varnex {

    using Configuration = Json::Value;

    // The JSON value of a text; ValueError naming `what` when it is not JSON.
    Configuration parse_json(const std::string& text, const std::string& what = "text");

    // The sub-value at a path of keys joined by "."; null when a key is missing.
    Configuration branch(const Configuration& cfg, const std::string& dotpath);

    // A copy of a with b laid over it: members of b replace those of a,
    // objects merge recursively.
    Configuration update(const Configuration& a, const Configuration& b);

    // The value as JSON on one line, so that an error quoting it stays one line.
    std::string compact_text(const Configuration& value);

    // The value as indented JSON for people to read, laid out as the JSON
    // library's toStyledString does, with reals as in compact_text.
    std::string styled_text(const Configuration& value);

    // Each kind takes only values of its own JSON type, so that a quoted
    // number or a list where a name belongs is refused, not read as 0 or "".
    template <typename T>
    struct ConfigKind;
    template <>
    struct ConfigKind<int> {
        static constexpr const char* name = "an integer";
        static bool fits(const Configuration& v) { return v.isInt(); }
        static int as(const Configuration& v) { return v.asInt(); }
    };
    template <>
    struct ConfigKind<double> {
        static constexpr const char* name = "a number";
        static bool fits(const Configuration& v) { return v.isNumeric() && !v.isBool(); }
        static double as(const Configuration& v) { return v.asDouble(); }
    };
    template <>
    struct ConfigKind<bool> {
        static constexpr const char* name = "true or false";
        static bool fits(const Configuration& v) { return v.isBool(); }
        static bool as(const Configuration& v) { return v.asBool(); }
    };
    template <>
    struct ConfigKind<std::string> {
        static constexpr const char* name = "a string";
        static bool fits(const Configuration& v) { return v.isString(); }
        static std::string as(const Configuration& v) { return v.asString(); }
    };

    template <typename T>
    T convert(const Configuration& value)
    {
        return ConfigKind<T>::as(value);
    }

    // The value at the key path, or the default when it is missing or null.
    // A value of another kind raises ValueError naming the key.
    template <typename T>
    T get(Configuration cfg, const std::string& dotpath, const T& def = T())
    {
        const Configuration value = branch(cfg, dotpath);
        if (value.isNull()) {
            return def;
        }
        if (!ConfigKind<T>::fits(value)) {
            raise<ValueError>("configuration key \"%s\" must be %s, not %s", dotpath,
                              ConfigKind<T>::name, compact_text(value));
        }
        return ConfigKind<T>::as(value);
    }

}  // namespace Varnex

#endif
