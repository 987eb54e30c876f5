/*
 * Checks blobs built from wire strips against geometry worked out separately, and then the rules
 * for typed arrays in a dataset. A layer has a pitch direction, a pitch and a starting point; a
 * strip is a layer number with two wire numbers as its bounds. Adding strips to a blob narrows its
 * area, whose corners are stored as pairs of strip edges and become points through ray_crossing.
 * The first ray grid test uses hand-computed numbers, and the second compares random strips with a
 * brute-force search.
 */
#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/PointCloud.h"
#include "VarnexUtil/RayGrid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <tuple>

using namespace Varnex;

namespace {

    // A 30 x 30 face with 3-unit wires: vertical ("W"), horizontal ("H") and
    // diagonal ("D") at 45 degrees starting at the corner (0, 0).
    RayGrid::Coordinates grid()
    {
        const double r = std::sqrt(0.5);
        // The first two layers have a pitch as large as the face, so the strip {0, 1} in each
        // covers all of it. The other three use pitch 3, which makes wire n lie 3n from the
        // origin.
        return RayGrid::Coordinates({{{1, 0}, 30, {0, 0}},
                                     {{0, 1}, 30, {0, 0}},
                                     {{0, 1}, 3, {0, 0}},
                                     {{1, 0}, 3, {0, 0}},
                                     {{r, r}, 3, {0, 0}}});
    }

    std::vector<RayGrid::Point> corners(const RayGrid::Blob& blob, const RayGrid::Coordinates& g)
    {
        std::vector<RayGrid::Point> out;
        for (const auto& c : blob.corners()) {
            out.push_back(g.ray_crossing(c));
        }
        return out;
    }

}  // namespace

TEST(RayGrid, CornersAreTheStripEdgeCrossingsInsideEveryStrip)
{
    const auto g = grid();
    RayGrid::Blob blob;
    blob.add(g, {0, {0, 1}});
    // One strip has no second direction to cross, so there is no area yet.
    EXPECT_FALSE(blob.valid());
    blob.add(g, {1, {0, 1}});
    EXPECT_EQ(blob.corners().size(), 4u);  // the face
    blob.add(g, {2, {2, 4}});              // z in [6, 12]
    blob.add(g, {3, {1, 3}});              // y in [3, 9]
    auto pts = corners(blob, g);
    ASSERT_EQ(pts.size(), 4u);
    for (const auto& p : pts) {
        EXPECT_TRUE((std::abs(p.y - 3) < 1e-9 || std::abs(p.y - 9) < 1e-9) &&
                    (std::abs(p.z - 6) < 1e-9 || std::abs(p.z - 12) < 1e-9))
            << p.y << " " << p.z;
    }
    // The diagonal strip y + z in [3 sqrt2 * 3, 4 sqrt2 * 3] cuts the square.
    blob.add(g, {4, {4, 5}});
    // The strip means y + z from 16.97 to 21.21. The square's corner (9, 12) has sum 21 and stays;
    // the lower edge cuts the sides at about (9, 7.97) and (4.97, 12), leaving a triangle.
    for (const auto& p : corners(blob, g)) {
        const double loc = (p.y + p.z) * std::sqrt(0.5) / 3;
        EXPECT_GE(loc, 4 - 1e-6);
        EXPECT_LE(loc, 5 + 1e-6);
    }
    EXPECT_TRUE(blob.valid());

    RayGrid::Blob apart;
    apart.add(g, {0, {0, 1}});
    apart.add(g, {1, {0, 1}});
    apart.add(g, {2, {0, 1}});  // z in [0, 3]
    apart.add(g, {3, {0, 1}});  // y in [0, 3]
    // The farthest corner (3, 3) reaches only 6 / sqrt2 = 4.24, well short of 15.
    apart.add(g, {4, {5, 6}});  // (y + z) / sqrt2 in [15, 18]: misses the corner square
    EXPECT_FALSE(apart.valid());
    // The grid has layers 0 to 4, so 7 is out of range. Below, a pitch of zero is refused, since
    // wire numbers come from dividing by the pitch.
    EXPECT_THROW(apart.add(g, {7, {0, 1}}), IndexError);
    EXPECT_THROW(RayGrid::Coordinates({{{1, 0}, 0, {0, 0}}, {{0, 1}, 1, {0, 0}}}), ValueError);
}

