#ifndef VARNEX_IFACE_ITRACE_H
#define VARNEX_IFACE_ITRACE_H

#include "VarnexIface/IData.h"

#include <vector>

namespace Varnex {

    // The samples of one channel, starting at tick tbin().
    class ITrace : public IData<ITrace> {
       public:
        using ChargeSequence = std::vector<float>;

        virtual int channel() const = 0;
        virtual int tbin() const = 0;
        virtual const ChargeSequence& charge() const = 0;
    };

}  // namespace Varnex

#endif
