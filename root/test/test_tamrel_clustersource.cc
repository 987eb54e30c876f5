/*
 * Drives the TamrelClusterSource component on small ROOT files written on the spot and checks the
 * tensor sets it emits. Blob sets are fed one by one, either made by hand with blob_set or merged
 * from several blob sources by zipped, and a null pointer ends the stream. The node holds the
 * blobs of a frame back until a new frame or the null marker comes, then matches them by ident
 * with one entry of its file. The result is unpacked by tree_of into cluster nodes with blob nodes
 * beneath them. The file has to be written before the node that reads it is configured.
 */
#include "PluginTest.h"
#include "TamrelTestData.h"

#include "VarnexAux/SimpleBlob.h"
#include "VarnexAux/SimpleFrame.h"
#include "VarnexAux/TensorDM.h"
#include "VarnexIface/IAnodePlane.h"
#include "VarnexIface/IBlobSampler.h"
#include "VarnexIface/IBlobSetSource.h"
#include "VarnexIface/IBlobTensoring.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexUtil/NamedFactory.h"

#include <gmock/gmock.h>

#include <map>

using namespace Varnex;
using namespace Varnex::Root::Test;
using PointCloud::Tree::node_t;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class TamrelClusterSource : public InTempDir {};

namespace {

    template <class I>
    std::shared_ptr<I> configured(const std::string& type, const Configuration& overlay,
                                  std::string name = "")
    {
        // A caller that does not choose a name gets a fresh one, so that an instance made earlier,
        // with its own settings and place in the file, is not configured again.
        if (name.empty()) {
            name = fresh_name();
        }
        auto cfg = Factory::lookup<IConfigurable>(type, name);
        cfg->configure(update(cfg->default_configuration(), overlay));
        return Factory::lookup<I>(type, name);
    }

    IAnodeFace::pointer face() { return Factory::lookup_tn<IAnodePlane>("AnodePlane")->faces()[0]; }

    // Blob sets of one frame holding blobs of the given idents.
    IBlobSet::pointer blob_set(int frame_ident, std::vector<int> idents, int tsid = 0)
    {
        auto frame = std::make_shared<Aux::SimpleFrame>(frame_ident);
        auto slice = std::make_shared<Aux::SimpleSlice>(frame, tsid, tsid * 2000.0, 2000.0);
        auto bs = std::make_shared<Aux::SimpleBlobSet>(tsid, slice);
        for (int id : idents) {
            // The blob gets an empty shape, which is enough here: the nodes fed with these sets
            // have no sampler, so only the ident matters, as the index of a blob in the file's
            // entry.
            bs->insert(
                std::make_shared<Aux::SimpleBlob>(id, 1.0f, 0.0f, RayGrid::Blob(), slice, face()));
        }
        return bs;
    }

    // The blob sets of every view of a kind, zipped by hand step by step.
    IBlobSet::vector zipped(const std::string& file, const std::string& kind)
    {
        std::vector<std::shared_ptr<IBlobSetSource>> sources;
        // Live blobs come in four views, the three-plane one included, dead blobs in pairs of
        // planes only. The order of the views is the order in which blobs enter each merged set.
        for (const char* views : kind == "live" ? std::vector<const char*>{"UVW", "UV", "VW", "UW"}
                                                : std::vector<const char*>{"VW", "UW", "UV"}) {
            Configuration cfg;
            cfg["input"] = file;
            cfg["kind"] = kind;
            cfg["views"] = views;
            Factory::lookup_tn<IAnodePlane>("AnodePlane");
            sources.push_back(configured<IBlobSetSource>("TamrelBlobSource", cfg));
        }
        IBlobSet::vector out;
        while (true) {
            IBlobSet::vector step;
            for (auto& s : sources) {
                // The sources advance in lockstep, one set each per step. Each must return true on
                // every call, also on the one that hands out its null end marker.
                IBlobSet::pointer bs;
                EXPECT_TRUE((*s)(bs));
                step.push_back(bs);
            }
            // The first source alone decides the end, so all sources must give the same number of
            // sets: the merge below reads every pointer of the step.
            if (!step[0]) {
                return out;
            }
            // Ident and slice are taken from the first view, so the sets of one step must describe
            // the same slice.
            auto merged = std::make_shared<Aux::SimpleBlobSet>(step[0]->ident(), step[0]->slice());
            for (const auto& bs : step) {
                for (const auto& b : bs->blobs()) {
                    merged->insert(b);
                }
            }
            out.push_back(merged);
        }
    }

