// HistFrameSink on one full frame against the floor: the same histograms
// (contents, errors, statistics) made from the same samples with the least
// ROOT code, and written the same way. Each run is a child process of its
// own, so that wall time and peak memory of one do not colour the other.
// Every setting once a round, in an order that turns each round; the floor
// and the sink of a setting back to back, which one first turning too, so
// that each ratio is taken between runs that met the same load.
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
#include <ctime>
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
        double seconds{-1}, cpu_seconds{-1};
        long peak_kb{-1}, start_kb{-1};
    };

    // Of every thread of the process: on a loaded machine the wall time is
    // partly waiting for a core, the CPU time the work's own.
    double cpu_seconds()
    {
        timespec ts{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return ts.tv_sec + 1e-9 * ts.tv_nsec;
    }

    // The resident set at the start of the work tells what the work added;
    // what prepare does is not timed.
    template <typename Prepare, typename Work>
    Measure in_child(Prepare prepare, Work work, const std::string& log)
    {
        const auto run = Bench::in_child(
            [&] {
                prepare();
                Measure m;
                m.start_kb = Bench::rss_kb();
                const double cpu = cpu_seconds();
                const auto start = std::chrono::steady_clock::now();
                work();
                m.seconds = Bench::seconds_since(start);
                m.cpu_seconds = cpu_seconds() - cpu;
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
    const char* const usage = R"(usage: bench_histframe [ROUNDS [WORK_FOLDER]]

Writes one full frame (8256 channels x 9600 ticks) with HistFrameSink and with
the floor at every setting, ROUNDS rounds (5 by default; a round takes minutes),
and reads each file with uproot. Prints every run's wall and CPU time and peak
memory, then per setting the median (min) of the round-by-round ratios, and the
targets; exits with 1 when one is missed. The files are written in WORK_FOLDER
(a fresh temporary folder by default) and removed at the end.
)";
    if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::fputs(usage, stdout);
        return 0;
    }
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::filesystem::path work =
        Bench::enter_work_folder(argc > 2 ? argv[2] : nullptr, "bench-histframe");
    const std::string log = (work / "runs.log").string();

    Bench::load_plugins();
    Factory::lookup_tn<IAnodePlane>("AnodePlane");
    using namespace Bench;
    const size_t nsamples = size_t(8256) * 9600;
    std::printf("frame: 8256 traces, %zu samples (SyntheticFrameSource, seed 1); %d rounds; folder "
                "%s\nEvery ratio is taken round by round; a setting's floor and sink run back to "
                "back, the settings and the pair's order turning each round; median (min) of the "
                "rounds.\n\n",
                nsamples, reps, work.c_str());
    std::printf("%-6s %-34s %10s %10s %14s %14s\n", "round", "run", "wall [s]", "CPU [s]",
                "peak RSS [MB]", "RSS added [MB]");

    const auto& all = settings();
    const size_t nset = all.size();
    // Measurements 2k and 2k+1: the floor and the sink at setting k, one
    // group, back to back; then uproot's read of each setting's file, each
    // a group of its own, which the first round reaches once every file is
    // there.
    std::vector<long> peak(2 * nset, -1);
    std::vector<int> done(2 * nset, 0);
    std::vector<std::vector<double>> cpu(2 * nset);
    std::vector<std::vector<std::function<double()>>> groups;
    for (size_t set = 0; set < nset; ++set) {
        groups.emplace_back();
        for (const bool sink : {false, true}) {
            const size_t k = 2 * set + sink;
            groups.back().push_back([&, set, sink, k] {
                const Setting& st = all[set];
                // Made in the child, before its clock starts.
                IFrame::pointer frame;
                const Measure m = in_child(
                    [&] {
                        use_threads(st);
                        frame = synthetic_frame(8256, 9600, {}, st.digitised);
                    },
                    [&] { sink ? run_sink(frame, set) : run_floor(frame, set); }, log);
                peak[k] = std::max(peak[k], m.peak_kb);
                cpu[k].push_back(m.cpu_seconds);
                std::printf("%-6d %-34s %10.3f %10.3f %14.1f %14.1f\n", done[k]++,
                            ((sink ? "HistFrameSink, " : "floor, ") + std::string(st.label)).c_str(),
                            m.seconds, m.cpu_seconds, m.peak_kb / 1024.0,
                            (m.peak_kb - m.start_kb) / 1024.0);
                return m.seconds;
            });
        }
    }
    for (size_t set = 0; set < nset; ++set) {
        groups.push_back({[&, set] { return uproot_seconds(sink_file(set), log); }});
    }
    const auto t = grouped_rounds(reps, groups);
    auto floor_s = [&](size_t set) { return t[2 * set]; };
    auto sink_s = [&](size_t set) { return t[2 * set + 1]; };
    bool same = true;
    for (size_t set = 0; set < nset; ++set) {
        same = same && same_histograms(set);
    }

    std::printf("\n%-20s %7s %9s %9s %16s %16s %16s %16s %9s %9s %9s %9s\n", "setting",
                "errors", "sink [s]", "floor [s]", "sink / floor", "CPU sink / floor",
                "floor / floor", "sink / floor", "file [MB]", "sink [MB]", "floor [MB]",
                "uproot [s]");
    std::printf("%-20s %7s %9s %9s %16s %16s %16s %16s\n", "", "", "", "", "(the code)",
                "(the code)", "at default", "at default");
    for (size_t set = 0; set < nset; ++set) {
        const Ratio code = ratio(sink_s(set), floor_s(set));
        // Against ROOT's default on the same frame.
        const size_t def = all[set].digitised ? digitised_default : noise_default;
        const Ratio setting = ratio(floor_s(set), floor_s(def));
        const Ratio both = ratio(sink_s(set), floor_s(def));
        const Ratio code_cpu = ratio(cpu[2 * set + 1], cpu[2 * set]);
        std::printf("%-20s %7s %9.3f %9.3f %8.3f (%.3f) %8.3f (%.3f) %8.3f (%.3f) %8.3f (%.3f) "
                    "%9.1f %9.0f %9.0f %9.3f\n",
                    all[set].label, with_errors(set) ? "yes" : "no", median(sink_s(set)),
                    median(floor_s(set)), code.median, code.min, code_cpu.median, code_cpu.min,
                    setting.median, setting.min,
                    both.median, both.min, file_mb(sink_file(set)), peak[2 * set + 1] / 1024.0,
                    peak[2 * set] / 1024.0, median(t[2 * nset + set]));
    }
    std::printf("\n");
    for (size_t set = 0; set < nset; ++set) {
        check(std::string("HistFrameSink / floor, ") + all[set].label,
              ratio(sink_s(set), floor_s(set)), 1.1);
    }
    for (auto [rec, def] : {std::pair{noise_zstd1, noise_default},
                            std::pair{digitised_zstd1, digitised_default}}) {
        const std::string rec_label = all[rec].label, def_label = all[def].label;
        check("HistFrameSink " + rec_label + " no errors / floor at the default",
              ratio(sink_s(rec), floor_s(def)), 0.4);
        check("file at " + rec_label + " no errors / file at " + def_label,
              file_mb(sink_file(rec)) / file_mb(sink_file(def)), 1.0);
    }
    check("HistFrameSink zstd:2 no errors / floor at the default",
          ratio(sink_s(noise_zstd2), floor_s(noise_default)), 0.4);
    std::printf("histograms identical (contents, errors, statistics, entries, axes): %s\n",
                same ? "yes" : "NO");
    for (size_t set = 0; set < nset; ++set) {
        std::filesystem::remove(sink_file(set));
        std::filesystem::remove(floor_file(set));
    }
    return same && targets_met() ? 0 : 1;
}
