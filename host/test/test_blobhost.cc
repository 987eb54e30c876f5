/*
 * Tests the nodes that sample points from blobs, merge blob sets and store tensor sets in an
 * archive, and the conversion of point cloud trees to tensors and back. Small helpers make the
 * blobs, on one shared anode face, and the tensor sets; nodes are then called directly or, for the
 * merge, also run in a graph between a toy source and sink. The archive tests work on real files
 * in the temporary directory, and a sink has to be finalized or destroyed before its file counts
 * as finished.
 */
#include "Graph.h"

#include "VarnexAux/SimpleBlob.h"
#include "VarnexAux/SimpleFrame.h"
#include "VarnexAux/SimpleTensor.h"
#include "VarnexAux/TensorDM.h"
#include "VarnexAux/TensorFile.h"
#include "VarnexHost/AnodePlane.h"
#include "VarnexHost/BlobSampler.h"
#include "VarnexHost/BlobSetMerge.h"
#include "VarnexHost/TensorSetFileSink.h"
#include "VarnexIface/ISourceNode.h"
#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/Logging.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace Varnex;

namespace {

    // The static anode is built at the first call and kept, so the blobs of these tests share one
    // face and one ray grid.
    IAnodeFace::pointer default_face()
    {
        static auto anode = std::make_shared<Host::AnodePlane>();
        return anode->faces()[0];
    }

    // The pairs bound the strips of layers 2, 3 and 4; layers 0 and 1 get the same strip in each
    // blob. A pair is half open: {1195, 1205} spans 10 wires. The start is that of the slice, from
    // which the sampler derives the drift position.
    IBlob::pointer blob(std::pair<int, int> u, std::pair<int, int> v, std::pair<int, int> w,
                        int frame = 1, double start = 2000)
    {
        auto face = default_face();
        RayGrid::Blob shape;
        shape.add(face->raygrid(), {0, {0, 1}});
        shape.add(face->raygrid(), {1, {0, 1}});
        shape.add(face->raygrid(), {2, u});
        shape.add(face->raygrid(), {3, v});
        shape.add(face->raygrid(), {4, w});
        auto slice = std::make_shared<Aux::SimpleSlice>(std::make_shared<Aux::SimpleFrame>(frame),
                                                        0, start, 2000.0);
        return std::make_shared<Aux::SimpleBlob>(0, 1.0f, 0.0f, shape, slice, face);
    }

    // The same blob is inserted nblobs times, so only the count tells sets apart. The slice comes
    // from that blob even when nblobs is 0, so an empty set still knows its frame.
    IBlobSet::pointer set_of(int frame, int nblobs)
    {
        auto b = blob({1199, 1202}, {1199, 1202}, {1727, 1730}, frame);
        auto bs = std::make_shared<Aux::SimpleBlobSet>(frame * 10, b->slice());
        for (int k = 0; k < nblobs; ++k) {
            bs->insert(b);
        }
        return bs;
    }

}  // namespace

TEST(BlobSampler, PointsLieInsideEveryStripAtTheSliceDriftPosition)
{
    Host::BlobSampler sampler;
    Configuration cfg;
    cfg["time_offset"] = -1000.0;
    cfg["drift_speed"] = 0.5;
    sampler.configure(cfg);
    auto b = blob({1195, 1205}, {1197, 1203}, {1727, 1731});
    auto [pts, aux] = sampler.sample_blob(b);
    // Without a point the loop below would pass having checked nothing, and element 0 could not be
    // read.
    ASSERT_GT(pts.size_major(), 0u);
    const auto& coords = b->face()->raygrid();
    const auto ys = pts.get("y")->elements<double>(), zs = pts.get("z")->elements<double>();
    for (size_t i = 0; i < ys.size(); ++i) {
        for (const auto& s : b->shape().strips()) {
            // The strips include the two of layers 0 and 1. The tolerance accepts a point that
            // rounding puts just outside an edge.
            EXPECT_TRUE(RayGrid::in_strip(coords, s, {ys[i], zs[i]}, 1e-9)) << i;
        }
    }
    // The slice start plus the time offset, times the drift speed: (2000 - 1000) * 0.5 = 500.
    EXPECT_DOUBLE_EQ(pts.get("x")->element<double>(0), (2000 - 1000) * 0.5);
    // The u strip is the widest with 1205 - 1195 = 10 wires, the w strip the narrowest with 1731 -
    // 1727 = 4, and v lies between with 6. Types count from u = 0 to w = 2, leaving out layers 0
    // and 1.
    EXPECT_EQ(aux.get("max_wire_interval")->element<int>(0), 10);
    EXPECT_EQ(aux.get("max_wire_type")->element<int>(0), 0);
    EXPECT_EQ(aux.get("min_wire_interval")->element<int>(0), 4);
    EXPECT_EQ(aux.get("min_wire_type")->element<int>(0), 2);
}

