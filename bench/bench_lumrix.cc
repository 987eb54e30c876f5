// LumrixSink and LumrixSource on one full frame (8256 channels x 9600 ticks,
// three tags) against the floor: the same TH2F contents made and written,
// and read back into traces, with the least ROOT code; and uproot reading
// the same histograms into arrays. Each phase is a child process of its
// own, so that wall time and peak memory of one do not colour another.
//
// usage: bench_lumrix [REPETITIONS [WORK_FOLDER]]
// The files written are kept in WORK_FOLDER when it is given.
#include "BenchTools.h"

#include "VarnexAux/SimpleFrame.h"
#include "VarnexAux/SimpleTrace.h"
#include "VarnexIface/IAnodePlane.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/IFrameFilter.h"
#include "VarnexIface/IFrameSource.h"
#include "VarnexUtil/Exceptions.h"
#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/PluginManager.h"

#include <TDirectory.h>
#include <TFile.h>
#include <TH2F.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

using namespace Varnex;

namespace {

    // The files of one setting: sink-0.root, floor-0.root, ...
    std::string sink_file(size_t setting) { return "sink-" + std::to_string(setting) + ".root"; }
    std::string floor_file(size_t setting) { return "floor-" + std::to_string(setting) + ".root"; }
    const std::vector<std::string> tags{"gauss", "raw", "wiener"};
    constexpr int nchannels = 8256, nticks = 9600;

    // What a phase reports: enough to see that all read the same samples.
    struct Result {
        long ntraces{0};
        double checksum{0};
    };

    Result summed(const IFrame& frame)
    {
        Result r;
        for (const auto& trace : *frame.traces()) {
            ++r.ntraces;
            for (float q : trace->charge()) {
                r.checksum += q;
            }
        }
        return r;
    }

    Result run_sink(const IFrame::pointer& frame, size_t setting)
    {
        auto cfg = Factory::lookup<IConfigurable>("LumrixSink", "bench");
        Configuration overlay;
        overlay["output_filename"] = sink_file(setting);
        if (*Bench::settings()[setting].compression) {
            overlay["compression"] = Bench::settings()[setting].compression;
        }
        for (const auto& tag : tags) {
            overlay["frames"].append(tag);
        }
        cfg->configure(update(cfg->default_configuration(), overlay));
        IFrame::pointer out;
        (*Factory::lookup<IFrameFilter>("LumrixSink", "bench"))(frame, out);
        return {};
    }

    // The least ROOT code for the sink's histograms: per tag and plane one
    // TH2F, samples added into its cells, written and freed.
    Result run_floor_write(const IFrame::pointer& frame, size_t setting)
    {
        auto anode = Factory::lookup_tn<IAnodePlane>("AnodePlane");
        std::unique_ptr<TFile> file(TFile::Open(floor_file(setting).c_str(), "RECREATE"));
        Bench::use_compression(*file, Bench::settings()[setting]);
        for (const auto& tag : tags) {
            std::map<int, std::vector<ITrace::pointer>> planes;
            int tmin = nticks, tmax = 0;
            for (size_t index : frame->tagged_traces(tag)) {
                const auto& trace = frame->traces()->at(index);
                planes[anode->planeid(trace->channel()).index()].push_back(trace);
                tmin = std::min(tmin, trace->tbin());
                tmax = std::max(tmax, trace->tbin() + int(trace->charge().size()));
            }
            for (const auto& [plane, traces] : planes) {
                int chmin = traces[0]->channel(), chmax = chmin;
                for (const auto& t : traces) {
                    chmin = std::min(chmin, t->channel());
                    chmax = std::max(chmax, t->channel());
                }
                const std::string name = std::string("h") + char('u' + plane) + "_" + tag;
                TDirectory::TContext nowhere(nullptr);
                auto hist =
                    std::make_unique<TH2F>(name.c_str(), name.c_str(), chmax - chmin + 1,
                                           chmin - 0.5, chmax + 0.5, tmax - tmin, tmin, tmax);
                float* cells = hist->GetArray();
                const size_t stride = chmax - chmin + 3;
                double n = 0;
                for (const auto& t : traces) {
                    const auto& q = t->charge();
                    float* cell =
                        cells + (t->channel() - chmin + 1) + stride * (t->tbin() - tmin + 1);
                    for (size_t k = 0; k < q.size(); ++k) {
                        cell[stride * k] += q[k];
                    }
                    n += q.size();
                }
                hist->SetEntries(n);
                file->WriteTObject(hist.get());
            }
        }
        file->Close();
        return {};
    }

