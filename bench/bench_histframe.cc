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

    constexpr double units = 1e-9;

    // The frame's ident is 0, so the sink of setting k writes sink-k-0.root.
    std::string sink_file(size_t setting) { return "sink-" + std::to_string(setting) + "-0.root"; }
    std::string floor_file(size_t setting) { return "floor-" + std::to_string(setting) + ".root"; }
    // The error array is what a waveform dump needs least: beyond ROOT's
    // default it is left out.
    bool with_errors(size_t setting) { return !*Bench::settings()[setting].compression; }

    void run_sink(const IFrame::pointer& frame, size_t setting)
    {
        auto cfg = Factory::lookup<IConfigurable>("HistFrameSink", "bench");
        Configuration overlay;
        overlay["filename"] = "sink-" + std::to_string(setting) + "-%d.root";
        if (*Bench::settings()[setting].compression) {
            overlay["compression"] = Bench::settings()[setting].compression;
        }
        overlay["errors"] = with_errors(setting);
        cfg->configure(update(cfg->default_configuration(), overlay));
        (*Factory::lookup<IFrameSink>("HistFrameSink", "bench"))(frame);
    }

    // The least ROOT code that gives the sink's histograms: group by plane,
    // one TH2F per plane, samples written into its arrays, statistics put.
    void run_floor(const IFrame::pointer& frame, size_t setting)
    {
        auto anode = Factory::lookup_tn<IAnodePlane>("AnodePlane");
        const double tick = frame->tick(), t0 = frame->time();
        std::map<int, std::vector<ITrace::pointer>> planes;
        for (const auto& trace : *frame->traces()) {
            planes[anode->planeid(trace->channel()).ident()].push_back(trace);
        }
        std::unique_ptr<TFile> file(TFile::Open(floor_file(setting).c_str(), "recreate"));
        Bench::use_compression(*file, Bench::settings()[setting]);
        const bool errors = with_errors(setting);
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
            if (errors) {
                hist->Sumw2();
            }
            float* val = hist->GetArray();
            double* err = errors ? hist->GetSumw2()->GetArray() : nullptr;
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
                    if (errors) {
                        err[first + i] += w * w;
                    }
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
    bool same_histograms(size_t setting)
    {
        return Bench::same_histograms(
            sink_file(setting).c_str(), floor_file(setting).c_str(),
            [](const TH2F& ha, const TH2F& hb) {
                if (ha.GetSumw2N() != hb.GetSumw2N()) {
                    return false;
                }
                double sa[TH1::kNstat] = {}, sb[TH1::kNstat] = {};
                ha.GetStats(sa);
                hb.GetStats(sb);
                return (ha.GetSumw2N() == 0 ||
                        std::memcmp(ha.GetSumw2()->GetArray(), hb.GetSumw2()->GetArray(),
                                    sizeof(double) * ha.GetSumw2N()) == 0) &&
                       std::memcmp(sa, sb, sizeof sa) == 0 &&
                       ha.GetXaxis()->GetXmax() == hb.GetXaxis()->GetXmax();
            });
    }

    // uproot's view of a dump: every plane's contents as arrays, timed
    // inside the interpreter, so that its start-up is not counted.
    const char* const uproot_script = R"(
import sys, time
import uproot
start = time.perf_counter()
with uproot.open(sys.argv[1]) as f:
    total = sum(float(f[name].values().sum()) for name in f.keys(cycle=False))
print(time.perf_counter() - start)
)";

    double uproot_seconds(const std::string& path, const std::string& log)
    {
        const std::string cmd =
            std::string(VARNEX_PYTHON) + " -c '" + uproot_script + "' " + path + " 2>>" + log;
        FILE* pipe = ::popen(cmd.c_str(), "r");
        double seconds = -1;
        if (!pipe || std::fscanf(pipe, "%lf", &seconds) != 1) {
            std::fprintf(stderr, "uproot failed on %s; see %s\n", path.c_str(), log.c_str());
            std::exit(1);
        }
        ::pclose(pipe);
        return seconds;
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
    IFrame::pointer frame = Bench::synthetic_frame(8256, 9600);
    size_t nsamples = 0;
    for (const auto& t : *frame->traces()) {
        nsamples += t->charge().size();
    }
    std::printf("frame: %zu traces, %zu samples (SyntheticFrameSource, seed 1); %d repetitions; "
                "folder %s\n\n",
                frame->traces()->size(), nsamples, reps, work.c_str());
    bool digitised = false;
    std::printf("%-6s %-26s %10s %14s %14s\n", "rep", "run", "wall [s]", "peak RSS [MB]",
                "RSS added [MB]");

    const auto& settings = Bench::settings();
    const size_t nset = settings.size();
    std::vector<std::vector<double>> tsink(nset), tfloor(nset);
    std::vector<long> psink(nset), pfloor(nset);
    std::vector<double> tuproot(nset);
    bool same = true;
    for (size_t set = 0; set < nset; ++set) {
        const Bench::Setting& st = settings[set];
        // Made here, so that a child holds one frame only.
        if (st.digitised != digitised) {
            frame = nullptr;
            frame = Bench::synthetic_frame(8256, 9600, {}, st.digitised);
            digitised = st.digitised;
        }
        for (int rep = 0; rep < reps; ++rep) {
            // Alternate which goes first, so that neither always meets a cold cache.
            for (int k = 0; k < 2; ++k) {
                const bool sink = (rep + k) % 2 == 0;
                const Measure m = in_child(
                    [&] {
                        Bench::use_threads(st);
                        sink ? run_sink(frame, set) : run_floor(frame, set);
                    },
                    log);
                (sink ? tsink : tfloor)[set].push_back(m.seconds);
                long& peak = (sink ? psink : pfloor)[set];
                peak = std::max(peak, m.peak_kb);
                std::printf(
                    "%-6d %-26s %10.3f %14.1f %14.1f\n", rep,
                    ((sink ? "HistFrameSink, " : "floor, ") + std::string(st.label)).c_str(),
                    m.seconds, m.peak_kb / 1024.0, (m.peak_kb - m.start_kb) / 1024.0);
            }
        }
        same = same && same_histograms(set);
        tuproot[set] = uproot_seconds(sink_file(set), log);
    }
    std::printf("\n%-20s %8s %10s %10s %7s %10s %10s %11s %11s\n", "setting", "errors", "sink [s]",
                "floor [s]", "ratio", "file [MB]", "sink [MB]", "floor [MB]", "uproot [s]");
    for (size_t set = 0; set < nset; ++set) {
        const double ms = Bench::median(tsink[set]), mf = Bench::median(tfloor[set]);
        std::printf("%-20s %8s %10.3f %10.3f %7.3f %10.1f %10.0f %11.0f %11.3f\n",
                    settings[set].label, with_errors(set) ? "yes" : "no", ms, mf, ms / mf,
                    Bench::file_mb(sink_file(set)), psink[set] / 1024.0, pfloor[set] / 1024.0,
                    tuproot[set]);
    }
    std::printf("\n");
    for (size_t set = 0; set < nset; ++set) {
        Bench::check(std::string("HistFrameSink / floor, ") + settings[set].label,
                     Bench::median(tsink[set]) / Bench::median(tfloor[set]), 1.1);
    }
    using namespace Bench;
    for (auto [rec, def] : {std::pair{noise_zstd1, noise_default},
                            std::pair{digitised_zstd1, digitised_default}}) {
        const std::string rec_label = settings[rec].label, def_label = settings[def].label;
        check("HistFrameSink " + rec_label + " no errors / floor at the default",
              median(tsink[rec]) / median(tfloor[def]), 0.4);
        check("file at " + rec_label + " no errors / file at " + def_label,
              file_mb(sink_file(rec)) / file_mb(sink_file(def)), 1.0);
    }
    check("HistFrameSink zstd:2 no errors / floor at the default",
          median(tsink[noise_zstd2]) / median(tfloor[noise_default]), 0.4);
    std::printf("histograms identical (contents, errors, statistics, entries, axes): %s\n",
                same ? "yes" : "NO");
    for (size_t set = 0; set < nset; ++set) {
        std::filesystem::remove(sink_file(set));
        std::filesystem::remove(floor_file(set));
    }
    return same && Bench::targets_met() ? 0 : 1;
}