TEST(BlobSetMerge, ZipsInStepAndRefusesInputsOutOfStep)
{
    Host::BlobSetMerge merge;
    Configuration cfg;
    cfg["multiplicity"] = 3;
    merge.configure(cfg);
    // The multiplicity sets the number of input ports.
    EXPECT_EQ(merge.input_types().size(), 3u);
    IBlobSet::pointer out;
    // A set without blobs is ordinary input, not an end of stream: the blobs add up to 1 + 2 + 0 =
    // 3, and the output keeps the ident the inputs share, 1 * 10.
    ASSERT_TRUE(merge({set_of(1, 1), set_of(1, 2), set_of(1, 0)}, out));
    EXPECT_EQ(out->ident(), 10);
    EXPECT_EQ(out->blobs().size(), 3u);
    // Null on all three ports is the end of the stream, and the call still returns true. The set
    // left in out by the call before must be overwritten.
    ASSERT_TRUE(merge({nullptr, nullptr, nullptr}, out));
    EXPECT_EQ(out, nullptr);
    // A stream that ends on one port only is refused, and so is a set of another frame.
    EXPECT_THROW(merge({set_of(1, 1), nullptr, set_of(1, 1)}, out), ValueError);
    EXPECT_THROW(merge({set_of(1, 1), set_of(2, 1), set_of(1, 1)}, out), ValueError);
    cfg["multiplicity"] = 0;
    EXPECT_THROW(merge.configure(cfg), ValueError);
}

namespace {

    // A source of n like sets, then one null, then false, which is the order the graph accepts
    // from a stream that has ended.
    class Count : public ISourceNode<IBlobSet> {
       public:
        explicit Count(int n, int frame)
          : m_left(n)
          , m_frame(frame)
        {
        }
        bool operator()(output_pointer& out) override
        {
            if (m_left < 0) {
                return false;
            }
            // With n = 3 the sets go out at 3, 2 and 1; at 0 the null goes out and the decrement
            // leaves -1, so that the next call returns false.
            out = m_left-- ? set_of(m_frame, 1) : nullptr;
            return true;
        }

       private:
        int m_left, m_frame;
    };

    // Nulls are kept too, so a stream of n sets shows up as n + 1 entries.
    class Collect : public ISinkNode<IBlobSet> {
       public:
        bool operator()(const input_pointer& in) override
        {
            got.push_back(in);
            return true;
        }
        IBlobSet::vector got;
    };

}  // namespace

TEST(Graph, FanInTakesOneItemOfEveryPort)
{
    // Left unconfigured, the merge has two ports, both joined below.
    auto merge = std::make_shared<Host::BlobSetMerge>();
    auto sink = std::make_shared<Collect>();
    Host::Graph g;
    const auto a = g.add_node("a", std::make_shared<Count>(3, 1));
    const auto b = g.add_node("b", std::make_shared<Count>(3, 1));
    const auto m = g.add_node("merge", merge);
    const auto s = g.add_node("sink", sink);
    g.connect(a, m, 0);
    g.connect(b, m, 1);
    g.connect(m, s);
    g.run();
    // Three merged sets and the end of the stream. Each merged set has one blob from either
    // source; had the merge been called per edge, there would be more entries.
    ASSERT_EQ(sink->got.size(), 4u);
    EXPECT_EQ(sink->got[0]->blobs().size(), 2u);
    EXPECT_EQ(sink->got[3], nullptr);

    Host::Graph half;
    const auto only = half.add_node("a", std::make_shared<Count>(1, 1));
    const auto m2 = half.add_node("merge", std::make_shared<Host::BlobSetMerge>());
    // Joining only port 1 is accepted here, as edges may come in any order; the gap at port 0 is
    // found when the run starts.
    half.connect(only, m2, 1);
    try {
        half.run();
        FAIL();
    }
    catch (const ValueError& err) {
        EXPECT_EQ(errmsg_of(err), "fan-in merge: port 0 has 0 incoming edge(s), it needs one");
    }
}

