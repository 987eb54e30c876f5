// varnex: load plug-ins, make and configure components, run their graph.
// `varnex help` prints every command and option (the table below); the
// README describes the exit status, the plug-in search path and the
// environment.
#include "Cli.h"
#include "Commands.h"
#include "Graph.h"
#include "Job.h"
#include "RootLog.h"
#include "Threads.h"

#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/Logging.h"
#include "VarnexUtil/String.h"

#include <boost/any.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

using namespace Varnex;
namespace Cli = Varnex::Host::Cli;

namespace {

    const Cli::Option plugin_option = {"plugin", 'p', "NAME",
                                       "load the plug-in libNAME.so (repeatable)"};

    // rest comes by value and is changed here, so the shared option lists stay as they are. Nested
    // calls put the outermost option first: run lists plugin, then threads, then the Jsonnet
    // options.
    std::vector<Cli::Option> with(const Cli::Option& first, std::vector<Cli::Option> rest)
    {
        rest.insert(rest.begin(), first);
        return rest;
    }

    // Built on the first call and kept to the end of the process, so the pointers that
    // command_named() gives out stay valid. The two numbers before each handler are the least and
    // the most operands; for ls the upper one is the largest size_t, in effect no limit.
    const std::vector<Cli::Command>& commands()
    {
        static const std::vector<Cli::Command> cmds = {
            {"run", "JOB",
             "Run a job file: JSON, or Jsonnet (.jsonnet) evaluated first; - reads JSON from "
             "standard input.",
             with(plugin_option, with(Host::threads_option(), Host::jsonnet_options())), 1, 1,
             Host::run_command},
            {"list",
             "",
             "Print the component types of the plug-ins (VarnexRoot and VarnexHost unless -p).",
             {plugin_option},
             0,
             0,
             Host::list_command},
            {"config",
             "TYPE",
             "Print the default configuration of a component type as JSON.",
             {plugin_option},
             1,
             1,
             Host::config_command},
            {"pctree",
             "FILE",
             "Summarise the point-cloud trees of a tensor-set file (.npz): clusters, blobs, "
             "points per dataset.",
             {{"json", 0, "", "the whole trees as JSON, one tensor set per line"}},
             1,
             1,
             Host::pctree_command},
            {"plot",
             "FILE.root",
             "Draw the frames of a viewer, histogram-dump or Dravel file, one PNG per plane "
             "and tag.",
             {{"output", 'o', "DIR", "folder of the pictures (default: .)"},
              {"tag", 0, "TAG", "only this tag (repeatable)"},
              {"channels", 0, "LO:HI", "only channels LO to HI, both included"},
              {"ticks", 0, "LO:HI", "only ticks from LO up to HI"},
              {"zrange", 0, "LO:HI",
               "colour scale (waveforms: value axis) from LO to HI, in the units shown (default: "
               "the data's)"},
              {"size", 0, "WxH", "picture size in pixels (default: 1600x1000)"},
              {"planes", 0, "", "one picture per tag, the planes side by side"},
              {"waveform", 0, "CH[,CH...]",
               "those channels' waveforms as lines, one picture a tag"},
              {"reduce", 0, "HOW",
               "what a cell of several samples shows: peak (largest magnitude, default) or mean"},
              {"log", 0, "", "a symmetric logarithmic colour scale"},
              {"palette", 0, "NAME",
               "sequential or diverging (default: diverging for signed data)"},
              {"entry", 0, "N",
               "event N of a Dravel file (default: 0), frame N of a viewer file holding "
               "frames as cycles (default: the newest)"}},
             1,
             1,
             Host::plot_command},
            {"ls",
             "FILE.root...",
             "Say which layout each ROOT file has and what it holds.",
             {{"json", 0, "", "as one JSON object a file, one a line"},
              {"entry", 0, "N",
               "the planes and masks of event N (default: a Dravel file's first, a viewer "
               "file's newest frame)"}},
             1,
             static_cast<size_t>(-1),
             Host::ls_command},
        };
        return cmds;
    }

    // Returns a pointer into commands() and never null: an unknown name throws, which main() turns
    // into exit status 2.
    const Cli::Command* command_named(const std::string& name)
    {
        for (const auto& cmd : commands()) {
            if (cmd.name == name) {
                return &cmd;
            }
        }
        // help is handled in main() and is not in the table, so it is added by hand to be among
        // the suggestions.
        std::vector<std::string> names{"help"};
        for (const auto& cmd : commands()) {
            names.push_back(cmd.name);
        }
        const std::string near = String::closest(name, names);
        throw Cli::UsageError("unknown command \"" + name + "\"" +
                              (near.empty() ? "" : " (did you mean \"" + near + "\"?)"));
    }

    spdlog::level::level_enum level_named(const std::string& name)
    {
        static const std::map<std::string, spdlog::level::level_enum> levels = {
            {"trace", spdlog::level::trace},       {"debug", spdlog::level::debug},
            {"info", spdlog::level::info},         {"warning", spdlog::level::warn},
            {"warn", spdlog::level::warn},         {"error", spdlog::level::err},
            {"critical", spdlog::level::critical}, {"off", spdlog::level::off}};
        // The copy is lowered, so "INFO" matches and an error still quotes the name as typed.
        std::string lower = name;
        // tolower() is undefined for negative values other than EOF, so bytes above 127 have to go
        // through unsigned char.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        auto it = levels.find(lower);
        if (it == levels.end()) {
            throw Cli::UsageError("unknown log level \"" + name +
                                  "\" (trace, debug, info, warning, error, critical, off)");
        }
        return it->second;
    }

