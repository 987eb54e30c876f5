/*
 * Turns a blob into a point cloud by crossing the wires of its two narrowest wire-plane strips and
 * keeping the crossings that lie inside all its strips. A blob with no such crossing is
 * represented by the mean of its corners. The points share one drift position, computed from the
 * slice's start time and the configured offset and speed. A second dataset records the widest and
 * narrowest strips.
 */
#include "VarnexHost/BlobSampler.h"

#include "VarnexAux/BlobTools.h"
#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/Raise.h"

#include <algorithm>

VARNEX_FACTORY(BlobSampler, Varnex::Host::BlobSampler, Varnex::IBlobSampler, Varnex::IConfigurable)

using namespace Varnex;
using PointCloud::Array;
using PointCloud::Dataset;

Configuration Host::BlobSampler::default_configuration() const
{
    // Reports the current members, so after configure these are the configured values.
    Configuration cfg;
    cfg["time_offset"] = m_time_offset;
    cfg["drift_speed"] = m_drift_speed;
    return cfg;
}

void Host::BlobSampler::configure(const Configuration& cfg)
{
    const double speed = get<double>(cfg, "drift_speed", m_drift_speed);
    // Checked before either member changes; the negated form also refuses NaN.
    if (!(speed > 0)) {
        raise<ValueError>("BlobSampler: \"drift_speed\" must be positive, got %g", speed);
    }
    m_drift_speed = speed;
    m_time_offset = get<double>(cfg, "time_offset", m_time_offset);
}

std::tuple<Dataset, Dataset> Host::BlobSampler::sample_blob(const IBlob::pointer& blob,
                                                            int /*blob_index*/)
{
    const auto face = blob->face();
    if (!face) {
        raise<ValueError>("BlobSampler: blob %d has no face", blob->ident());
    }
    const auto& coords = face->raygrid();
    const auto& strips = blob->shape().strips();
    // The wire planes' strips, by plane.
    std::vector<const RayGrid::Strip*> planes(3, nullptr);
    for (const auto& s : strips) {
        // Layers 0 and 1 bound the face, so layer 2 is plane 0 and layer 4 is plane 2.
        if (s.layer >= 2 && s.layer < 5) {
            planes[s.layer - 2] = &s;
        }
    }
    if (std::find(planes.begin(), planes.end(), nullptr) != planes.end()) {
        raise<ValueError>("BlobSampler: blob %d lacks a strip of some wire plane", blob->ident());
    }
    // Bounds are half open: a strip from 10 to 14 is 4 wires wide.
    auto width = [&](int p) { return planes[p]->bounds.second - planes[p]->bounds.first; };
    std::vector<int> order = {0, 1, 2};
    // Narrowest first, with ties kept in plane order. Widths 8, 3, 5 give the order 1, 2, 0, so
    // planes 1 and 2 are crossed, at most 15 points instead of 40 for planes 0 and 2.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return width(a) < width(b); });

    std::vector<double> ys, zs;
    const auto& sa = *planes[order[0]];
    const auto& sb = *planes[order[1]];
    const double pa = coords.layers()[sa.layer].pitch, pb = coords.layers()[sb.layer].pitch;
    for (int i = sa.bounds.first; i < sa.bounds.second; ++i) {
        for (int j = sb.bounds.first; j < sb.bounds.second; ++j) {
            // The half places the point mid-interval: wire 10 at 3 mm pitch is taken at 31.5 mm.
            const auto pt = coords.crossing(sa.layer, (i + 0.5) * pa, sb.layer, (j + 0.5) * pb);
            bool inside = true;
            // Tests the third plane and the bounding layers too, as the two crossed strips alone
            // can reach beyond the blob.
            for (const auto& s : strips) {
                if (!RayGrid::in_strip(coords, s, pt, 0.0)) {
                    inside = false;
                    break;
                }
            }
            if (inside) {
                ys.push_back(pt.y);
                zs.push_back(pt.z);
            }
        }
    }
    const auto& corners = blob->shape().corners();
    // Without corners either, the three coordinate arrays stay empty.
    if (ys.empty() && !corners.empty()) {
        double y = 0, z = 0;
        for (const auto& c : corners) {
            const auto pt = coords.ray_crossing(c);
            y += pt.y;
            z += pt.z;
        }
        ys.push_back(y / corners.size());
        zs.push_back(z / corners.size());
    }
    const auto slice = blob->slice();
    // A blob without a slice is placed as if its slice started at time 0.
    const double x = Aux::drift_x(slice ? slice->start() : 0.0, m_time_offset, m_drift_speed);

    Dataset pts;
    pts.add("x", Array(std::vector<double>(ys.size(), x)));
    pts.add("y", Array(ys));
    pts.add("z", Array(zs));
    Dataset aux;
    // One entry per blob, not per point. Types are plane numbers 0 to 2.
    aux.add("max_wire_interval", Array(std::vector<int>{width(order[2])}));
    aux.add("min_wire_interval", Array(std::vector<int>{width(order[0])}));
    aux.add("max_wire_type", Array(std::vector<int>{order[2]}));
    aux.add("min_wire_type", Array(std::vector<int>{order[0]}));
    return {std::move(pts), std::move(aux)};
}
