// What each command of the runner does, given its parsed command line. Each
// returns the exit status; failures are exceptions, bad option values a
// Cli::UsageError.
#ifndef VARNEX_HOST_COMMANDS_H
#define VARNEX_HOST_COMMANDS_H

#include "Cli.h"

namespace Varnex::Host {

    int run_command(const Cli::Args& args);
    // The options of run that feed a Jsonnet job.
    const std::vector<Cli::Option>& jsonnet_options();
    int list_command(const Cli::Args& args);
    int config_command(const Cli::Args& args);
    int pctree_command(const Cli::Args& args);
    int plot_command(const Cli::Args& args);
    int ls_command(const Cli::Args& args);

}  // namespace Varnex::Host

#endif
