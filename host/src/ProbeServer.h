#ifndef VARNEX_HOST_PROBESERVER_H
#define VARNEX_HOST_PROBESERVER_H

namespace Varnex::Host {

    // Forks the server that probes input files for the plug-in's readers,
    // each in a child of its own (see VarnexRoot/FileProbe.h). Called before
    // any thread exists: a child forked from a process with ROOT's threads
    // may find their locks held forever. The server loads the ROOT plug-in
    // at once, beside the runner's own start, and ends with the runner.
    void start_probe_server();

}  // namespace Varnex::Host

#endif
