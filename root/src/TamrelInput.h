// The "input" setting of the prototype-file components: one file name or a
// list of them, each resolved to an existing file.
#ifndef VARNEX_ROOT_SRC_TAMRELINPUT_H
#define VARNEX_ROOT_SRC_TAMRELINPUT_H

#include "Settings.h"
#include "VarnexUtil/Configuration.h"
#include "VarnexUtil/Logging.h"
#include "VarnexUtil/Persist.h"
#include "VarnexUtil/Raise.h"

#include <string>
#include <vector>

namespace Varnex::Root {

    inline std::vector<std::string> input_names(const Configuration& jin, const char* who,
                                                const Log::logptr_t& log)
    {
        if (jin.isNull()) {
            log->critical("input is required");
            raise<ValueError>("%s: input is required", who);
        }
        std::vector<std::string> given;
        if (jin.isString()) {
            given.push_back(jin.asString());
        }
        else if (jin.isArray()) {
            for (const auto& one : jin) {
                if (!one.isString()) {
                    raise<ValueError>("%s: \"input\" must list file names, got %s", who,
                                      compact_text(one));
                }
                given.push_back(one.asString());
            }
        }
        else {
            raise<ValueError>("%s: \"input\" must be a file name or a list of them", who);
        }
        std::vector<std::string> out;
        for (const auto& name : given) {
            if (name.empty()) {
                raise<ValueError>("%s: \"input\" must name files, got an empty name", who);
            }
            // ROOT opens a remote file itself; only local names are looked for.
            const std::string path = remote_name(name) ? name : Persist::resolve(name);
            if (path.empty()) {
                raise<ValueError>("%s: \"input\" file not found: %s", who, name);
            }
            out.push_back(path);
        }
        return out;
    }

}  // namespace Varnex::Root

#endif
