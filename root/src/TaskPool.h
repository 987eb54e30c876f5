// Independent pieces of one read handed to ROOT's own task pool, and only
// when the runner has turned ROOT's implicit threads on: a component starts
// no thread of its own. With the threads off everything runs here, in order.
#ifndef VARNEX_ROOT_SRC_TASKPOOL_H
#define VARNEX_ROOT_SRC_TASKPOOL_H

#include <ROOT/TSeq.hxx>
#include <ROOT/TThreadExecutor.hxx>
#include <TROOT.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <vector>

namespace Varnex::Root {

    // How many pieces may run at once: ROOT's threads, or 1.
    inline size_t pool_width()
    {
        return ROOT::IsImplicitMTEnabled() ? std::max(1u, ROOT::GetThreadPoolSize()) : 1;
    }

    // work(0) .. work(count - 1), on ROOT's task pool when it has more than
    // one thread. An error of a piece is raised once every piece has ended,
    // the one of the lowest piece, so that a read on many threads fails as
    // the same read on one thread does.
    template <class Work>
    void on_pool(size_t count, Work&& work)
    {
        if (count <= 1 || pool_width() == 1) {
            for (size_t slot = 0; slot < count; ++slot) {
                work(slot);
            }
            return;
        }
        std::vector<std::exception_ptr> errors(count);
        ROOT::TThreadExecutor pool;
        pool.Foreach(
            [&](unsigned slot) {
                try {
                    work(slot);
                }
                catch (...) {
                    errors[slot] = std::current_exception();
                }
            },
            ROOT::TSeqU(count));
        for (const auto& error : errors) {
            if (error) {
                std::rethrow_exception(error);
            }
        }
    }

}  // namespace Varnex::Root

#endif
