#include "Commands.h"
#include "Job.h"

#include "VarnexIface/IConfigurable.h"
#include "VarnexUtil/Configuration.h"
#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/Raise.h"

#include <iostream>

using namespace Varnex;
namespace Cli = Varnex::Host::Cli;

namespace {

    void load_for_query(const Cli::Args& args)
    {
        const auto named = args.values("plugin");
        for (const auto& name : named.empty() ? Host::default_plugins() : named) {
            Host::load_plugin(name);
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
    std::cout << styled_text(cfgable->default_configuration());
    return 0;
}