TEST(TensorSetFileSink, WritesTreesThatReadBackAndRejectsBrokenFiles)
{
    const auto path = (std::filesystem::temp_directory_path() / "varnex-tensorsets.npz").string();
    PointCloud::Tree::node_t root;
    auto* c = root.insert();
    PointCloud::Dataset ds;
    // Added before "a" on purpose: the keys read back must be in order of insertion, not sorted.
    ds.add("b", PointCloud::Array(std::vector<int>{3, -1}));
    ds.add("a", PointCloud::Array(std::vector<double>{0.5, 1e300}));
    c->value.local_pcs()["pc"] = ds;
    c->insert();
    root.insert();
    {
        // This scope destroys the sink, which completes the archive without a call to finalize,
        // before the file is read.
        Host::TensorSetFileSink sink;
        Configuration cfg;
        cfg["filename"] = path;
        sink.configure(cfg);
        for (int ident : {4, 9}) {
            // The path carries the ident because as_pctree is later given the same path, "p/9", to
            // find the tree among the tensors.
            sink(Aux::TensorDM::as_tensorset(
                Aux::TensorDM::as_tensors(root, "p/" + std::to_string(ident)), ident));
        }
        sink(nullptr);
        // After a marker the archive grows again and is whole at the end.
        sink(Aux::TensorDM::as_tensorset(Aux::TensorDM::as_tensors(root, "p/11"), 11));
    }
    const auto sets = Aux::read_tensor_file(path);
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[2]->ident(), 11);
    const auto back = Aux::TensorDM::as_pctree(*sets[1]->tensors(), "p/9");
    ASSERT_EQ(back->children().size(), 2u);
    EXPECT_EQ(back->children()[0]->children().size(), 1u);
    const auto& pc = back->children()[0]->value.local_pcs().at("pc");
    EXPECT_EQ(pc.keys(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(pc.get("b")->elements<int>(), (std::vector<int>{3, -1}));
    // 1e300 does not fit in a float, so a narrowing on the way to the file and back would show.
    EXPECT_EQ(pc.get("a")->elements<double>(), (std::vector<double>{0.5, 1e300}));

    // Cut short, or one byte changed: named errors, no crash.
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The cuts leave an empty file, a piece of the first member's header, half the archive, and
    // all but the last byte. A zip archive has its directory at the end, so losing even that one
    // byte must be noticed.
    for (size_t cut : {size_t(0), size_t(10), bytes.size() / 2, bytes.size() - 1}) {
        // The temporary stream is closed at the end of this statement, so the bytes are on file
        // before the read below.
        std::ofstream(path, std::ios::binary) << bytes.substr(0, cut);
        EXPECT_THROW(Aux::read_tensor_file(path), IOError) << cut;
    }
    std::string spoiled = bytes;
    // XOR with a nonzero value changes the byte whatever it was. The length and the directory stay
    // as they were, so only a check of the member's content can notice it.
    spoiled[bytes.find("NUMPY") + 20] ^= 0x55;  // inside a member
    std::ofstream(path, std::ios::binary) << spoiled;
    EXPECT_THROW(Aux::read_tensor_file(path), IOError);
    std::remove(path.c_str());
}

namespace {

    // What this process has handed to write() so far, in bytes: a count
    // of the work a writer does that no timing can blur.
    long long bytes_written()
    {
        std::ifstream io("/proc/self/io");
        std::string key;
        long long value = -1;
        // The file has a name ending in a colon and a number on each line. If it could not be
        // opened, the first extraction fails and the result is -1, which callers must test for.
        while (io >> key >> value) {
            if (key == "wchar:") {
                return value;
            }
        }
        return -1;
    }

    // A small tree, so that the archive's directory weighs as much as its
    // members, as in a job of many small events.
    ITensorSet::pointer small_set(int ident)
    {
        PointCloud::Tree::node_t root;
        PointCloud::Dataset ds;
        // The first value depends on the ident, so different sets have different content.
        ds.add("x", PointCloud::Array(std::vector<double>{0.5 * ident, 1.5}));
        root.insert()->value.local_pcs()["3d"] = ds;
        return Aux::TensorDM::as_tensorset(
            Aux::TensorDM::as_tensors(root, "p/" + std::to_string(ident)), ident);
    }

    std::string file_bytes(const std::string& path)
    {
        // A file that cannot be opened reads as an empty string.
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

}  // namespace

// A job of many events, each ended by a marker: after each marker the
// archive opens as it stands, with our reader and with Python's zipfile;
// all the markers together cost about one directory, not one per event;
// at the job's end the archive is what one close after the last set gives.
TEST(TensorSetFileSink, EachMarkerCostsWhatCameSinceAndTheEndIsCompact)
{
    const auto dir = std::filesystem::temp_directory_path() / "varnex-tensorsets-long";
    // Snapshots left by an interrupted run would make copy_file throw below, since it does not
    // overwrite by default.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "sets.npz").string(), once = (dir / "once.npz").string();
    const int nsets = 200;
    std::vector<ITensorSet::pointer> sets;
    for (int i = 0; i < nsets; ++i) {
        sets.push_back(small_set(i));
    }
    // Log output goes through write() as well and would be counted, so it is turned down before
    // the first reading. The level stays so afterwards.
    Log::set_level(spdlog::level::warn);

    const long long floor_start = bytes_written();
    {
        // The floor is the cost of writing the sets with one close. The scope ends the writer
        // before the second reading, so its directory is counted.
        Aux::TensorFileWriter writer(once);
        for (const auto& ts : sets) {
            writer.write(*ts);
        }
    }
    const long long floor_bytes = bytes_written() - floor_start;

    Host::TensorSetFileSink sink;
    Configuration cfg;
    cfg["filename"] = path;
    sink.configure(cfg);
    const long long sink_start = bytes_written();
    for (const auto& ts : sets) {
        sink(ts);
        sink(nullptr);
    }
    // Finalizing comes before the reading, so the cost of the final compact directory is included,
    // and before the file is compared below.
    sink.finalize();
    const long long sink_bytes = bytes_written() - sink_start;
    // Without the counter both differences are 0, and the bound below, 0 < 0, would fail without
    // having measured anything.
    if (floor_start < 0) {
        GTEST_SKIP() << "no /proc/self/io to count the bytes written";
    }
    // Rewriting the whole directory at each marker writes about 35 times
    // the floor here; room left before the directory keeps it near once.
    EXPECT_LT(sink_bytes, 3 * floor_bytes) << "floor " << floor_bytes;
    // Equal bytes, not just equal sets: the room left before the directory while the job ran must
    // be gone.
    EXPECT_EQ(file_bytes(path), file_bytes(once));

    // Snapshots after some markers, read as they are.
    Host::TensorSetFileSink again;
    // A new sink on the same path starts the archive over; the counts below would be too high if
    // sets of the finalized one remained.
    again.configure(cfg);
    std::string names;
    for (int i = 0; i < nsets; ++i) {
        again(sets[i]);
        // The first two markers, one in the middle and the last. Index 57 is the 58th set, so its
        // snapshot is called after-58.npz, and the script below takes the expected count from that
        // name.
        if (i == 0 || i == 1 || i == 57 || i == nsets - 1) {
            again(nullptr);
            const auto snap = (dir / ("after-" + std::to_string(i + 1) + ".npz")).string();
            // The sink is still open here, so the copy holds just what the marker has brought to
            // the file.
            std::filesystem::copy_file(path, snap);
            EXPECT_EQ(Aux::read_tensor_file(snap).size(), size_t(i + 1)) << i;
            names += " " + snap;
        }
        else {
            again(nullptr);
        }
    }
#ifdef VARNEX_PYTHON
    // testzip gives None when the checksum of each member holds. A set has one metadata file of
    // its own, whose name lacks "tensor_", so counting those counts the sets; a failed assertion
    // makes the exit status nonzero.
    const std::string check =
        std::string(VARNEX_PYTHON) +
        " -c 'import sys, zipfile\n"
        "for p in sys.argv[1:]:\n"
        "    z = zipfile.ZipFile(p)\n"
        "    assert z.testzip() is None, p\n"
        "    n = sum(1 for m in z.namelist() if m.endswith(\"_metadata.json\")\n"
        "            and \"tensor_\" not in m)\n"
        "    assert n == int(p.split(\"after-\")[1].split(\".\")[0]), (p, n)\n'" +
        names;
    EXPECT_EQ(std::system(check.c_str()), 0) << check;
#endif
    again.finalize();
    EXPECT_EQ(file_bytes(path), file_bytes(once));
    std::filesystem::remove_all(dir);
}

// A set the archive cannot hold is refused before any of its members goes
// in: the archive still holds whole sets only.
TEST(TensorSetFileSink, RefusedSetLeavesNoPartOfIt)
{
    const auto path = (std::filesystem::temp_directory_path() / "varnex-refused.npz").string();
    const int i4[2] = {1, 2};
    // The short tensor is the one refused. It comes second, so that a writer checking each tensor
    // only as it writes it would already have put the first one in the archive.
    const short odd[2] = {3, 4};
    auto tensors = std::make_shared<ITensor::vector>();
    tensors->push_back(std::make_shared<Aux::SimpleTensor>(ITensor::shape_t{2}, i4));
    tensors->push_back(std::make_shared<Aux::SimpleTensor>(ITensor::shape_t{2}, odd));
    {
        Host::TensorSetFileSink sink;
        Configuration cfg;
        cfg["filename"] = path;
        sink.configure(cfg);
        sink(small_set(1));
        EXPECT_THROW(sink(std::make_shared<Aux::SimpleTensorSet>(2, Configuration(), tensors)),
                     ValueError);
        // The sink must stay usable after a refusal: set 3 goes in behind set 1.
        sink(small_set(3));
        sink(nullptr);
        sink.finalize();
    }
    const auto sets = Aux::read_tensor_file(path);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[1]->ident(), 3);
    std::remove(path.c_str());
}

// A tree becomes one tensor per dataset and per array, whose metadata says
// where in the tree it belongs; the consuming form gives the same tensors.
TEST(TensorDM, TreeTensorsCarryTheirPlaceAndElementsWhetherTheTreeIsKeptOrConsumed)
{
    // Makes a fresh tree for each call, since the consuming form takes ownership of its tree. The
    // three nodes form a chain and cover two kinds of emptiness: a dataset without arrays and an
    // array without elements.
    auto make = [] {
        auto root = std::make_unique<PointCloud::Tree::node_t>();
        PointCloud::Dataset ds;
        ds.add("b", PointCloud::Array(std::vector<int>{3, -1}));
        ds.add("a", PointCloud::Array(std::vector<double>{0.5, 1e300}));
        root->value.local_pcs()["pc"] = ds;
        auto* child = root->insert();
        PointCloud::Dataset one;
        one.add("n", PointCloud::Array(std::vector<std::int64_t>{-7}));
        one.add("f", PointCloud::Array(std::vector<float>{2.5f}));
        one.add("u", PointCloud::Array(std::vector<std::uint8_t>{9}));
        child->value.local_pcs()["scalar"] = one;
        child->value.local_pcs()["none"] = PointCloud::Dataset();
        PointCloud::Dataset empty_arrays;
        empty_arrays.add("x", PointCloud::Array(std::vector<double>{}));
        child->insert()->value.local_pcs()["3d"] = empty_arrays;
        return root;
    };
    const auto root = make();
    const auto kept = Aux::TensorDM::as_tensors(*root, "p/3");
    const auto consumed = Aux::TensorDM::as_tensors(make(), "p/3");

    // The count is the tensor's only dimension, so its size in bytes is esize * count.
    struct Want {
        const char* metadata;
        const std::type_info& type;
        size_t esize, count;
    };
    // The number in a path counts nodes from the root down, so the grandchild is 2, not 1/0. The
    // first tensor has one entry per node, 3 here. Datasets of a node come sorted by name, "none"
    // before "scalar" though added after it, while arrays keep their order of insertion. A
    // dataset's own tensor has no elements.
    const Want want[] = {
        {R"({"datapath":"p/3","datatype":"pctree"})", typeid(std::int32_t), 4, 3},
        {R"({"arrays":["b","a"],"datapath":"p/3/0/pc","datatype":"pcdataset"})",
         typeid(std::uint8_t), 1, 0},
        {R"({"datapath":"p/3/0/pc/b","datatype":"pcarray","dtype":"i4"})", typeid(std::int32_t), 4,
         2},
        {R"({"datapath":"p/3/0/pc/a","datatype":"pcarray","dtype":"f8"})", typeid(double), 8, 2},
        {R"({"arrays":[],"datapath":"p/3/1/none","datatype":"pcdataset"})", typeid(std::uint8_t),
         1, 0},
        {R"({"arrays":["n","f","u"],"datapath":"p/3/1/scalar","datatype":"pcdataset"})",
         typeid(std::uint8_t), 1, 0},
        {R"({"datapath":"p/3/1/scalar/n","datatype":"pcarray","dtype":"i8"})",
         typeid(std::int64_t), 8, 1},
        {R"({"datapath":"p/3/1/scalar/f","datatype":"pcarray","dtype":"f4"})", typeid(float), 4,
         1},
        {R"({"datapath":"p/3/1/scalar/u","datatype":"pcarray","dtype":"u1"})",
         typeid(std::uint8_t), 1, 1},
        {R"({"arrays":["x"],"datapath":"p/3/2/3d","datatype":"pcdataset"})", typeid(std::uint8_t),
         1, 0},
        {R"({"datapath":"p/3/2/3d/x","datatype":"pcarray","dtype":"f8"})", typeid(double), 8, 0},
    };
    for (const auto* tensors : {&kept, &consumed}) {
        // Asserted, because the loop indexes both lists by the same number.
        ASSERT_EQ(tensors->size(), std::size(want));
        for (size_t ind = 0; ind < std::size(want); ++ind) {
            const auto& t = *(*tensors)[ind];
            SCOPED_TRACE(want[ind].metadata);
            EXPECT_EQ(t.metadata(), parse_json(want[ind].metadata));
            EXPECT_EQ(t.element_type(), want[ind].type);
            EXPECT_EQ(t.element_size(), want[ind].esize);
            EXPECT_EQ(t.shape(), ITensor::shape_t{want[ind].count});
            EXPECT_EQ(t.size(), want[ind].esize * want[ind].count);
            // The kept tensors are the reference for the bytes. Empty ones are left out, as memcmp
            // may not be given a null pointer even for a length of 0.
            if (tensors == &consumed && t.size()) {
                EXPECT_EQ(std::memcmp(t.data(), kept[ind]->data(), t.size()), 0);
            }
        }
    }
    // Reads the consumed tensors back, so their data must still be valid although the tree they
    // came from was given away.
    const auto back = Aux::TensorDM::as_pctree(consumed, "p/3");
    EXPECT_EQ(back->value.local_pcs().at("pc").get("a")->elements<double>(),
              (std::vector<double>{0.5, 1e300}));
    const auto& scalar = back->children()[0]->value.local_pcs().at("scalar");
    EXPECT_EQ(scalar.get("n")->elements<std::int64_t>(), (std::vector<std::int64_t>{-7}));
    EXPECT_EQ(scalar.get("u")->elements<std::uint8_t>(), (std::vector<std::uint8_t>{9}));
}
