// An anode plane described by the channel idents of its wire planes.
//
// Configuration:
//   {"ident": 0,
//    "faces": [{"ident": 0, "width": 10368, "height": 2327.9...,
//               "planes": [{"channels": [[0, 2399]], "angle": 60, "pitch": 3},
//                          {"channels": [[2400, 4799]], "angle": -60, "pitch": 3},
//                          {"channels": [[4800, 8255]], "angle": 0, "pitch": 3}]}]}
//
// "faces" holds one or two faces with distinct idents 0 or 1. Each face has
// exactly three planes, in the order U, V, W; a plane's "channels" is a list
// whose entries are either one channel ident or an inclusive [first, last]
// range. A plane may be empty; a channel may appear only once in the anode.
// Geometry (mm and degrees) gives each face its ray grid: the face spans
// y in [0, height] and z in [0, width]; a plane's wires lie at "angle" from
// the vertical towards +z, "pitch" apart, wire i (the i-th channel) at
// (i, i + 1) pitches from the face corner where the plane starts.
// The defaults above are in place from construction, so an instance made on
// lookup and never configured is usable.
#ifndef VARNEX_HOST_ANODEPLANE_H
#define VARNEX_HOST_ANODEPLANE_H

#include "VarnexIface/IAnodePlane.h"
#include "VarnexIface/IConfigurable.h"

#include <unordered_map>
#include <vector>

namespace Varnex::Host {

    class AnodePlane : public IAnodePlane, public IConfigurable {
       public:
        AnodePlane();

        Configuration default_configuration() const override;
        // Checks the whole layout before replacing the current one.
        void configure(const Configuration& cfg) override;

        int ident() const override { return m_ident; }
        WirePlaneId planeid(int channel) const override;
        const IAnodeFace::vector& faces() const override { return m_faces; }
        IChannel::pointer channel(int ident) const override;
        std::vector<int> channels() const override { return m_idents; }

       private:
        int m_ident{0};
        IAnodeFace::vector m_faces;
        // Sinks ask for the plane of every trace, so lookups are by hash.
        std::unordered_map<int, IChannel::pointer> m_channels;
        std::vector<int> m_idents;
    };

}  // namespace Varnex::Host

#endif
