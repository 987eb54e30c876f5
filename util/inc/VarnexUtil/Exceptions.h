// The toolkit's error classes. Each carries its message as error
// information tagged tag_errmsg, a stack trace from the throw point and the
// throw location.
#ifndef VARNEX_UTIL_EXCEPTIONS_H
#define VARNEX_UTIL_EXCEPTIONS_H

#include <boost/exception/all.hpp>
#include <boost/stacktrace.hpp>
#include <boost/throw_exception.hpp>

#include <exception>
#include <string>

namespace Varnex {

    using errmsg = boost::error_info<struct tag_errmsg, std::string>;
    using stack_traced_t = boost::error_info<struct tag_stacktrace, boost::stacktrace::stacktrace>;

    struct Exception : virtual public std::exception, virtual boost::exception {
        // Boost's diagnostic text; never null.
        const char* what() const noexcept override;
    };

    struct ValueError : virtual public Exception {};
    struct IndexError : virtual public ValueError {};
    struct IOError : virtual public Exception {};
    struct RuntimeError : virtual public Exception {};
    struct FactoryException : virtual public Exception {};

    // The message attached to an error, or "" when it has none.
    std::string errmsg_of(const boost::exception& err);

}  // namespace Varnex

// Throw an error of the toolkit with a fixed message, recording where.
#define VARNEX_THROW(err, msg)                                                                     \
    BOOST_THROW_EXCEPTION((err) << Varnex::errmsg(msg)                                             \
                                << Varnex::stack_traced_t(boost::stacktrace::stacktrace()))

#endif
