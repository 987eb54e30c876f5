// The main job of the prototype import, run by the varnex runner as a user
// runs it, on files of several events made by our own writer; its output
// is read back through "varnex pctree" and, when available, numpy.
#include "PluginTest.h"
#include "TamrelWriter.h"

#include "VarnexUtil/Configuration.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

using namespace Varnex;
using namespace Varnex::Root::Test;

class TamrelJob : public InTempDir {};

namespace {

    // A file that cannot be opened parses as empty input and so fails the expectation with its
    // path. The caller still goes on, with whatever was parsed.
    Configuration read_json(const std::string& path)
    {
        std::ifstream in(path);
        Configuration out;
        Json::CharReaderBuilder b;
        std::string errs;
        EXPECT_TRUE(Json::parseFromStream(b, in, &out, &errs)) << path << ": " << errs;
        return out;
    }

    // What "pctree --json" prints: one whole JSON object a line.
    Configuration read_json_lines(const std::string& path)
    {
        std::ifstream in(path);
        Configuration out(Json::arrayValue);
        Json::CharReaderBuilder b;
        // Each line is parsed by itself, so an object broken over two lines fails, which one parse
        // of the whole file would not notice. The failure message shows at most 80 characters of
        // the line.
        for (std::string line; std::getline(in, line);) {
            std::istringstream one(line);
            std::string errs;
            Configuration value;
            EXPECT_TRUE(Json::parseFromStream(b, one, &value, &errs)) << path << ": " << errs;
            EXPECT_TRUE(value.isObject()) << line.substr(0, 80);
            out.append(value);
        }
        return out;
    }

    void write_json(const std::string& path, const Configuration& value)
    {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a command reads it.
        std::ofstream(path) << value.toStyledString();
    }

    // Gives the status of std::system, whose non-zero values depend on the platform, so callers
    // compare it with 0 only. A command may carry its own redirection of standard output;
    // stderr.txt is overwritten by each run.
    int run(const std::string& cmd) { return std::system((cmd + " 2> stderr.txt").c_str()); }

    // The example job, or its dead-blob variant: one source per pair of planes.
    Configuration job(bool dead)
    {
        Configuration j = read_json(VARNEX_EXAMPLES "/tamrel.json");
        if (!dead) {
            return j;
        }
        Configuration comps(Json::arrayValue), edges(Json::arrayValue);
        const char* views[3] = {"vw", "uw", "uv"};
        for (const auto& c : j["components"]) {
            // The live sources are dropped altogether, since the dead kind needs other views and
            // one source fewer.
            if (c["type"].asString() == "TamrelBlobSource") {
                continue;
            }
            Configuration copy = c;
            if (c["type"].asString() == "BlobSetMerge") {
                // Must agree with the number of sources wired to the merge below, on ports 0 to 2.
                copy["data"]["multiplicity"] = 3;
            }
            if (c["type"].asString() == "TamrelClusterSource") {
                copy["data"]["kind"] = "dead";
            }
            comps.append(copy);
        }
        for (int p = 0; p < 3; ++p) {
            Configuration src;
            src["type"] = "TamrelBlobSource";
            src["name"] = views[p];
            src["data"]["input"] = "tamrel-input.root";
            src["data"]["kind"] = "dead";
            src["data"]["views"] = views[p];
            comps.append(src);
            Configuration e;
            // An edge names a component by type and name joined with a colon, so this has to
            // repeat the name given to the source above.
            e["tail"] = std::string("TamrelBlobSource:") + views[p];
            e["head"] = "BlobSetMerge";
            e["port"] = p;
            edges.append(e);
        }
        for (const auto& e : j["edges"]) {
            // Edges into the merge came from the dropped sources and have been replaced above. The
            // rest stay, the one leaving the merge among them.
            if (e["head"].asString() != "BlobSetMerge") {
                edges.append(e);
            }
        }
        // Replaced only now, because both copying loops read the old lists from j.
        j["components"] = comps;
        j["edges"] = edges;
        return j;
    }

}  // namespace

