// Jsonnet jobs: a job file written in Jsonnet, evaluated to JSON before it
// is read, with variables and top-level arguments from the command line.
#ifndef VARNEX_HOST_JSONNET_H
#define VARNEX_HOST_JSONNET_H

#include <string>
#include <utility>
#include <vector>

namespace Varnex::Host {

    struct JsonnetInput {
        using named = std::vector<std::pair<std::string, std::string>>;
        // std.extVar values and top-level arguments, as strings or as code.
        named ext_str, ext_code, tla_str, tla_code;
        // Import folders in order of precedence, the first searched first.
        std::vector<std::string> jpath;
    };

    // The JSON text the file evaluates to. An evaluation error is a
    // ValueError of one line naming the file, line and column.
    std::string evaluate_jsonnet(const std::string& path, const JsonnetInput& input);

}  // namespace Varnex::Host

#endif
