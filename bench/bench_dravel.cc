// DravelFrameSink writing one tag of a full frame, and DravelSource reading
// it back, each against the floor: the same TClonesArray of TH1F and the
// same channel list written, and read and decoded into traces, with the
// least ROOT code. DravelSource and the floor also read with ROOT's threads
// on, and read a file of three tags. Every run is a child process of its
// own, so that the wall time and the peak memory of one run do not colour
// another; the parent never holds a frame and never starts ROOT's threads,
// so a reading child starts small.
#include "BenchTools.h"
#include "ProbeServer.h"

#include "VarnexAux/SimpleTrace.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/IFrameFilter.h"
#include "VarnexIface/IFrameSource.h"
#include "VarnexRoot/FileProbe.h"
#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/NamedFactory.h"

#include <TBranch.h>
#include <TClonesArray.h>
#include <TDirectory.h>
#include <TFile.h>
#include <TH1F.h>
#include <TROOT.h>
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

    // The signal kinds of a file: the frame tags the sink writes and the
    // base names it gives their branches.
    struct Kinds {
        std::vector<std::string> tags, bases;
    };
    const Kinds one_tag{{"orig"}, {"raw"}};
    const Kinds three_tags{{"gauss", "wiener", "orig"}, {"calibGaussian", "calibWiener", "raw"}};

    void run_sink(const IFrame::pointer& frame, const std::string& fname, int nrebin,
                  const Bench::Setting& setting, const Kinds& kinds = one_tag)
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
        for (const auto& tag : kinds.tags) {
            overlay["frames"].append(tag);
        }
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

    Configuration source_config(const std::string& fname, int time_scale, const Kinds& kinds)
    {
        Configuration overlay;
        overlay["filename"] = fname;
        overlay["time_scale"] = time_scale;
        for (size_t k = 0; k < kinds.tags.size(); ++k) {
            overlay["in_branch_base_names"].append(kinds.bases[k]);
            overlay["out_trace_tags"].append(kinds.tags[k]);
        }
        return overlay;
    }

    double run_source(const std::string& fname, int time_scale, const Kinds& kinds = one_tag)
    {
        // A source reads once: every read is a source of its own.
        static int made = 0;
        const std::string name = "bench-" + std::to_string(made++);
        auto cfg = Factory::lookup<IConfigurable>("DravelSource", name);
        cfg->configure(
            update(cfg->default_configuration(), source_config(fname, time_scale, kinds)));
        IFrame::pointer frame;
        (*Factory::lookup<IFrameSource>("DravelSource", name))(frame);
        return checksum(*frame->traces());
    }

    // Read and decode into the same traces with the least ROOT code: the
    // entry by TTree::GetEntry, which with ROOT's threads on reads the
    // tree's branches side by side, and the cells copied out.
    double floor_read(const std::string& fname, int time_scale, const Kinds& kinds = one_tag)
    {
        std::unique_ptr<TFile> file(TFile::Open(fname.c_str()));
        auto* tree = file->Get<TTree>("/Event/Sim");  // owned by the file
        // Bound by address: made once, never moved.
        struct Kind {
            std::vector<int> channels;
            std::vector<int>* pchannels{&channels};
            TClonesArray hists;
            TClonesArray* phists{&hists};
        };
        std::vector<Kind> bound(kinds.bases.size());
        for (size_t k = 0; k < bound.size(); ++k) {
            const std::string& base = kinds.bases[k];
            tree->SetBranchAddress((base + "_channelId").c_str(), &bound[k].pchannels);
            tree->SetBranchAddress((base + "_wf").c_str(), &bound[k].phists);
            tree->GetBranch((base + "_wf").c_str())->SetAutoDelete(false);
        }
        tree->GetEntry(0);
        ITrace::vector traces;
        for (Kind& kind : bound) {
            for (int k = 0; k < kind.hists.GetEntriesFast(); ++k) {
                auto* h = static_cast<TH1F*>(kind.hists.UncheckedAt(k));
                const int nbins = h->GetNbinsX();
                const float* bins = h->GetArray();
                std::vector<float> q(size_t(nbins) * time_scale);
                for (int b = 0; b < nbins; ++b) {
                    std::fill_n(q.begin() + size_t(b) * time_scale, time_scale,
                                float(double(bins[b + 1]) / time_scale));
                }
                traces.push_back(
                    std::make_shared<Aux::SimpleTrace>(kind.channels[k], 0, std::move(q)));
            }
        }
        tree->ResetBranchAddresses();
        return checksum(traces);
    }

    struct Measure {
        double seconds{-1}, checksum{0};
        long start_kb{-1}, first_peak_kb{-1};
    };
    struct Result {
        Measure m;
        long peak_kb{-1};
    };

    // The process's peak resident set so far.
    long peak_kb_so_far()
    {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) {
                return std::stol(line.substr(6));
            }
        }
        return -1;
    }

    // Runs one phase in a child: prepare is not timed, work is, `repeats`
    // times over, one after the other; the seconds are those of one, the
    // peak that of the first, as a later one reuses what the first freed.
    Result in_child(const std::function<void()>& prepare, const std::function<double()>& work,
                    const std::string& log, int repeats = 1)
    {
        const auto run = Bench::in_child(
            [&] {
                Measure m;
                prepare();
                m.start_kb = Bench::rss_kb();
                const auto start = std::chrono::steady_clock::now();
                m.checksum = work();
                m.first_peak_kb = peak_kb_so_far();
                for (int n = 1; n < repeats; ++n) {
                    work();
                }
                m.seconds = Bench::seconds_since(start) / repeats;
                return m;
            },
            log);
        return {run.value, repeats > 1 ? run.value.first_peak_kb : run.peak_kb};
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

    // Every phase in a child, in groups of `group` phases that run back to
    // back (what a ratio compares belongs in one group), with plain run i,
    // which gives its own seconds, at the end of group i; every group once a
    // round, the order of the groups and within each turning each round.
    // The phases' series come first, the plain runs' after. Each child does
    // its phase's work `repeats` times over (in_child).
    std::vector<Series> paired(int rounds, const std::vector<Phase>& phases, size_t group,
                               const std::string& log,
                               const std::vector<std::function<double()>>& plain = {},
                               int repeats = 1)
    {
        std::vector<Series> out(phases.size() + plain.size());
        std::vector<std::vector<std::function<double()>>> groups((phases.size() + group - 1) /
                                                                 group);
        std::vector<size_t> series;
        for (size_t k = 0; k < phases.size(); ++k) {
            groups[k / group].push_back([&, k, repeats] {
                const Result r = in_child(phases[k].prepare, phases[k].work, log, repeats);
                Series& s = out[k];
                s.added_kb = std::max(s.added_kb, r.peak_kb - r.m.start_kb);
                s.start_kb = r.m.start_kb;
                s.checksum = r.m.checksum;
                return r.m.seconds;
            });
        }
        for (size_t g = 0; g < groups.size(); ++g) {
            for (size_t k = g * group; k < std::min(phases.size(), (g + 1) * group); ++k) {
                series.push_back(k);
            }
            if (g < plain.size()) {
                groups[g].push_back(plain[g]);
                series.push_back(phases.size() + g);
            }
        }
        const auto seconds = Bench::grouped_rounds(rounds, groups);
        for (size_t k = 0; k < series.size(); ++k) {
            out[series[k]].seconds = seconds[k];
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

    // A program in a process of its own, its output and errors into the
    // log: its wall time from fork to exit and its peak resident set.
    struct Process {
        double wall{0};
        long peak_kb{0};
    };
    Process run_process(std::vector<std::string> args, const std::string& log)
    {
        std::fflush(stdout);
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int logfd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(logfd, 1);
            ::dup2(logfd, 2);
            std::vector<char*> argv;
            for (auto& arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            std::perror("execv");
            ::_exit(127);
        }
        int status = 0;
        struct rusage ru {};
        ::wait4(pid, &status, 0, &ru);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "%s failed; see %s\n", args[0].c_str(), log.c_str());
            std::exit(1);
        }
        return {Bench::seconds_since(start), ru.ru_maxrss};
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
            const std::string job =
                (work / ("jobs-" + std::to_string(nsources) + ".json")).string();
            std::ofstream out(job);
            out << R"({"plugins": ["VarnexHost", "VarnexRoot"], "components": [)";
            if (nsources == 0) {
                out << R"({"type": "SyntheticFrameSource", "data": {"channels": [0, 1], "ticks": 10}},)";
            }
            for (int k = 0; k < nsources; ++k) {
                out << R"({"type": "DravelSource", "name": "s)" << k
                    << R"(", "data": {"filename": ")" << input << R"(", "time_scale": 4}},)";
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
                const Process p = run_process({VARNEX_EXE, "run", "-l", "warn", job}, log);
                peak_kb[k] = std::max(peak_kb[k], p.peak_kb);
                return p.wall;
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

    // Whole processes reading one entry of a full frame at time scale 4,
    // start-up included: varnex run of a job of DravelSource alone, on one
    // thread and with -t 4; this program reading the entry by
    // TTree::GetEntry and copying the cells into traces (--get), on one
    // thread and with ROOT's threads; and python importing uproot and
    // reading and unpacking every basket, all it can do with these files.
    int whole_main(int rounds, const std::filesystem::path& work, const std::string& log)
    {
        using namespace Bench;
        struct Input {
            std::string label, path, job;
            const Kinds* kinds;
        };
        std::vector<Input> inputs;
        for (const Kinds* kinds : {&one_tag, &three_tags}) {
            for (size_t set : {size_t(noise_default), size_t(noise_zstd1)}) {
                const Setting& st = settings()[set];
                const std::string name = (kinds == &one_tag ? "one-" : "three-") +
                                         std::string(*st.compression ? "zstd1" : "default");
                Input in{(kinds == &one_tag ? "one tag, " : "three tags, ") + std::string(st.label),
                         (work / (name + ".root")).string(), (work / (name + ".json")).string(),
                         kinds};
                Bench::in_child(
                    [&] {
                        run_sink(synthetic_frame(nchannels, nticks, kinds->tags), in.path, 4, st,
                                 *kinds);
                        return 0;
                    },
                    log);
                Configuration job;
                job["plugins"].append("VarnexHost");
                job["plugins"].append("VarnexRoot");
                Configuration source, sink;
                source["type"] = "DravelSource";
                source["data"] = source_config(in.path, 4, *kinds);
                sink["type"] = "RootfileCreation_frames";
                sink["data"]["output_filename"] = (work / "whole-out.root").string();
                job["components"].append(source);
                job["components"].append(sink);
                Configuration edge;
                edge["tail"] = "DravelSource";
                edge["head"] = "RootfileCreation_frames";
                job["edges"].append(edge);
                std::ofstream(in.job) << job;
                inputs.push_back(in);
            }
        }
        const std::string self = std::filesystem::canonical("/proc/self/exe").string();
        const char* const names[] = {"varnex run", "varnex run -t 4", "floor (GetEntry)",
                                     "floor -t 4", "python + uproot"};
        constexpr int nprocs = std::size(names);
        std::printf("whole processes, one entry of %d channels x %d ticks per tag at time scale "
                    "4, %d rounds; wall [s] median (min), peak [MiB]\n",
                    nchannels, nticks, rounds);
        std::printf("%-26s", "");
        for (const char* name : names) {
            std::printf(" %26s", name);
        }
        std::printf("\n");
        std::vector<std::vector<std::vector<double>>> walls;
        for (const Input& in : inputs) {
            const std::string ntags = std::to_string(in.kinds->tags.size());
            const std::vector<std::vector<std::string>> commands{
                {VARNEX_EXE, "run", "-l", "warn", in.job},
                {VARNEX_EXE, "run", "-l", "warn", "-t", "4", in.job},
                {self, "--get", "0", in.path, ntags},
                {self, "--get", "4", in.path, ntags},
                {VARNEX_PYTHON, "-c", uproot_script, in.path}};
            long peak_kb[nprocs] = {};
            std::vector<std::function<double()>> runs;
            for (int k = 0; k < nprocs; ++k) {
                runs.push_back([&, k] {
                    const Process p = run_process(commands[k], log);
                    peak_kb[k] = std::max(peak_kb[k], p.peak_kb);
                    return p.wall;
                });
            }
            walls.push_back(Bench::rounds(rounds, runs));
            std::printf("%-26s", in.label.c_str());
            for (int k = 0; k < nprocs; ++k) {
                const auto& w = walls.back()[k];
                std::printf(" %7.3f (%.3f) s %6.0f MiB", median(w),
                            *std::min_element(w.begin(), w.end()), peak_kb[k] / 1024.0);
            }
            std::printf("\n");
        }
        std::printf("\n%-26s %18s %18s %18s %18s %18s\n", "ratios, median (min)", "run / floor",
                    "-t 4 / floor -t 4", "-t 4 / run", "floor -t 4 / floor", "run / uproot");
        for (size_t i = 0; i < inputs.size(); ++i) {
            std::printf("%-26s", inputs[i].label.c_str());
            for (auto [a, b] : {std::pair{0, 2}, {1, 3}, {1, 0}, {3, 2}, {0, 4}}) {
                const Ratio r = ratio(walls[i][a], walls[i][b]);
                std::printf("    %7.3f (%.3f)", r.median, r.min);
            }
            std::printf("\n");
        }
        std::printf("(uproot cannot decode the member-wise array of histograms: its figure is "
                    "the time to read and unpack every basket, not to make traces)\n");
        return 0;
    }

    // --get: the floor's read as a process of its own, with ROOT's threads
    // when asked; prints what it read.
    int get_main(unsigned threads, const std::string& path, int ntags)
    {
        if (threads) {
            ROOT::EnableImplicitMT(threads);
        }
        std::printf("%.17g\n", floor_read(path, 4, ntags == 3 ? three_tags : one_tag));
        return 0;
    }

}  // namespace

