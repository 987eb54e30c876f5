// HistFrameSink on one full frame against the floor: the same histograms
// (contents, errors, statistics) made from the same samples with the least
// ROOT code, and written the same way. Each run is a child process of its
// own, so that wall time and peak memory of one do not colour the other.
//
// usage: bench_histframe [REPETITIONS [WORK_FOLDER]]
#include "BenchTools.h"

#include "VarnexAux/SimpleFrame.h"
#include "VarnexIface/IAnodePlane.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/IFrameSink.h"
#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/NamedFactory.h"

#include <TDirectory.h>
#include <TFile.h>
#include <TH2F.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace Varnex;

namespace {

    constexpr const char* sink_file = "sink-0.root";
    constexpr const char* floor_file = "floor-0.root";
    constexpr double units = 1e-9;

    void run_sink(const IFrame::pointer& frame)
    {
        auto cfg = Factory::lookup<IConfigurable>("HistFrameSink", "bench");
        Configuration overlay;
        overlay["filename"] = "sink-%d.root";
        cfg->configure(update(cfg->default_configuration(), overlay));
        (*Factory::lookup<IFrameSink>("HistFrameSink", "bench"))(frame);
    }

    // The least ROOT code that gives the sink's histograms: group by plane,
    // one TH2F per plane, samples written into its arrays, statistics put.
    void run_floor(const IFrame::pointer& frame)
    {
        auto anode = Factory::lookup_tn<IAnodePlane>("AnodePlane");
        const double tick = frame->tick(), t0 = frame->time();
        std::map<int, std::vector<ITrace::pointer>> planes;
        for (const auto& trace : *frame->traces()) {
            planes[anode->planeid(trace->channel()).ident()].push_back(trace);
        }
        std::unique_ptr<TFile> file(TFile::Open(floor_file, "recreate"));
        for (const auto& [plane, traces] : planes) {
            int chmin = traces[0]->channel(), chmax = chmin + 1;
            int tmin = traces[0]->tbin(), tmax = tmin;
            for (const auto& t : traces) {
                chmin = std::min(chmin, t->channel());
                chmax = std::max(chmax, t->channel() + 1);
                tmin = std::min(tmin, t->tbin());
                tmax = std::max(tmax, t->tbin() + int(t->charge().size()));
            }
            // Owned by the file.
            auto* hist = new TH2F(("plane" + std::to_string(plane)).c_str(),
                                  ("Plane " + std::to_string(plane)).c_str(), tmax - tmin,
                                  (tmin * tick + t0) / 1000, (tmax * tick + t0) / 1000,
                                  chmax - chmin, chmin, chmax);
            hist->SetDirectory(file.get());
            hist->GetXaxis()->SetTitle("time [us]");
            hist->GetYaxis()->SetTitle("channel");
            hist->Sumw2();
            float* val = hist->GetArray();
            double* err = hist->GetSumw2()->GetArray();
            const size_t nx = hist->GetNbinsX() + 2;
            double s[7] = {};
            double n = 0;
            for (const auto& t : traces) {
                const auto& q = t->charge();
                const size_t first = (t->channel() - chmin + 1) * nx + (t->tbin() - tmin + 1);
                const double y = t->channel() + 0.5;
                for (size_t i = 0; i < q.size(); ++i) {
                    const double w = q[i] / units;
                    const double x = ((t->tbin() + int(i) + 0.5) * tick + t0) / 1000;
                    val[first + i] += float(w);
                    err[first + i] += w * w;
                    s[0] += w, s[1] += w * w, s[2] += w * x, s[3] += w * x * x;
                    s[4] += w * y, s[5] += w * y * y, s[6] += w * x * y;
                }
                n += q.size();
            }
            hist->PutStats(s);
            hist->SetEntries(n);
            file->cd();
            hist->Write();
        }
        file->Close();
    }

    struct Measure {
        double seconds{-1};
        long peak_kb{-1}, start_kb{-1};
    };

    // The resident set at the start of the work tells what the work added.
    template <typename Work>
    Measure in_child(Work work, const std::string& log)
    {
        const auto run = Bench::in_child(
            [&] {
                Measure m;
                m.start_kb = Bench::rss_kb();
                const auto start = std::chrono::steady_clock::now();
                work();
                m.seconds = Bench::seconds_since(start);
                return m;
            },
            log);
        Measure m = run.value;
        m.peak_kb = run.peak_kb;
        return m;
    }

    // True when both files hold the same histograms to the last bit.
    bool same_histograms()
    {
        return Bench::same_histograms(sink_file, floor_file, [](const TH2F& ha, const TH2F& hb) {
            if (ha.GetSumw2N() != hb.GetSumw2N()) {
                return false;
            }
            double sa[TH1::kNstat] = {}, sb[TH1::kNstat] = {};
            ha.GetStats(sa);
            hb.GetStats(sb);
            return std::memcmp(ha.GetSumw2()->GetArray(), hb.GetSumw2()->GetArray(),
                               sizeof(double) * ha.GetSumw2N()) == 0 &&
                   std::memcmp(sa, sb, sizeof sa) == 0 &&
                   ha.GetXaxis()->GetXmax() == hb.GetXaxis()->GetXmax();
        });
    }

}  // namespace

int main(int argc, char* argv[])
{
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::filesystem::path work =
        Bench::enter_work_folder(argc > 2 ? argv[2] : nullptr, "bench-histframe");
    const std::string log = (work / "runs.log").string();

    Bench::load_plugins();
    Factory::lookup_tn<IAnodePlane>("AnodePlane");
    const IFrame::pointer frame = Bench::synthetic_frame(8256, 9600);
    size_t nsamples = 0;
    for (const auto& t : *frame->traces()) {
        nsamples += t->charge().size();
    }
    std::printf("frame: %zu traces, %zu samples (SyntheticFrameSource, seed 1); %d repetitions; "
                "folder %s\n\n",
                frame->traces()->size(), nsamples, reps, work.c_str());
    std::printf("%-6s %-14s %10s %14s %14s\n", "rep", "run", "wall [s]", "peak RSS [MB]",
                "RSS added [MB]");

    std::vector<double> tsink, tfloor;
    long psink = 0, pfloor = 0;
    for (int rep = 0; rep < reps; ++rep) {
        // Alternate which goes first, so that neither always meets a cold cache.
        for (int k = 0; k < 2; ++k) {
            const bool sink = (rep + k) % 2 == 0;
            const Measure m = sink ? in_child([&] { run_sink(frame); }, log)
                                   : in_child([&] { run_floor(frame); }, log);
            (sink ? tsink : tfloor).push_back(m.seconds);
            (sink ? psink : pfloor) = std::max(sink ? psink : pfloor, m.peak_kb);
            std::printf("%-6d %-14s %10.3f %14.1f %14.1f\n", rep, sink ? "HistFrameSink" : "floor",
                        m.seconds, m.peak_kb / 1024.0, (m.peak_kb - m.start_kb) / 1024.0);
        }
    }
    const bool same = same_histograms();
    const double ms = Bench::median(tsink), mf = Bench::median(tfloor);
    std::printf("\nmedian wall: HistFrameSink %.3f s, floor %.3f s, ratio %.3f (target <= 1.3)\n",
                ms, mf, ms / mf);
    std::printf("peak RSS:    HistFrameSink %.1f MB, floor %.1f MB\n", psink / 1024.0,
                pfloor / 1024.0);
    std::printf("histograms identical (contents, errors, statistics, entries, axes): %s\n",
                same ? "yes" : "NO");
    std::filesystem::remove(sink_file);
    std::filesystem::remove(floor_file);
    return same ? 0 : 1;
}
