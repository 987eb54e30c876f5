// ROOT's info, warning and error messages, which ROOT prints to standard
// error in a form of its own, go to the logger "root" at the matching level
// instead, so that the runner's log level governs them like any other line.
//
// A library of its own, loaded by the runner at start: the runner does not
// link ROOT, so that it still starts, and says what is missing, when the ROOT
// it was built against cannot be found.
#include "VarnexUtil/FileProbe.h"
#include "VarnexUtil/Logging.h"

#include <TError.h>

#include <cstdlib>
#include <string>

namespace {

    spdlog::level::level_enum level_of(int root_level)
    {
        if (root_level >= kFatal) {
            return spdlog::level::critical;
        }
        if (root_level >= kError) {
            return spdlog::level::err;
        }
        if (root_level >= kWarning) {
            return spdlog::level::warn;
        }
        return spdlog::level::info;
    }

    void forward(int level, Bool_t abort, const char* location, const char* msg)
    {
        // ROOT's own ignore level still holds: code that expects a message
        // of no interest raises it for a moment.
        if (level < gErrorIgnoreLevel && !abort) {
            return;
        }
        static const auto log = Varnex::Log::logger("root");
        const bool located = location && *location;
        log->log(level_of(level), "{}{}{}{}", located ? location : "", located ? ": " : "",
                 msg ? msg : "", abort ? " (aborting)" : "");
        if (level >= kError) {
            Varnex::Probe::note_root_error(std::string(located ? location : "") +
                                           (located ? ": " : "") + (msg ? msg : ""));
        }
        if (abort) {
            log->flush();
            std::abort();
        }
    }

}  // namespace

extern "C" void varnex_forward_root_messages()
{
    SetErrorHandler(forward);
    // ROOT's Printf, which would write to standard output, goes the same way.
    gPrintViaErrorHandler = kTRUE;
}
