/*
 * Runs a job file, from reading it to the exit status. A path ending in .jsonnet goes through
 * jsonnet_job(), which gathers the variables and import folders and has the file evaluated; other
 * paths go straight to read_job(). run_command() then loads the plug-ins given with -p, starts the
 * probe server, turns on ROOT's threads if asked, catches the stop signals and runs the graph, in
 * that order. It gives 0 for a job that ran through and 130 for one that a signal stopped.
 */
#include "Commands.h"
#include "Job.h"
#include "Jsonnet.h"
#include "ProbeServer.h"
#include "Stop.h"
#include "Threads.h"

#include "VarnexUtil/Persist.h"
#include "VarnexUtil/Raise.h"
#include "VarnexUtil/String.h"

#include <cstdlib>
#include <fstream>

using namespace Varnex;
namespace Cli = Varnex::Host::Cli;

namespace {

    // The path must be longer than the suffix, which also keeps the subtraction from wrapping
    // below zero: "a.jsonnet" counts, while ".jsonnet" alone and "A.JSONNET" are read as plain
    // JSON.
    bool is_jsonnet(const std::string& path)
    {
        const std::string ext = ".jsonnet";
        return path.size() > ext.size() &&
               path.compare(path.size() - ext.size(), ext.size(), ext) == 0;
    }

    // NAME=VALUE; a NAME alone takes its value from the environment, as
    // the Jsonnet tools do.
    Host::JsonnetInput::named named_values(const Cli::Args& args, const std::string& option)
    {
        Host::JsonnetInput::named out;
        for (const auto& given : args.values(option)) {
            // The first = divides, so A=x=y sets A to "x=y" and A= sets it to the empty string.
            // Without one, find() gives npos and substr() takes the whole word as the name.
            const auto eq = given.find('=');
            const std::string name = given.substr(0, eq);
            if (name.empty()) {
                throw Cli::UsageError("option --" + option + " needs NAME=VALUE, not \"" + given +
                                      "\"");
            }
            if (eq != std::string::npos) {
                out.emplace_back(name, given.substr(eq + 1));
                continue;
            }
            const char* env = std::getenv(name.c_str());
            if (!env) {
                throw Cli::UsageError("option --" + option + " " + name +
                                      ": no environment variable " + name + " (or give " + name +
                                      "=VALUE)");
            }
            out.emplace_back(name, env);
        }
        return out;
    }

    Configuration jsonnet_job(const std::string& path, const Cli::Args& args)
    {
        if (!std::ifstream(path)) {
            raise<IOError>("cannot read job file \"%s\"", path);
        }
        Host::JsonnetInput input{named_values(args, "ext-str"),
                                 named_values(args, "ext-code"),
                                 named_values(args, "tla-str"),
                                 named_values(args, "tla-code"),
                                 {}};
        // The right-most -J wins, as with the Jsonnet tools; then the
        // folders of VARNEX_PATH in their order.
        const auto jpath = args.values("jpath");
        // With -J a -J b and VARNEX_PATH=c::d the search order is b, a, c, d; the empty entry is
        // dropped.
        input.jpath.assign(jpath.rbegin(), jpath.rend());
        if (const char* folders = std::getenv(Persist::search_path_variable)) {
            for (const auto& folder : String::split(folders, ":")) {
                if (!folder.empty()) {
                    input.jpath.push_back(folder);
                }
            }
        }
        return Host::parse_job(Host::evaluate_jsonnet(path, input),
                               "job file \"" + path + "\" (evaluated)");
    }

}  // namespace

const std::vector<Cli::Option>& Host::jsonnet_options()
{
    static const std::vector<Cli::Option> options = {
        {"ext-str", 'V', "NAME=VALUE", "std.extVar(NAME) is the string VALUE (repeatable)"},
        {"ext-code", 0, "NAME=CODE", "std.extVar(NAME) is the Jsonnet CODE (repeatable)"},
        {"tla-str", 'A', "NAME=VALUE", "the job's top-level argument NAME is the string VALUE"},
        {"tla-code", 0, "NAME=CODE", "the job's top-level argument NAME is the Jsonnet CODE"},
        {"jpath", 'J', "DIR",
         "look for imports in DIR (repeatable, the last given first), then VARNEX_PATH"},
    };
    return options;
}

int Varnex::Host::run_command(const Cli::Args& args)
{
    const std::string& path = args.operands()[0];
    const bool jsonnet = is_jsonnet(path);
    if (!jsonnet) {
        // These options would have no effect on a plain JSON job, so giving one is refused rather
        // than ignored.
        for (const auto& opt : jsonnet_options()) {
            if (args.has(opt.name)) {
                throw Cli::UsageError("option --" + opt.name +
                                      " is for Jsonnet jobs (.jsonnet), not \"" + path + "\"");
            }
        }
    }
    // Evaluated first, so that a mistake in the job costs no plug-in load.
    const Configuration job = jsonnet ? jsonnet_job(path, args) : Host::read_job(path);
    for (const auto& name : args.values("plugin")) {
        Host::load_plugin(name);
    }
    Host::start_probe_server();
    Host::enable_root_threads(args);
    // Up to here these signals keep their earlier action, so a long evaluation is not held to the
    // two-step stop.
    Host::catch_stop_signals();
    return Host::run_job(job) ? 0 : Host::interrupted_status;
}
