/*
 * Turns blobs, slices and channel activities into point-cloud datasets. The per-blob functions
 * return one dataset each, while add_ctpc and add_dead_winds store one dataset per plane on a tree
 * node. Both of these group the slices of the blob sets by ident with distinct_slices, then use a
 * WireMap to turn a channel ident into plane and wire index, dropping channels the face lacks.
 * add_ctpc merges the copies of a slice through each_live, once to count and once to fill, whereas
 * add_dead_winds walks every copy. Planes run from 0 to 2, and plane p is layer p + 2 in strips
 * and ray-grid layers.
 */
#include "VarnexAux/BlobTools.h"
#include "VarnexUtil/Raise.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>

using namespace Varnex;
using PointCloud::Array;
using PointCloud::Dataset;

// The slice and frame parts appear only when their pointers are set, so a set without a slice
// still gives a usable line such as "blob set 7 with 5 blobs".
std::string Aux::dumps(const IBlobSet::pointer& bs)
{
    if (!bs) {
        return "blob set: end of stream";
    }
    std::stringstream ss;
    ss << "blob set " << bs->ident();
    if (auto slice = bs->slice()) {
        ss << " slice " << slice->ident() << " [start " << slice->start() << ", span "
           << slice->span() << "] " << slice->activity().size() << " active channels";
        if (auto frame = slice->frame()) {
            ss << " frame " << frame->ident();
        }
    }
    ss << " with " << bs->blobs().size() << " blobs";
    return ss.str();
}

Aux::Point3 Aux::calc_blob_center(const Dataset& pts)
{
    const Array *x = pts.get("x"), *y = pts.get("y"), *z = pts.get("z");
    // Returning here for zero rows also keeps the mean below from dividing by zero.
    if (!x || !y || !z || !pts.size_major()) {
        return {};
    }
    auto mean = [](const Array& arr) {
        const auto v = arr.elements<double>();
        double sum = 0;
        for (double e : v) {
            sum += e;
        }
        return sum / v.size();
    };
    return {mean(*x), mean(*y), mean(*z)};
}

Dataset Aux::make_scalar_dataset(const IBlob::pointer& blob, const Point3& center, int npoints,
                                 double tick)
{
    Dataset ds;
    ds.add("charge", Array(std::vector<double>{blob->value()}));
    ds.add("center_x", Array(std::vector<double>{center.x}));
    ds.add("center_y", Array(std::vector<double>{center.y}));
    ds.add("center_z", Array(std::vector<double>{center.z}));
    ds.add("npoints", Array(std::vector<int>{npoints}));
    const auto slice = blob->slice();
    // A blob without a slice gets 0 for both indices, so the row keeps the same columns as that of
    // any other blob.
    const double start = slice ? slice->start() : 0.0;
    const double span = slice ? slice->span() : 0.0;
    // Rounding to the nearest tick absorbs floating-point error that truncation could turn into an
    // index one too low. A start of 1000 and a span of 2000 with a tick of 500 give 2 and 6; tick
    // must not be zero.
    ds.add("slice_index_min", Array(std::vector<int>{static_cast<int>(std::lround(start / tick))}));
    ds.add("slice_index_max",
           Array(std::vector<int>{static_cast<int>(std::lround((start + span) / tick))}));
    const char* names[3] = {"u", "v", "w"};
    const auto& strips = blob->shape().strips();
    for (int p = 0; p < 3; ++p) {
        int lo = 0, hi = 0;
        for (const auto& s : strips) {
            // Layers 2, 3 and 4 supply u, v and w, and strips of other layers are passed over. A
            // plane without a strip keeps the empty range 0 to 0.
            if (s.layer == p + 2) {
                lo = s.bounds.first;
                hi = s.bounds.second;
            }
        }
        ds.add(std::string(names[p]) + "_wire_index_min", Array(std::vector<int>{lo}));
        ds.add(std::string(names[p]) + "_wire_index_max", Array(std::vector<int>{hi}));
    }
    return ds;
}

Dataset Aux::make_corner_dataset(const IBlob::pointer& blob)
{
    const auto face = blob->face();
    if (!face) {
        raise<ValueError>("blob %d has no face, so its corners have no place", blob->ident());
    }
    const auto& coords = face->raygrid();
    std::vector<double> ys, zs;
    // A corner is stored as a crossing in ray-grid terms, so the face's grid is needed to place
    // it. The two columns grow together, and a blob without corners gives both of them empty.
    for (const auto& c : blob->shape().corners()) {
        const auto p = coords.ray_crossing(c);
        ys.push_back(p.y);
        zs.push_back(p.z);
    }
    Dataset ds;
    ds.add("y", Array(ys));
    ds.add("z", Array(zs));
    return ds;
}

