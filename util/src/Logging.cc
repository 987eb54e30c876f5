/*
 * Hands out named loggers that share one stderr sink and a starting level, looking in spdlog's
 * registry first because registering a name twice throws.
 */
#include "VarnexUtil/Logging.h"

#include <spdlog/sinks/stdout_color_sinks.h>

namespace {

    struct State {
        spdlog::sink_ptr sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
        spdlog::level::level_enum level = spdlog::level::info;
        State() { sink->set_pattern("[%H:%M:%S.%e] %^%L%$ [%n] %v"); }
    };

    State& state()
    {
        static State st;
        return st;
    }

}  // namespace

Varnex::Log::logptr_t Varnex::Log::logger(const std::string& name, bool create)
{
    if (auto existing = spdlog::get(name)) {
        return existing;
    }
    if (!create) {
        return nullptr;
    }
    auto& st = state();
    auto made = std::make_shared<spdlog::logger>(name, st.sink);
    made->set_level(st.level);
    spdlog::register_logger(made);
    return made;
}

void Varnex::Log::set_level(spdlog::level::level_enum level)
{
    // Kept for loggers made later; the spdlog call below changes the ones already registered.
    state().level = level;
    spdlog::set_level(level);
}
