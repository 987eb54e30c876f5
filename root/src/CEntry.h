#ifndef VARNEXROOT_CENTRY_H
#define VARNEXROOT_CENTRY_H

#include "VarnexUtil/Exceptions.h"

#include <cstddef>
#include <cstring>
#include <exception>
#include <string>

namespace Varnex::Root {

    // The body of a function the runner looks up by name: nothing may leave
    // through the C interface, so an error becomes its message in the
    // caller's buffer and the result 1.
    template <class Body>
    int c_entry(char* message, size_t size, Body&& body)
    {
        auto say = [&](const std::string& text) {
            if (message && size) {
                std::strncpy(message, text.c_str(), size - 1);
                message[size - 1] = '\0';
            }
        };
        say("");
        try {
            return body();
        }
        catch (const Exception& err) {
            say(errmsg_of(err));
        }
        catch (const std::exception& err) {
            say(err.what());
        }
        catch (...) {
            say("unknown error");
        }
        return 1;
    }

}  // namespace Varnex::Root

#endif