    // What feed got out of a node: the tensor sets without the closing null, and the node's return
    // value for the marker.
    struct Run {
        std::vector<ITensorSet::pointer> sets;
        bool ok{true};
    };

    // Feeds the blob sets and a final marker; the marker itself is checked.
    Run feed(IBlobTensoring& node, const IBlobSet::vector& sets)
    {
        Run run;
        IBlobTensoring::output_queue outq;
        for (const auto& bs : sets) {
            EXPECT_TRUE(node(bs, outq));
        }
        // The return value is kept, not checked here, so that a test can judge for itself how the
        // last flush went.
        run.ok = node(nullptr, outq);
        EXPECT_FALSE(outq.empty());
        EXPECT_EQ(outq.back(), nullptr);
        // Dropping the passed-on null leaves one element per flushed frame, so tests can index
        // sets by event.
        outq.pop_back();
        run.sets.assign(outq.begin(), outq.end());
        return run;
    }

    // Rebuilds the tree from the flat tensors, so a test sees what a consumer of the tensor set
    // would see. The caller owns the tree; its child nodes live only as long as it does.
    std::unique_ptr<node_t> tree_of(const ITensorSet::pointer& ts)
    {
        return Aux::TensorDM::as_pctree(*ts->tensors());
    }

    // Takes the first element of the array, so it suits clouds with one row per node. The cloud
    // and the array must exist.
    int scalar_int(const node_t& node, const char* ds, const char* name)
    {
        return node.value.local_pcs().at(ds).get(name)->element<int>(0);
    }

    Configuration input(const std::string& file)
    {
        Configuration cfg;
        cfg["input"] = file;
        return cfg;
    }

}  // namespace

TEST_F(TamrelClusterSource, FlushesOnANewFrameAndAtTheEnd)
{
    write_tamrel("f.root", small_content(2));
    auto node = configured<IBlobTensoring>("TamrelClusterSource", input("f.root"));
    IBlobTensoring::output_queue outq;
    // Frame 5 arrives in two halves. Nothing may come out after either of them, since only the
    // next frame shows that frame 5 is complete.
    EXPECT_TRUE((*node)(blob_set(5, {0, 1}), outq));
    EXPECT_TRUE((*node)(blob_set(5, {2, 3}), outq));
    EXPECT_TRUE(outq.empty());
    // The idents run backwards here, so the tree check below, the same for both frames, holds only
    // if blobs are grouped by ident and not by arrival.
    EXPECT_TRUE((*node)(blob_set(7, {3, 2, 1, 0}), outq));
    ASSERT_EQ(outq.size(), 1u);
    EXPECT_EQ(outq[0]->ident(), 5);
    // A null JSON value counts as empty too, so isObject is what tells an empty object from no
    // metadata.
    EXPECT_TRUE(outq[0]->metadata().isObject() && outq[0]->metadata().empty());
    // The marker flushes frame 7 and is then passed on itself, which takes the queue from one
    // element to three.
    EXPECT_TRUE((*node)(nullptr, outq));
    ASSERT_EQ(outq.size(), 3u);
    EXPECT_EQ(outq[1]->ident(), 7);
    EXPECT_EQ(outq[2], nullptr);

    // Clusters 7, 3, 7, 12 give nodes 3, 7, 12, each blob under its own.
    for (const auto& ts : {outq[0], outq[1]}) {
        const auto tree = tree_of(ts);
        ASSERT_EQ(tree->children().size(), 3u);
        std::vector<int> idents, nblobs;
        for (const auto& c : tree->children()) {
            idents.push_back(scalar_int(*c, "cluster_scalar", "ident"));
            EXPECT_EQ(scalar_int(*c, "cluster_scalar", "flash"), -1);
            nblobs.push_back(c->children().size());
            for (const auto& b : c->children()) {
                EXPECT_TRUE(b->value.local_pcs().empty());  // no sampler
            }
        }
        EXPECT_THAT(idents, ElementsAre(3, 7, 12));
        // Cluster 7 owns blobs 0 and 2, hence the 2 in the middle.
        EXPECT_THAT(nblobs, ElementsAre(1, 2, 1));
        // Flash data needs the light setting, which is not given; the other two clouds are there
        // without being asked for.
        EXPECT_FALSE(tree->value.local_pcs().count("flash"));
        EXPECT_TRUE(tree->value.local_pcs().count("ctpc_f0p0"));
        EXPECT_TRUE(tree->value.local_pcs().count("dead_winds_f0p2"));
    }
}

