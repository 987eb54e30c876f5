/*
 * Collects the blob sets of one event and joins them with the clusters stored for it in a ROOT
 * file, giving a tensor set of a point cloud tree. operator() caches sets until one with another
 * frame ident, or a null, arrives, and then flush() reads one file entry for the cached event.
 * Events must therefore arrive in the order of the entries. In flush() the root gets a node per
 * cluster and each cluster a node per blob, matched through the blob's ident; the light, charge
 * and dead-wire data are added before the tree becomes tensors.
 */
#include "VarnexRoot/TamrelClusterSource.h"
#include "Settings.h"
#include "TamrelInput.h"
#include "VarnexRoot/TamrelTTrees.h"

#include "VarnexAux/BlobTools.h"
#include "VarnexAux/SimpleBlob.h"
#include "VarnexAux/TensorDM.h"
#include "VarnexUtil/NamedFactory.h"

#include <algorithm>
#include <map>
#include <set>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

VARNEX_FACTORY(TamrelClusterSource, Varnex::Root::TamrelClusterSource, Varnex::INamed,
               Varnex::IBlobTensoring, Varnex::IConfigurable)

using namespace Varnex;
using PointCloud::Array;
using PointCloud::Dataset;
using PointCloud::Tree::node_t;

namespace {

    constexpr double tick = 500.0;
    constexpr double dead_threshold = 1e10;
    const char* const wire_arrays[4] = {"max_wire_interval", "min_wire_interval", "max_wire_type",
                                        "min_wire_type"};

    // The frame ident is what separates events here, so a set without a slice or frame cannot be
    // assigned to one and is refused.
    int frame_ident(const IBlobSet::pointer& bs)
    {
        const auto slice = bs->slice();
        const auto frame = slice ? slice->frame() : nullptr;
        if (!frame) {
            raise<ValueError>("TamrelClusterSource: blob set %d has no slice with a frame",
                              bs->ident());
        }
        return frame->ident();
    }

    Array one_int(int value) { return Array(std::vector<int>{value}); }

    // Element 0 of one of the sampler's one-element int arrays.
    int first_int(const Dataset& aux, const char* name)
    {
        const auto* arr = aux.get(name);
        if (!arr) {
            raise<ValueError>("TamrelClusterSource: the sampler gives no \"%s\"", name);
        }
        // The element is read as a four-byte int, so an array of another width would give a
        // meaningless number.
        if (arr->element_size() != 4) {
            raise<ValueError>("element size mismatch %d != %d", 4, arr->element_size());
        }
        return arr->element<int>(0);
    }

    // The blobs lay among what lives on (the slices, the other sources'
    // data), and the holes they leave are seldom of the size of the point
    // clouds made next: their pages go back to the system instead of
    // staying resident beside those.
    void give_back_freed()
    {
#if defined(__GLIBC__)
        malloc_trim(0);
#endif
    }

    // Every slice of the blob sets and of their blobs once, each in a set
    // of its own, in the order first met: what the charge and dead-wire
    // point clouds read of an event, which then no longer holds its blobs.
    class SliceList {
       public:
        void add(const ISlice::pointer& slice)
        {
            // The blobs of a set most often share its slice: the one just
            // seen is not looked for again.
            if (slice && slice.get() != m_last && m_seen.insert(slice.get()).second) {
                // The set made here holds the slice, so the bare pointers in m_seen stay valid and
                // no new slice can appear at a known address. For slices A, A, B, A two sets are
                // made: the second A is caught by m_last, the last one by m_seen.
                m_sets.push_back(std::make_shared<Aux::SimpleBlobSet>(slice->ident(), slice));
            }
            m_last = slice.get();
        }
        IBlobSet::vector& sets() { return m_sets; }

       private:
        IBlobSet::vector m_sets;
        std::set<const ISlice*> m_seen;
        const ISlice* m_last{nullptr};
    };

}  // namespace

Root::TamrelClusterSource::TamrelClusterSource()
  : Aux::Logger("TamrelClusterSource", "root")
{
}

Root::TamrelClusterSource::~TamrelClusterSource() = default;

