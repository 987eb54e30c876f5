// TensorSetFileSink's cost per event, over jobs of 10, 100 and 1000 events,
// each event one tensor set followed by the end-of-stream marker that a
// source ending each event sends. The floor writes the same archive members
// through the same writer and the archive's directory once. A flat sink
// keeps the ratio the same for every length: the target holds the ratio at
// 1000 events within 1.25 times that at 10. Each measurement writes 1000
// events, in 100 jobs of 10, 10 of 100 or one of 1000, so that the short
// jobs are not timed over a tenth of a second, where a loaded machine's
// noise is as large as what is measured.
//
//   build/bin/bench_tensorset [ROUNDS]
#include "BenchTools.h"
#include "VarnexAux/SimpleTensor.h"
#include "VarnexAux/TensorDM.h"
#include "VarnexAux/TensorFile.h"
#include "VarnexHost/TensorSetFileSink.h"
#include "VarnexUtil/Logging.h"
#include "VarnexUtil/PointCloud.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

    // Each run starts without the file, whose removal, the pages of a long
    // run's file given back, is no part of what is measured.
    double run_sink(const std::vector<ITensorSet::pointer>& sets, const std::string& path)
    {
        std::filesystem::remove(path);
        const auto start = std::chrono::steady_clock::now();
        {
            Host::TensorSetFileSink sink;
            Configuration cfg;
            cfg["filename"] = path;
            sink.configure(cfg);
            for (const auto& ts : sets) {
                sink(ts);
                sink(nullptr);
            }
        }
        return Bench::seconds_since(start);
    }

    // The same members through the writer, its directory written once, when
    // the writer is done.
    double run_floor(const std::vector<ITensorSet::pointer>& sets, const std::string& path)
    {
        std::filesystem::remove(path);
        const auto start = std::chrono::steady_clock::now();
        {
            Aux::TensorFileWriter writer(path);
            for (const auto& ts : sets) {
                writer.write(*ts);
            }
        }
        return Bench::seconds_since(start);
    }

    constexpr int events_per_measurement = 1000;

    // The seconds of `count` jobs, each timed on its own.
    template <typename Job>
    double jobs(int count, Job job)
    {
        double seconds = 0;
        for (int k = 0; k < count; ++k) {
            seconds += job();
        }
        return seconds;
    }

    std::vector<double> per_event(std::vector<double> seconds)
    {
        for (double& s : seconds) {
            s /= events_per_measurement;
        }
        return seconds;
    }

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 3;
    const auto dir = std::filesystem::temp_directory_path() / "varnex-bench-tensorset";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "sets.npz").string();
    Log::set_level(spdlog::level::warn);

    const std::vector<int> lengths{10, 100, 1000};
    std::vector<std::vector<ITensorSet::pointer>> sets(lengths.size());
    for (size_t k = 0; k < lengths.size(); ++k) {
        for (int i = 0; i < lengths[k]; ++i) {
            sets[k].push_back(event_set(i));
        }
    }
    // Every length's sink and its floor back to back in each round, so that
    // a ratio compares runs that met the same load, and the per-event costs
    // of two lengths are compared round by round too.
    std::vector<std::vector<std::function<double()>>> groups;
    for (const auto& s : sets) {
        const int count = events_per_measurement / int(s.size());
        groups.push_back(
            {[&s, &path, count] { return jobs(count, [&] { return run_sink(s, path); }); },
             [&s, &path, count] { return jobs(count, [&] { return run_floor(s, path); }); }});
    }
    // The first write of a process pays for what later ones find ready.
    run_sink(sets[0], path);
    const auto seconds = Bench::grouped_rounds(rounds, groups);

    std::printf("%-8s %14s %14s %10s %10s\n", "events", "sink ms/event", "floor ms/event",
                "ratio med", "ratio min");
    std::vector<std::vector<double>> ratios;
    for (size_t k = 0; k < lengths.size(); ++k) {
        const auto& sink = seconds[2 * k];
        const auto& floor = seconds[2 * k + 1];
        const auto r = Bench::ratio(sink, floor);
        std::printf("%-8d %14.3f %14.3f %10.2f %10.2f\n", lengths[k],
                    1e3 * Bench::median(sink) / events_per_measurement,
                    1e3 * Bench::median(floor) / events_per_measurement, r.median, r.min);
        ratios.emplace_back();
        for (size_t i = 0; i < sink.size(); ++i) {
            ratios.back().push_back(sink[i] / floor[i]);
        }
    }
    // Flat: an event costs no more after 1000 than after 10, against its own
    // floor, round by round. The time per event is shown too, without a
    // target: the floor's own grows with the file, as the page cache fills.
    Bench::check("sink / floor at 1000 events over that at 10", Bench::ratio(ratios[2], ratios[0]),
                 1.25);
    Bench::figure("sink time per event at 1000 events / at 10",
                  Bench::ratio(per_event(seconds[4]), per_event(seconds[0])));
    Bench::figure("floor time per event at 1000 events / at 10",
                  Bench::ratio(per_event(seconds[5]), per_event(seconds[1])));
    std::filesystem::remove_all(dir);
    return Bench::targets_met() ? 0 : 1;
}
