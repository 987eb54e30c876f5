// Samples points inside a blob: where the centre lines of the wires of its
// two narrowest strips cross inside every strip (the centre of its corners
// when no such crossing exists), at the drift position of its slice,
// x = (slice start + time_offset) * drift_speed.
//
// Besides the points ("x", "y", "z"), one-element int arrays describe the
// blob's strips: "max_wire_interval", "min_wire_interval" (the widest and
// narrowest strip, in wires) and "max_wire_type", "min_wire_type" (their
// planes, 0, 1, 2 for U, V, W).
//
// Configuration: "time_offset" (ns), "drift_speed" (mm/ns).
#ifndef VARNEX_HOST_BLOBSAMPLER_H
#define VARNEX_HOST_BLOBSAMPLER_H

#include "VarnexIface/IBlobSampler.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexUtil/Units.h"

namespace Varnex::Host {

    class BlobSampler : public IBlobSampler, public IConfigurable {
       public:
        Configuration default_configuration() const override;
        void configure(const Configuration& cfg) override;
        std::tuple<PointCloud::Dataset, PointCloud::Dataset>
        sample_blob(const IBlob::pointer& blob, int blob_index = 0) override;

       private:
        double m_drift_speed{1.101 * units::mm / units::us};
        double m_time_offset{-1600 * units::us + 6 * units::mm / m_drift_speed};
    };

}  // namespace Varnex::Host

#endif
