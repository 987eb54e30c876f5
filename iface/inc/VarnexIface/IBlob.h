#ifndef VARNEX_IFACE_IBLOB_H
#define VARNEX_IFACE_IBLOB_H

#include "VarnexIface/IAnodePlane.h"
#include "VarnexIface/ISlice.h"
#include "VarnexUtil/RayGrid.h"

namespace Varnex {

    // A region of one face in one time slice, bounded by strips of wires.
    class IBlob : public IData<IBlob> {
       public:
        virtual int ident() const = 0;
        virtual float value() const = 0;
        virtual float uncertainty() const = 0;
        virtual const RayGrid::Blob& shape() const = 0;
        virtual ISlice::pointer slice() const = 0;
        virtual IAnodeFace::pointer face() const = 0;
    };

}  // namespace Varnex

#endif
