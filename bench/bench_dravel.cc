// DravelFrameSink writing one tag of a full frame, and DravelSource reading
// it back, each against the floor: the same TClonesArray of TH1F and the
// same channel list written, and read and decoded into traces, with the
// least ROOT code. Every run is a child process of its own, so that the wall
// time and the peak memory of one run do not colour another; the parent
// never holds a frame, so a reading child starts small.
#include "BenchTools.h"

#include "VarnexAux/SimpleTrace.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/IFrameFilter.h"
#include "VarnexIface/IFrameSource.h"
#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/NamedFactory.h"

#include <TBranch.h>
#include <TClonesArray.h>
#include <TDirectory.h>
#include <TFile.h>
#include <TH1F.h>
#include <TTree.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace Varnex;

namespace {

    constexpr int nchannels = 8256;
    constexpr int nticks = 9600;

    void run_sink(const IFrame::pointer& frame, const std::string& fname, int nrebin,
                  const Bench::Setting& setting)
    {
        const std::string name = "bench-" + std::to_string(nrebin);
        auto cfg = Factory::lookup<IConfigurable>("DravelFrameSink", name);
        Configuration overlay;
        if (*setting.compression) {
            overlay["compression"] = setting.compression;
        }
        overlay["output_filename"] = fname;
        overlay["nsamples"] = nticks;
        overlay["nrebin"] = nrebin;
        overlay["frames"].append("orig");
        cfg->configure(update(cfg->default_configuration(), overlay));
        IFrame::pointer out;
        (*Factory::lookup<IFrameFilter>("DravelFrameSink", name))(frame, out);
    }

    // The same tree with the least ROOT code: run information, then the
    // channel list and the array of histograms, filled from the arrays.
    void floor_write(const IFrame::pointer& frame, const std::string& fname, int nrebin,
                     const Bench::Setting& setting)
    {
        std::unique_ptr<TFile> file(TFile::Open(fname.c_str(), "RECREATE"));
        Bench::use_compression(*file, setting);
        TDirectory* dir = file->mkdir("Event");
        TDirectory::TContext here(dir);
        auto* tree = new TTree("Sim", "Varnex toolkit simulation output", 99);  // owned by dir
        int zero = 0;
        tree->Branch("runNo", &zero, "runNo/I");
        tree->Branch("subRunNo", &zero, "subRunNo/I");
        tree->Branch("eventNo", &zero, "eventNo/I");
        tree->Fill();
        std::vector<int> channels;
        TClonesArray hists("TH1F", 1000);
        TH1::AddDirectory(false);
        int k = 0;
        for (const auto& trace : *frame->traces()) {
            channels.push_back(trace->channel());
            auto* h = new (hists[k++]) TH1F("", "", nticks / nrebin, 0, nticks);  // owned by hists
            float* bins = h->GetArray();
            const auto& q = trace->charge();
            for (int t = 0; t < nticks; ++t) {
                bins[t / nrebin + 1] += q[t];
            }
        }
        auto* pchannels = &channels;
        auto* phists = &hists;
        tree->Branch("raw_channelId", &pchannels, 32000, 99)->Fill();
        tree->Branch("raw_wf", &phists, 256000, 0)->Fill();
        tree->ResetBranchAddresses();
        file->Write();
        file->Close();
    }

    double checksum(const ITrace::vector& traces)
    {
        double sum = 0;
        for (const auto& t : traces) {
            for (float q : t->charge()) {
                sum += q;
            }
        }
        return sum;
    }

    double run_source(const std::string& fname, int time_scale)
    {
        const std::string name = "bench-" + std::to_string(time_scale);
        auto cfg = Factory::lookup<IConfigurable>("DravelSource", name);
        Configuration overlay;
        overlay["filename"] = fname;
        overlay["time_scale"] = time_scale;
        cfg->configure(update(cfg->default_configuration(), overlay));
        IFrame::pointer frame;
        (*Factory::lookup<IFrameSource>("DravelSource", name))(frame);
        return checksum(*frame->traces());
    }

