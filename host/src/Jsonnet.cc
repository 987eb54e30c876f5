/*
 * Runs a Jsonnet file through the libjsonnet C interface and returns the text it evaluates to.
 * evaluate_jsonnet makes a fresh VM for each call and hands it the variables, arguments and import
 * folders before evaluating, since the evaluation sees just what the VM holds by then. One
 * returned buffer carries either the JSON or the error report; a report is cut down by one_line
 * and thrown as a ValueError.
 */
#include "Jsonnet.h"

#include "VarnexUtil/Raise.h"

extern "C" {
#include <libjsonnet.h>
}

#include <memory>
#include <regex>
#include <sstream>

using namespace Varnex;

namespace {

    struct VmDeleter {
        void operator()(JsonnetVm* vm) const { jsonnet_destroy(vm); }
    };

    // Jsonnet reports an error over several lines: the message (with its
    // place, for a syntax error), then a tab-led line per place it passed
    // through, innermost first, the place ("file:line:col") before a tab.
    std::string one_line(const std::string& report)
    {
        static const std::regex place(R"(:\d+:\d+)");
        static const std::regex unbound(R"(function parameter (\S+) not bound in call)");
        std::istringstream in(report);
        std::string first, line;
        std::getline(in, first);
        if (std::regex_search(first, place)) {
            return first;
        }
        while (std::getline(in, line)) {
            // The search for the closing tab starts at 1 to step over the leading one. "RUNTIME
            // ERROR: boom" followed by a tab, "job.jsonnet:3:5-9" and another tab becomes
            // "job.jsonnet:3:5-9: RUNTIME ERROR: boom".
            const std::string where = line.substr(0, line.find('\t', 1));
            if (!where.empty() && where[0] == '\t' && std::regex_search(where, place)) {
                return where.substr(1) + ": " + first;
            }
        }
        std::smatch arg;
        if (std::regex_search(first, arg, unbound)) {
            return first + " (a top-level argument: give it with -A " + arg.str(1) +
                   "=VALUE or --tla-code " + arg.str(1) + "=CODE)";
        }
        return first;
    }

}  // namespace

std::string Host::evaluate_jsonnet(const std::string& path, const JsonnetInput& input)
{
    std::unique_ptr<JsonnetVm, VmDeleter> vm(jsonnet_make());
    for (const auto& [name, value] : input.ext_str) {
        jsonnet_ext_var(vm.get(), name.c_str(), value.c_str());
    }
    for (const auto& [name, code] : input.ext_code) {
        jsonnet_ext_code(vm.get(), name.c_str(), code.c_str());
    }
    for (const auto& [name, value] : input.tla_str) {
        jsonnet_tla_var(vm.get(), name.c_str(), value.c_str());
    }
    for (const auto& [name, code] : input.tla_code) {
        jsonnet_tla_code(vm.get(), name.c_str(), code.c_str());
    }
    // Jsonnet searches the folders added last first.
    for (auto it = input.jpath.rbegin(); it != input.jpath.rend(); ++it) {
        jsonnet_jpath_add(vm.get(), it->c_str());
    }
    int error = 0;
    char* out = jsonnet_evaluate_file(vm.get(), path.c_str(), &error);
    const std::string text = out ? out : "";
    // The buffer belongs to the VM's allocator: resizing it to 0 frees it, after the copy above
    // and while the VM still exists.
    jsonnet_realloc(vm.get(), out, 0);
    if (error) {
        raise<ValueError>("job file \"%s\": %s", path, one_line(text));
    }
    return text;
}
