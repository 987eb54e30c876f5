#include "Commands.h"
#include "Job.h"

#include "VarnexUtil/PluginManager.h"
#include "VarnexUtil/Raise.h"

using namespace Varnex;

// The pictures are drawn by a library beside the ROOT plug-in, which the
// runner does not link: it is loaded and its function looked up by name.
int Varnex::Host::plot_command(const Cli::Args& args)
{
    using plot_function = int (*)(const char*, const char*, char*, size_t);
    Host::load_plugin("VarnexRootPlot");
    Plugin* lib = PluginManager::instance().get("VarnexRootPlot");
    auto draw = reinterpret_cast<plot_function>(lib->raw("varnex_lumrix_plot"));
    if (!draw) {
        raise<IOError>("%s has no varnex_lumrix_plot", lib->path());
    }
    char message[2048];
    if (draw(args.operands()[0].c_str(), args.value("output", ".").c_str(), message,
             sizeof message) != 0) {
        raise<IOError>("%s", message);
    }
    return 0;
}