    // Read and decode into the same traces with the least ROOT code.
    double floor_read(const std::string& fname, int time_scale)
    {
        std::unique_ptr<TFile> file(TFile::Open(fname.c_str()));
        auto* tree = file->Get<TTree>("/Event/Sim");  // owned by the file
        std::vector<int> channels;
        auto* pchannels = &channels;
        TClonesArray hists;
        auto* phists = &hists;
        tree->SetBranchAddress("raw_channelId", &pchannels);
        tree->SetBranchAddress("raw_wf", &phists);
        tree->GetBranch("raw_wf")->SetAutoDelete(false);
        tree->GetBranch("raw_channelId")->GetEntry(0);
        tree->GetBranch("raw_wf")->GetEntry(0);
        ITrace::vector traces;
        for (int k = 0; k < hists.GetEntriesFast(); ++k) {
            auto* h = static_cast<TH1F*>(hists.UncheckedAt(k));
            const int nbins = h->GetNbinsX();
            const float* bins = h->GetArray();
            std::vector<float> q(size_t(nbins) * time_scale);
            for (int b = 0; b < nbins; ++b) {
                std::fill_n(q.begin() + size_t(b) * time_scale, time_scale,
                            float(double(bins[b + 1]) / time_scale));
            }
            traces.push_back(std::make_shared<Aux::SimpleTrace>(channels[k], 0, std::move(q)));
        }
        tree->ResetBranchAddresses();
        return checksum(traces);
    }

    struct Measure {
        double seconds{-1}, checksum{0};
        long start_kb{-1};
    };
    struct Result {
        Measure m;
        long peak_kb{-1};
    };

    // Runs one phase in a child: prepare is not timed, work is.
    Result in_child(const std::function<void()>& prepare, const std::function<double()>& work,
                    const std::string& log)
    {
        const auto run = Bench::in_child(
            [&] {
                Measure m;
                prepare();
                m.start_kb = Bench::rss_kb();
                const auto start = std::chrono::steady_clock::now();
                m.checksum = work();
                m.seconds = Bench::seconds_since(start);
                return m;
            },
            log);
        return {run.value, run.peak_kb};
    }

    // One measurement's rounds: its seconds round by round, the largest
    // peak above the child's start, and what it gave.
    struct Series {
        std::vector<double> seconds;
        long added_kb{-1}, start_kb{-1};
        double checksum{0};
    };
    struct Phase {
        std::function<void()> prepare;
        std::function<double()> work;
    };

    // Every phase in children, and every plain run (which gives its own
    // seconds), once a round in an order that turns each round, so that what
    // is compared ran side by side; the plain runs' series come last.
    std::vector<Series> paired(int rounds, const std::vector<Phase>& phases, const std::string& log,
                               std::vector<std::function<double()>> runs = {})
    {
        const size_t nplain = runs.size();
        std::vector<Series> out(phases.size() + nplain);
        for (size_t k = 0; k < phases.size(); ++k) {
            runs.push_back([&, k] {
                const Result r = in_child(phases[k].prepare, phases[k].work, log);
                Series& s = out[k];
                s.added_kb = std::max(s.added_kb, r.peak_kb - r.m.start_kb);
                s.start_kb = r.m.start_kb;
                s.checksum = r.m.checksum;
                return r.m.seconds;
            });
        }
        // The plain runs first in the list, the phases after; the series
        // follow the phases' order.
        std::rotate(runs.begin(), runs.begin() + nplain, runs.end());
        const auto seconds = Bench::rounds(rounds, runs);
        for (size_t k = 0; k < out.size(); ++k) {
            out[k].seconds = seconds[k];
        }
        return out;
    }

    // uproot's view of a Dravel file: it does not decode the member-wise
    // array of histograms, so every basket of every branch is read and
    // unpacked, which is the part of a read that the file's setting governs.
    const char* const uproot_script = R"(
import sys, time
import uproot
start = time.perf_counter()
with uproot.open(sys.argv[1]) as f:
    tree = f["Event/Sim"]
    size = sum(len(b.basket(i).data) for b in tree.itervalues(recursive=True)
               for i in range(b.num_baskets))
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

namespace {