    // ROOT starts by asking the compiler for its C++ include folders and the
    // loader for its library folders, a shell and a program each, twice (in
    // the runner and in the probe server). The answers found when varnex was
    // built are given instead, so long as those include folders are still
    // there; a value set by the user stands.
    void answer_root_start_queries()
    {
        // One missing folder drops the whole list: for "/a:/b" with /b gone nothing is set and
        // ROOT asks for itself. With folders_exist false the list is given unchecked. A variable
        // set to the empty string also counts as set by the user.
        auto give = [](const char* variable, const std::string& value, bool folders_exist) {
            if (value.empty() || std::getenv(variable)) {
                return;
            }
            for (const auto& folder : String::split(value, ":")) {
                if (folders_exist && !std::filesystem::is_directory(folder)) {
                    return;
                }
            }
            ::setenv(variable, value.c_str(), 0);
        };
        give("CLING_CPPSYSINCL", VARNEX_CXX_INCLUDES, true);
        // The loader's list names folders that need not exist.
        give("ROOT_LDSYSPATH", VARNEX_LD_SYSTEM, false);
        give("CLING_LDSYSPATH", VARNEX_LD_SYSTEM, false);
    }

    int fail(const std::string& message, const std::exception& err)
    {
        // Name the component the error came from, unless its message does.
        const std::string where = Host::failing_node(err);
        // rfind() from position 0 can match just at the start, so this tests for a prefix: for the
        // node "a", the message "a: no file" is printed as it is and "no file" becomes "a: no
        // file". An empty where means there is no node to name.
        const bool named = where.empty() || message.rfind(where + ":", 0) == 0;
        std::cerr << "varnex: error: " << (named ? "" : where + ": ") << message << "\n";
        return 1;
    }

    // Passes on the command's return value, or turns what it throws into a message and exit status
    // 1.
    int perform(const Cli::Command& cmd, const Cli::Args& args)
    {
        const bool verbose = args.has("verbose");
        try {
            return cmd.run(args);
        }
        catch (const Cli::UsageError&) {
            // Goes on to main(), which adds the usage text and gives 2; this handler stands first
            // so that none of the later ones takes the error.
            throw;
        }
        catch (const Exception& err) {
            // The short message is preferred; --verbose, or a short message that is empty, brings
            // out the full what().
            const std::string message = errmsg_of(err);
            return fail(verbose || message.empty() ? std::string(err.what()) : message, err);
        }
        catch (const boost::bad_any_cast& err) {
            // what() of a failed any_cast says little more than that the cast failed, hence the
            // words in front of it.
            return fail(std::string("data of the wrong type reached a node: ") + err.what(), err);
        }
        catch (const std::exception& err) {
            return fail(err.what(), err);
        }
    }

    // The forms without a command: help and version.
    int top_level(const std::vector<std::string>& words)
    {
        // words is not empty here: main() checks that before the call.
        const std::string& first = words[0];
        if (first == "--version") {
            std::cout << "varnex (VarnexRoot) " << VARNEX_VERSION << "\n"
                      << "built with ROOT " << VARNEX_ROOT_VERSION << "\n";
            return 0;
        }
        if (words.size() > 2) {
            throw Cli::UsageError("help takes at most one command");
        }
        // help is no entry of the table, so "help help" prints the full list rather than fail as
        // an unknown command.
        if (words.size() == 2 && words[1] != "help") {
            std::cout << Cli::usage(*command_named(words[1]));
        }
        else {
            std::cout << Cli::usage(commands());
        }
        return 0;
    }

}  // namespace

int main(int argc, char* argv[])
{
    const std::vector<std::string> words(argv + 1, argv + argc);
    // Null until the command is known; the handler at the end picks the general or the command's
    // own usage text by it.
    const Cli::Command* cmd = nullptr;
    try {
        if (words.empty()) {
            throw Cli::UsageError("no command given");
        }
        if (words[0] == "help" || words[0] == "--help" || words[0] == "-h" ||
            words[0] == "--version") {
            return top_level(words);
        }
        // A lone - passes this test and is then reported as an unknown command.
        if (words[0].size() > 1 && words[0][0] == '-') {
            throw Cli::UsageError("unknown option " + words[0] + " (a command comes first)");
        }
        cmd = command_named(words[0]);
        const Cli::Args args = Cli::parse(*cmd, {words.begin() + 1, words.end()});
        // Answered before the log level is looked at, so a wrong --log-level does not stand in the
        // way of the help.
        if (args.has("help")) {
            std::cout << Cli::usage(*cmd);
            return 0;
        }
        Log::set_level(level_named(args.value("log-level", "info")));
        // Has to come before ROOT starts in this process and before run starts the probe server,
        // as the answers are passed through the environment.
        answer_root_start_queries();
        Host::forward_root_messages();
        return perform(*cmd, args);
    }
    catch (const Cli::UsageError& err) {
        std::cerr << "varnex" << (cmd ? " " + cmd->name : std::string()) << ": " << err.what()
                  << "\n";
        if (cmd) {
            std::cerr << "usage: " << Cli::synopsis(*cmd) << "\n"
                      << "(varnex help " << cmd->name << " lists its options)\n";
        }
        else {
            std::cerr << "usage: varnex COMMAND [OPTION...] [ARGUMENT...]\n"
                      << "(varnex help lists the commands and their options)\n";
        }
        // Wrong use gives 2, apart from the 1 of a failed command and the 130 of a job stopped by
        // a signal.
        return 2;
    }
}
