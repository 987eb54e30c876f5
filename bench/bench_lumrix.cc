// LumrixSink and LumrixSource on one full frame (8256 channels x 9600 ticks,
// three tags) against the floor: the same TH2F contents made and written,
// and read back into traces, with the least ROOT code; and uproot reading
// the same histograms into arrays. Each phase is a child process of its
// own, so that wall time and peak memory of one do not colour another.
//
// usage: bench_lumrix [REPETITIONS [WORK_FOLDER]]
// The files written are kept in WORK_FOLDER when it is given.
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
#include <cstring>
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

    IFrame::pointer synthetic_frame()
    {
        auto cfg = Factory::lookup<IConfigurable>("SyntheticFrameSource", "bench");
        Configuration overlay;
        overlay["channels"].append(0);
        overlay["channels"].append(nchannels - 1);
        overlay["ticks"] = nticks;
        overlay["seed"] = 1;
        for (const auto& tag : tags) {
            overlay["tags"].append(tag);
        }
        cfg->configure(update(cfg->default_configuration(), overlay));
        IFrame::pointer frame;
        (*Factory::lookup<IFrameSource>("SyntheticFrameSource", "bench"))(frame);
        return frame;
    }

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
                auto hist = std::make_unique<TH2F>(name.c_str(), name.c_str(), chmax - chmin + 1,
                                                   chmin - 0.5, chmax + 0.5, tmax - tmin, tmin,
                                                   tmax);
                float* cells = hist->GetArray();
                const size_t stride = chmax - chmin + 3;
                double n = 0;
                for (const auto& t : traces) {
                    const auto& q = t->charge();
                    float* cell = cells + (t->channel() - chmin + 1) +
                                  stride * (t->tbin() - tmin + 1);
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

    long rss_kb()
    {
        struct rusage ru;
        ::getrusage(RUSAGE_SELF, &ru);
        return ru.ru_maxrss;
    }

    struct Measure {
        double seconds{-1};
        long peak_kb{-1};
        Result result;
    };

    // Runs the work in a child; its stderr goes to a log so the table stays
    // readable. prepare() runs in the child before the clock starts.
    template <typename Prepare, typename Work>
    Measure in_child(Prepare prepare, Work work, const std::string& log)
    {
        std::fflush(stdout);
        int fds[2];
        if (::pipe(fds) != 0) {
            std::perror("pipe");
            std::exit(1);
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            const int logfd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(logfd, 2);
            Measure m;
            try {
                auto input = prepare();
                const auto start = std::chrono::steady_clock::now();
                m.result = work(input);
                m.seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
            catch (const std::exception& err) {
                std::cerr << err.what() << "\n";
                ::_exit(1);
            }
            m.peak_kb = rss_kb();
            if (::write(fds[1], &m, sizeof m) != sizeof m) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        Measure m;
        const bool got = ::read(fds[0], &m, sizeof m) == sizeof m;
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::cerr << "a run failed; see " << log << "\n";
            std::exit(1);
        }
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
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
        std::unique_ptr<TFile> a(TFile::Open(sink_file)), b(TFile::Open(floor_file));
        if (!a || !b || a->GetListOfKeys()->GetSize() != b->GetListOfKeys()->GetSize()) {
            return false;
        }
        for (auto* key : *a->GetListOfKeys()) {
            std::unique_ptr<TH2F> ha(a->Get<TH2F>(key->GetName())), hb(b->Get<TH2F>(key->GetName()));
            if (!ha || !hb) {
                return false;
            }
            ha->SetDirectory(nullptr);
            hb->SetDirectory(nullptr);
            if (ha->GetNcells() != hb->GetNcells() ||
                std::memcmp(ha->GetArray(), hb->GetArray(), sizeof(float) * ha->GetNcells()) ||
                ha->GetEntries() != hb->GetEntries() ||
                ha->GetXaxis()->GetXmin() != hb->GetXaxis()->GetXmin() ||
                ha->GetYaxis()->GetXmin() != hb->GetYaxis()->GetXmin() ||
                ha->GetYaxis()->GetXmax() != hb->GetYaxis()->GetXmax()) {
                return false;
            }
        }
        return true;
    }

    double median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

}  // namespace

int main(int argc, char* argv[])
{
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    std::filesystem::path work;
    const bool keep = argc > 2;
    if (keep) {
        work = argv[2];
        std::filesystem::create_directories(work);
    }
    else {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "bench-lumrix-XXXXXX").string();
        work = ::mkdtemp(tmpl.data());
    }
    std::filesystem::current_path(work);
    const std::string log = (work / "runs.log").string();

    PluginManager::instance().add("VarnexHost");
    PluginManager::instance().add("VarnexRoot");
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

    auto make_frame = [] { return synthetic_frame(); };
    auto nothing = [] { return 0; };
    std::vector<double> tsink, tfwrite, tsource, tfread, tuproot;
    long psink = 0, pfwrite = 0, psource = 0, pfread = 0;
    Result rsource, rfread, ruproot;
    auto row = [](const char* name, const Measure& m) {
        std::printf("%-22s %10.3f %14.1f\n", name, m.seconds, m.peak_kb / 1024.0);
    };
    for (int rep = 0; rep < reps; ++rep) {
        // Alternate which goes first, so that neither always meets a cold cache.
        for (int k = 0; k < 2; ++k) {
            if ((rep + k) % 2 == 0) {
                const Measure m = in_child(make_frame, run_sink, log);
                row("LumrixSink write", m);
                tsink.push_back(m.seconds);
                psink = std::max(psink, m.peak_kb);
            }
            else {
                const Measure m = in_child(make_frame, run_floor_write, log);
                row("floor write", m);
                tfwrite.push_back(m.seconds);
                pfwrite = std::max(pfwrite, m.peak_kb);
            }
        }
        for (int k = 0; k < 2; ++k) {
            if ((rep + k) % 2 == 0) {
                const Measure m = in_child(nothing, [](int) { return run_source(); }, log);
                row("LumrixSource read", m);
                tsource.push_back(m.seconds);
                psource = std::max(psource, m.peak_kb);
                rsource = m.result;
            }
            else {
                const Measure m = in_child(nothing, [](int) { return run_floor_read(); }, log);
                row("floor read", m);
                tfread.push_back(m.seconds);
                pfread = std::max(pfread, m.peak_kb);
                rfread = m.result;
            }
        }
        const Measure m = run_uproot(log);
        tuproot.push_back(m.seconds);
        ruproot = m.result;
    }

    const bool same = same_histograms();
    const bool same_read = rsource.ntraces == rfread.ntraces &&
                           rsource.checksum == rfread.checksum &&
                           ruproot.ntraces == rsource.ntraces &&
                           std::abs(ruproot.checksum - rsource.checksum) <=
                               1e-6 * std::max(1.0, std::abs(rsource.checksum));
    const double write_ratio = median(tsink) / median(tfwrite);
    const double read_ratio = median(tsource) / median(tfread);
    const double budget = 2 * (frame_mb + hist_mb);
    std::printf("\nmedian write: LumrixSink %.3f s, floor %.3f s, ratio %.3f (target <= 1.2)\n",
                median(tsink), median(tfwrite), write_ratio);
    std::printf("median read:  LumrixSource %.3f s, floor %.3f s, ratio %.3f (target <= 1.2)\n",
                median(tsource), median(tfread), read_ratio);
    std::printf("uproot read into arrays: %.3f s; LumrixSource %s\n", median(tuproot),
                median(tsource) < median(tuproot) ? "faster" : "NOT faster");
    std::printf("peak RSS [MB]: sink %.0f, floor write %.0f, source %.0f, floor read %.0f "
                "(target <= 2 x (frame + histograms) = %.0f)\n",
                psink / 1024.0, pfwrite / 1024.0, psource / 1024.0, pfread / 1024.0, budget);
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
