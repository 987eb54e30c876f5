#ifndef VARNEX_IFACE_ISLICE_H
#define VARNEX_IFACE_ISLICE_H

#include "VarnexIface/IFrame.h"

#include <boost/container/flat_map.hpp>

#include <utility>

namespace Varnex {

    // A span of time of one frame with the activity of each channel in it.
    class ISlice : public IData<ISlice> {
       public:
        // Value and its uncertainty.
        using value_t = std::pair<float, float>;
        // Keyed by channel ident; contiguous, since a slice is filled once,
        // in channel order, and then only read.
        using map_t = boost::container::flat_map<int, value_t>;

        virtual IFrame::pointer frame() const = 0;
        virtual int ident() const = 0;
        virtual double start() const = 0;
        virtual double span() const = 0;
        virtual const map_t& activity() const = 0;
    };

}  // namespace Varnex

#endif
