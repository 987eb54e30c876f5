// Helpers that turn blobs and their slices into point clouds.
#ifndef VARNEX_AUX_BLOBTOOLS_H
#define VARNEX_AUX_BLOBTOOLS_H

#include "VarnexIface/IBlobSet.h"
#include "VarnexUtil/PointCloud.h"

#include <string>

namespace Varnex::Aux {

    struct Point3 {
        double x{0}, y{0}, z{0};
    };

    // One line describing a blob set, for logs.
    std::string dumps(const IBlobSet::pointer& bs);

    // The mean of the "x", "y", "z" arrays of a point dataset; the origin
    // for a dataset without points.
    Point3 calc_blob_center(const PointCloud::Dataset& pts);

    // Per-blob scalars, one row: "charge", "center_x", "center_y",
    // "center_z" (double), "npoints", "slice_index_min", "slice_index_max"
    // (slice start and end in ticks), then "u_wire_index_min",
    // "u_wire_index_max" and the same for v and w: the blob's half-open
    // strip bounds (int).
    PointCloud::Dataset make_scalar_dataset(const IBlob::pointer& blob, const Point3& center,
                                            int npoints, double tick);

    // The blob's corners on its face: "y", "z" (double), one row per corner.
    PointCloud::Dataset make_corner_dataset(const IBlob::pointer& blob);

    // Where a slice's charge drifted from: x = (time + time_offset) * drift_speed.
    inline double drift_x(double time, double time_offset, double drift_speed)
    {
        return (time + time_offset) * drift_speed;
    }

    // Without a face (no blob to take it from) the point clouds are empty.
    // On the node, per plane p of the face: "ctpc_f<face>p<p>", the charge
    // of every channel of that plane in every distinct slice of the blob
    // sets and of their blobs (one channel once per slice ident, whichever
    // copy of the slice holds it) whose uncertainty is below dead_threshold: "x", "pitch" (wire
    // centre), "charge", "charge_err" (double), "slice_index", "wind",
    // "cident" (int), ordered by slice then channel.
    void add_ctpc(PointCloud::Tree::node_t& node, const IBlobSet::vector& bsv,
                  const IAnodeFace::pointer& iface, int face, double time_offset,
                  double drift_speed, double tick, double dead_threshold);

    // On the node, per plane p: "dead_winds_f<face>p<p>", every wire whose
    // channel is at or above dead_threshold in some slice, with the drift
    // range of those slices: "wind" (int), "xbeg", "xend" (double), by wire.
    void add_dead_winds(PointCloud::Tree::node_t& node, const IBlobSet::vector& bsv,
                        const IAnodeFace::pointer& iface, int face, double time_offset,
                        double drift_speed, double tick, double dead_threshold);

}  // namespace Varnex::Aux

#endif
