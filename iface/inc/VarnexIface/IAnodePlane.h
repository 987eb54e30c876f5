#ifndef VARNEX_IFACE_IANODEPLANE_H
#define VARNEX_IFACE_IANODEPLANE_H

#include "VarnexIface/Interface.h"
#include "VarnexIface/WirePlaneId.h"
#include "VarnexUtil/RayGrid.h"

#include <memory>
#include <vector>

namespace Varnex {

    class IChannel {
       public:
        using pointer = std::shared_ptr<const IChannel>;
        using vector = std::vector<pointer>;
        virtual ~IChannel() = default;
        virtual int ident() const = 0;
        virtual WirePlaneId planeid() const = 0;
    };

    class IWirePlane {
       public:
        using pointer = std::shared_ptr<const IWirePlane>;
        using vector = std::vector<pointer>;
        virtual ~IWirePlane() = default;
        virtual WirePlaneId planeid() const = 0;
        virtual const IChannel::vector& channels() const = 0;
    };

    class IAnodeFace {
       public:
        using pointer = std::shared_ptr<const IAnodeFace>;
        using vector = std::vector<pointer>;
        virtual ~IAnodeFace() = default;
        virtual int ident() const = 0;
        // Indexed 0, 1, 2 for U, V, W.
        virtual const IWirePlane::vector& planes() const = 0;
        // Layers 0, 1 bound the active area; 2, 3, 4 are the planes U, V, W.
        virtual const RayGrid::Coordinates& raygrid() const = 0;
    };

    // The readout of one anode: its faces and which plane each channel is on.
    class IAnodePlane : public IComponent<IAnodePlane> {
       public:
        virtual int ident() const = 0;
        // Illegal (negative ident) for a channel the anode does not have.
        virtual WirePlaneId planeid(int channel) const = 0;
        // Some entries may be null.
        virtual const IAnodeFace::vector& faces() const = 0;
        // Null for a channel the anode does not have.
        virtual IChannel::pointer channel(int ident) const = 0;
        virtual std::vector<int> channels() const = 0;
    };

}  // namespace Varnex

#endif
