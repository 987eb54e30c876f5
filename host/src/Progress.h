// The runner's progress report: one line per frame that has passed through
// the whole graph, with the count so far and the rate, so that a long job is
// never silent for longer than a frame takes.
#ifndef VARNEX_HOST_PROGRESS_H
#define VARNEX_HOST_PROGRESS_H

#include "Datum.h"

#include "VarnexUtil/Logging.h"

#include <chrono>
#include <map>
#include <optional>

namespace Varnex::Host {

    class Progress {
       public:
        explicit Progress(Log::logptr_t log);

        // A datum of the given source node has passed through the graph.
        void passed(size_t source, const Datum& datum);

        size_t frames() const { return m_frames; }
        double seconds() const;

       private:
        struct Source {
            std::optional<int> frame;  // of the parts given so far
            size_t frames{0};
        };
        void frame_done(Source& source, int ident);

        Log::logptr_t m_log;
        std::chrono::steady_clock::time_point m_start;
        std::map<size_t, Source> m_sources;
        // Sources that read the same frames side by side count them once.
        size_t m_frames{0};
    };

}  // namespace Varnex::Host

#endif
