/*
 * Times a frame's write from the construction of the report and logs one line with the file, its
 * size and the elapsed time. Both forms of written end in log_written and differ only in where the
 * size comes from.
 */
#include "VarnexAux/FileReport.h"

#include <filesystem>

using namespace Varnex;

namespace {

    // Three significant digits, without an exponent.
    std::string three_digits(double value, const char* unit)
    {
        // The limits sit where rounding would add a digit: 9.996 with two decimals would print as
        // 10.00, so it takes one and prints as 10.0.
        const char* form = value >= 99.95   ? "{:.0f} {}"
                           : value >= 9.995 ? "{:.1f} {}"
                                            : "{:.2f} {}";
        return fmt::format(fmt::runtime(form), value, unit);
    }

    void log_written(spdlog::logger& log, const std::string& filename, const std::string& size,
                     std::chrono::steady_clock::time_point start)
    {
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        log.info("wrote {} ({}, {})", filename, size, Aux::duration_text(secs));
    }

}  // namespace

Aux::FileReport::FileReport()
  : m_start(std::chrono::steady_clock::now())
{
}

void Aux::FileReport::written(spdlog::logger& log, const std::string& filename) const
{
    // With an error code file_size does not throw, so a file that cannot be read still gets its
    // line, with the reason in place of the size.
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(filename, ec);
    log_written(log, filename, ec ? "size unknown: " + ec.message() : size_text(bytes), m_start);
}

void Aux::FileReport::written(spdlog::logger& log, const std::string& filename,
                              std::uintmax_t bytes) const
{
    log_written(log, filename, size_text(bytes), m_start);
}

std::string Aux::size_text(std::uintmax_t bytes)
{
    if (bytes < 1000) {
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    const char* units[] = {"kB", "MB", "GB", "TB"};
    double value = bytes / 1000.0;
    size_t unit = 0;
    // Stops short of 1000 because 999.6 kB would round to "1000 kB"; it becomes "1.00 MB" instead.
    // Beyond the last unit the number just grows.
    while (value >= 999.5 && unit + 1 < std::size(units)) {
        value /= 1000.0;
        ++unit;
    }
    return three_digits(value, units[unit]);
}

std::string Aux::duration_text(double seconds)
{
    // From 0.9995 s on, milliseconds would round to "1000 ms", so seconds take over with "1.00 s".
    return seconds < 0.9995 ? three_digits(seconds * 1000.0, "ms") : three_digits(seconds, "s");
}
