// ROOT's implicit multithreading, in a library of its own for the same
// reason as the message forwarding: the runner does not link ROOT.
#include <TROOT.h>

// N threads, 0 for one per core; gives the number ROOT then uses.
extern "C" unsigned varnex_enable_root_threads(unsigned nthreads)
{
    ROOT::EnableImplicitMT(nthreads);
    return ROOT::GetThreadPoolSize();
}