    IFrame::pointer run_source(const std::string& path)
    {
        auto cfg = Factory::lookup<IConfigurable>("LumrixSource", "bench");
        Configuration overlay;
        overlay["filename"] = path;
        overlay["frames"] = Configuration(Json::arrayValue);
        for (const auto& tag : tags) {
            overlay["frames"].append(tag);
        }
        cfg->configure(update(cfg->default_configuration(), overlay));
        IFrame::pointer frame;
        (*Factory::lookup<IFrameSource>("LumrixSource", "bench"))(frame);
        return frame;
    }

    // The least ROOT code for the source's frame: each histogram's columns
    // copied out into traces.
    IFrame::pointer run_floor_read(const std::string& path)
    {
        std::unique_ptr<TFile> file(TFile::Open(path.c_str(), "READ"));
        ITrace::vector traces;
        std::map<std::string, IFrame::trace_list_t> tagged;
        for (const auto& tag : tags) {
            int channel = 0;
            for (char letter : {'u', 'v', 'w'}) {
                const std::string name = std::string("h") + letter + "_" + tag;
                std::unique_ptr<TH2F> hist(file->Get<TH2F>(name.c_str()));
                hist->SetDirectory(nullptr);
                const int nx = hist->GetNbinsX(), ny = hist->GetNbinsY();
                const float* cells = hist->GetArray();
                for (int x = 1; x <= nx; ++x) {
                    std::vector<float> samples(ny);
                    for (int y = 1; y <= ny; ++y) {
                        samples[y - 1] = cells[x + (nx + 2) * y];
                    }
                    tagged[tag].push_back(traces.size());
                    traces.push_back(
                        std::make_shared<Aux::SimpleTrace>(channel++, 0, std::move(samples)));
                }
            }
        }
        auto frame = std::make_shared<Aux::SimpleFrame>(0, 0.0, traces, 500.0);
        for (const auto& [tag, indices] : tagged) {
            frame->tag_traces(tag, indices);
        }
        return frame;
    }

    // uproot's view of the same histograms: opened and turned into arrays,
    // timed inside the interpreter, so that its start-up is not counted.
    const char* const uproot_script = R"(
import sys, time
import numpy as np
import uproot
start = time.perf_counter()
arrays = []
with uproot.open(sys.argv[1]) as f:
    for tag in sys.argv[2:]:
        for p in "uvw":
            arrays.append(f[f"h{p}_{tag}"].values())
seconds = time.perf_counter() - start
print(seconds, sum(a.shape[0] for a in arrays), sum(float(a.sum(dtype=np.float64)) for a in arrays))
)";

    struct Measure {
        double seconds{-1};
        long peak_kb{-1};
        Result result;
    };

    // What a read made is summed after its clock stops, as uproot's is.
    Result summary(const Result& written) { return written; }
    Result summary(const IFrame::pointer& read) { return summed(*read); }

    // prepare() runs in the child before the clock starts; work is given what it made.
    template <typename Prepare, typename Work>
    Measure in_child(Prepare prepare, Work work, const std::string& log)
    {
        const auto run = Bench::in_child(
            [&] {
                Measure m;
                auto input = prepare();
                const auto start = std::chrono::steady_clock::now();
                const auto made = work(input);
                m.seconds = Bench::seconds_since(start);
                m.result = summary(made);
                return m;
            },
            log);
        Measure m = run.value;
        m.peak_kb = run.peak_kb;
        return m;
    }

    // uproot in a child process of its own, its output read back.
    Measure run_uproot(const std::string& path, const std::string& log)
    {
        std::fflush(stdout);
        int fds[2];
        if (::pipe(fds) != 0) {
            std::perror("pipe");
            std::exit(1);
        }
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            const int logfd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(logfd, 2);
            std::vector<std::string> args{VARNEX_PYTHON, "-c", uproot_script, path};
            args.insert(args.end(), tags.begin(), tags.end());
            std::vector<char*> argv;
            for (auto& arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            std::perror("execv");
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string out;
        char buf[256];
        ssize_t n = 0;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
            out.append(buf, n);
        }
        ::close(fds[0]);
        int status = 0;
        struct rusage ru;
        ::wait4(pid, &status, 0, &ru);
        const double wall = Bench::seconds_since(start);
        Measure m;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            std::sscanf(out.c_str(), "%lf %ld %lf", &m.seconds, &m.result.ntraces,
                        &m.result.checksum) != 3) {
            std::cerr << "uproot failed; see " << log << "\n";
            std::exit(1);
        }
        m.peak_kb = ru.ru_maxrss;
        std::printf("%-34s %10.3f %14.1f   (process wall %.3f s)\n", "uproot read", m.seconds,
                    m.peak_kb / 1024.0, wall);
        return m;
    }

    // True when both files hold the same histograms, cell for cell.
    bool same_histograms(size_t setting)
    {
        return Bench::same_histograms(sink_file(setting).c_str(), floor_file(setting).c_str(),
                                      [](const TH2F& ha, const TH2F& hb) {
                                          return ha.GetYaxis()->GetXmax() ==
                                                 hb.GetYaxis()->GetXmax();
                                      });
    }

}  // namespace