namespace {

    const char* const usage =
        "usage: bench_dravel [ROUNDS [WORK_FOLDER]]\n"
        "       bench_dravel --jobs [ROUNDS [WORK_FOLDER]]\n"
        "       bench_dravel --whole [ROUNDS [WORK_FOLDER]]\n"
        "DravelFrameSink's writes and DravelSource's reads of one full frame at 4 and 1 ticks\n"
        "per bin, at every compression setting, against the floor, in ROUNDS rounds (default\n"
        "3); with --jobs, the peak memory of varnex run on jobs of 1, 2 and 4 DravelSources\n"
        "reading one frame at time scale 4, against a job that reads nothing; with --whole,\n"
        "whole processes reading files of one and of three tags: varnex run of DravelSource\n"
        "alone (one thread and -t 4), a process reading by TTree::GetEntry (one thread and\n"
        "ROOT's threads) and python with uproot. Exits with 1 when a target is missed.\n"
        "WORK_FOLDER (default: a folder under /tmp) keeps the files.\n";

}  // namespace

int main(int argc, char* argv[])
{
    if (argc > 1 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc == 5 && std::string(argv[1]) == "--get") {
        return get_main(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
    }
    for (const std::string mode : {"--jobs", "--whole"}) {
        if (argc > 1 && argv[1] == mode) {
            const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
            const std::filesystem::path work = argc > 3 ? std::filesystem::path(argv[3])
                                                        : std::filesystem::temp_directory_path() /
                                                              ("bench_dravel_" + mode.substr(2));
            std::filesystem::create_directories(work);
            Bench::load_plugins();
            const std::string log = (work / (mode.substr(2) + ".log")).string();
            return mode == "--jobs" ? jobs_main(rounds, work, log) : whole_main(rounds, work, log);
        }
    }
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::filesystem::path work =
        argc > 2 ? std::filesystem::path(argv[2])
                 : std::filesystem::temp_directory_path() / "bench_dravel";
    std::filesystem::create_directories(work);
    const std::string log = (work / "bench_dravel.log").string();
    // The children probe their inputs through the runner's probe server, as
    // a job's readers do.
    Host::start_probe_server();
    Bench::load_plugins();
    // ROOT sets itself up on first use; do that here, once, so that no
    // child counts it as its own time or memory. The probe server is ready
    // once it has probed a file.
    {
        const std::string warm = (work / "warm.root").string();
        {
            std::unique_ptr<TFile> file(TFile::Open(warm.c_str(), "RECREATE"));
            TClonesArray hists("TH1F");
            TTree tree("t", "t");
            std::vector<int> list;
            auto* plist = &list;
            tree.Branch("l", &plist);
        }
        Root::probe_file(warm);
    }

    const double frame_mb = double(nchannels) * nticks * sizeof(float) / (1 << 20);
    std::printf("one frame: %d channels x %d ticks, %.1f MiB of samples; %d rounds; folder %s\n"
                "Every ratio is taken round by round, from runs back to back (a setting's floor "
                "and sink; a file's reads), the order turning each round; median (min) of the "
                "rounds. At 4 ticks per bin each run writes or "
                "reads the frame three times over; seconds are those of one, peaks those of the "
                "first. Peaks: the most memory a run took above its resident set when its clock "
                "started.\n",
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
        // A frame at 4 ticks a bin is written or read in under a second,
        // which a moment's load on a shared machine moves by a fifth and
        // more: each run then does its work three times over, so that the
        // medians hold still.
        const int repeats = rebin == 4 ? 3 : 1;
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
        const std::vector<Series> w = paired(reps, phases, 2, log, {}, repeats);
        auto floor_w = [&](size_t set) -> const Series& { return w[2 * set]; };
        auto sink_w = [&](size_t set) -> const Series& { return w[2 * set + 1]; };
        std::printf("\n%-32s %9s %9s %16s %16s %16s %9s %9s %9s\n",
                    ("DravelFrameSink nrebin=" + bins).c_str(), "floor s", "ours s", "ours / floor",
                    "floor / floor", "ours / floor", "file MiB", "floor MiB", "ours MiB");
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

        // Reads of every file written on one thread, and at 4 ticks per bin
        // of files of three tags, by the floor and by ours, each on one
        // thread and with ROOT's threads on, with uproot's read of the
        // baskets (it does not decode the histograms) timed inside its
        // interpreter.
        struct ReadInput {
            std::string label, floor, ours;
            Kinds kinds;
        };
        std::vector<ReadInput> inputs;
        for (size_t set = 0; set < nset; ++set) {
            if (!all[set].threads) {
                inputs.push_back({all[set].label, file("floor", set), file("sink", set), one_tag});
            }
        }
        for (size_t set : {size_t(noise_default), size_t(noise_zstd1)}) {
            if (rebin != 4) {
                break;
            }
            const std::string three = file("three", set);
            const Setting& st = all[set];
            in_child([] {},
                     [&] {
                         run_sink(synthetic_frame(nchannels, nticks, three_tags.tags), three, rebin,
                                  st, three_tags);
                         return 0.0;
                     },
                     log);
            inputs.push_back({std::string("three tags, ") + st.label, three, three, three_tags});
        }
        std::vector<Phase> reads;
        auto threads = [] { ROOT::EnableImplicitMT(4); };
        for (const ReadInput& in : inputs) {
            reads.push_back({[] {}, [=] { return floor_read(in.floor, rebin, in.kinds); }});
            reads.push_back({threads, [=] { return floor_read(in.floor, rebin, in.kinds); }});
            reads.push_back({[] {}, [=] { return run_source(in.ours, rebin, in.kinds); }});
            reads.push_back({threads, [=] { return run_source(in.ours, rebin, in.kinds); }});
        }
        std::vector<std::function<double()>> uproot_runs;
        for (size_t i = 0; i < inputs.size(); ++i) {
            uproot_runs.push_back([&, i] { return uproot_seconds(inputs[i].ours, log); });
        }
        const std::vector<Series> r = paired(reps, reads, 4, log, uproot_runs, repeats);
        enum { floor1, floor4, ours1, ours4 };
        auto read_of = [&](size_t i, int which) -> const Series& { return r[4 * i + which]; };
        auto up = [&](size_t i) { return r[reads.size() + i].seconds; };
        std::printf("\n%-32s %9s %9s %9s %9s %16s %16s %16s %9s %9s %9s %9s %9s %s\n",
                    ("DravelSource time_scale=" + bins).c_str(), "floor s", "-t 4 s", "ours s",
                    "-t 4 s", "ours / floor", "ours -t 4 / ours", "floor -t 4 / fl", "uproot s",
                    "floor MiB", "ours MiB", "-t 4 MiB", "ours/frm", "checksums");
        for (size_t i = 0; i < inputs.size(); ++i) {
            const Series &f = read_of(i, floor1), &f4 = read_of(i, floor4), &o = read_of(i, ours1),
                         &o4 = read_of(i, ours4);
            const Ratio code = ratio(o.seconds, f.seconds), pool = ratio(o4.seconds, o.seconds),
                        root_pool = ratio(f4.seconds, f.seconds);
            const bool same =
                f.checksum == o.checksum && o.checksum == o4.checksum && o.checksum == f4.checksum;
            std::printf("%-32s %9.3f %9.3f %9.3f %9.3f %8.3f (%.3f) %8.3f (%.3f) %8.3f (%.3f) "
                        "%9.3f %9.0f %9.0f %9.0f %8.2fx %s\n",
                        inputs[i].label.c_str(), median(f.seconds), median(f4.seconds),
                        median(o.seconds), median(o4.seconds), code.median, code.min, pool.median,
                        pool.min, root_pool.median, root_pool.min, median(up(i)),
                        f.added_kb / 1024.0, o.added_kb / 1024.0, o4.added_kb / 1024.0,
                        o.added_kb / 1024.0 / (frame_mb * inputs[i].kinds.tags.size()),
                        same ? "equal" : "DIFFER");
        }
        std::printf("\n");
        for (size_t set = 0; set < nset; ++set) {
            check("DravelFrameSink / floor, nrebin=" + bins + ", " + all[set].label,
                  ratio(sink_w(set).seconds, floor_w(set).seconds), 1.1);
        }
        for (size_t i = 0; i < inputs.size(); ++i) {
            const std::string label = ", " + inputs[i].label;
            check("DravelSource / floor, time_scale=" + bins + label,
                  ratio(read_of(i, ours1).seconds, read_of(i, floor1).seconds), 1.1);
            figure("DravelSource -t 4 / one thread, time_scale=" + bins + label,
                   ratio(read_of(i, ours4).seconds, read_of(i, ours1).seconds));
            if (rebin == 1) {
                for (int which : {ours1, ours4}) {
                    check("DravelSource" + std::string(which == ours4 ? " -t 4" : "") +
                              " time_scale=1" + label + ": peak above start-up [x samples]",
                          read_of(i, which).added_kb / 1024.0 / frame_mb, 2.0);
                }
            }
            const double sum = read_of(i, floor1).checksum;
            for (int which : {floor4, ours1, ours4}) {
                if (read_of(i, which).checksum != sum) {
                    targets_met() = false;
                    std::printf("DravelSource and the floor gave different samples%s\n",
                                label.c_str());
                }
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
