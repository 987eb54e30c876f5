#include "VarnexUtil/FileProbe.h"

#include <atomic>
#include <mutex>

namespace {
    // ROOT's task pool may report from any of its threads.
    std::atomic<unsigned> count{0};
    std::mutex guard;
    std::string last;
}  // namespace

void Varnex::Probe::note_root_error(const std::string& text)
{
    std::lock_guard<std::mutex> lock(guard);
    last = text;
    ++count;
}

unsigned Varnex::Probe::root_error_count() { return count.load(); }

std::string Varnex::Probe::last_root_error()
{
    std::lock_guard<std::mutex> lock(guard);
    return last;
}
