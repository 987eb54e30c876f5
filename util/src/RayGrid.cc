#include "VarnexUtil/RayGrid.h"
#include "VarnexUtil/Raise.h"

#include <algorithm>
#include <cmath>
#include <limits>

using namespace Varnex;
using namespace Varnex::RayGrid;

namespace {
    // Crossings computed from two different pairs of layers agree to about
    // this many pitches; a corner exactly on a strip edge must stay in.
    constexpr double rounding = 1e-6;
    // Pitch directions this close to each other (the sine of their angle)
    // never meet within a detector.
    constexpr double parallel = 1e-12;
}  // namespace

Coordinates::Coordinates(std::vector<Layer> layers)
  : m_layers(std::move(layers))
{
    if (m_layers.size() < 2) {
        raise<ValueError>("RayGrid: need at least the two bounding layers, got %d layers",
                          m_layers.size());
    }
    for (size_t ind = 0; ind < m_layers.size(); ++ind) {
        auto& layer = m_layers[ind];
        const double norm = std::hypot(layer.pdir.y, layer.pdir.z);
        if (!(layer.pitch > 0) || !(norm > 0)) {
            raise<ValueError>("RayGrid: layer %d needs a positive pitch and a pitch direction",
                              ind);
        }
        layer.pdir = {layer.pdir.y / norm, layer.pdir.z / norm};
    }
    const int n = nlayers();
    m_across.assign(size_t(n) * n * n, {});
    m_crosses.assign(size_t(n) * n, 0);
    for (int la = 0; la < n; ++la) {
        for (int lb = 0; lb < n; ++lb) {
            const auto& a = m_layers[la];
            const auto& b = m_layers[lb];
            const double det = a.pdir.y * b.pdir.z - a.pdir.z * b.pdir.y;
            if (std::abs(det) < parallel) {
                continue;
            }
            m_crosses[la * n + lb] = 1;
            // The crossing moves by these for one ray more of a, of b.
            const Point step_a{a.pitch * b.pdir.z / det, -a.pitch * b.pdir.y / det};
            const Point step_b{-b.pitch * a.pdir.z / det, b.pitch * a.pdir.y / det};
            const Point at0 = crossing(la, 0, lb, 0);
            for (int lc = 0; lc < n; ++lc) {
                const auto& c = m_layers[lc];
                m_across[(la * n + lb) * n + lc] = {
                    pitch_location(lc, at0) / c.pitch,
                    (step_a.y * c.pdir.y + step_a.z * c.pdir.z) / c.pitch,
                    (step_b.y * c.pdir.y + step_b.z * c.pdir.z) / c.pitch};
            }
        }
    }
}

double Coordinates::pitch_location(int layer, const Point& p) const
{
    const auto& l = m_layers[layer];
    return (p.y - l.origin.y) * l.pdir.y + (p.z - l.origin.z) * l.pdir.z;
}

Point Coordinates::crossing(int la, double pa, int lb, double pb) const
{
    // Solve d_a . p = pa + d_a . o_a and d_b . p = pb + d_b . o_b.
    const auto& a = m_layers[la];
    const auto& b = m_layers[lb];
    const double ra = pa + a.pdir.y * a.origin.y + a.pdir.z * a.origin.z;
    const double rb = pb + b.pdir.y * b.origin.y + b.pdir.z * b.origin.z;
    const double det = a.pdir.y * b.pdir.z - a.pdir.z * b.pdir.y;
    if (std::abs(det) < parallel) {
        const double inf = std::numeric_limits<double>::infinity();
        return {inf, inf};
    }
    return {(ra * b.pdir.z - rb * a.pdir.z) / det, (a.pdir.y * rb - b.pdir.y * ra) / det};
}

Point Coordinates::ray_crossing(const Crossing& c) const
{
    return crossing(c.a.first, c.a.second * m_layers[c.a.first].pitch, c.b.first,
                    c.b.second * m_layers[c.b.first].pitch);
}

bool RayGrid::in_strip(const Coordinates& coords, const Strip& strip, const Point& p, double tol)
{
    if (!std::isfinite(p.y) || !std::isfinite(p.z)) {
        return false;
    }
    const double loc = coords.pitch_location(strip.layer, p) / coords.layers()[strip.layer].pitch;
    return loc >= strip.bounds.first - tol && loc <= strip.bounds.second + tol;
}

void Blob::add(const Coordinates& coords, const Strip& strip, double nudge)
{
    add(coords, &strip, &strip + 1, nudge);
}

void Blob::add(const Coordinates& coords, std::initializer_list<Strip> strips, double nudge)
{
    add(coords, strips.begin(), strips.end(), nudge);
}

void Blob::add(const Coordinates& coords, const Strip* begin, const Strip* end, double nudge)
{
    for (const Strip* strip = begin; strip != end; ++strip) {
        if (strip->layer < 0 || strip->layer >= coords.nlayers()) {
            raise<IndexError>("RayGrid: strip of layer %d, the grid has %d layers", strip->layer,
                              coords.nlayers());
        }
    }
    const double tol = nudge + rounding;
    auto inside = [&](const Crossing& c, const Strip& s) {
        const double loc = coords.ray_index(c, s.layer);
        return loc >= s.bounds.first - tol && loc <= s.bounds.second + tol;
    };
    // The corners are gathered on the stack and then stored once: a blob
    // keeps its corners for its life, and an event can hold millions of
    // blobs. Five strips give at most 40 crossings to test.
    boost::container::small_vector<Crossing, 48> buffers[2];
    auto* kept = &buffers[0];
    auto* next = &buffers[1];
    kept->assign(m_corners.begin(), m_corners.end());
    for (const Strip* strip = begin; strip != end; ++strip) {
        next->clear();
        for (const auto& c : *kept) {
            if (inside(c, *strip)) {
                next->push_back(c);
            }
        }
        // New corners: each edge of the new strip against each edge of the
        // old ones, kept when inside every strip, the new one included.
        const int edges[2] = {strip->bounds.first, strip->bounds.second};
        for (const auto& old : m_strips) {
            // Rays that never meet make no corner.
            if (!coords.crosses(old.layer, strip->layer)) {
                continue;
            }
            const int old_edges[2] = {old.bounds.first, old.bounds.second};
            const bool on_old = old.bounds.first <= old.bounds.second;
            for (int e : edges) {
                for (int oe : old_edges) {
                    const Crossing c{{old.layer, oe}, {strip->layer, e}};
                    // The strips added last first: a crossing far from the
                    // blob is most often outside them, never outside the
                    // face's. It lies on an edge of the old strip, and so
                    // within it unless the strip is turned inside out.
                    bool in_all = true;
                    for (auto s = m_strips.rbegin(); s != m_strips.rend(); ++s) {
                        if (!(on_old && &*s == &old) && !inside(c, *s)) {
                            in_all = false;
                            break;
                        }
                    }
                    if (in_all) {
                        next->push_back(c);
                    }
                }
            }
        }
        m_strips.push_back(*strip);
        std::swap(kept, next);
    }
    m_corners.assign(kept->begin(), kept->end());
}