namespace {

    struct WireOf {
        int plane, wind;
    };

    // Channel ident to its plane and wire index (its place in the plane),
    // as a dense table: channel idents of a face are few and close.
    class WireMap {
       public:
        // Works in two passes over the first three planes: one finds the lowest and highest
        // channel ident, the other fills the table between them. Idents 100, 101 and 104 make five
        // entries, with those for 102 and 103 left at plane -1.
        explicit WireMap(const IAnodeFace& face)
        {
            const auto& planes = face.planes();
            for (size_t p = 0; p < planes.size() && p < 3; ++p) {
                for (const auto& ch : planes[p]->channels()) {
                    m_lo = std::min(m_lo, ch->ident());
                    m_hi = std::max(m_hi, ch->ident());
                }
            }
            // The bounds start inverted, so a face without channels leaves them that way. The
            // table then stays empty, and find turns every ident away before indexing it.
            if (m_lo > m_hi) {
                return;
            }
            m_table.assign(static_cast<size_t>(m_hi) - m_lo + 1, WireOf{-1, -1});
            for (size_t p = 0; p < planes.size() && p < 3; ++p) {
                const auto& chans = planes[p]->channels();
                for (size_t w = 0; w < chans.size(); ++w) {
                    // The wire index is the channel's position in its plane's list, not something
                    // derived from the ident, so the order of channels() decides it.
                    m_table[chans[w]->ident() - m_lo] = {static_cast<int>(p), static_cast<int>(w)};
                }
            }
        }
        // Null for a channel not on the face.
        const WireOf* find(int chid) const
        {
            // The range tests must come before the table is read; the plane test then catches gaps
            // between the idents in use.
            if (chid < m_lo || chid > m_hi || m_table[chid - m_lo].plane < 0) {
                return nullptr;
            }
            return &m_table[chid - m_lo];
        }

       private:
        int m_lo{std::numeric_limits<int>::max()}, m_hi{std::numeric_limits<int>::min()};
        std::vector<WireOf> m_table;
    };

    // Every copy of each slice, by slice ident: the sources of several
    // views each carry their own copy, with the activity of their planes.
    std::map<int, std::vector<ISlice::pointer>> distinct_slices(const IBlobSet::vector& bsv)
    {
        // The map makes callers go through slices in ascending ident, while the copies under one
        // ident keep the order in which the blob sets presented them. That order matters, because
        // each_live prefers earlier copies.
        std::map<int, std::vector<ISlice::pointer>> out;
        std::set<const ISlice*> seen;
        // The blobs of a set most often share a slice: the one just seen
        // is not looked for again.
        const ISlice* last = nullptr;
        auto add = [&](const ISlice::pointer& slice) {
            // The set is keyed by address, so one slice object shared by many blobs is listed
            // once, while separate objects with the same ident are all kept as copies.
            if (slice && slice.get() != last && seen.insert(slice.get()).second) {
                out[slice->ident()].push_back(slice);
            }
            last = slice.get();
        };
        for (const auto& bs : bsv) {
            if (!bs) {
                continue;
            }
            add(bs->slice());
            for (const auto& blob : bs->blobs()) {
                add(blob->slice());
            }
        }
        return out;
    }

    // Calls fn(channel, activity) once for each channel that some copy of
    // a slice holds with an uncertainty below the threshold, in ascending
    // channel, with the activity of the first such copy in the order given.
    // Each copy's map is in channel order already, so they are merged.
    // Whether every channel that a later copy holds alive the first copy
    // holds alive too.
    bool first_has_all(const std::vector<ISlice::pointer>& copies, double dead_threshold)
    {
        const auto& first = copies.front()->activity();
        for (size_t ind = 1; ind < copies.size(); ++ind) {
            // This iterator only moves forward, which works because both maps ascend in channel.
            // Each later copy is thus compared in one joint walk and not by a lookup per channel.
            auto at = first.begin();
            for (const auto& [chid, act] : copies[ind]->activity()) {
                // Written as a negated less-than so that a NaN uncertainty counts as dead, here
                // and in each_live.
                if (!(act.second < dead_threshold)) {
                    continue;
                }
                while (at != first.end() && at->first < chid) {
                    ++at;
                }
                // With channels 1 and 3 alive in the first copy, a later copy with 3 alive and 5
                // dead passes, but one with 5 alive fails and forces the full merge.
                if (at == first.end() || at->first != chid ||
                    !(at->second.second < dead_threshold)) {
                    return false;
                }
            }
        }
        return true;
    }