TEST_F(TamrelClusterSource, EachFlushConsumesOneEntry)
{
    write_tamrel("f.root", small_content(1));
    auto node = configured<IBlobTensoring>("TamrelClusterSource", input("f.root"));
    IBlobTensoring::output_queue outq;
    // The entry has four blobs, the marker brings none.
    try {
        (*node)(nullptr, outq);
        FAIL();
    }
    catch (const ValueError& err) {
        EXPECT_EQ(errmsg_of(err),
                  "blob count mismatch, job is malformed input gives 0, root file gives 4");
    }
    ::testing::internal::CaptureStderr();
    // Removes whatever the throwing call may have queued, so that the size check below counts the
    // next call's output alone.
    outq.clear();
    // The failed flush used up the only entry, so this one finds none: it returns false, yet the
    // null marker still goes out.
    EXPECT_FALSE((*node)(nullptr, outq));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(said, HasSubstr("failed to load tamrel cluster event at call 0: no entry is "
                                "left in "));
    EXPECT_THAT(said, HasSubstr("f.root\n"));
    ASSERT_EQ(outq.size(), 1u);
    EXPECT_EQ(outq[0], nullptr);
    // A new frame that finds no entry is refused and not cached; the used-up
    // input, said once already, is not said again for each later call.
    ::testing::internal::CaptureStderr();
    // Frame 1 is accepted because nothing is waiting to be flushed. Frame 2 calls for the flush of
    // frame 1, which needs an entry and fails.
    EXPECT_TRUE((*node)(blob_set(1, {0}), outq));
    EXPECT_FALSE((*node)(blob_set(2, {0}), outq));
    EXPECT_FALSE((*node)(blob_set(3, {0}), outq));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::Not(HasSubstr("failed to load")));
}

