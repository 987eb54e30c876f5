#ifndef VARNEX_IFACE_IBLOBSAMPLER_H
#define VARNEX_IFACE_IBLOBSAMPLER_H

#include "VarnexIface/IBlob.h"
#include "VarnexUtil/PointCloud.h"

#include <tuple>

namespace Varnex {

    // Turns a blob into points: a dataset of points ("x", "y", "z") and a
    // dataset of auxiliary per-blob values.
    class IBlobSampler : public IComponent<IBlobSampler> {
       public:
        virtual std::tuple<PointCloud::Dataset, PointCloud::Dataset>
        sample_blob(const IBlob::pointer& blob, int blob_index = 0) = 0;
    };

}  // namespace Varnex

#endif
