#ifndef VARNEX_IFACE_IDEPO_H
#define VARNEX_IFACE_IDEPO_H

#include "VarnexIface/IData.h"

namespace Varnex {

    // An energy deposition in the detector.
    class IDepo : public IData<IDepo> {
       public:
        virtual double time() const = 0;
        virtual double charge() const = 0;
        virtual double energy() const = 0;
    };

}  // namespace Varnex

#endif