TEST_F(TamrelClusterSource, DataPathsAndBadSettings)
{
    auto content = small_content(1);
    // With run 0 the packed ident (run << 16) | event is 42 as well, equal to the frame ident fed
    // below.
    content.events[0].run = 0;
    content.events[0].event = 42;
    write_tamrel("f.root", content);
    struct Case {
        const char* datapath;
        const char* expect;
    };
    // A null datapath means the setting is left out, which tests the default. A path without a
    // conversion is used as it stands, and %05d pads 42 to 00042.
    for (const auto& c : {Case{nullptr, "pointtrees/42/tamrel"}, Case{"fixed/path", "fixed/path"},
                          Case{"ev-%05d", "ev-00042"}}) {
        Configuration cfg = input("f.root");
        if (c.datapath) {
            cfg["datapath"] = c.datapath;
        }
        // Each case makes a new node, which starts again at the first entry, so one entry serves
        // all three.
        auto node = configured<IBlobTensoring>("TamrelClusterSource", cfg);
        const auto run = feed(*node, {blob_set(42, {0, 1, 2, 3})});
        ASSERT_EQ(run.sets.size(), 1u);
        EXPECT_EQ(run.sets[0]->ident(), 42);
        const auto& md = run.sets[0]->tensors()->front()->metadata();
        EXPECT_EQ(md["datatype"].asString(), "pctree");
        EXPECT_EQ(md["datapath"].asString(), c.expect);
    }

    // Configures with cfg as given, not laid over the defaults as configured does, so the empty
    // object in the last check really lacks its input.
    auto message = [&](Configuration cfg) {
        try {
            Factory::lookup<IConfigurable>("TamrelClusterSource", fresh_name())->configure(cfg);
        }
        catch (const Exception& err) {
            return errmsg_of(err);
        }
        return std::string("no error");
    };
    Configuration kind = input("f.root"), path = input("f.root"), sampler = input("f.root");
    kind["kind"] = "alive";
    // Wrong on two counts: two conversions where one is wanted, and neither takes an integer.
    path["datapath"] = "%s-%s";
    // Well formed, but no such sampler was made, so the lookup has to fail while configuring and
    // not at the first blob.
    sampler["sampler"] = "BlobSampler:never-made";
    EXPECT_THAT(message(kind), HasSubstr("\"kind\" must be \"live\" or \"dead\", got \"alive\""));
    EXPECT_THAT(message(path), HasSubstr("\"datapath\" \"%s-%s\" must take one integer"));
    EXPECT_THAT(message(sampler), HasSubstr("never-made"));
    EXPECT_EQ(message(Configuration(Json::objectValue)), "TamrelClusterSource: input is required");
}

TEST_F(TamrelClusterSource, BlobIdentsMustIndexTheEntrysBlobs)
{
    write_tamrel("f.root", small_content(1));
    auto node = configured<IBlobTensoring>("TamrelClusterSource", input("f.root"));
    IBlobTensoring::output_queue outq;
    (*node)(blob_set(5, {0, 1, 2, 4}), outq);
    // Four blobs for an entry of four pass the count check, so it is ident 4, one past the last
    // valid 3, that must be refused. That happens at the flush; the call before only stores the
    // set.
    try {
        (*node)(nullptr, outq);
        FAIL();
    }
    catch (const ValueError& err) {
        EXPECT_THAT(errmsg_of(err),
                    HasSubstr("blob ident 4 is outside the 4 blobs of entry 0 in f.root"));
    }
}

