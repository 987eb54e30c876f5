// What the benchmark programs share: their input frame, their work folder,
// and running a phase in a process of its own, so that the wall time and
// the peak memory of one phase do not colour another.
#ifndef VARNEX_BENCH_BENCHTOOLS_H
#define VARNEX_BENCH_BENCHTOOLS_H

#include "VarnexAux/SimpleBlob.h"
#include "VarnexAux/SimpleFrame.h"
#include "VarnexAux/SimpleTrace.h"
#include "VarnexIface/IBlobSetSource.h"
#include "VarnexIface/IBlobTensoring.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/IFrameSource.h"
#include "VarnexUtil/NamedFactory.h"
#include "VarnexUtil/PluginManager.h"
#include "VarnexUtil/Units.h"

#include <TFile.h>
#include <TH2F.h>
#include <TROOT.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace Varnex::Bench {

    // The host's stand-ins (anode plane, frame source) and the product.
    inline void load_plugins()
    {
        PluginManager::instance().add("VarnexHost");
        PluginManager::instance().add("VarnexRoot");
    }

    // One frame over channels 0 to nchannels-1, seed 1, so that every run
    // and every program sees the same samples; no tags keeps the source's own.
    // Digitised, each sample is rounded to a whole count of a 12-bit
    // digitiser over 2 V, as a detector's waveforms come: the noise of 1 mV
    // is then two counts wide, and ROOT's compression finds what a real
    // frame gives it. The source's own samples are noise of any value,
    // which no compression shrinks much.
    inline IFrame::pointer synthetic_frame(int nchannels, int nticks,
                                           const std::vector<std::string>& tags = {},
                                           bool digitised = false)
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
        if (!digitised) {
            return frame;
        }
        const double count = 2 * units::volt / 4096;
        ITrace::vector traces;
        for (const auto& trace : *frame->traces()) {
            ITrace::ChargeSequence charge = trace->charge();
            for (float& q : charge) {
                q = static_cast<float>(std::round(q / count) * count);
            }
            traces.push_back(
                std::make_shared<Aux::SimpleTrace>(trace->channel(), trace->tbin(), charge));
        }
        auto made = std::make_shared<Aux::SimpleFrame>(frame->ident(), frame->time(), traces,
                                                       frame->tick());
        for (const auto& tag : frame->frame_tags()) {
            made->tag_frame(tag);
        }
        for (const auto& tag : frame->trace_tags()) {
            made->tag_traces(tag, frame->tagged_traces(tag), frame->trace_summary(tag));
        }
        return made;
    }

    // Makes the work folder and goes into it, where the files are written by
    // bare name. One named on the command line is kept; otherwise a fresh
    // one, so that two runs side by side do not write over each other's files.
    inline std::filesystem::path enter_work_folder(const char* given, const std::string& prefix)
    {
        std::filesystem::path work;
        if (given) {
            work = given;
            std::filesystem::create_directories(work);
        }
        else {
            std::string tmpl =
                (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
            work = ::mkdtemp(tmpl.data());
        }
        std::filesystem::current_path(work);
        return work;
    }

    // How a file is written: ROOT's compression ("" for ROOT's default, the
    // writers' "compression" value otherwise, with ROOT's number for the
    // floor), ROOT's implicit threads (0: off), as varnex run -t sets them,
    // and whether the frame written is digitised.
    struct Setting {
        const char* label;
        const char* compression;
        int number;
        unsigned threads;
        bool digitised;
    };

    // ROOT's default and the setting we recommend, zstd:1, with and without
    // ROOT's threads; zstd:2, which makes files of undigitised noise no
    // larger than the default does; then the default and zstd:1 on a
    // digitised frame. The programs find them by these positions.
    enum SettingIndex : size_t {
        noise_default,
        noise_zstd1,
        noise_zstd1_threads,
        noise_zstd2,
        digitised_default,
        digitised_zstd1
    };
    inline const std::vector<Setting>& settings()
    {
        static const std::vector<Setting> all{
            {"default", "", 101, 0, false},
            {"zstd:1", "zstd:1", 501, 0, false},
            {"zstd:1 -t 4", "zstd:1", 501, 4, false},
            {"zstd:2", "zstd:2", 502, 0, false},
            {"digitised, default", "", 101, 0, true},
            {"digitised, zstd:1", "zstd:1", 501, 0, true}};
        return all;
    }

    // In a child, before its clock starts.
    inline void use_threads(const Setting& s)
    {
        if (s.threads) {
            ROOT::EnableImplicitMT(s.threads);
        }
    }

    // For a floor file just opened.
    inline void use_compression(TFile& file, const Setting& s)
    {
        if (*s.compression) {
            file.SetCompressionSettings(s.number);
        }
    }

    inline double file_mb(const std::string& path)
    {
        return std::filesystem::file_size(path) / double(1 << 20);
    }

    // A ratio against its target, printed and counted: the program's exit
    // status says whether every target was met.
    inline bool& targets_met()
    {
        static bool met = true;
        return met;
    }
    inline void check(const std::string& what, double value, double target, bool below = true)
    {
        const bool ok = below ? value <= target : value < target;
        targets_met() = targets_met() && ok;
        std::printf("target %-64s %7.3f %s %.2f  %s\n", what.c_str(), value, below ? "<=" : "<",
                    target, ok ? "met" : "NOT MET");
    }

    // A ratio shown beside the targets that has none of its own.
    inline void figure(const std::string& what, double value)
    {
        std::printf("figure %-64s %7.3f  (no target)\n", what.c_str(), value);
    }

    inline double median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

    // Runs each measurement once per round, n rounds, the order turning by
    // one each round: what is compared ran side by side in time, and none
    // always meets a cold cache or a quiet moment. Gives the seconds of each
    // measurement by round.
    inline std::vector<std::vector<double>> rounds(int n,
                                                   const std::vector<std::function<double()>>& runs)
    {
        std::vector<std::vector<double>> seconds(runs.size());
        for (int round = 0; round < n; ++round) {
            for (size_t k = 0; k < runs.size(); ++k) {
                const size_t which = (k + round) % runs.size();
                seconds[which].push_back(runs[which]());
            }
        }
        return seconds;
    }

    // Runs groups of measurements in n rounds: every group once a round, the
    // order of the groups turning by one each round, and the measurements of
    // a group back to back, their order turning too. What a ratio compares
    // belongs in one group: its runs then meet the same load, which on a
    // shared machine changes from minute to minute, and neither always runs
    // first. Gives the seconds of each measurement by round, the groups'
    // measurements in the order given.
    inline std::vector<std::vector<double>> grouped_rounds(
        int n, const std::vector<std::vector<std::function<double()>>>& groups)
    {
        std::vector<size_t> first;
        std::vector<std::function<double()>> flat;
        for (const auto& group : groups) {
            first.push_back(flat.size());
            flat.insert(flat.end(), group.begin(), group.end());
        }
        std::vector<std::vector<double>> seconds(flat.size());
        for (int round = 0; round < n; ++round) {
            for (size_t g = 0; g < groups.size(); ++g) {
                const size_t which = (g + round) % groups.size();
                const size_t size = groups[which].size();
                for (size_t k = 0; k < size; ++k) {
                    const size_t run = first[which] + (k + round) % size;
                    seconds[run].push_back(flat[run]());
                }
            }
        }
        return seconds;
    }

    // The ratio of two measurements round by round: its median, by which a
    // target is judged, and its least value.
    struct Ratio {
        double median{0}, min{0};
    };
    inline Ratio ratio(const std::vector<double>& a, const std::vector<double>& b)
    {
        std::vector<double> r;
        for (size_t k = 0; k < a.size() && k < b.size(); ++k) {
            r.push_back(a[k] / b[k]);
        }
        if (r.empty()) {
            return {};
        }
        return {median(r), *std::min_element(r.begin(), r.end())};
    }
    inline void check(const std::string& what, const Ratio& r, double target)
    {
        const bool ok = r.median <= target;
        targets_met() = targets_met() && ok;
        std::printf("target %-64s %7.3f (min %.3f) <= %.2f  %s\n", what.c_str(), r.median, r.min,
                    target, ok ? "met" : "NOT MET");
    }
    inline void figure(const std::string& what, const Ratio& r)
    {
        std::printf("figure %-64s %7.3f (min %.3f)  (no target)\n", what.c_str(), r.median, r.min);
    }

    // The prototype import as a job runs it: one blob source per combination
    // of views, their sets merged slice by slice into the cluster source,
    // whose configuration takes the keys of `cluster_keys` over its defaults.
    // Gives the number of blobs passed on; the cluster source's outputs go
    // to `outq`.
    inline size_t prototype_job(const std::string& file, const std::string& tag,
                                const Configuration& cluster_keys,
                                IBlobTensoring::output_queue& outq)
    {
        std::vector<std::shared_ptr<IBlobSetSource>> sources;
        for (const char* views : {"UVW", "UV", "VW", "UW"}) {
            const std::string name = tag + views;
            auto cfg = Factory::lookup<IConfigurable>("TamrelBlobSource", name);
            Configuration c = cfg->default_configuration();
            c["input"] = file;
            c["views"] = views;
            cfg->configure(c);
            sources.push_back(Factory::lookup<IBlobSetSource>("TamrelBlobSource", name));
        }
        auto ccfg = Factory::lookup<IConfigurable>("TamrelClusterSource", tag);
        Configuration c = ccfg->default_configuration();
        c["input"] = file;
        for (const auto& key : cluster_keys.getMemberNames()) {
            c[key] = cluster_keys[key];
        }
        ccfg->configure(c);
        auto cluster = Factory::lookup<IBlobTensoring>("TamrelClusterSource", tag);
        size_t nblobs = 0;
        while (true) {
            IBlobSet::vector step;
            for (auto& s : sources) {
                IBlobSet::pointer bs;
                (*s)(bs);
                step.push_back(bs);
            }
            if (!step[0]) {
                (*cluster)(nullptr, outq);
                return nblobs;
            }
            auto merged = std::make_shared<Aux::SimpleBlobSet>(step[0]->ident(), step[0]->slice());
            for (const auto& bs : step) {
                for (const auto& b : bs->blobs()) {
                    merged->insert(b);
                }
            }
            nblobs += merged->blobs().size();
            (*cluster)(merged, outq);
        }
    }

    // The resident set now, which getrusage does not give.
    inline long rss_kb()
    {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) {
                return std::stol(line.substr(6));
            }
        }
        return -1;
    }

    inline double seconds_since(std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // What a child sent back, and its peak resident set as wait4 reports it.
    template <typename T>
    struct ChildRun {
        T value;
        long peak_kb{-1};
    };

    // Runs body in a forked child and returns what it gives, sent back
    // through a pipe, so T must be trivially copyable. The child's output
    // goes to the log so that the table stays readable; a failed run ends
    // the benchmark, as its figures would mean nothing.
    template <typename Body>
    auto in_child(Body body, const std::string& log) -> ChildRun<decltype(body())>
    {
        using T = decltype(body());
        static_assert(std::is_trivially_copyable_v<T>);
        // What is still buffered would otherwise be printed by the child too.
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
            ::dup2(logfd, 1);
            ::dup2(logfd, 2);
            T value;
            try {
                value = body();
            }
            catch (const std::exception& err) {
                std::cerr << err.what() << "\n";
                ::_exit(1);
            }
            if (::write(fds[1], &value, sizeof value) != sizeof value) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        ChildRun<T> run;
        const bool got = ::read(fds[0], &run.value, sizeof run.value) == sizeof run.value;
        ::close(fds[0]);
        int status = 0;
        struct rusage ru {};
        ::wait4(pid, &status, 0, &ru);
        if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::cerr << "a run failed; see " << log << "\n";
            std::exit(1);
        }
        run.peak_kb = ru.ru_maxrss;
        return run;
    }

    // True when both files hold histograms of the same names, each pair alike
    // in cells, entries and lower edges, and also(a, b) holds for the pair:
    // what else must agree is the caller's.
    template <typename Also>
    bool same_histograms(const char* afile, const char* bfile, Also also)
    {
        std::unique_ptr<TFile> a(TFile::Open(afile)), b(TFile::Open(bfile));
        if (!a || !b || a->GetListOfKeys()->GetSize() != b->GetListOfKeys()->GetSize()) {
            return false;
        }
        for (auto* key : *a->GetListOfKeys()) {
            std::unique_ptr<TH2F> ha(a->Get<TH2F>(key->GetName())),
                hb(b->Get<TH2F>(key->GetName()));
            if (!ha || !hb) {
                return false;
            }
            // Ours to free, one pair at a time, instead of the file's to keep.
            ha->SetDirectory(nullptr);
            hb->SetDirectory(nullptr);
            if (ha->GetNcells() != hb->GetNcells() ||
                std::memcmp(ha->GetArray(), hb->GetArray(), sizeof(float) * ha->GetNcells()) ||
                ha->GetEntries() != hb->GetEntries() ||
                ha->GetXaxis()->GetXmin() != hb->GetXaxis()->GetXmin() ||
                ha->GetYaxis()->GetXmin() != hb->GetYaxis()->GetXmin() || !also(*ha, *hb)) {
                return false;
            }
        }
        return true;
    }

}  // namespace Varnex::Bench

#endif
