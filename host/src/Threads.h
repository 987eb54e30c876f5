// ROOT's implicit multithreading for a whole job: a process-wide choice of
// the runner, never of a component, which keeps to one thread of its own.
#ifndef VARNEX_HOST_THREADS_H
#define VARNEX_HOST_THREADS_H

#include "Cli.h"

namespace Varnex::Host {

    // -t/--threads N of the run command.
    const Cli::Option& threads_option();

    // With --threads given, ROOT compresses and decompresses the baskets of
    // a tree's branches on that many threads (0 for one per core); objects
    // written whole, such as histograms, stay on the calling thread.
    void enable_root_threads(const Cli::Args& args);

}  // namespace Varnex::Host

#endif