int main(int argc, char* argv[])
{
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    const bool keep = argc > 2;
    const std::filesystem::path work =
        Bench::enter_work_folder(keep ? argv[2] : nullptr, "bench-lumrix");
    const std::string log = (work / "runs.log").string();

    Bench::load_plugins();
    Factory::lookup_tn<IAnodePlane>("AnodePlane");

    // Sizes the memory target is set against: the frame's samples and the
    // cells of every histogram, flow cells included.
    const double frame_mb = double(nchannels) * nticks * 4 / (1 << 20);
    double hist_mb = 0;
    for (int count : {2400, 2400, 3456}) {
        hist_mb += double(count + 2) * (nticks + 2) * 4 * tags.size() / (1 << 20);
    }
    std::printf("frame: %d channels x %d ticks, tags gauss raw wiener (SyntheticFrameSource, seed "
                "1): %.0f MB of samples, %.0f MB of histogram cells; %d repetitions; folder %s\n\n",
                nchannels, nticks, frame_mb, hist_mb, reps, work.c_str());
    std::printf("%-34s %10s %14s\n", "run", "time [s]", "peak RSS [MB]");

    // One run's figures across the repetitions, each run printed as it ends.
    struct Phase {
        std::vector<double> seconds;
        long peak_kb{0};
        Result result;
        double median() const { return Bench::median(seconds); }
    };
    auto record = [](const std::string& name, Phase& phase, const Measure& m) {
        std::printf("%-34s %10.3f %14.1f\n", name.c_str(), m.seconds, m.peak_kb / 1024.0);
        phase.seconds.push_back(m.seconds);
        phase.peak_kb = std::max(phase.peak_kb, m.peak_kb);
        phase.result = m.result;
    };
    const auto& settings = Bench::settings();
    const size_t nset = settings.size();
    std::vector<Phase> sink(nset), fwrite(nset), source(nset), fread(nset), uproot(nset);
    bool same = true, same_read = true;
    for (size_t set = 0; set < nset; ++set) {
        const Bench::Setting& st = settings[set];
        auto make_frame = [&] {
            Bench::use_threads(st);
            return Bench::synthetic_frame(nchannels, nticks, tags, st.digitised);
        };
        // Reading needs no threads of ROOT's: the histograms are single keys.
        const bool reads = st.threads == 0;
        auto nothing = [] { return 0; };
        for (int rep = 0; rep < reps; ++rep) {
            // Alternate which goes first, so that neither always meets a cold cache.
            for (int k = 0; k < 2; ++k) {
                if ((rep + k) % 2 == 0) {
                    record(std::string("LumrixSink write, ") + st.label, sink[set],
                           in_child(
                               make_frame,
                               [&](const IFrame::pointer& f) { return run_sink(f, set); }, log));
                }
                else {
                    record(std::string("floor write, ") + st.label, fwrite[set],
                           in_child(
                               make_frame,
                               [&](const IFrame::pointer& f) { return run_floor_write(f, set); },
                               log));
                }
            }
            for (int k = 0; reads && k < 2; ++k) {
                if ((rep + k) % 2 == 0) {
                    record(std::string("LumrixSource read, ") + st.label, source[set],
                           in_child(
                               nothing, [&](int) { return run_source(sink_file(set)); }, log));
                }
                else {
                    record(std::string("floor read, ") + st.label, fread[set],
                           in_child(
                               nothing, [&](int) { return run_floor_read(sink_file(set)); }, log));
                }
            }
            if (reads) {
                const Measure m = run_uproot(sink_file(set), log);
                uproot[set].seconds.push_back(m.seconds);
                uproot[set].peak_kb = std::max(uproot[set].peak_kb, m.peak_kb);
                uproot[set].result = m.result;
            }
        }
        same = same && same_histograms(set);
        if (reads) {
            const Result &rs = source[set].result, &rf = fread[set].result,
                         &ru = uproot[set].result;
            same_read =
                same_read && rs.ntraces == rf.ntraces && rs.checksum == rf.checksum &&
                ru.ntraces == rs.ntraces &&
                std::abs(ru.checksum - rs.checksum) <= 1e-6 * std::max(1.0, std::abs(rs.checksum));
        }
    }

    std::printf("\n%-20s %12s %12s %7s %11s %11s %11s %11s %10s\n", "setting", "sink [s]",
                "floor [s]", "ratio", "file [MB]", "sink [MB]", "floor [MB]", "source [s]",
                "uproot [s]");
    for (size_t set = 0; set < nset; ++set) {
        const bool reads = settings[set].threads == 0;
        std::printf("%-20s %12.3f %12.3f %7.3f %11.1f %11.0f %11.0f", settings[set].label,
                    sink[set].median(), fwrite[set].median(),
                    sink[set].median() / fwrite[set].median(), Bench::file_mb(sink_file(set)),
                    sink[set].peak_kb / 1024.0, fwrite[set].peak_kb / 1024.0);
        if (reads) {
            std::printf(" %11.3f %10.3f", source[set].median(), uproot[set].median());
        }
        std::printf("\n");
    }
    std::printf("\n");
    using namespace Bench;
    for (size_t set = 0; set < nset; ++set) {
        check(std::string("LumrixSink / floor, ") + settings[set].label,
              sink[set].median() / fwrite[set].median(), 1.1);
        if (settings[set].threads == 0) {
            check(std::string("LumrixSource / floor read, ") + settings[set].label,
                  source[set].median() / fread[set].median(), 1.1);
        }
    }
    for (auto [rec, def] : {std::pair{noise_zstd1, noise_default},
                            std::pair{digitised_zstd1, digitised_default}}) {
        const std::string rec_label = settings[rec].label;
        check("LumrixSink " + rec_label + " / floor at the default",
              sink[rec].median() / fwrite[def].median(), 0.4);
        check("LumrixSource / uproot, " + std::string(settings[def].label) + " file",
              source[def].median() / uproot[def].median(), 1.0);
        check("LumrixSource / uproot, " + rec_label + " file",
              source[rec].median() / uproot[rec].median(), 1.0, false);
    }
    auto size_ratio = [&](size_t set, size_t against) {
        return file_mb(sink_file(set)) / file_mb(sink_file(against));
    };
    check("file at digitised, zstd:1 / file at digitised, default",
          size_ratio(digitised_zstd1, digitised_default), 1.0);
    check("file at zstd:2 / file at the default", size_ratio(noise_zstd2, noise_default), 1.0);
    // Undigitised noise: zstd:1 is fast but a little larger, zstd:2 no
    // larger but slower.
    figure("file at zstd:1 / file at the default", size_ratio(noise_zstd1, noise_default));
    figure("LumrixSink zstd:2 / floor at the default",
           sink[noise_zstd2].median() / fwrite[noise_default].median());
    const double budget = 2 * (frame_mb + hist_mb);
    Bench::check("LumrixSource peak RSS [MB], default file", source[noise_default].peak_kb / 1024.0, budget);
    std::printf("histograms of sink and floor identical (cells, entries, axes): %s\n",
                same ? "yes" : "NO");
    std::printf("source, floor and uproot read the same traces: %s\n", same_read ? "yes" : "NO");
    if (!keep) {
        for (size_t set = 0; set < nset; ++set) {
            std::filesystem::remove(sink_file(set));
            std::filesystem::remove(floor_file(set));
        }
    }
    return same && same_read && Bench::targets_met() ? 0 : 1;
}
