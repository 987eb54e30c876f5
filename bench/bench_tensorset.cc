// TensorSetFileSink's cost per event, over jobs of 10, 100 and 1000 events,
// each event one tensor set followed by the end-of-stream marker that a
// source ending each event sends. The floor writes the same archive members
// through the same writer and the archive's directory once. A flat sink
// keeps the ratio, and its time per event, the same for every length.
//
//   build/bin/bench_tensorset [ROUNDS]
#include "VarnexAux/SimpleTensor.h"
#include "VarnexAux/TensorDM.h"
#include "VarnexAux/TensorFile.h"
#include "VarnexHost/TensorSetFileSink.h"
#include "VarnexUtil/Logging.h"
#include "VarnexUtil/PointCloud.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace Varnex;

namespace {

    // One event's tensor set: a tree of 20 clusters of 10 blobs, each with
    // a point cloud of 50 points.
    ITensorSet::pointer event_set(int ident)
    {
        PointCloud::Tree::node_t root;
        for (int c = 0; c < 20; ++c) {
            auto* cluster = root.insert();
            for (int b = 0; b < 10; ++b) {
                auto* blob = cluster->insert();
                PointCloud::Dataset ds;
                std::vector<double> x(50), y(50);
                for (int i = 0; i < 50; ++i) {
                    x[i] = c + 0.01 * i;
                    y[i] = b - 0.02 * i;
                }
                ds.add("x", PointCloud::Array(x));
                ds.add("y", PointCloud::Array(y));
                blob->value.local_pcs()["3d"] = ds;
            }
        }
        return Aux::TensorDM::as_tensorset(
            Aux::TensorDM::as_tensors(root, "pointtrees/" + std::to_string(ident)), ident);
    }

    double seconds_since(std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    double run_sink(const std::vector<ITensorSet::pointer>& sets, const std::string& path)
    {
        const auto start = std::chrono::steady_clock::now();
        Host::TensorSetFileSink sink;
        Configuration cfg;
        cfg["filename"] = path;
        sink.configure(cfg);
        for (const auto& ts : sets) {
            sink(ts);
            sink(nullptr);
        }
        return seconds_since(start);
    }

    // The same members through the writer, closed once at the end.
    double run_floor(const std::vector<ITensorSet::pointer>& sets, const std::string& path)
    {
        const auto start = std::chrono::steady_clock::now();
        {
            Aux::TensorFileWriter writer(path);
            for (const auto& ts : sets) {
                writer.write(*ts);
            }
            writer.close();
        }
        return seconds_since(start);
    }

    double median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const auto dir = std::filesystem::temp_directory_path() / "varnex-bench-tensorset";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "sets.npz").string();
    Log::set_level(spdlog::level::warn);

    std::printf("%-8s %14s %14s %10s %10s\n", "events", "sink ms/event", "floor ms/event",
                "ratio med", "ratio min");
    for (int nevents : {10, 100, 1000}) {
        std::vector<ITensorSet::pointer> sets;
        for (int i = 0; i < nevents; ++i) {
            sets.push_back(event_set(i));
        }
        std::vector<double> ratios, sink_times, floor_times;
        // Paired and alternating: sink then floor, floor then sink.
        for (int round = 0; round < rounds; ++round) {
            double s, f;
            if (round % 2 == 0) {
                s = run_sink(sets, path);
                f = run_floor(sets, path);
            }
            else {
                f = run_floor(sets, path);
                s = run_sink(sets, path);
            }
            sink_times.push_back(s);
            floor_times.push_back(f);
            ratios.push_back(s / f);
        }
        std::printf("%-8d %14.3f %14.3f %10.2f %10.2f\n", nevents,
                    1e3 * median(sink_times) / nevents, 1e3 * median(floor_times) / nevents,
                    median(ratios), *std::min_element(ratios.begin(), ratios.end()));
    }
    std::filesystem::remove_all(dir);
    return 0;
}
