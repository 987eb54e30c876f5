// DravelFrameSink writing one tag of a full frame, and DravelSource reading
// it back, each against the floor: the same TClonesArray of TH1F and the
// same channel list written, and read and decoded into traces, with the
// least ROOT code. Every run is a child process of its own, so that the wall
// time and the peak memory of one run do not colour another; the parent
// never holds a frame, so a reading child starts small.
//
// usage: bench_dravel [REPETITIONS [WORK_FOLDER]]
//        bench_dravel --jobs [ROUNDS [WORK_FOLDER]]
// With --jobs: the peak memory of varnex run on jobs of 1, 2 and 4
// DravelSources reading one frame at time scale 4, against a job that
// reads nothing, in rounds.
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

    // The fastest of the repetitions, with the largest peak.
    Result best_of(int reps, const std::function<void()>& prepare,
                   const std::function<double()>& work, const std::string& log)
    {
        Result best;
        for (int i = 0; i < reps; ++i) {
            Result r = in_child(prepare, work, log);
            if (best.m.seconds < 0 || r.m.seconds < best.m.seconds) {
                const long peak = std::max(best.peak_kb, r.peak_kb);
                best = r;
                best.peak_kb = peak;
            }
            else {
                best.peak_kb = std::max(best.peak_kb, r.peak_kb);
            }
        }
        return best;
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
                return 0.0;
            });
        }
        Bench::rounds(rounds, runs);
        const double frame_mib = double(nchannels) * nticks * sizeof(float) / (1 << 20);
        std::printf("%-28s %14s %20s\n", "job", "peak [MiB]", "above start-up");
        for (int k = 0; k < 4; ++k) {
            std::printf("%-28s %14.0f %14.2f frames\n",
                        k ? (std::to_string(counts[k]) + " DravelSource(s)").c_str() : "start-up",
                        peak_kb[k] / 1024.0, (peak_kb[k] - peak_kb[0]) / 1024.0 / frame_mib);
        }
        Bench::check("job of 4 DravelSources: peak above start-up [frames]",
                     (peak_kb[3] - peak_kb[0]) / 1024.0 / frame_mib, 2.0);
        return Bench::targets_met() ? 0 : 1;
    }

}  // namespace

int main(int argc, char* argv[])
{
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
    std::printf("one frame: %d channels x %d ticks, %.1f MiB of samples; best of %d runs\n",
                nchannels, nticks, frame_mb, reps);
    std::printf("%-40s %10s %10s %7s %12s %12s %9s %10s %10s\n", "component", "floor s", "ours s",
                "ratio", "floor peak", "ours peak", "ours/frm", "file MiB", "uproot s");
    IFrame::pointer frame;
    const auto& settings = Bench::settings();
    for (int rebin : {4, 1}) {
        std::vector<double> twrite(settings.size()), tfloor(settings.size()), size(settings.size());
        for (size_t set = 0; set < settings.size(); ++set) {
            const Bench::Setting& st = settings[set];
            const std::string tail = std::to_string(rebin) + "-" + std::to_string(set) + ".root";
            const std::string ours = (work / ("sink-" + tail)).string();
            const std::string floor = (work / ("floor-" + tail)).string();
            auto make_frame = [&] {
                Bench::use_threads(st);
                frame = Bench::synthetic_frame(nchannels, nticks, {"orig"}, st.digitised);
            };
            // A write gives no checksum; its frame is made before the clock starts.
            auto writing = [&](auto write) {
                return best_of(
                    reps, make_frame,
                    [&] {
                        write();
                        return 0.0;
                    },
                    log);
            };
            const Result fw = writing([&] { floor_write(frame, floor, rebin, st); });
            const Result sw = writing([&] { run_sink(frame, ours, rebin, st); });
            twrite[set] = sw.m.seconds;
            tfloor[set] = fw.m.seconds;
            size[set] = Bench::file_mb(ours);
            auto row = [&](const std::string& what, const Result& f, const Result& o, bool read,
                           double uproot) {
                // Peak above the child's start: the memory the phase itself took.
                const double ours_mb = (o.peak_kb - o.m.start_kb) / 1024.0;
                std::printf("%-40s %10.3f %10.3f %7.2f %9.0f MiB %9.0f MiB %9s %10.1f %10s\n",
                            what.c_str(), f.m.seconds, o.m.seconds, o.m.seconds / f.m.seconds,
                            (f.peak_kb - f.m.start_kb) / 1024.0, ours_mb,
                            read ? (std::to_string(ours_mb / frame_mb).substr(0, 4) + "x").c_str()
                                 : "-",
                            Bench::file_mb(ours),
                            uproot < 0 ? "-" : std::to_string(uproot).substr(0, 5).c_str());
            };
            const std::string label = std::string(", ") + st.label;
            row("DravelFrameSink nrebin=" + std::to_string(rebin) + label, fw, sw, false, -1);
            Bench::check("DravelFrameSink / floor, nrebin=" + std::to_string(rebin) + label,
                         sw.m.seconds / fw.m.seconds, 1.1);
            if (st.threads) {
                continue;
            }
            const Result fr = best_of(
                reps, [] {}, [&] { return floor_read(floor, rebin); }, log);
            const Result sr = best_of(
                reps, [] {}, [&] { return run_source(ours, rebin); }, log);
            row("DravelSource time_scale=" + std::to_string(rebin) + label, fr, sr, true,
                uproot_seconds(ours, log));
            Bench::check("DravelSource / floor, time_scale=" + std::to_string(rebin) + label,
                         sr.m.seconds / fr.m.seconds, 1.1);
            if (rebin == 1) {
                Bench::check("DravelSource time_scale=1" + label +
                                 ": peak above start-up [x the samples]",
                             (sr.peak_kb - sr.m.start_kb) / 1024.0 / frame_mb, 2.0);
            }
            std::printf("  read start RSS %ld KiB, absolute peak %ld KiB; checksums floor %.6g "
                        "ours %.6g%s; floor file %.0f MiB\n",
                        sr.m.start_kb, sr.peak_kb, fr.m.checksum, sr.m.checksum,
                        fr.m.checksum == sr.m.checksum ? " (equal)" : " (DIFFER)",
                        Bench::file_mb(floor));
        }
        using namespace Bench;
        const std::string bins = ", nrebin=" + std::to_string(rebin);
        // The faster of zstd:1 with and without ROOT's threads.
        const size_t fastest =
            twrite[noise_zstd1_threads] < twrite[noise_zstd1] ? noise_zstd1_threads : noise_zstd1;
        for (auto [rec, def] : {std::pair{fastest, size_t(noise_default)},
                                std::pair{size_t(digitised_zstd1), size_t(digitised_default)}}) {
            check("DravelFrameSink " + std::string(settings[rec].label) + bins +
                      " / floor at the default",
                  twrite[rec] / tfloor[def], 0.4);
        }
        check("file at digitised, zstd:1 / file at digitised, default" + bins,
              size[digitised_zstd1] / size[digitised_default], 1.0);
        check("file at zstd:2 / file at the default" + bins,
              size[noise_zstd2] / size[noise_default], 1.0);
        // Undigitised noise: zstd:1 is fast but may be a little larger,
        // zstd:2 no larger but slower.
        figure("file at zstd:1 / file at the default" + bins,
               size[noise_zstd1] / size[noise_default]);
        figure("DravelFrameSink zstd:2" + bins + " / floor at the default",
               twrite[noise_zstd2] / tfloor[noise_default]);
    }
    std::printf("peak columns: memory above the child's RSS when the timed work began; "
                "ours/frm: ours against the frame's samples\n");
    return Bench::targets_met() ? 0 : 1;
}
