/*
 * Turns a TamrelContent into ROOT trees, and can make up such content from a seed. realistic()
 * builds the events, bad channels, flashes and matches; write_tamrel() creates a file, has
 * fill_tamrel() fill it, then writes and closes it. Each tree-writing function binds branches to
 * its own local variables, then copies the content into those locals and calls Fill for one entry
 * after another. The bindings are useless once the locals are gone, so fill_tamrel() resets them
 * before it returns. Trun, TC and TDC hold one entry per event, in the same order, while the other
 * trees hold one entry per item.
 */
#include "TamrelWriter.h"

#include <TDirectory.h>
#include <TFile.h>
#include <TTree.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>

using namespace Varnex::Root::Test;

namespace {

    using ivec = std::vector<int>;
    using ivecvec = std::vector<std::vector<int>>;

    // The file owns the trees made while it is the current directory.
    TTree* make_tree(TFile& file, const char* name, const TreeShape& shape)
    {
        // The context makes the file current for this scope only and puts the previous directory
        // back on return.
        TDirectory::TContext ctx(&file);
        auto* tree = new TTree(name, name);
        // SetAutoFlush(0) would turn automatic flushing off, so 0 is skipped to keep ROOT's own
        // default.
        if (shape.auto_flush != 0) {
            tree->SetAutoFlush(shape.auto_flush);
        }
        return tree;
    }

    // Branches of one tree, made with the shape's baskets and split level.
    struct Brancher {
        TTree& tree;
        const TreeShape& shape;
        void leaf(const char* name, void* address, const char* leaves)
        {
            tree.Branch(name, address, leaves, shape.basket);
        }
        // ROOT keeps the address of the caller's pointer as well as using the list behind it, so
        // both must stay in place until the last Fill.
        template <class T>
        void list(const char* name, T** address)
        {
            tree.Branch(name, address, shape.basket, shape.split);
        }
    };

    void write_trun(TFile& file, const TamrelContent& content, const TreeShape& shape)
    {
        TTree* tree = make_tree(file, "Trun", shape);
        Brancher branch{*tree, shape};
        double trigger = 0;
        int run = 0, subrun = 0, event = 0, nrebin = 0;
        ivec tsid;
        ivecvec chan, charge, err;
        auto* ptsid = &tsid;
        auto *pchan = &chan, *pcharge = &charge, *perr = &err;
        branch.leaf("triggerTime", &trigger, "triggerTime/D");
        branch.leaf("runNo", &run, "runNo/I");
        branch.leaf("subRunNo", &subrun, "subRunNo/I");
        branch.leaf("eventNo", &event, "eventNo/I");
        branch.leaf("nrebin", &nrebin, "nrebin/I");
        branch.list("timesliceId", &ptsid);
        branch.list("timesliceChannel", &pchan);
        branch.list("raw_charge", &pcharge);
        branch.list("raw_charge_err", &perr);
        for (const auto& ev : content.events) {
            trigger = ev.trigger_time;
            run = ev.run;
            subrun = ev.subrun;
            event = ev.event;
            nrebin = ev.nrebin;
            // The branches stay bound to these same lists for the whole loop, so they are emptied
            // here; otherwise each entry would also carry the rows of the events before it.
            tsid.clear();
            chan.clear();
            charge.clear();
            err.clear();
            // The four lists grow together: element i of each one describes row i, and within a
            // row the channel, charge and error lists are parallel too.
            for (const auto& row : ev.rows) {
                tsid.push_back(row.tsid);
                chan.push_back(row.chan);
                charge.push_back(row.charge);
                err.push_back(row.charge_err);
            }
            tree->Fill();
        }
    }

    // The per-plane branches that TC and TDC have in common. The pointers refer to lists in the
    // same object, and make() gives the tree the addresses of those pointers, so an instance must
    // not be copied or moved after make() and must live until the last Fill. A copy's pointers
    // would still lead to the first object's lists.
    struct BlobBranches {
        ivec cluster, flag[3];
        ivecvec wind[3];
        ivec* pcluster{&cluster};
        ivec* pflag[3]{&flag[0], &flag[1], &flag[2]};
        ivecvec* pwind[3]{&wind[0], &wind[1], &wind[2]};