TEST_F(TamrelJob, OneTreePerEventWithItsClustersBlobsAndFlashes)
{
    for (bool dead : {false, true}) {
        SCOPED_TRACE(dead ? "dead blobs" : "live blobs");
        RealisticPlan plan;
        plan.nevents = 3;
        // The live pass writes the main cluster ids, the dead pass leaves them out, so the listing
        // check at the end meets both sorts of file.
        plan.parent_cluster_id = !dead;
        const auto content = realistic(plan);
        write_tamrel("tamrel-input.root", content);
        write_json("job.json", job(dead));
        // Input and output have fixed names in the working directory, so the second pass
        // overwrites the files of the first.
        ASSERT_EQ(run(std::string(VARNEX_EXE) + " run job.json"), 0);
        ASSERT_EQ(
            run(std::string(VARNEX_EXE) + " pctree --json tamrel-tensorsets.npz > trees.json"), 0);
        const auto trees = read_json_lines("trees.json");
        ASSERT_EQ(trees.size(), 3u);

        for (int iev = 0; iev < 3; ++iev) {
            const auto& ev = content.events[iev];
            const auto& ts = trees[iev];
            const int ident = (plan.run << 16) | ev.event;
            EXPECT_EQ(ts["ident"].asInt(), ident);
            EXPECT_EQ(ts["datapath"].asString(), "pointtrees/" + std::to_string(ident) + "/tamrel");
            // Blob counts per cluster, clusters ascending.
            std::map<int, int> clusters;
            // Dead blobs are grouped by their own cluster id, live ones by the id of their main
            // cluster.
            if (dead) {
                for (const auto& b : ev.dead)
                    ++clusters[b.cluster];
            }
            else {
                for (const auto& b : ev.live)
                    ++clusters[b.parent];
            }
            std::map<int, int> flash_of;
            for (const auto& m : content.matches) {
                // The matches of all events are in one list, so those of other events must be
                // passed over.
                if (m.event == ev.event)
                    flash_of[m.cluster] = m.flash_id;
            }
            const auto& root = ts["tree"];
            const auto& kids = root["children"];
            ASSERT_EQ(kids.size(), clusters.size());
            auto expect = clusters.begin();
            for (const auto& c : kids) {
                const auto& scalar = c["local_pcs"]["cluster_scalar"];
                EXPECT_EQ(scalar["ident"][0].asInt(), expect->first);
                EXPECT_EQ(static_cast<int>(c["children"].size()), expect->second);
                // Dead trees carry no flashes, whatever the matches say, so each of their clusters
                // must give -1, just as a live cluster without a match does.
                const int flash =
                    dead || !flash_of.count(expect->first) ? -1 : flash_of[expect->first];
                EXPECT_EQ(scalar["flash"][0].asInt(), flash) << expect->first;
                for (const auto& b : c["children"]) {
                    // The member names come back sorted, so the whole list can be compared with
                    // one in alphabetical order. An extra cloud fails the check as surely as a
                    // missing one.
                    const auto names = b["local_pcs"].getMemberNames();
                    const std::vector<std::string> want =
                        dead ? std::vector<std::string>{"corner", "scalar"}
                             : std::vector<std::string>{"3d", "scalar"};
                    EXPECT_EQ(names, want);
                }
                ++expect;
            }
            EXPECT_EQ(root["local_pcs"].isMember("light"), !dead);
            if (!dead) {
                EXPECT_EQ(root["local_pcs"]["flash"]["ident"].size(), 3u);
                // Each light belongs to one flash, so the table linking the two has as many rows
                // as there are lights.
                EXPECT_EQ(root["local_pcs"]["flashlight"]["flash"].size(),
                          root["local_pcs"]["light"]["ident"].size());
            }
            // Expected in both passes, as dead wires are put on the root for dead blobs as well as
            // live ones.
            EXPECT_GT(root["local_pcs"]["dead_winds_f0p0"]["wind"].size(), 0u);
        }

        // The summary tells the same clusters and blobs per tensor set, and
        // the listing of the input the same per event.
        ASSERT_EQ(run(std::string(VARNEX_EXE) + " pctree tamrel-tensorsets.npz > summary.txt"), 0);
        ASSERT_EQ(run(std::string(VARNEX_EXE) + " ls --json tamrel-input.root > ls.json"), 0);
        std::ifstream in("summary.txt");
        // The empty braces make an end-of-stream iterator, so the whole file is read, line breaks
        // included, which the two-line match below relies on.
        const std::string summary((std::istreambuf_iterator<char>(in)), {});
        const auto listing = read_json("ls.json");
        EXPECT_EQ(listing["layout"].asString(), "prototype");
        // Its optional trees (dead channels and blobs, flashes, matches) are the layout's too.
        for (const auto& key : listing["keys"]) {
            EXPECT_TRUE(key["layout"].asBool()) << key["name"].asString();
        }
        ASSERT_EQ(listing["events"].size(), 3u);
        for (int iev = 0; iev < 3; ++iev) {
            const auto& ev = content.events[iev];
            std::set<int> clusters;
            // Kept apart from the set above because the listing counts live blobs in both passes,
            // while the summary counts those of the job's kind.
            std::set<int> live_clusters;
            for (const auto& b : ev.dead) {
                clusters.insert(b.cluster);
            }
            // A file without main clusters makes each cluster its own.
            for (const auto& b : ev.live) {
                live_clusters.insert(plan.parent_cluster_id ? b.parent : b.cluster);
            }
            if (!dead) {
                clusters = live_clusters;
            }
            const size_t nblobs = dead ? ev.dead.size() : ev.live.size();
            const int ident = (plan.run << 16) | ev.event;
            // For run 5 and event 7 the first line reads "tensor set 327687:
            // pointtrees/327687/tamrel"; the counts follow on an indented second line.
            const std::string want = "tensor set " + std::to_string(ident) + ": pointtrees/" +
                                     std::to_string(ident) + "/tamrel\n  " +
                                     std::to_string(clusters.size()) + " clusters, " +
                                     std::to_string(nblobs) + " blobs\n";
            EXPECT_THAT(summary, testing::HasSubstr(want));
            const auto& listed = listing["events"][iev];
            EXPECT_EQ(listed["run"].asInt(), plan.run);
            EXPECT_EQ(listed["event"].asInt(), ev.event);
            // The listing counts the live blobs, by main cluster.
            EXPECT_EQ(listed["blobs"].asUInt(), ev.live.size());
            EXPECT_EQ(listed["clusters"].asUInt(), live_clusters.size());
        }
    }
}