TEST_F(TamrelClusterSource, LiveBlobsSampledWithFlashesAndOpticalData)
{
    RealisticPlan plan;
    plan.nevents = 2;
    auto content = realistic(plan);
    // A match of a cluster this event does not have.
    content.matches.push_back({plan.run, plan.subrun, plan.first_event, 99999, 0});
    write_tamrel("f.root", content);
    Configuration scfg;
    const std::string sampler = "BlobSampler:" + fresh_name();
    // The setting wants type and name joined while configured wants the bare name, so the pair is
    // split again. The sampler must exist before the node is configured, which looks it up.
    configured<IBlobSampler>("BlobSampler", scfg, String::parse_pair(sampler).second);
    Configuration cfg = input("f.root");
    cfg["sampler"] = sampler;
    cfg["light"] = "light";
    auto node = configured<IBlobTensoring>("TamrelClusterSource", cfg);
    // The blob sources read the same file as the node, so their frames and blob idents line up
    // with the entries the node steps through.
    const auto sets = zipped("f.root", "live");
    ::testing::internal::CaptureStderr();
    const auto run = feed(*node, sets);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("flash match of cluster 99999 in entry 0 of f.root: the entry has no "
                          "such cluster, skipped"));
    ASSERT_TRUE(run.ok);
    ASSERT_EQ(run.sets.size(), 2u);

    for (int iev = 0; iev < 2; ++iev) {
        const auto& ev = content.events[iev];
        // Run 5 and event 7, for example, give 5 * 65536 + 7 = 327687.
        EXPECT_EQ(run.sets[iev]->ident(), (plan.run << 16) | ev.event);
        std::map<int, int> per_parent;
        for (const auto& b : ev.live) {
            ++per_parent[b.parent];
        }
        std::map<int, int> flash_of;  // parent -> flash index (= flash id here)
        for (const auto& m : content.matches) {
            // The extra match of cluster 99999 is of this event but has no blobs, so it is left
            // out here as the node must leave it out.
            if (m.event == ev.event && per_parent.count(m.cluster)) {
                flash_of[m.cluster] = m.flash_id;
            }
        }
        const auto tree = tree_of(run.sets[iev]);
        for (const char* name : {"light", "flash", "flashlight", "ctpc_f0p1", "dead_winds_f0p0"}) {
            EXPECT_TRUE(tree->value.local_pcs().count(name)) << name;
        }
        EXPECT_EQ(tree->value.local_pcs().at("flash").size_major(), 3u);
        ASSERT_EQ(tree->children().size(), per_parent.size());
        // The map runs through parents in ascending order, the order wanted of the cluster nodes.
        // The iterator cannot pass the end, as the sizes were just asserted equal.
        auto expect = per_parent.begin();
        for (const auto& c : tree->children()) {
            const int cid = scalar_int(*c, "cluster_scalar", "ident");
            EXPECT_EQ(cid, expect->first);
            EXPECT_EQ(static_cast<int>(c->children().size()), expect->second);
            EXPECT_EQ(scalar_int(*c, "cluster_scalar", "flash"),
                      flash_of.count(cid) ? flash_of[cid] : -1);
            for (const auto& b : c->children()) {
                const auto& pcs = b->value.local_pcs();
                ASSERT_EQ(pcs.size(), 2u);
                const auto& pts = pcs.at("3d");
                const auto& scalar = pcs.at("scalar");
                EXPECT_GT(pts.size_major(), 0u);
                EXPECT_EQ(scalar.get("npoints")->element<int>(0),
                          static_cast<int>(pts.size_major()));
                EXPECT_GE(scalar.get("min_wire_interval")->element<int>(0), 1);
                EXPECT_EQ(scalar.keys().back(), "min_wire_type");
            }
            ++expect;
        }
    }
}

TEST_F(TamrelClusterSource, DeadBlobsCarryCorners)
{
    RealisticPlan plan;
    plan.nevents = 1;
    write_tamrel("f.root", realistic(plan));
    const std::string sampler = fresh_name();
    configured<IBlobSampler>("BlobSampler", Configuration(), sampler);
    Configuration cfg = input("f.root");
    cfg["sampler"] = "BlobSampler:" + sampler;
    cfg["kind"] = "dead";
    cfg["light"] = "light";  // optical data is for live blobs only
    auto node = configured<IBlobTensoring>("TamrelClusterSource", cfg);
    const auto run = feed(*node, zipped("f.root", "dead"));
    ASSERT_EQ(run.sets.size(), 1u);
    const auto tree = tree_of(run.sets[0]);
    // Each dead blob forms a cluster of its own, so the loop below finds one blob under each
    // cluster.
    EXPECT_EQ(tree->children().size(), 3u * plan.dead_groups);
    EXPECT_FALSE(tree->value.local_pcs().count("flash"));
    for (const auto& c : tree->children()) {
        ASSERT_EQ(c->children().size(), 1u);
        const auto& pcs = c->children()[0]->value.local_pcs();
        EXPECT_EQ(pcs.at("scalar").get("max_wire_type")->element<int>(0), -1);
        // Dead blobs are not sampled: the point count is 0, the wire type -1, and corners stand in
        // for points, at least the three that an area needs.
        EXPECT_EQ(pcs.at("scalar").get("npoints")->element<int>(0), 0);
        EXPECT_GE(pcs.at("corner").size_major(), 3u);
    }
}
