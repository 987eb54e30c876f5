#include "Stop.h"

#include "VarnexUtil/Outputs.h"

#include <csignal>
#include <cstring>
#include <initializer_list>

#include <unistd.h>

namespace {

    volatile std::sig_atomic_t g_signal = 0;

    void write_line(const char* text)
    {
        // Nothing to do about a failed write from inside a handler.
        [[maybe_unused]] const auto n = ::write(STDERR_FILENO, text, std::strlen(text));
    }

    // Only async-signal-safe calls: a flag, write, unlink and _exit.
    void on_stop_signal(int signo)
    {
        if (g_signal) {
            write_line("varnex: second signal, ending at once\n");
            Varnex::Outputs::remove_temporary();
            ::_exit(Varnex::Host::interrupted_status);
        }
        g_signal = signo;
        write_line("varnex: stopping after the call in progress (signal again to end at once)\n");
    }

}  // namespace

void Varnex::Host::catch_stop_signals()
{
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    // Neither signal breaks into the handler of the other.
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    // Reads and writes in progress go on rather than fail with EINTR.
    action.sa_flags = SA_RESTART;
    for (int signo : {SIGINT, SIGTERM}) {
        ::sigaction(signo, &action, nullptr);
    }
}

int Varnex::Host::stop_signal() { return g_signal; }
