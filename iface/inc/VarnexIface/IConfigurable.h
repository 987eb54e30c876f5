#ifndef VARNEX_IFACE_ICONFIGURABLE_H
#define VARNEX_IFACE_ICONFIGURABLE_H

#include "VarnexIface/Interface.h"
#include "VarnexUtil/Configuration.h"

namespace Varnex {

    // A component that takes a JSON configuration once, before its first call.
    class IConfigurable : public IComponent<IConfigurable> {
       public:
        virtual Configuration default_configuration() const { return Configuration(); }
        virtual void configure(const Configuration& cfg) = 0;
    };

}  // namespace Varnex

#endif
