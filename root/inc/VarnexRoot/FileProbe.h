#ifndef VARNEX_ROOT_FILEPROBE_H
#define VARNEX_ROOT_FILEPROBE_H

#include <string>

namespace Varnex::Root {

    // ROOT's streamers trust what a file says of itself: damaged directory
    // records, key lists, streamer infos, tree and branch headers or
    // streamed objects can make them crash, loop or ask for memory without
    // end. Before a reader opens an input file, a child process reads all
    // of that (and every object and tree small enough to cost little) under
    // limits on its memory and time. A child that ends by a signal, runs out
    // of a limit or meets an error-level message of ROOT's makes this an
    // IOError naming the file and, where known, the object; the job then
    // reads only what the child read soundly.
    //
    // The child comes from the runner's probe server when there is one (it
    // was forked before any thread existed), else from a fork of this
    // process. A local file is probed once per process for each size and
    // time of change it has, a remote one (root://...) once per process; a
    // local file that does not exist or says it is no ROOT file is left to
    // the caller's open.
    void probe_file(const std::string& name);

    // Turns error-level messages of ROOT during a read into an IOError
    // naming the file and the message: ROOT goes on after most of them with
    // data it made up. The messages are those the runner's handler counts.
    class RootErrorWatch {
       public:
        RootErrorWatch();
        // Throws when ROOT reported an error since the watch began (or
        // since the last check).
        void check(const std::string& fname, const std::string& what);

       private:
        unsigned m_count;
    };

}  // namespace Varnex::Root

// The probe of one file in a fresh child of the calling process: 0 when it
// reads soundly, 1 with the error in the buffer otherwise. The runner's probe
// server calls it by name.
extern "C" int varnex_probe_forked(const char* path, char* message, unsigned long size);
// Makes ready, once, what every probe needs of ROOT, so that the children
// forked after it start from there.
extern "C" void varnex_probe_ready();

#endif