    // Whole varnex processes: jobs of n DravelSources into a filter that
    // passes their frames on, and one of a tiny synthetic frame for the
    // runner's own start-up. Their peaks come from wait4.
    int jobs_main(int rounds, const std::filesystem::path& work, const std::string& log)
    {
        const std::string input = (work / "jobs-4.root").string();
        Bench::in_child(
            [&] {
                Bench::Setting st = Bench::settings()[Bench::noise_default];
                run_sink(Bench::synthetic_frame(nchannels, nticks, {"orig"}), input, 4, st);
                return 0;
            },
            log);
        auto write_job = [&](int nsources) {
            const std::string job = (work / ("jobs-" + std::to_string(nsources) + ".json")).string();
            std::ofstream out(job);
            out << R"({"plugins": ["VarnexHost", "VarnexRoot"], "components": [)";
            if (nsources == 0) {
                out << R"({"type": "SyntheticFrameSource", "data": {"channels": [0, 1], "ticks": 10}},)";
            }
            for (int k = 0; k < nsources; ++k) {
                out << R"({"type": "DravelSource", "name": "s)" << k << R"(", "data": {"filename": ")"
                    << input << R"(", "time_scale": 4}},)";
            }
            out << R"({"type": "RootfileCreation_frames", "data": {"output_filename": ")"
                << (work / "jobs-out.root").string() << R"("}}], "edges": [)";
            for (int k = 0; k < std::max(nsources, 1); ++k) {
                out << (k ? ", " : "") << R"({"tail": ")"
                    << (nsources ? "DravelSource:s" + std::to_string(k) : "SyntheticFrameSource")
                    << R"(", "head": "RootfileCreation_frames"})";
            }
            out << "]}";
            return job;
        };
        const int counts[4] = {0, 1, 2, 4};
        long peak_kb[4] = {};
        std::vector<std::function<double()>> runs;
        for (int k = 0; k < 4; ++k) {
            const std::string job = write_job(counts[k]);
            runs.push_back([&, k, job] {
                const std::string cmd = std::string(VARNEX_EXE) + " run -l warn " + job + " >>" +
                                        log + " 2>&1";
                std::fflush(stdout);
                const auto start = std::chrono::steady_clock::now();
                const pid_t pid = ::fork();
                if (pid == 0) {
                    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
                    ::_exit(127);
                }
                int status = 0;
                struct rusage ru {};
                ::wait4(pid, &status, 0, &ru);
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                    std::fprintf(stderr, "varnex run %s failed; see %s\n", job.c_str(), log.c_str());
                    std::exit(1);
                }
                // The shell's peak takes in the runner's, which it waited for.
                peak_kb[k] = std::max(peak_kb[k], ru.ru_maxrss);
                return Bench::seconds_since(start);
            });
        }
        const auto seconds = Bench::rounds(rounds, runs);
        const double frame_mib = double(nchannels) * nticks * sizeof(float) / (1 << 20);
        std::printf("%-28s %14s %20s %16s\n", "job", "peak [MiB]", "above start-up",
                    "wall [s] (min)");
        for (int k = 0; k < 4; ++k) {
            std::printf("%-28s %14.0f %14.2f frames %9.3f (%.3f)\n",
                        k ? (std::to_string(counts[k]) + " DravelSource(s)").c_str() : "start-up",
                        peak_kb[k] / 1024.0, (peak_kb[k] - peak_kb[0]) / 1024.0 / frame_mib,
                        Bench::median(seconds[k]),
                        *std::min_element(seconds[k].begin(), seconds[k].end()));
        }
        Bench::check("job of 4 DravelSources: peak above start-up [frames]",
                     (peak_kb[3] - peak_kb[0]) / 1024.0 / frame_mib, 2.0);
        return Bench::targets_met() ? 0 : 1;
    }

}  // namespace

namespace {

    const char* const usage =
        "usage: bench_dravel [ROUNDS [WORK_FOLDER]]\n"
        "       bench_dravel --jobs [ROUNDS [WORK_FOLDER]]\n"
        "DravelFrameSink's writes and DravelSource's reads of one full frame at 4 and 1 ticks\n"
        "per bin, at every compression setting, against the floor, in ROUNDS rounds (default\n"
        "3); with --jobs, the peak memory of varnex run on jobs of 1, 2 and 4 DravelSources\n"
        "reading one frame at time scale 4, against a job that reads nothing. Exits with 1\n"
        "when a target is missed. WORK_FOLDER (default: a folder under /tmp) keeps the files.\n";

}  // namespace

