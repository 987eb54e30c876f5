// The output files a job made itself, so that a job that fails leaves none
// of them behind empty. A writer calls made() for a file it has just created
// where none existed, and filled() once it has put a frame into a file;
// the runner calls remove_unfilled() when the job fails or is stopped.
// A file that existed before the job is never made(), so never removed.
#ifndef VARNEX_UTIL_OUTPUTS_H
#define VARNEX_UTIL_OUTPUTS_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace Varnex::Outputs {

    void made(const std::string& path);
    void filled(const std::string& path);

    // Removes each file made and never filled that is still a regular file,
    // and forgets all; returns the names removed.
    std::vector<std::string> remove_unfilled();
    // Forgets all, removing nothing: what was made stays.
    void forget();

    // Records that frame `ident` goes into path now. When the write replaces
    // the file (replacing) and the job put a frame into it before, that
    // frame is lost: it is counted, and its ident returned.
    std::optional<int> frame_written(const std::string& path, int ident, bool replacing);
    // How many files holding a frame were replaced since forget().
    std::size_t replaced();

    // The temporary file a writer is filling before it takes its name ("" when
    // none), so that a runner ending at once can remove it: remove_temporary()
    // is safe to call from a signal handler.
    void temporary(const std::string& path);
    void remove_temporary() noexcept;

}  // namespace Varnex::Outputs

#endif