        void make(Brancher& branch)
        {
            branch.list("cluster_id", &pcluster);
            const char* flags[3] = {"flag_u", "flag_v", "flag_w"};
            const char* winds[3] = {"wire_index_u", "wire_index_v", "wire_index_w"};
            for (int p = 0; p < 3; ++p) {
                branch.list(flags[p], &pflag[p]);
                branch.list(winds[p], &pwind[p]);
            }
        }
        void clear()
        {
            cluster.clear();
            for (int p = 0; p < 3; ++p) {
                flag[p].clear();
                wind[p].clear();
            }
        }
        template <class B>
        void push(const B& blob)
        {
            cluster.push_back(blob.cluster);
            for (int p = 0; p < 3; ++p) {
                flag[p].push_back(blob.flag[p]);
                wind[p].push_back(blob.wind[p]);
            }
        }
    };

    void write_tc(TFile& file, const TamrelContent& content, const TreeShape& shape)
    {
        TTree* tree = make_tree(file, "TC", shape);
        Brancher branch{*tree, shape};
        BlobBranches bb;
        ivec parent, tslice;
        std::vector<double> q;
        auto *pparent = &parent, *ptslice = &tslice;
        auto* pq = &q;
        // Only the branch is optional. The parent list is filled below either way, and without a
        // branch its values are simply not stored.
        if (content.parent_cluster_id) {
            branch.list("parent_cluster_id", &pparent);
        }
        bb.make(branch);
        branch.list("q", &pq);
        branch.list("time_slice", &ptslice);
        for (const auto& ev : content.events) {
            bb.clear();
            parent.clear();
            tslice.clear();
            q.clear();
            for (const auto& blob : ev.live) {
                bb.push(blob);
                parent.push_back(blob.parent);
                q.push_back(blob.q);
                tslice.push_back(blob.tslice);
            }
            // Fill runs even when the event has no live blobs, which keeps entry i of this tree on
            // the same event as entry i of Trun.
            tree->Fill();
        }
    }

    void write_tdc(TFile& file, const TamrelContent& content, const TreeShape& shape)
    {
        TTree* tree = make_tree(file, "TDC", shape);
        Brancher branch{*tree, shape};
        BlobBranches bb;
        // Here time_slice is a list of slices for each blob, whereas TC stores a single slice per
        // blob under the same branch name.
        ivecvec tslices;
        auto* ptslices = &tslices;
        bb.make(branch);
        branch.list("time_slice", &ptslices);
        for (const auto& ev : content.events) {
            bb.clear();
            tslices.clear();
            for (const auto& blob : ev.dead) {
                bb.push(blob);
                tslices.push_back(blob.tslices);
            }
            tree->Fill();
        }
    }

    void write_bad(TFile& file, const TamrelContent& content, const TreeShape& shape)
    {
        TTree* tree = make_tree(file, "T_bad_ch", shape);
        Brancher branch{*tree, shape};
        BadChannel bc;
        branch.leaf("chid", &bc.chid, "chid/I");
        branch.leaf("plane", &bc.plane, "plane/I");
        branch.leaf("start_time", &bc.start, "start_time/I");
        branch.leaf("end_time", &bc.end, "end_time/I");
        for (const auto& b : content.bad) {
            // Assigning into bc changes the bound members in place, so the branch addresses stay
            // valid. A channel with two periods gives two entries.
            bc = b;
            tree->Fill();
        }
    }