    // The copies of the views' sources hold the same rows: most often the
    // first has them all (first_has_all), and then it alone is walked.
    template <typename Fn>
    void each_live(const std::vector<ISlice::pointer>& copies, double dead_threshold,
                   bool first_only, Fn&& fn)
    {
        // The flag must come from first_has_all for the same copies and threshold. The result then
        // equals that of the merge, which also takes the first copy's activity whenever that copy
        // is alive.
        if (first_only) {
            for (const auto& [chid, act] : copies.front()->activity()) {
                if (act.second < dead_threshold) {
                    fn(chid, act);
                }
            }
            return;
        }
        using iter = ISlice::map_t::const_iterator;
        std::vector<std::pair<iter, iter>> heads;
        heads.reserve(copies.size());
        // Keeps the rule the merge rests on: each head stands either on a live channel or at its
        // end. It must run after a head is set up and after every step.
        auto skip_dead = [&](std::pair<iter, iter>& h) {
            while (h.first != h.second && !(h.first->second.second < dead_threshold)) {
                ++h.first;
            }
        };
        for (const auto& slice : copies) {
            heads.emplace_back(slice->activity().begin(), slice->activity().end());
            skip_dead(heads.back());
        }
        while (true) {
            const std::pair<iter, iter>* first = nullptr;
            for (const auto& h : heads) {
                // The strict comparison leaves a tie with the earlier copy, so its activity is the
                // one reported.
                if (h.first != h.second && (!first || h.first->first < first->first->first)) {
                    first = &h;
                }
            }
            if (!first) {
                return;
            }
            // The channel is copied out because first points into heads, and the loop below moves
            // that very iterator.
            const int chid = first->first->first;
            fn(chid, first->first->second);
            // Every head on this channel steps past it, not just the chosen one; otherwise the
            // channel would be reported again from another copy.
            for (auto& h : heads) {
                if (h.first != h.second && h.first->first == chid) {
                    ++h.first;
                    skip_dead(h);
                }
            }
        }
    }

    // For example "ctpc", face 0 and plane 2 give "ctpc_f0p2".
    std::string pc_name(const char* what, int face, int plane)
    {
        return std::string(what) + "_f" + std::to_string(face) + "p" + std::to_string(plane);
    }

}  // namespace

