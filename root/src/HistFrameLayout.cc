/*
 * Builds the histogram names, titles and value-axis label that the frame sink writes per plane,
 * and turns such a name back into its plane ident, accepting it only if rebuilding the name gives
 * the same text.
 */
#include "VarnexRoot/HistFrameLayout.h"

#include "VarnexUtil/String.h"
#include "VarnexUtil/Units.h"

#include <cctype>
#include <charconv>

using namespace Varnex;

namespace {
    constexpr const char* prefix = "plane";
    constexpr const char* title_prefix = "Plane ";
}  // namespace

std::string Root::HistFrame::hist_name(int plane_ident)
{
    return prefix + std::to_string(plane_ident);
}

std::string Root::HistFrame::hist_title(int plane_ident)
{
    return title_prefix + std::to_string(plane_ident);
}

bool Root::HistFrame::parse_hist_name(const std::string& name, int& plane_ident)
{
    const std::string head = prefix;
    // A name shorter than the prefix compares unequal rather than throwing, since compare() clamps
    // the length.
    if (name.compare(0, head.size(), head) != 0 || name.size() == head.size()) {
        return false;
    }
    const char* first = name.data() + head.size();
    const char* last = name.data() + name.size();
    int value = 0;
    // A minus sign is accepted, so "plane-1" gives -1; overflow is reported in res.ec.
    const auto res = std::from_chars(first, last, value);
    // Only what hist_name() makes: no "+", no leading zeros, nothing after.
    if (res.ec != std::errc() || res.ptr != last || name != hist_name(value)) {
        return false;
    }
    // Written only on success, so a rejected name leaves the caller's value untouched.
    plane_ident = value;
    return true;
}

std::string Root::HistFrame::value_axis_title(double units)
{
    // Exact comparison: a divisor even slightly off millivolt gets the numeric label.
    if (units == units::millivolt) {
        return "signal [mV]";
    }
    return "signal / " + String::shortest(units);
}