    void write_light(TFile& file, const TamrelContent& content, const TreeShape& shape)
    {
        TTree* tflash = make_tree(file, "T_flash", shape);
        Brancher branch{*tflash, shape};
        Flash f;
        ivec fired;
        auto* pfired = &fired;
        branch.leaf("eventNo", &f.event, "eventNo/I");
        branch.leaf("subRunNo", &f.subrun, "subRunNo/I");
        branch.leaf("runNo", &f.run, "runNo/I");
        branch.leaf("type", &f.type, "type/I");
        branch.leaf("flash_id", &f.flash_id, "flash_id/I");
        branch.leaf("time", &f.time, "time/D");
        branch.leaf("low_time", &f.tmin, "low_time/D");
        branch.leaf("high_time", &f.tmax, "high_time/D");
        branch.leaf("total_PE", &f.qtot, "total_PE/D");
        // The arrays lie inside f itself, so the later f = one overwrites their 32 values without
        // moving them. The fired list has a variable length and goes through its own bound vector
        // instead.
        branch.leaf("PE", f.pe.data(), "PE[32]/D");
        branch.leaf("PE_err", f.pe_err.data(), "PE_err[32]/D");
        branch.list("fired_channels", &pfired);
        for (const auto& one : content.flashes) {
            f = one;
            fired = one.fired;
            tflash->Fill();
        }

        TTree* tmatch = make_tree(file, "T_match", shape);
        Brancher mbranch{*tmatch, shape};
        Match m;
        mbranch.leaf("eventNo", &m.event, "eventNo/I");
        mbranch.leaf("subRunNo", &m.subrun, "subRunNo/I");
        mbranch.leaf("runNo", &m.run, "runNo/I");
        mbranch.leaf("tpc_cluster_id", &m.cluster, "tpc_cluster_id/I");
        mbranch.leaf("flash_id", &m.flash_id, "flash_id/I");
        for (const auto& one : content.matches) {
            m = one;
            tmatch->Fill();
        }
    }

    // The default detector, written out independently of the anode's code.
    constexpr double pitch = 3.0;
    constexpr double width = 3456 * pitch;
    const double deg = std::acos(-1.0) / 180.0;
    // Chosen so that the 2400 inclined wires just cover the plane: height * sin 60 + width * cos
    // 60 equals 2400 pitches. With width 10368 that is (7200 - 5184) / 0.866, about 2328.
    const double height = (2400 * pitch - width * std::cos(60 * deg)) / std::sin(60 * deg);
    const int nwires[3] = {2400, 2400, 3456};

    // Projects the point on the plane's pitch direction and counts whole pitches from the corner
    // where wire 0 lies. That corner is at y = height when the direction points down in y (plane
    // 0), otherwise at y = 0. For plane 2 only z matters: z = 10 gives floor(3.33) = 3. At the far
    // edge the quotient can reach the wire count itself, for example 2400 in plane 0, and the
    // clamp brings it back to 2399.
    int wire_at(int plane, double y, double z)
    {
        const double angle[3] = {60 * deg, -60 * deg, 0};
        const double py = -std::sin(angle[plane]), pz = std::cos(angle[plane]);
        const double oy = py < 0 ? height : 0;
        const int w = static_cast<int>(std::floor(((y - oy) * py + z * pz) / pitch));
        return std::clamp(w, 0, nwires[plane] - 1);
    }

    // Wires around the point, in a scrambled order as the prototype stored them.
    std::vector<int> wires_around(int plane, double y, double z, int half, std::mt19937& rng)
    {
        const int center = wire_at(plane, y, z);
        std::vector<int> out;
        // Gives up to 2 * half + 1 wires, fewer at an edge: center 1 with half 2 yields wires 0 to
        // 3. The center is always a valid wire, so the result is not empty for half >= 0.
        for (int w = std::max(0, center - half); w <= std::min(nwires[plane] - 1, center + half);
             ++w) {
            out.push_back(w);
        }
        std::shuffle(out.begin(), out.end(), rng);
        return out;
    }

}  // namespace