TEST_F(TamrelJob, TheOutputOpensWithNumpy)
{
    const std::string python = VARNEX_PYTHON;
    // Where Python or numpy is lacking the test is skipped and not failed. The check for an empty
    // path comes first, so that the shell is not handed a command without a program.
    if (python.empty() || std::system((python + " -c 'import numpy' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "no Python with numpy at \"" << python << "\"";
    }
    RealisticPlan plan;
    plan.nevents = 2;
    write_tamrel("tamrel-input.root", realistic(plan));
    write_json("job.json", job(false));
    ASSERT_EQ(run(std::string(VARNEX_EXE) + " run job.json"), 0);
    // A failed assert ends the script with a non-zero status, which the last line turns into a
    // test failure. The parents array must begin with -1 for the root, and every later node must
    // point to a lower index, so a reader can build the tree in one pass. Cutting the first
    // character of dtype.str removes the byte-order mark: "<f4" is compared as "f4".
    std::ofstream("check.py") << R"(import json, numpy as np
f = np.load("tamrel-tensorsets.npz")
heads = [json.loads(f["tensorset_%d_metadata.json" % n]) for n in range(2)]
assert [h["ident"] for h in heads] == [(5 << 16) | 7, (5 << 16) | 8], heads
md = json.loads(f["tensorset_0_tensor_0_metadata.json"])
assert md == {"datatype": "pctree", "datapath": "pointtrees/327687/tamrel"}, md
parents = f["tensorset_0_tensor_0"]
assert parents.dtype == np.int32 and parents[0] == -1 and (parents[1:] < np.arange(1, len(parents))).all()
for m in range(heads[0]["ntensors"]):
    tmd = json.loads(f["tensorset_0_tensor_%d_metadata.json" % m])
    if tmd["datatype"] == "pcarray":
        assert f["tensorset_0_tensor_%d" % m].dtype.str[1:] == tmd["dtype"], tmd
)";
    EXPECT_EQ(run(python + " check.py"), 0);
}
