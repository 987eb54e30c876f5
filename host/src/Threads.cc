/*
 * Turns --threads into a call of ROOT's implicit multithreading, through a library loaded by name
 * at run time. Without the option it returns before loading anything.
 */
#include "Threads.h"

#include "VarnexUtil/Logging.h"
#include "VarnexUtil/PluginManager.h"
#include "VarnexUtil/Raise.h"

#include <climits>
#include <string>

using namespace Varnex;

const Host::Cli::Option& Host::threads_option()
{
    static const Cli::Option option = {
        "threads", 't', "N", "ROOT's implicit multithreading on N threads (0: one per core)"};
    return option;
}

void Host::enable_root_threads(const Cli::Args& args)
{
    const Cli::Option& opt = threads_option();
    if (!args.has(opt.name)) {
        return;
    }
    const long nthreads = args.integer(opt.name, 0, 0);
    // The function takes an unsigned, in which 4294967296 would be cut to 0 and ask for one thread
    // per core.
    if (nthreads > static_cast<long>(UINT_MAX)) {
        throw Cli::UsageError("option --" + opt.name + " " + std::to_string(nthreads) +
                              " is more threads than can be asked for");
    }
    // Asked for, so a ROOT that cannot be loaded is an error, not a quiet
    // single thread.
    const char* const lib = "VarnexRootThreads";
    Plugin* plugin = PluginManager::instance().add(lib);
    // The name is extern "C" and so not mangled, which lets it be looked up as written; the cast
    // must match its signature.
    auto enable =
        reinterpret_cast<unsigned (*)(unsigned)>(plugin->raw("varnex_enable_root_threads"));
    if (!enable) {
        raise<RuntimeError>("lib%s.so has no varnex_enable_root_threads", lib);
    }
    const unsigned used = enable(static_cast<unsigned>(nthreads));
    Log::logger("varnex", true)->info("ROOT implicit multithreading on {} threads", used);
}
