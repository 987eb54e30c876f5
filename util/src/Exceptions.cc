#include "VarnexUtil/Exceptions.h"

namespace {
    const char* const no_text = "Failed to produce boost::diagnostic_information_what()";
}

const char* Varnex::Exception::what() const noexcept
{
    // Callers print this text, so it is never null, not even when Boost
    // fails to build it.
    try {
        const char* text = boost::diagnostic_information_what(*this, true);
        return text ? text : no_text;
    }
    catch (...) {
        return no_text;
    }
}

std::string Varnex::errmsg_of(const boost::exception& err)
{
    const std::string* msg = boost::get_error_info<errmsg>(err);
    return msg ? *msg : std::string();
}
