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

    constexpr const char* sink_file = "sink.root";
    constexpr const char* floor_file = "floor.root";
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

    Result run_sink(const IFrame::pointer& frame)
    {
        auto cfg = Factory::lookup<IConfigurable>("LumrixSink", "bench");
        Configuration overlay;
        overlay["output_filename"] = sink_file;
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
    Result run_floor_write(const IFrame::pointer& frame)
    {
        auto anode = Factory::lookup_tn<IAnodePlane>("AnodePlane");
        std::unique_ptr<TFile> file(TFile::Open(floor_file, "RECREATE"));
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

    Result run_source()
    {
        auto cfg = Factory::lookup<IConfigurable>("LumrixSource", "bench");
        Configuration overlay;
        overlay["filename"] = sink_file;
        overlay["frames"] = Configuration(Json::arrayValue);
        for (const auto& tag : tags) {
            overlay["frames"].append(tag);
        }
        cfg->configure(update(cfg->default_configuration(), overlay));
        IFrame::pointer frame;
        (*Factory::lookup<IFrameSource>("LumrixSource", "bench"))(frame);
        return summed(*frame);
    }

    // The least ROOT code for the source's frame: each histogram's columns
    // copied out into traces.
    Result run_floor_read()
    {
        std::unique_ptr<TFile> file(TFile::Open(sink_file, "READ"));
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
        return summed(*frame);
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

    // prepare() runs in the child before the clock starts; work is given what it made.
    template <typename Prepare, typename Work>
    Measure in_child(Prepare prepare, Work work, const std::string& log)
    {
        const auto run = Bench::in_child(
            [&] {
                Measure m;
                auto input = prepare();
                const auto start = std::chrono::steady_clock::now();
                m.result = work(input);
                m.seconds = Bench::seconds_since(start);
                return m;
            },
            log);
        Measure m = run.value;
        m.peak_kb = run.peak_kb;
        return m;
    }

    // uproot in a child process of its own, its output read back.
    Measure run_uproot(const std::string& log)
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
            std::vector<std::string> args{VARNEX_PYTHON, "-c", uproot_script, sink_file};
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
        std::printf("%-22s %10.3f %14.1f   (process wall %.3f s)\n", "uproot", m.seconds,
                    m.peak_kb / 1024.0, wall);
        return m;
    }

    // True when both files hold the same histograms, cell for cell.
    bool same_histograms()
    {
        return Bench::same_histograms(sink_file, floor_file, [](const TH2F& ha, const TH2F& hb) {
            return ha.GetYaxis()->GetXmax() == hb.GetYaxis()->GetXmax();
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
    std::printf("%-22s %10s %14s\n", "run", "time [s]", "peak RSS [MB]");

    auto make_frame = [] { return Bench::synthetic_frame(nchannels, nticks, tags); };
    auto nothing = [] { return 0; };
    // One run's figures across the repetitions, each run printed as it ends.
    struct Phase {
        std::vector<double> seconds;
        long peak_kb{0};
        Result result;
    };
    Phase sink, fwrite, source, fread, uproot;
    auto record = [](const char* name, Phase& phase, const Measure& m) {
        std::printf("%-22s %10.3f %14.1f\n", name, m.seconds, m.peak_kb / 1024.0);
        phase.seconds.push_back(m.seconds);
        phase.peak_kb = std::max(phase.peak_kb, m.peak_kb);
        phase.result = m.result;
    };
    for (int rep = 0; rep < reps; ++rep) {
        // Alternate which goes first, so that neither always meets a cold cache.
        for (int k = 0; k < 2; ++k) {
            if ((rep + k) % 2 == 0) {
                record("LumrixSink write", sink, in_child(make_frame, run_sink, log));
            }
            else {
                record("floor write", fwrite, in_child(make_frame, run_floor_write, log));
            }
        }
        for (int k = 0; k < 2; ++k) {
            if ((rep + k) % 2 == 0) {
                record("LumrixSource read", source,
                       in_child(
                           nothing, [](int) { return run_source(); }, log));
            }
            else {
                record("floor read", fread,
                       in_child(
                           nothing, [](int) { return run_floor_read(); }, log));
            }
        }
        const Measure m = run_uproot(log);
        uproot.seconds.push_back(m.seconds);
        uproot.result = m.result;
    }

    const bool same = same_histograms();
    const Result &rsource = source.result, &rfread = fread.result, &ruproot = uproot.result;
    const bool same_read = rsource.ntraces == rfread.ntraces &&
                           rsource.checksum == rfread.checksum &&
                           ruproot.ntraces == rsource.ntraces &&
                           std::abs(ruproot.checksum - rsource.checksum) <=
                               1e-6 * std::max(1.0, std::abs(rsource.checksum));
    const double tsink = Bench::median(sink.seconds), tfwrite = Bench::median(fwrite.seconds);
    const double tsource = Bench::median(source.seconds), tfread = Bench::median(fread.seconds);
    const double tuproot = Bench::median(uproot.seconds);
    const double write_ratio = tsink / tfwrite;
    const double read_ratio = tsource / tfread;
    const double budget = 2 * (frame_mb + hist_mb);
    std::printf("\nmedian write: LumrixSink %.3f s, floor %.3f s, ratio %.3f (target <= 1.2)\n",
                tsink, tfwrite, write_ratio);
    std::printf("median read:  LumrixSource %.3f s, floor %.3f s, ratio %.3f (target <= 1.2)\n",
                tsource, tfread, read_ratio);
    std::printf("uproot read into arrays: %.3f s; LumrixSource %s\n", tuproot,
                tsource < tuproot ? "faster" : "NOT faster");
    std::printf("peak RSS [MB]: sink %.0f, floor write %.0f, source %.0f, floor read %.0f "
                "(target <= 2 x (frame + histograms) = %.0f)\n",
                sink.peak_kb / 1024.0, fwrite.peak_kb / 1024.0, source.peak_kb / 1024.0,
                fread.peak_kb / 1024.0, budget);
    std::printf("histograms of sink and floor identical (cells, entries, axes): %s\n",
                same ? "yes" : "NO");
    std::printf("source, floor and uproot read the same %ld traces (sum %.6g): %s\n",
                rsource.ntraces, rsource.checksum, same_read ? "yes" : "NO");
    if (!keep) {
        std::filesystem::remove(sink_file);
        std::filesystem::remove(floor_file);
    }
    return same && same_read ? 0 : 1;
}