Configuration Root::TamrelClusterSource::default_configuration() const
{
    Configuration cfg;
    cfg["input"] = Configuration(Json::arrayValue);
    cfg["kind"] = "live";
    cfg["drift_speed"] = m_drift_speed;
    cfg["time_offset"] = m_time_offset;
    cfg["sampler"] = "";
    cfg["light"] = "";
    cfg["flash"] = "";
    cfg["flashlight"] = "";
    cfg["datapath"] = m_datapath;
    return cfg;
}

// Checks the settings and builds the file reader's inputs from local values first, so that a
// setting refused here leaves the members as they were.
void Root::TamrelClusterSource::configure(const Configuration& cfg)
{
    const auto inputs = input_names(cfg["input"], "TamrelClusterSource", log);
    const std::string kind = get<std::string>(cfg, "kind", "live");
    if (kind != "live" && kind != "dead") {
        raise<ValueError>("TamrelClusterSource: \"kind\" must be \"live\" or \"dead\", got \"%s\"",
                          kind);
    }
    const std::string sampler_tn = get<std::string>(cfg, "sampler", "");
    IBlobSampler::pointer sampler;
    if (!sampler_tn.empty()) {
        sampler =
            Root::named_component<IBlobSampler>(cfg, "TamrelClusterSource", "sampler", "", false);
    }

    const std::string datapath = get<std::string>(cfg, "datapath", m_datapath);
    if (datapath.find('%') != std::string::npos) {
        // The pattern gets one int; anything else would fail only at the
        // first flush, after an event had been consumed.
        try {
            // A trial run: the text is thrown away and just the exception matters. A pattern with
            // two integers fails here.
            String::format(datapath, 0);
        }
        catch (const boost::io::format_error&) {
            raise<ValueError>("TamrelClusterSource: \"datapath\" \"%s\" must take one integer",
                              datapath);
        }
    }
    const double time_offset = get<double>(cfg, "time_offset", m_time_offset);
    // Drift times become positions by dividing by it.
    const double drift_speed = get<double>(cfg, "drift_speed", m_drift_speed);
    // Written as a negation so that a NaN is refused along with zero and negative values.
    if (!(drift_speed > 0)) {
        raise<ValueError>("TamrelClusterSource: \"drift_speed\" must be positive, got %g",
                          drift_speed);
    }
    const std::string light = get<std::string>(cfg, "light", m_light_name);
    const std::string flash = get<std::string>(cfg, "flash", m_flash_name);
    const std::string flashlight = get<std::string>(cfg, "flashlight", m_flashlight_name);

    // Of each entry only the blobs' clusters are used here; the blob
    // sources read the rest.
    std::vector<std::string> kinds = {kind, "clusters"};
    // Any one of the three names is enough to have the light data read, while flush() uses that
    // data when m_light_name is set.
    if (!light.empty() || !flash.empty() || !flashlight.empty()) {
        kinds.push_back("light");
    }
    m_light_name = light;
    m_flash_name = flash;
    m_flashlight_name = flashlight;
    m_files = std::make_unique<TamrelTFiles>(inputs, kinds, log);
    m_used_up = false;
    m_sampler = sampler;
    m_datapath = datapath;
    m_time_offset = time_offset;
    m_drift_speed = drift_speed;
}

// Compares with the first cached set alone, which is enough because a set with another ident is
// cached only after a successful flush has emptied the cache. An empty cache never counts as a
// change, so an event's first set triggers no flush.
bool Root::TamrelClusterSource::new_frame(const input_pointer& bs) const
{
    if (m_cache.empty()) {
        return false;
    }
    return frame_ident(bs) != frame_ident(m_cache.front());
}

bool Root::TamrelClusterSource::operator()(const input_pointer& in, output_queue& outq)
{
    if (in) {
        // The old event must be flushed before the new set is cached, or the set would be counted
        // among the old event's blobs.
        if (new_frame(in)) {
            const bool ok = flush(outq);
            log->debug("flush on new frame at call {} okay:{}", m_calls, ok);
            if (!ok) {
                return false;
            }
        }
        m_cache.push_back(in);
        ++m_calls;
        return true;
    }
    const bool ok = flush(outq);
    // The end marker is passed on even if the flush failed, so that the receiver still learns of
    // the end.
    outq.push_back(nullptr);
    log->debug("flush on eos at call {} okay:{}", m_calls, ok);
    ++m_calls;
    return ok;
}

