#include "ProbeServer.h"

#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/FileProbe.h"
#include "VarnexUtil/Logging.h"
#include "VarnexUtil/PluginManager.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace Varnex;

namespace {

    using probe_t = int (*)(const char*, char*, unsigned long);

    [[noreturn]] void serve(int fd, probe_t probe, void (*ready)())
    {
        // A stop of the job is the runner's to handle; the server goes when
        // the runner does, whichever way it ends.
        std::signal(SIGINT, SIG_IGN);
        std::signal(SIGTERM, SIG_IGN);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Here, beside the runner's own start, rather than before the fork.
        ready();
        std::string request(4096, '\0');
        std::string reply(Probe::max_message, '\0');
        for (;;) {
            const ssize_t n = ::recv(fd, &request[0], request.size() - 1, 0);
            if (n <= 0) {
                ::_exit(0);
            }
            const std::string path(request.data(), size_t(n));
            reply[0] = probe(path.c_str(), &reply[1], reply.size() - 1) == 0 ? Probe::sound
                                                                             : Probe::damaged;
            const size_t len = reply[0] == Probe::sound ? 1 : 1 + std::strlen(&reply[1]);
            if (::send(fd, reply.data(), len, MSG_NOSIGNAL) < 0) {
                ::_exit(0);
            }
        }
    }

}  // namespace

void Varnex::Host::start_probe_server()
{
    if (std::getenv(Probe::fd_variable)) {
        return;
    }
    // The plug-in is loaded here, once: the server and each of its children
    // start from this state instead of paying ROOT's start-up again.
    probe_t probe = nullptr;
    void (*ready)() = nullptr;
    std::string failure;
    try {
        Plugin* plugin = PluginManager::instance().add("VarnexRoot");
        probe = reinterpret_cast<probe_t>(plugin->raw("varnex_probe_forked"));
        ready = reinterpret_cast<void (*)()>(plugin->raw("varnex_probe_ready"));
        if (!probe || !ready) {
            failure = plugin->path() + " has no probe";
        }
    }
    catch (const Exception& err) {
        failure = errmsg_of(err);
    }
    if (!failure.empty()) {
        // The plug-in then probes by forks of its own, if it loads at all.
        Log::logger("varnex")->debug("no probe server: {}", failure);
        return;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        Log::logger("varnex")->warn("no probe server (no socket): input files are probed by "
                                    "forks of the job");
        return;
    }
    // Nothing buffered may be written twice.
    std::fflush(nullptr);
    const pid_t runner = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (::getppid() != runner) {
            ::_exit(0);
        }
        serve(fds[1], probe, ready);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        Log::logger("varnex")->warn("no probe server (no process): input files are probed by "
                                    "forks of the job");
        return;
    }
    ::setenv(Probe::fd_variable, std::to_string(fds[0]).c_str(), 1);
}
