// A test interface and the code that two separately built libraries share.
#ifndef VARNEX_UTIL_TEST_WIDGET_H
#define VARNEX_UTIL_TEST_WIDGET_H

#include "VarnexIface/Interface.h"

#include <string>

namespace Varnex::Test {

    class IWidget : public IComponent<IWidget> {
       public:
        virtual std::string kind() const = 0;
    };

    // Implemented by no class at all: casts to it fail.
    class IGadget : public IComponent<IGadget> {
       public:
        virtual int size() const = 0;
    };

}  // namespace Varnex::Test

#endif
