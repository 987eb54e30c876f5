// Wire-plane geometry of one anode face as a ray grid.
//
// A face is described in its own plane (y up, z along the beam) by layers of
// parallel rays. Each layer has a unit pitch direction, a pitch and an
// origin on its ray 0; ray i of a layer lies at pitch location i * pitch.
// Layers 0 and 1 are the two bounding layers: one ray pitch each, so that
// the strip [0, 1) of each spans the face's active area. Layers 2, 3, 4 are
// the U, V, W wire planes.
#ifndef VARNEX_UTIL_RAYGRID_H
#define VARNEX_UTIL_RAYGRID_H

#include <boost/container/small_vector.hpp>

#include <initializer_list>
#include <utility>
#include <vector>

namespace Varnex::RayGrid {

    struct Point {
        double y{0}, z{0};
    };

    struct Layer {
        Point pdir;  // unit vector
        double pitch{1};
        Point origin;
    };

    // One crossing of two rays: (layer, ray index) of each.
    struct Crossing {
        std::pair<int, int> a, b;
    };

    class Coordinates {
       public:
        Coordinates() = default;
        // Throws ValueError for fewer than two layers, a non-positive pitch
        // or a zero pitch direction.
        explicit Coordinates(std::vector<Layer> layers);

        int nlayers() const { return static_cast<int>(m_layers.size()); }
        const std::vector<Layer>& layers() const { return m_layers; }

        // Distance of a point from ray 0 of a layer, along its pitch direction.
        double pitch_location(int layer, const Point& p) const;
        // The point where the line at pitch location pa of layer la meets the
        // line at pb of layer lb; parallel layers give a point at infinity.
        Point crossing(int la, double pa, int lb, double pb) const;
        Point ray_crossing(const Crossing& c) const;

        // Whether rays of layers la and lb meet at all.
        bool crosses(int la, int lb) const { return m_crosses[la * nlayers() + lb]; }
        // Where the rays of crossing c meet, as a ray index (pitch location
        // over pitch) of layer lc; only for layers that cross.
        double ray_index(const Crossing& c, int lc) const
        {
            const auto& t = m_across[(c.a.first * nlayers() + c.b.first) * nlayers() + lc];
            return t.at0 + c.a.second * t.per_a + c.b.second * t.per_b;
        }

       private:
        std::vector<Layer> m_layers;
        // The ray index in layer c of the crossing of ray ia of layer a with
        // ray ib of layer b is linear in ia and ib: at0 + ia per_a + ib per_b,
        // by (a, b, c). A blob's corners are tested against its strips this
        // way, millions of times an event, without solving for the point.
        struct Across {
            double at0{0}, per_a{0}, per_b{0};
        };
        std::vector<Across> m_across;
        std::vector<char> m_crosses;  // by (a, b)
    };

    // A run of rays [bounds.first, bounds.second) of one layer.
    struct Strip {
        int layer{0};
        std::pair<int, int> bounds{0, 0};
    };

    // The shape of a blob: one strip per layer and the corners of the
    // region they all cover, kept up to date as strips are added.
    class Blob {
       public:
        // Held in the blob itself: a blob has a strip of each of the five
        // layers and most often no more than eight corners, and an event
        // has millions of blobs.
        using strips_t = boost::container::small_vector<Strip, 5>;
        using corners_t = boost::container::small_vector<Crossing, 8>;

        // A corner is kept when it lies within every strip widened by
        // nudge (in units of the layer's pitch) and a rounding tolerance.
        void add(const Coordinates& coords, const Strip& strip, double nudge = 0.0);
        // The strips added one after the other, in order, as above; the
        // corners are stored once, at their final number.
        void add(const Coordinates& coords, std::initializer_list<Strip> strips,
                 double nudge = 0.0);
        const strips_t& strips() const { return m_strips; }
        const corners_t& corners() const { return m_corners; }
        // Whether the strips leave any area: a blob of fewer than two strips
        // has no corners yet and counts as not valid.
        bool valid() const { return !m_corners.empty(); }

       private:
        void add(const Coordinates& coords, const Strip* begin, const Strip* end, double nudge);

        strips_t m_strips;
        corners_t m_corners;
    };

    // Whether a point lies within a strip, widened by tol pitches.
    bool in_strip(const Coordinates& coords, const Strip& strip, const Point& p, double tol);

}  // namespace Varnex::RayGrid

#endif
