// How a sink says, once per frame, what it wrote: the file, its size on disk
// once it is closed (what a user finds there, not what a library counted on
// the way), and the time the frame's write took.
#ifndef VARNEX_AUX_FILEREPORT_H
#define VARNEX_AUX_FILEREPORT_H

#include "VarnexUtil/Logging.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace Varnex::Aux {

    class FileReport {
       public:
        // The clock starts here.
        FileReport();

        // Logs "wrote FILE (SIZE, TIME)" at info level; call it after the
        // file is closed. A writer whose file holds room for more gives the
        // size it will have once finished.
        void written(spdlog::logger& log, const std::string& filename) const;
        void written(spdlog::logger& log, const std::string& filename, std::uintmax_t bytes) const;

       private:
        std::chrono::steady_clock::time_point m_start;
    };

    // "812 bytes", "12.3 kB", "7.83 MB", "1.25 GB" (decimal units).
    std::string size_text(std::uintmax_t bytes);

    // "84.2 ms", "7.83 s", "252 s".
    std::string duration_text(double seconds);

}  // namespace Varnex::Aux

#endif
