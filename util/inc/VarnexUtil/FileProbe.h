#ifndef VARNEX_UTIL_FILEPROBE_H
#define VARNEX_UTIL_FILEPROBE_H

#include <string>

namespace Varnex::Probe {

    // The runner forks a probe server at its start, before any thread
    // exists, and leaves the number of its end of the connection in this
    // variable for the plug-in, which it reaches only by loading it.
    constexpr const char* fd_variable = "VARNEX_PROBE_FD";

    // A request is a file name, one message of a sequenced-packet socket;
    // the reply is one message: the verdict byte, then the error, if any.
    constexpr char sound = 'y';
    constexpr char damaged = 'n';
    constexpr size_t max_message = 8192;

    // Error-level messages of the ROOT libraries, counted by the runner's
    // handler as it forwards them, so that a reader can tell that ROOT met
    // damage while it read; the count only grows.
    void note_root_error(const std::string& text);
    unsigned root_error_count();
    std::string last_root_error();

}  // namespace Varnex::Probe

#endif