void Varnex::Root::Test::fill_tamrel(TFile& file, const TamrelContent& content,
                                     const TreeShape& shape)
{
    write_trun(file, content, shape);
    write_tc(file, content, shape);
    if (content.write_bad) {
        write_bad(file, content, shape);
    }
    if (content.write_dead) {
        write_tdc(file, content, shape);
    }
    if (content.write_light) {
        write_light(file, content, shape);
    }
    // The trees were filled from locals that are gone now.
    for (TObject* obj : *file.GetList()) {
        // The file's list may hold objects other than trees. Any tree the caller had already
        // attached to this file loses its branch addresses here as well.
        if (auto* tree = dynamic_cast<TTree*>(obj)) {
            tree->ResetBranchAddresses();
        }
    }
}

void Varnex::Root::Test::write_tamrel(const std::string& path, const TamrelContent& content)
{
    std::unique_ptr<TFile> file(TFile::Open(path.c_str(), "RECREATE"));
    if (!file || file->IsZombie()) {
        throw std::runtime_error("cannot create " + path);
    }
    fill_tamrel(*file, content);
    // Write stores the trees still held in memory and has to come before Close, which deletes them
    // along with the file's other objects.
    file->Write();
    file->Close();
}

TamrelContent Varnex::Root::Test::realistic(const RealisticPlan& plan)
{
    // All random values come from this one engine, so adding, removing or reordering a draw
    // changes everything generated after it. The distributions and the shuffle are left to the
    // standard library, so one seed may give different content with another library.
    std::mt19937 rng(plan.seed);
    auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng);
    };
    auto integer = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    TamrelContent out;
    out.parent_cluster_id = plan.parent_cluster_id;
    // A few dead channels in each plane, some with two dead periods.
    for (int p = 0; p < 3; ++p) {
        for (int k = 0; k < 4; ++k) {
            // For plane 1 and k = 1 this is wire 417, channel 2817, which gets both periods.
            const int chid = channel_of(p, 100 + 300 * k + 17 * p);
            out.bad.push_back({chid, p, 0, 9999});
            if (k == 1) {
                out.bad.push_back({chid, p, 12000, 12400});
            }
        }
    }

    for (int iev = 0; iev < plan.nevents; ++iev) {
        Event ev;
        ev.run = plan.run;
        ev.subrun = plan.subrun;
        ev.event = plan.first_event + iev;
        ev.nrebin = 4;
        ev.trigger_time = 1.5e6 + 1000.0 * iev;

        // Cluster ids unsorted and sparse, each pair of clusters under one main cluster.
        std::set<int> used;
        std::vector<int> ids;
        // A repeated id is drawn again. The range holds far more ids than are needed, 1 to 140 for
        // four clusters, so the loop ends.
        while (static_cast<int>(ids.size()) < plan.nclusters) {
            const int id = integer(1, 100 + 10 * plan.nclusters);
            if (used.insert(id).second) {
                ids.push_back(id);
            }
        }
        std::map<int, std::map<int, std::set<int>>> active;  // tsid -> plane -> wires
        for (size_t ic = 0; ic < ids.size(); ++ic) {
            // Rounds the index down to an even one: clusters 2 and 3 both get ids[2]. With an odd
            // count the last cluster is its own parent.
            const int parent = ids[ic - ic % 2];
            double y = uniform(0.2, 0.8) * height, z = uniform(0.1, 0.9) * width;
            // The step is drawn once per cluster, so its blobs follow a straight line, one time
            // slice apart, until the clamp below stops them 10 mm from an edge.
            const double dy = uniform(-4, 4), dz = uniform(-8, 8);
            const int t0 = integer(0, 1500);
            for (int k = 0; k < plan.blobs_per_cluster; ++k) {
                LiveBlob blob;
                blob.cluster = ids[ic];
                blob.parent = parent;
                blob.tslice = t0 + k;
                blob.q = uniform(1000, 30000);
                const int off = integer(0, 3);
                // At most one plane gets flag 0, in 3 of 16 blobs on average, since off = 3 picks
                // none. The plane's wires are still listed and still count as active.
                if (off < 3 && integer(0, 3) == 0) {
                    blob.flag[off] = 0;
                }
                y = std::clamp(y + dy, 10.0, height - 10);
                z = std::clamp(z + dz, 10.0, width - 10);
                for (int p = 0; p < 3; ++p) {
                    blob.wind[p] = wires_around(p, y, z, integer(0, 2), rng);
                    for (int w : blob.wind[p]) {
                        // The set merges wires shared by blobs of the same slice, so a channel
                        // appears only once in a row.
                        active[blob.tslice][p].insert(w);
                    }
                }
                ev.live.push_back(blob);
            }
        }
        // Blobs in time order, as the prototype wrote them.
        std::stable_sort(ev.live.begin(), ev.live.end(),
                         [](const LiveBlob& a, const LiveBlob& b) { return a.tslice < b.tslice; });
        // A quiet slice after the last active one, so some slices hold no blob.
        const int last = active.empty() ? 0 : active.rbegin()->first + 2;
        active[last][2].insert(7);
        for (const auto& [tsid, planes] : active) {
            ActivityRow row;
            row.tsid = tsid;
            for (const auto& [p, wires] : planes) {
                for (int w : wires) {
                    row.chan.push_back(channel_of(p, w));
                    row.charge.push_back(integer(200, 5000));
                    // The prototype stored some uncertainties with a sign.
                    row.charge_err.push_back(integer(-300, 300));
                }
            }
            ev.rows.push_back(row);
        }

        // Dead regions seen in each pair of planes alike.
        for (int g = 0; g < plan.dead_groups; ++g) {
            const int t0 = integer(0, last);
            const int span = integer(1, 5);
            const double y = uniform(0.1, 0.9) * height, z = uniform(0.1, 0.9) * width;
            // The three blobs share a point and a time span, but draw their wires separately. Two
            // planes get flag 0 each time: missing = 0 leaves the flags at 1, 0, 0.
            for (int missing = 0; missing < 3; ++missing) {
                DeadBlob blob;
                blob.cluster = 1000 + 10 * g + missing;
                blob.flag = {1, 1, 1};
                blob.flag[(missing + 1) % 3] = 0;
                blob.flag[(missing + 2) % 3] = 0;
                for (int p = 0; p < 3; ++p) {
                    blob.wind[p] = wires_around(p, y, z, integer(1, 4), rng);
                }
                for (int t = t0; t < t0 + span; ++t) {
                    blob.tslices.push_back(t);
                }
                ev.dead.push_back(blob);
            }
        }

        // Flashes of this event and of an unrelated one in the same file.
        for (int other = 0; other < 2; ++other) {
            for (int k = 0; k < 3; ++k) {
                Flash f;
                f.run = plan.run;
                f.subrun = plan.subrun;
                // Flash ids 0 to 2 repeat in both events, so an id is unique only together with
                // its event number.
                f.event = other ? ev.event + 1000 : ev.event;
                f.type = k % 2;
                f.flash_id = k;
                f.time = uniform(-10, 20);
                f.tmin = f.time - 0.1;
                f.tmax = f.time + 2.0;
                for (int c = 0; c < 32; ++c) {
                    if (integer(0, 2) == 0) {
                        f.fired.push_back(c);
                        f.pe[c] = uniform(1, 300);
                        f.pe_err[c] = std::sqrt(f.pe[c]);
                        f.qtot += f.pe[c];
                    }
                }
                out.flashes.push_back(f);
            }
        }
        for (size_t ic = 0; ic < ids.size(); ic += 2) {
            // Only the main cluster of each pair is matched. With eight clusters, indices 0, 2 and
            // 4 get flashes 0, 1 and 2, and index 6 gets -1 because no flash is left.
            const int fid = ic / 2 < 3 ? static_cast<int>(ic / 2) : -1;
            out.matches.push_back({plan.run, plan.subrun, ev.event, ids[ic], fid});
            // The same cluster id appears again under the unrelated event, so a lookup by cluster
            // alone would find two entries.
            out.matches.push_back({plan.run, plan.subrun, ev.event + 1000, ids[ic], 2});
        }
        out.events.push_back(ev);
    }
    return out;
}