// The corners kept as strips are added, one at a time or several at once,
// are every crossing of two strips' edges that lies in all strips: checked
// by solving for each point, over faces of wires at several angles (parallel
// layers among them) and many strips.
TEST(RayGrid, CornersMatchEveryEdgeCrossingInsideAllStrips)
{
    auto face = [](double height, double width, std::vector<double> degrees, double pitch) {
        std::vector<RayGrid::Layer> layers = {{{1, 0}, height, {0, 0}}, {{0, 1}, width, {0, 0}}};
        for (double deg : degrees) {
            const double a = deg * M_PI / 180;
            const RayGrid::Point pdir{-std::sin(a), std::cos(a)};
            // Where the pitch direction points towards smaller y, the layer starts at y = height,
            // so that locations inside the face are not negative. At 90 degrees, for instance, the
            // location is height - y.
            layers.push_back({pdir, pitch, {pdir.y < 0 ? height : 0.0, 0.0}});
        }
        return RayGrid::Coordinates(layers);
    };
    const RayGrid::Coordinates faces[] = {face(2330, 10370, {60, -60, 0}, 3),
                                          face(30, 30, {0, 90, 45}, 3), grid()};
    using Key = std::tuple<int, int, int, int>;
    // The seed is fixed so that a failing trial comes back on a rerun. The faces draw from the
    // same generator, so changing their order changes the trials.
    std::mt19937 rng(7);
    for (const auto& g : faces) {
        for (int trial = 0; trial < 300; ++trial) {
            std::vector<RayGrid::Strip> strips = {{0, {0, 1}}, {1, {0, 1}}};
            for (int layer = 2; layer < g.nlayers(); ++layer) {
                // Wires around one point of the face, so that most blobs have area.
                const RayGrid::Point at{g.layers()[0].pitch * 0.5, g.layers()[1].pitch * 0.5};
                // Truncation gives the wire at or below the point because its location is not
                // negative. For the diagonal of grid(), the point (15, 15) lies at 21.2, so mid is
                // 7 and lo falls between 4 and 9.
                const int mid = int(g.pitch_location(layer, at) / g.layers()[layer].pitch);
                const int lo = mid + std::uniform_int_distribution<int>(-3, 2)(rng);
                strips.push_back({layer, {lo, lo + std::uniform_int_distribution<int>(1, 4)(rng)}});
            }
            // A multiset makes a corner reported twice count as an error, while the order of
            // corners does not matter. The lower layer comes first in each key, so blobs must
            // store their crossings that way too.
            std::multiset<Key> want;
            for (size_t i = 0; i < strips.size(); ++i) {
                for (size_t j = i + 1; j < strips.size(); ++j) {
                    // Five strips give 10 pairs with 4 edge crossings each, so 40 candidates.
                    // Pairs from parallel layers are not skipped; in_strip decides whether they
                    // count.
                    for (int ei : {strips[i].bounds.first, strips[i].bounds.second}) {
                        for (int ej : {strips[j].bounds.first, strips[j].bounds.second}) {
                            const RayGrid::Crossing c{{strips[i].layer, ei}, {strips[j].layer, ej}};
                            const auto p = g.ray_crossing(c);
                            bool in_all = true;
                            for (const auto& s : strips) {
                                // Each crossing lies right on the edges of its own two strips, so
                                // without the tolerance rounding could drop true corners.
                                in_all = in_all && RayGrid::in_strip(g, s, p, 1e-6);
                            }
                            if (in_all) {
                                want.insert({c.a.first, c.a.second, c.b.first, c.b.second});
                            }
                        }
                    }
                }
            }
            RayGrid::Blob one_by_one, at_once;
            for (const auto& s : strips) {
                one_by_one.add(g, s);
            }
            // The call below lists five strips by index, so a face with another number of layers
            // must stop here.
            ASSERT_EQ(strips.size(), 5u);
            at_once.add(g, {strips[0], strips[1], strips[2], strips[3], strips[4]});
            for (const auto* blob : {&one_by_one, &at_once}) {
                std::multiset<Key> got;
                for (const auto& c : blob->corners()) {
                    got.insert({c.a.first, c.a.second, c.b.first, c.b.second});
                }
                ASSERT_EQ(got, want) << "trial " << trial;
                EXPECT_EQ(blob->strips().size(), strips.size());
            }
        }
    }
}

TEST(PointCloud, DatasetsKeepOrderTypesAndEqualLengths)
{
    PointCloud::Dataset ds;
    ds.add("z", PointCloud::Array(std::vector<double>{1.5, 2.5}));
    ds.add("a", PointCloud::Array(std::vector<int>{7, 8}));
    // Keys keep the order in which they were added and are not sorted.
    EXPECT_EQ(ds.keys(), (std::vector<std::string>{"z", "a"}));
    EXPECT_EQ(ds.size_major(), 2u);
    EXPECT_EQ(ds.get("a")->dtype(), "i4");
    EXPECT_EQ(ds.get("z")->element_size(), 8u);
    EXPECT_EQ(ds.get("a")->element<int>(1), 8);
    EXPECT_EQ(ds.get("missing"), nullptr);
    // The first array fixes the length at 2, so one element is refused. The next array has the
    // right length and fails because its name is taken.
    EXPECT_THROW(ds.add("b", PointCloud::Array(std::vector<int>{1})), ValueError);
    EXPECT_THROW(ds.add("a", PointCloud::Array(std::vector<int>{1, 2})), ValueError);
    EXPECT_THROW(ds.get("a")->element<double>(0), ValueError);
    EXPECT_THROW(ds.get("a")->element<int>(2), IndexError);
    const std::byte bytes[3]{};
    // Three bytes are not a whole number of 4-byte elements.
    EXPECT_THROW(PointCloud::Array::from_bytes("i4", bytes, 3), ValueError);
}