int main(int argc, char* argv[])
{
    if (argc > 1 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "--jobs") {
        const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
        const std::filesystem::path work =
            argc > 3 ? std::filesystem::path(argv[3])
                     : std::filesystem::temp_directory_path() / "bench_dravel_jobs";
        std::filesystem::create_directories(work);
        Bench::load_plugins();
        return jobs_main(rounds, work, (work / "jobs.log").string());
    }
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::filesystem::path work =
        argc > 2 ? std::filesystem::path(argv[2])
                 : std::filesystem::temp_directory_path() / "bench_dravel";
    std::filesystem::create_directories(work);
    const std::string log = (work / "bench_dravel.log").string();
    Bench::load_plugins();
    // ROOT sets itself up on first use; do that here, once, so that no
    // child counts it as its own time or memory.
    {
        const std::string warm = (work / "warm.root").string();
        std::unique_ptr<TFile> file(TFile::Open(warm.c_str(), "RECREATE"));
        TClonesArray hists("TH1F");
        TTree tree("t", "t");
        std::vector<int> list;
        auto* plist = &list;
        tree.Branch("l", &plist);
    }

    const double frame_mb = double(nchannels) * nticks * sizeof(float) / (1 << 20);
    std::printf("one frame: %d channels x %d ticks, %.1f MiB of samples; %d rounds; folder %s\n"
                "Every ratio is taken round by round, the runs of a round in an order that turns "
                "each round; median (min) of the rounds. Peaks: the most memory a run took above "
                "its resident set when its clock started.\n",
                nchannels, nticks, frame_mb, reps, work.c_str());
    using namespace Bench;
    const auto& all = settings();
    const size_t nset = all.size();
    for (int rebin : {4, 1}) {
        const std::string bins = std::to_string(rebin);
        auto file = [&](const char* who, size_t set) {
            return (work / (std::string(who) + "-" + bins + "-" + std::to_string(set) + ".root"))
                .string();
        };
        // Writes of every setting in one run of rounds, the floor and the
        // sink of a setting next to each other: the sink against the floor
        // at its setting is what the code gains, the floor against the floor
        // at ROOT's default what the setting gains.
        std::vector<Phase> phases;
        for (size_t set = 0; set < nset; ++set) {
            const Setting& st = all[set];
            auto frame = std::make_shared<IFrame::pointer>();
            // Made in the child before its clock starts; the parent holds none.
            auto make_frame = [&st, frame] {
                use_threads(st);
                *frame = synthetic_frame(nchannels, nticks, {"orig"}, st.digitised);
            };
            const std::string floor = file("floor", set), ours = file("sink", set);
            phases.push_back({make_frame, [=, &st] {
                                  floor_write(*frame, floor, rebin, st);
                                  return 0.0;
                              }});
            phases.push_back({make_frame, [=, &st] {
                                  run_sink(*frame, ours, rebin, st);
                                  return 0.0;
                              }});
        }
        const std::vector<Series> w = paired(reps, phases, log);
        auto floor_w = [&](size_t set) -> const Series& { return w[2 * set]; };
        auto sink_w = [&](size_t set) -> const Series& { return w[2 * set + 1]; };
        std::printf("\n%-32s %9s %9s %16s %16s %16s %9s %9s %9s\n", ("DravelFrameSink nrebin=" + bins).c_str(),
                    "floor s", "ours s", "ours / floor", "floor / floor", "ours / floor",
                    "file MiB", "floor MiB", "ours MiB");
        std::printf("%-32s %9s %9s %16s %16s %16s\n", "", "", "", "(the code)", "at default",
                    "at default");
        for (size_t set = 0; set < nset; ++set) {
            const Ratio code = ratio(sink_w(set).seconds, floor_w(set).seconds);
            // Against ROOT's default on the same frame.
            const size_t def = all[set].digitised ? digitised_default : noise_default;
            const Ratio setting = ratio(floor_w(set).seconds, floor_w(def).seconds);
            const Ratio both = ratio(sink_w(set).seconds, floor_w(def).seconds);
            std::printf("%-32s %9.3f %9.3f %8.3f (%.3f) %8.3f (%.3f) %8.3f (%.3f) %9.1f %9.0f "
                        "%9.0f\n",
                        all[set].label, median(floor_w(set).seconds), median(sink_w(set).seconds),
                        code.median, code.min, setting.median, setting.min, both.median, both.min,
                        file_mb(file("sink", set)), floor_w(set).added_kb / 1024.0,
                        sink_w(set).added_kb / 1024.0);
        }

        // Reads of every file written on one thread, with uproot's read of
        // its baskets (it does not decode the histograms) timed inside its
        // interpreter.
        std::vector<size_t> read_sets;
        std::vector<Phase> reads;
        for (size_t set = 0; set < nset; ++set) {
            if (all[set].threads) {
                continue;
            }
            read_sets.push_back(set);
            const std::string floor = file("floor", set), ours = file("sink", set);
            reads.push_back({[] {}, [=] { return floor_read(floor, rebin); }});
            reads.push_back({[] {}, [=] { return run_source(ours, rebin); }});
        }
        std::vector<std::function<double()>> uproot_runs;
        for (size_t set : read_sets) {
            uproot_runs.push_back([&, set] { return uproot_seconds(file("sink", set), log); });
        }
        const std::vector<Series> r = paired(reps, reads, log, uproot_runs);
        auto up = [&](size_t i) { return r[reads.size() + i].seconds; };
        std::printf("\n%-32s %9s %9s %16s %9s %9s %9s %9s %s\n",
                    ("DravelSource time_scale=" + bins).c_str(), "floor s", "ours s",
                    "ours / floor", "uproot s", "floor MiB", "ours MiB", "ours/frm", "checksums");
        for (size_t i = 0; i < read_sets.size(); ++i) {
            const Series &f = r[2 * i], &o = r[2 * i + 1];
            const Ratio code = ratio(o.seconds, f.seconds);
            std::printf("%-32s %9.3f %9.3f %8.3f (%.3f) %9.3f %9.0f %9.0f %8.2fx %s\n",
                        all[read_sets[i]].label, median(f.seconds), median(o.seconds), code.median,
                        code.min, median(up(i)), f.added_kb / 1024.0, o.added_kb / 1024.0,
                        o.added_kb / 1024.0 / frame_mb,
                        f.checksum == o.checksum ? "equal" : "DIFFER");
        }
        std::printf("\n");
        for (size_t set = 0; set < nset; ++set) {
            check("DravelFrameSink / floor, nrebin=" + bins + ", " + all[set].label,
                  ratio(sink_w(set).seconds, floor_w(set).seconds), 1.1);
        }
        for (size_t i = 0; i < read_sets.size(); ++i) {
            const std::string label = ", " + std::string(all[read_sets[i]].label);
            check("DravelSource / floor, time_scale=" + bins + label,
                  ratio(r[2 * i + 1].seconds, r[2 * i].seconds), 1.1);
            if (rebin == 1) {
                check("DravelSource time_scale=1" + label + ": peak above start-up [x samples]",
                      r[2 * i + 1].added_kb / 1024.0 / frame_mb, 2.0);
            }
            if (r[2 * i].checksum != r[2 * i + 1].checksum) {
                targets_met() = false;
                std::printf("DravelSource and the floor gave different samples%s\n",
                            label.c_str());
            }
        }
        // The faster of zstd:1 with and without ROOT's threads.
        const size_t fastest =
            median(sink_w(noise_zstd1_threads).seconds) < median(sink_w(noise_zstd1).seconds)
                ? noise_zstd1_threads
                : noise_zstd1;
        for (auto [rec, def] : {std::pair{fastest, size_t(noise_default)},
                                std::pair{size_t(digitised_zstd1), size_t(digitised_default)}}) {
            check("DravelFrameSink " + std::string(all[rec].label) + ", nrebin=" + bins +
                      " / floor at the default",
                  ratio(sink_w(rec).seconds, floor_w(def).seconds), 0.4);
        }
        const std::string at = ", nrebin=" + bins;
        check("file at digitised, zstd:1 / file at digitised, default" + at,
              file_mb(file("sink", digitised_zstd1)) / file_mb(file("sink", digitised_default)),
              1.0);
        check("file at zstd:2 / file at the default" + at,
              file_mb(file("sink", noise_zstd2)) / file_mb(file("sink", noise_default)), 1.0);
        // Undigitised noise: zstd:1 is fast but may be a little larger,
        // zstd:2 no larger but slower.
        figure("file at zstd:1 / file at the default" + at,
               file_mb(file("sink", noise_zstd1)) / file_mb(file("sink", noise_default)));
        figure("DravelFrameSink zstd:2" + at + " / floor at the default",
               ratio(sink_w(noise_zstd2).seconds, floor_w(noise_default).seconds));
    }
    return Bench::targets_met() ? 0 : 1;
}
