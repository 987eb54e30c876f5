// Clean stops of a job on SIGINT or SIGTERM. The first signal only asks:
// the graph finishes the call in progress, sends no further data and lets
// its sinks finish as at the end of the stream. A second one ends the
// process at once with the status of an interrupted job.
#ifndef VARNEX_HOST_STOP_H
#define VARNEX_HOST_STOP_H

namespace Varnex::Host {

    // The exit status of a job that a signal stopped.
    constexpr int interrupted_status = 130;

    void catch_stop_signals();

    // The signal that asked for a stop, or 0.
    int stop_signal();

}  // namespace Varnex::Host

#endif
