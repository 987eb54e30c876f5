#include "Commands.h"
#include "Job.h"

#include "VarnexIface/IConfigurable.h"
#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/Logging.h"
#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/Raise.h"

#include <iostream>

using namespace Varnex;
namespace Cli = Varnex::Host::Cli;

namespace {

    // A plug-in missing here only narrows what is listed, so it is skipped.
    void load_for_query(const Cli::Args& args)
    {
        const std::vector<std::string> defaults = {"VarnexRoot", "VarnexHost"};
        const auto named = args.values("plugin");
        for (const auto& name : named.empty() ? defaults : named) {
            try {
                Host::load_plugin(name);
            }
            catch (const Exception& err) {
                Log::logger("varnex")->warn("skipping plugin {}: {}", name, errmsg_of(err));
            }
        }
    }

}  // namespace

int Varnex::Host::list_command(const Cli::Args& args)
{
    load_for_query(args);
    for (const auto& type : announced_classes()) {
        std::cout << type << "\n";
    }
    return 0;
}

int Varnex::Host::config_command(const Cli::Args& args)
{
    load_for_query(args);
    const std::string& type = args.operands()[0];
    auto cfgable = std::dynamic_pointer_cast<IConfigurable>(Host::make_component(type, ""));
    if (!cfgable) {
        raise<ValueError>("component type \"%s\" is not configurable", type);
    }
    std::cout << cfgable->default_configuration().toStyledString();
    return 0;
}
