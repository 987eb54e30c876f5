// Checks of settings that several components read alike.
#ifndef VARNEX_ROOT_SRC_SETTINGS_H
#define VARNEX_ROOT_SRC_SETTINGS_H

#include "VarnexUtil/Configuration.h"
#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/Raise.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

namespace Varnex::Root {

    // The component named by the setting at key. The factory's own errors
    // say neither which component asked nor for which setting, so they are
    // raised again naming both; an empty type could only fail later and
    // less clearly.
    template <class IType>
    std::shared_ptr<IType> named_component(const Configuration& cfg, const char* who,
                                           const char* key, const std::string& def, bool create)
    {
        const std::string tn = get<std::string>(cfg, key, def);
        if (tn.empty() || tn.front() == ':') {
            raise<ValueError>("%s: \"%s\" must name a component as \"type\" or \"type:name\", "
                              "got \"%s\"",
                              who, key, tn);
        }
        try {
            return Factory::lookup_tn<IType>(tn, create, false);
        }
        catch (const FactoryException& err) {
            raise<FactoryException>("%s: \"%s\" \"%s\": %s", who, key, tn, errmsg_of(err));
        }
    }

    // The mode of a file that is written, in capitals, the one spelling
    // messages use. ROOT opens a file in any other mode for reading, and the
    // writes that follow fail or are lost.
    inline std::string output_mode(const Configuration& cfg, const char* who, const char* key,
                                   const std::string& def)
    {
        const std::string mode = get<std::string>(cfg, key, def);
        std::string upper = mode;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return std::toupper(c); });
        if (upper != "RECREATE" && upper != "UPDATE" && upper != "NEW" && upper != "CREATE") {
            raise<ValueError>("%s: \"%s\" is \"%s\"; one of RECREATE, UPDATE, NEW, CREATE is "
                              "needed",
                              who, key, mode);
        }
        return upper;
    }

    // A name that is required, given as a non-empty string.
    inline std::string required_name(const Configuration& cfg, const char* who, const char* key)
    {
        const Configuration& value = cfg[key];
        if (!value.isString() || value.asString().empty()) {
            raise<ValueError>("%s: \"%s\" must be a non-empty name, got %s", who, key,
                              compact_text(value));
        }
        return value.asString();
    }

    // A name that ROOT opens through a protocol of its own (root://...,
    // https://...) instead of as a local file.
    inline bool remote_name(const std::string& name)
    {
        const auto end = name.find("://");
        if (end == std::string::npos || end == 0 || name.compare(0, end, "file") == 0) {
            return false;
        }
        return std::all_of(name.begin(), name.begin() + end, [](unsigned char c) {
            return std::isalnum(c) || c == '+' || c == '-' || c == '.';
        });
    }

    // Writers make their files beside the target and rename them when they
    // are whole, and the runner removes what a failed job made: both need a
    // local file, so a remote output is refused before anything is made.
    inline void local_output(const std::string& name, const char* who, const char* key)
    {
        if (remote_name(name)) {
            raise<ValueError>("%s: \"%s\" is \"%s\", a remote file; outputs are written to "
                              "local files: write it here and copy it out (xrdcp)",
                              who, key, name);
        }
    }

}  // namespace Varnex::Root

#endif
