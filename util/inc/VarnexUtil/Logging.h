#ifndef VARNEX_UTIL_LOGGING_H
#define VARNEX_UTIL_LOGGING_H

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace Varnex::Log {

    using logptr_t = std::shared_ptr<spdlog::logger>;

    // The logger of that name, made on first request (all loggers share one
    // standard-error sink). With create false, null when none exists yet.
    logptr_t logger(const std::string& name, bool create = true);

    // Set the level of every logger, and of those made later.
    void set_level(spdlog::level::level_enum level);

}  // namespace Varnex::Log

#endif