// Takes one entry from the files and builds the tree of the cached event from it. It returns false
// when no entry is left, and raises when the blobs and the entry do not fit together.
bool Root::TamrelClusterSource::flush(output_queue& outq)
{
    if (!m_files || !m_files->next()) {
        // The error is logged once; later calls that find no entry just return false.
        if (!m_used_up) {
            log->error("failed to load tamrel cluster event at call {}: no entry is left in {}",
                       m_calls, m_files ? m_files->names() : std::string("(not configured)"));
        }
        m_used_up = true;
        return false;
    }
    // The ids are copied out before the entry is released. The cluster ids, the optical data and
    // the flash matches are read from the trees after the release, so they must outlive it.
    auto& trees = *m_files->trees;
    // Of the entry's lists only the blobs' clusters are needed here.
    const std::vector<int> ids = trees.blobs().cluster_ids();
    trees.release_entry();

    // The clusters' nodes by cluster id, in the ids' order: looked up for
    // each of up to millions of blobs.
    auto root = std::make_unique<node_t>();
    std::vector<int> cluster_ids(trees.cluster_ids.begin(), trees.cluster_ids.end());
    std::vector<node_t*> cluster_nodes;
    cluster_nodes.reserve(cluster_ids.size());
    for (int cid : cluster_ids) {
        auto* node = root->insert();
        Dataset scalar;
        // -1 stands for no flash and stays unless a match is found further down.
        scalar.add("flash", one_int(-1));
        scalar.add("ident", one_int(cid));
        node->value.local_pcs()["cluster_scalar"] = std::move(scalar);
        cluster_nodes.push_back(node);
    }
    // The binary search needs cluster_ids in ascending order and parallel to cluster_nodes. With
    // ids 3, 7, 9, a search for 7 gives node 1; one for 8 stops at 9, which differs, and gives
    // null.
    auto node_of = [&](int cid) -> node_t* {
        const auto at = std::lower_bound(cluster_ids.begin(), cluster_ids.end(), cid);
        return at == cluster_ids.end() || *at != cid ? nullptr
                                                     : cluster_nodes[at - cluster_ids.begin()];
    };

    int ident = -1;
    IAnodeFace::pointer iface;
    IBlob::vector blobs;
    SliceList slices;
    for (const auto& bs : m_cache) {
        if (ident < 0) {
            ident = frame_ident(bs);
            log->debug("using ident {} from first blob set frame", ident);
        }
        auto bsblobs = bs->blobs();
        if (!iface && !bsblobs.empty()) {
            iface = bsblobs.front()->face();
        }
        // The set's slice and those of its blobs are both noted, as they need not be the same
        // object.
        slices.add(bs->slice());
        for (const auto& blob : bsblobs) {
            slices.add(blob->slice());
        }
        blobs.insert(blobs.end(), std::make_move_iterator(bsblobs.begin()),
                     std::make_move_iterator(bsblobs.end()));
    }
    log->debug("blobs: ub={} ib={} in {} clusters", ids.size(), blobs.size(), cluster_nodes.size());
    // The cached sets must together hold each blob of the entry, so blob sources that split the
    // entry by views have to be merged upstream.
    if (blobs.size() != ids.size()) {
        raise<ValueError>(
            "blob count mismatch, job is malformed input gives %d, root file gives %d",
            blobs.size(), ids.size());
    }

    size_t n3d = 0;
    for (size_t ind = 0; ind < blobs.size(); ++ind) {
        const auto& blob = blobs[ind];
        const int bid = blob->ident();
        // The ident is used as an index into the entry's list of cluster ids, so it is checked
        // first.
        if (bid < 0 || static_cast<size_t>(bid) >= ids.size()) {
            raise<ValueError>("TamrelClusterSource: blob ident %d is outside the %d blobs of "
                              "entry %d in %s",
                              bid, ids.size(), trees.entry(), trees.filename());
        }
        const int cluster = ids[bid];
        node_t* node = node_of(cluster);
        if (!node) {
            raise<ValueError>("malformed job failed to find cluster node for cluster id %d",
                              cluster);
        }
        // Without a sampler the blob still gets a node, left empty, so that the tree keeps one
        // node per blob.
        if (!m_sampler) {
            node->insert();
            continue;
        }
        PointCloud::DatasetMap pcs;
        // Dead blobs are not sampled: they get their corners in place of 3D points, a zero center
        // and -1 for the four wire values.
        if (!trees.is_live()) {
            Dataset scalar = Aux::make_scalar_dataset(blob, {0, 0, 0}, 0, tick);
            for (const char* name : wire_arrays) {
                scalar.add(name, one_int(-1));
            }
            pcs["scalar"] = std::move(scalar);
            pcs["corner"] = Aux::make_corner_dataset(blob);
        }
        else {
            // The sampler is given the blob's position among the gathered blobs, not its ident.
            auto [points, aux] = m_sampler->sample_blob(blob, static_cast<int>(ind));
            n3d += points.size_major();
            const auto center = Aux::calc_blob_center(points);
            const auto* xs = points.get("x");
            Dataset scalar = Aux::make_scalar_dataset(
                blob, center, xs ? static_cast<int>(xs->size_major()) : 0, tick);
            for (const char* name : wire_arrays) {
                scalar.add(name, one_int(first_int(aux, name)));
            }
            pcs["3d"] = std::move(points);
            pcs["scalar"] = std::move(scalar);
        }
        node->insert(PointCloud::Tree::Points(std::move(pcs)));
    }
    log->debug("sampled {} points over {} blobs", n3d, blobs.size());

    size_t nmatch = 0;
    if (trees.is_live() && !m_light_name.empty()) {
        // This replaces all point clouds of the root, so it has to come before the charge and
        // dead-wire steps that work on the root below.
        root->value.local_pcs() = trees.optical;
        nmatch = trees.cluster_flash.size();
        for (const auto& [cid, findex] : trees.cluster_flash) {
            node_t* node = node_of(cid);
            if (!node) {
                log->warn("flash match of cluster {} in entry {} of {}: the entry has no such "
                          "cluster, skipped",
                          cid, trees.entry(), trees.filename());
                continue;
            }
            const int index = findex == TamrelTTrees::none ? -1 : static_cast<int>(findex);
            node->value.local_pcs()["cluster_scalar"].get("flash")->set_element<int>(0, index);
        }
    }

    std::string datapath = m_datapath;
    if (datapath.find('%') != std::string::npos) {
        // A path "trees/%d/live" with ident 5 becomes "trees/5/live".
        datapath = String::format(datapath, ident);
    }
    // The blobs are done with once their nodes are made: they go before
    // the charge point clouds are, which are as large, and the slices go
    // before the tensors are made, which hold the tree's data a second
    // time.
    m_cache.clear();
    const size_t nblobs = blobs.size();
    // Swapping with a temporary frees the vector's storage as well, which clear() would keep. The
    // count was saved above for the log.
    IBlob::vector().swap(blobs);
    give_back_freed();
    Aux::add_ctpc(*root, slices.sets(), iface, 0, m_time_offset, m_drift_speed, tick,
                  dead_threshold);
    Aux::add_dead_winds(*root, slices.sets(), iface, 0, m_time_offset, m_drift_speed, tick,
                        dead_threshold);
    slices = SliceList();

    for (const auto& [name, ds] : root->value.local_pcs()) {
        log->debug("contains point cloud {} size_major {}", name, ds.size_major());
    }
    const size_t nclusters = cluster_nodes.size();
    // These point into the tree, which is handed over in the next statement; node_of must not be
    // called from here on.
    cluster_nodes.clear();
    auto tensors = Aux::TensorDM::as_tensors(std::move(root), datapath);
    log->debug("made pc-tree ncluster={} nblob={} nmatch={} in {} tensors at {} with ident {} in "
               "call {}",
               nclusters, nblobs, nmatch, tensors.size(), datapath, ident, m_calls);
    outq.push_back(
        Aux::TensorDM::as_tensorset(std::move(tensors), ident, Configuration(Json::objectValue)));
    return true;
}