void Aux::add_ctpc(PointCloud::Tree::node_t& node, const IBlobSet::vector& bsv,
                   const IAnodeFace::pointer& iface, int face, double time_offset,
                   double drift_speed, double tick, double dead_threshold)
{
    // The points of an event run to millions: they are counted first, so
    // that each column is made once at its size and written where it stays.
    size_t counts[3] = {0, 0, 0};
    struct Columns {
        double *x, *pitch, *charge, *err;
        int *sind, *wind, *cident;
    } cols[3];
    Dataset ds[3];
    // Must run after the counts are final, and it also serves the case without a face, where zero
    // counts still yield all seven columns, empty.
    auto make_columns = [&] {
        for (int p = 0; p < 3; ++p) {
            const char* names[7] = {"x",           "pitch", "charge", "charge_err",
                                    "slice_index", "wind",  "cident"};
            Array arrays[7] = {Array::of_size<double>(counts[p]), Array::of_size<double>(counts[p]),
                               Array::of_size<double>(counts[p]), Array::of_size<double>(counts[p]),
                               Array::of_size<int>(counts[p]),    Array::of_size<int>(counts[p]),
                               Array::of_size<int>(counts[p])};
            // The pointers are taken before the arrays move into the dataset, so the filling
            // relies on those moves leaving the element memory where it is.
            cols[p] = {arrays[0].data<double>(), arrays[1].data<double>(), arrays[2].data<double>(),
                       arrays[3].data<double>(), arrays[4].data<int>(),    arrays[5].data<int>(),
                       arrays[6].data<int>()};
            for (int k = 0; k < 7; ++k) {
                ds[p].add(names[k], std::move(arrays[k]));
            }
        }
    };
    if (!iface) {
        make_columns();
    }
    else {
        const WireMap wires(*iface);
        const auto& layers = iface->raygrid().layers();
        const auto slices = distinct_slices(bsv);
        std::vector<char> first_only;
        first_only.reserve(slices.size());
        for (const auto& [sid, copies] : slices) {
            // The answer is kept for the second pass, which saves comparing the copies again and
            // makes both passes visit the same channels.
            first_only.push_back(first_has_all(copies, dead_threshold));
            each_live(copies, dead_threshold, first_only.back(),
                      [&](int chid, const ISlice::value_t&) {
                          // This test has to match the one in the filling pass. If the two
                          // differed, the columns would be written past their end or left partly
                          // unfilled.
                          if (const WireOf* it = wires.find(chid)) {
                              ++counts[it->plane];
                          }
                      });
        }
        make_columns();
        size_t nth = 0;
        for (const auto& [sid, copies] : slices) {
            // Position and slice index come from the first copy alone, so copies sharing an ident
            // are taken to share their start.
            const double x = drift_x(copies.front()->start(), time_offset, drift_speed);
            const int sind = static_cast<int>(std::lround(copies.front()->start() / tick));
            each_live(copies, dead_threshold, first_only[nth++],
                      [&](int chid, const ISlice::value_t& act) {
                          const WireOf* it = wires.find(chid);
                          if (!it) {
                              return;
                          }
                          // One row goes to all seven columns and their pointers advance together.
                          // The half in the pitch formula gives the wire's centre: wire 3 at a
                          // pitch of 5 lies at 17.5.
                          auto& c = cols[it->plane];
                          *c.x++ = x;
                          *c.pitch++ = (it->wind + 0.5) * layers[it->plane + 2].pitch;
                          *c.charge++ = act.first;
                          *c.err++ = act.second;
                          *c.sind++ = sind;
                          *c.wind++ = it->wind;
                          *c.cident++ = chid;
                      });
        }
    }
    for (int p = 0; p < 3; ++p) {
        node.value.local_pcs()[pc_name("ctpc", face, p)] = std::move(ds[p]);
    }
}

void Aux::add_dead_winds(PointCloud::Tree::node_t& node, const IBlobSet::vector& bsv,
                         const IAnodeFace::pointer& iface, int face, double time_offset,
                         double drift_speed, double /*tick*/, double dead_threshold)
{
    // Keyed by wire index, so that the rows come out in wire order, one per wire.
    std::map<int, std::pair<double, double>> ranges[3];
    if (iface) {
        const WireMap wires(*iface);
        // Copies are not merged here: a wire that is dead in one copy and alive in another gets a
        // dead range, and may have points from add_ctpc as well.
        for (const auto& [sid, copies] : distinct_slices(bsv)) {
            for (const auto& slice : copies) {
                const double xbeg = drift_x(slice->start(), time_offset, drift_speed);
                const double xend =
                    drift_x(slice->start() + slice->span(), time_offset, drift_speed);
                for (const auto& [chid, act] : slice->activity()) {
                    // Most channels are alive: they are passed over first.
                    if (act.second < dead_threshold) {
                        continue;
                    }
                    const WireOf* it = wires.find(chid);
                    if (!it) {
                        continue;
                    }
                    // The first dead slice of a wire sets its range and later ones stretch it.
                    // With a positive drift speed, dead spans of 0 to 2 and 8 to 10 become the
                    // single range 0 to 10, covering the gap even if the wire was alive there.
                    auto ins = ranges[it->plane].try_emplace(it->wind, xbeg, xend);
                    auto& r = ins.first->second;
                    r.first = std::min(r.first, xbeg);
                    r.second = std::max(r.second, xend);
                }
            }
        }
    }
    // All three datasets are written even when nothing is dead or there is no face, so readers
    // find the names with empty columns.
    for (int p = 0; p < 3; ++p) {
        std::vector<int> wind;
        std::vector<double> xbeg, xend;
        for (const auto& [w, r] : ranges[p]) {
            wind.push_back(w);
            xbeg.push_back(r.first);
            xend.push_back(r.second);
        }
        Dataset ds;
        ds.add("wind", Array(wind));
        ds.add("xbeg", Array(xbeg));
        ds.add("xend", Array(xend));
        node.value.local_pcs()[pc_name("dead_winds", face, p)] = std::move(ds);
    }
}
