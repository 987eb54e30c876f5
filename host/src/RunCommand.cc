#include "Commands.h"
#include "Job.h"

using namespace Varnex;

int Varnex::Host::run_command(const Cli::Args& args)
{
    for (const auto& name : args.values("plugin")) {
        Host::load_plugin(name);
    }
    Host::run_job(Host::read_job(args.operands()[0]));
    return 0;
}
