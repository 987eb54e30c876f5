#ifndef VARNEX_IFACE_INAMED_H
#define VARNEX_IFACE_INAMED_H

#include "VarnexIface/Interface.h"

#include <string>

namespace Varnex {

    // A component that is told the instance name the host created it under.
    class INamed : public IComponent<INamed> {
       public:
        virtual void set_name(const std::string& name) = 0;
        virtual std::string get_name() const = 0;
    };

}  // namespace Varnex

#endif
