#ifndef VARNEX_IFACE_IBLOBSET_H
#define VARNEX_IFACE_IBLOBSET_H

#include "VarnexIface/IBlob.h"

namespace Varnex {

    // The blobs of one slice.
    class IBlobSet : public IData<IBlobSet> {
       public:
        virtual int ident() const = 0;
        virtual ISlice::pointer slice() const = 0;
        // In insertion order.
        virtual IBlob::vector blobs() const = 0;
    };

}  // namespace Varnex

#endif
