// The prototype import on events of 10^4, 10^5 and 10^6 blobs: the four
// live blob sources, zipped, into the cluster source, against the floor:
// reading the same branches of the same entries as often (four sources
// and the cluster source's reread) with the least ROOT code.
//
// usage: bench_tamrel [--rounds N] [--max-blobs N] [WORK_FOLDER]
//        bench_tamrel --one pipeline|sampled|floor|startup N [WORK_FOLDER]
//   The second form runs one run of N blobs in this process and prints its
//   seconds, for a profiler (perf, heaptrack, valgrind) to look into.
//   Every run is a child process of its own: the pipeline without and with
//   the blob sampler, the floor, and a start-up run that makes the same
//   components and reads nothing, whose peak is taken from the others' to
//   give the memory per blob. Runs go in rounds, each round every run once
//   in an order that turns, a size's pipeline and floor back to back;
//   ratios are taken round by round. Each process starts the probe server
//   as the runner does, so that the pipeline's probe of its input costs
//   what it costs in a job.
#include "../root/test/TamrelWriter.h"
#include "BenchTools.h"
#include "ProbeServer.h"

#include "VarnexAux/SimpleBlob.h"
#include "VarnexIface/IAnodePlane.h"
#include "VarnexIface/IBlobSampler.h"
#include "VarnexIface/IBlobSetSource.h"
#include "VarnexIface/IBlobTensoring.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexRoot/FileProbe.h"
#include "VarnexUtil/Logging.h"
#include "VarnexUtil/NamedFactory.h"

#include <TFile.h>
#include <TTree.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace Varnex;
using Bench::seconds_since;
using Clock = std::chrono::steady_clock;

namespace {

    // The branches the readers read, for the one entry, as often as the
    // pipeline reads them: each blob source reads every one, the cluster
    // source last, its reread the header, time-slice ids and cluster ids.
    double floor_run(const std::string& file, int reads)
    {
        const auto t0 = Clock::now();
        size_t total = 0;
        for (int r = 0; r < reads; ++r) {
            std::unique_ptr<TFile> f(TFile::Open(file.c_str(), "READ"));
            auto* trun = f->Get<TTree>("Trun");  // owned by the file
            auto* tc = f->Get<TTree>("TC");
            auto* bad = f->Get<TTree>("T_bad_ch");
            double trig;
            int ints[4];
            std::vector<int>* tsid = nullptr;
            std::vector<std::vector<int>>*chan = nullptr, *q = nullptr, *qe = nullptr;
            trun->SetBranchAddress("triggerTime", &trig);
            trun->SetBranchAddress("runNo", &ints[0]);
            trun->SetBranchAddress("subRunNo", &ints[1]);
            trun->SetBranchAddress("eventNo", &ints[2]);
            trun->SetBranchAddress("nrebin", &ints[3]);
            trun->SetBranchAddress("timesliceId", &tsid);
            trun->SetBranchAddress("timesliceChannel", &chan);
            trun->SetBranchAddress("raw_charge", &q);
            trun->SetBranchAddress("raw_charge_err", &qe);
            std::vector<int>* iv[6] = {};
            std::vector<std::vector<int>>* wv[3] = {};
            std::vector<double>* qv = nullptr;
            const char* inames[6] = {"cluster_id", "parent_cluster_id", "flag_u", "flag_v",
                                     "flag_w",     "time_slice"};
            const char* wnames[3] = {"wire_index_u", "wire_index_v", "wire_index_w"};
            for (int k = 0; k < 6; ++k)
                tc->SetBranchAddress(inames[k], &iv[k]);
            for (int k = 0; k < 3; ++k)
                tc->SetBranchAddress(wnames[k], &wv[k]);
            tc->SetBranchAddress("q", &qv);
            if (r == reads - 1) {
                for (const char* name : {"timesliceChannel", "raw_charge", "raw_charge_err"})
                    trun->SetBranchStatus(name, false);
                for (const char* name : {"flag_u", "flag_v", "flag_w", "wire_index_u",
                                         "wire_index_v", "wire_index_w", "q", "time_slice"})
                    tc->SetBranchStatus(name, false);
            }
            int b[4];
            bad->SetBranchAddress("chid", &b[0]);
            bad->SetBranchAddress("plane", &b[1]);
            bad->SetBranchAddress("start_time", &b[2]);
            bad->SetBranchAddress("end_time", &b[3]);
            for (Long64_t e = 0; e < bad->GetEntries(); ++e)
                bad->GetEntry(e);
            trun->GetEntry(0);
            tc->GetEntry(0);
            total += tsid->size() + iv[0]->size();
            trun->ResetBranchAddresses();
            tc->ResetBranchAddresses();
            delete tsid;
            delete chan;
            delete q;
            delete qe;
            delete qv;
            for (auto* p : iv)
                delete p;
            for (auto* p : wv)
                delete p;
        }
        if (!total)
            std::cerr << "floor read nothing\n";
        return seconds_since(t0);
    }

    double pipeline_run(const std::string& file, bool sampler, size_t& nblobs)
    {
        static int serial = 0;
        const std::string tag = "bench" + std::to_string(serial++);
        const auto t0 = Clock::now();
        Configuration keys;
        if (sampler) {
            Factory::lookup<IConfigurable>("BlobSampler", tag)->configure(Configuration());
            keys["sampler"] = "BlobSampler:" + tag;
        }
        IBlobTensoring::output_queue outq;
        nblobs = Bench::prototype_job(file, tag, keys, outq);
        if (outq.size() != 2)
            std::cerr << "pipeline gave " << outq.size() << " outputs\n";
        return seconds_since(t0);
    }

    // What the machine has free for a run, in GB (MemAvailable).
    double available_gb()
    {
        std::ifstream info("/proc/meminfo");
        std::string key;
        long kb = 0;
        while (info >> key >> kb) {
            if (key == "MemAvailable:") {
                return kb / double(1 << 20);
            }
            info.ignore(256, '\n');
        }
        return 0;
    }

    // The input of one event of n blobs, written in a child: the memory
    // the writer leaves behind would otherwise be inherited by every run,
    // which could then grow into it unseen.
    std::string input_file(const std::string& folder, size_t n, const std::string& log,
                           bool reuse = false)
    {
        const std::string file = folder + "/tamrel-" + std::to_string(n) + ".root";
        if (reuse && std::filesystem::exists(file)) {
            return file;
        }
        Bench::in_child(
            [&] {
                Root::Test::RealisticPlan plan;
                plan.nevents = 1;
                plan.blobs_per_cluster = 100;
                plan.nclusters = static_cast<int>(n / 100);
                Root::Test::write_tamrel(file, Root::Test::realistic(plan));
                return 0;
            },
            log);
        return file;
    }

    // The runs, by kind: the pipeline, the pipeline with the sampler, the
    // floor, and the start-up, which sets up ROOT's reading of the file as
    // the others do (its classes, the file's streamer infos, the trees) but
    // reads no entry. Gives the seconds, and the blobs passed on.
    enum Kind { run_pipeline, run_sampled, run_floor, run_startup, nkinds };
    const char* const kind_names[nkinds] = {"pipeline", "sampled", "floor", "startup"};

    void open_trees(const std::string& file)
    {
        std::unique_ptr<TFile> f(TFile::Open(file.c_str(), "READ"));
        for (const char* name : {"Trun", "TC", "T_bad_ch"}) {
            if (!f || !f->Get<TTree>(name)) {
                std::cerr << "no tree " << name << " in " << file << "\n";
                std::exit(1);
            }
        }
    }

    double run_kind(int kind, const std::string& file, size_t& nblobs)
    {
        Factory::lookup_tn<IAnodePlane>("AnodePlane");
        // ROOT's reading set up before the clock, as in a runner that has
        // read a file before: a run pays for its own reads alone, and a
        // small event is not charged what every process pays once. The
        // probe server is ready once it has probed a file.
        open_trees(file);
        const std::string other = file + ".probed.root";
        {
            std::unique_ptr<TFile> f(TFile::Open(other.c_str(), "RECREATE"));
        }
        Root::probe_file(other);
        std::remove(other.c_str());
        if (kind == run_pipeline || kind == run_sampled) {
            return pipeline_run(file, kind == run_sampled, nblobs);
        }
        if (kind == run_floor) {
            return floor_run(file, 5);
        }
        return 0;
    }

    // Runs "SELF --one KIND N FOLDER" and gives its seconds and its peak
    // resident set; its lines go to the log. A failed run ends the
    // benchmark, as its figures would mean nothing.
    std::pair<double, long> one_in_process(const std::string& self, const char* kind, size_t n,
                                           const std::string& folder, const std::string& log)
    {
        std::fflush(stdout);
        int fds[2];
        if (::pipe(fds) != 0) {
            std::perror("pipe");
            std::exit(1);
        }
        const std::string count = std::to_string(n);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            ::dup2(fds[1], 1);
            const int logfd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(logfd, 2);
            ::execl(self.c_str(), self.c_str(), "--one", kind, count.c_str(), folder.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string out;
        char buf[512];
        for (ssize_t got; (got = ::read(fds[0], buf, sizeof buf)) > 0;) {
            out.append(buf, got);
        }
        ::close(fds[0]);
        int status = 0;
        struct rusage ru {};
        ::wait4(pid, &status, 0, &ru);
        const size_t at = out.find(": ");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) {
            std::cerr << "a run (" << kind << ", " << n << " blobs) failed; see " << log << "\n";
            std::exit(1);
        }
        return {std::stod(out.substr(at + 2)), ru.ru_maxrss};
    }

    int one_run(const std::string& what, const std::string& file, size_t n)
    {
        const auto* named = std::find(kind_names, kind_names + nkinds, what);
        if (named == kind_names + nkinds) {
            std::fprintf(stderr, "bench_tamrel: --one takes pipeline, sampled, floor or startup\n");
            return 2;
        }
        size_t nblobs = n;
        const double secs = run_kind(int(named - kind_names), file, nblobs);
        std::printf("%s of %zu blobs: %.6f s\n", what.c_str(), n, secs);
        return nblobs == n ? 0 : 1;
    }

}  // namespace

int main(int argc, char* argv[])
{
    int nrounds = 5;
    size_t max_blobs = 1000000;
    std::string one;
    size_t one_blobs = 0;
    std::string folder = (std::filesystem::temp_directory_path() / "varnex-bench-tamrel").string();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            nrounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--max-blobs" && i + 1 < argc)
            max_blobs = std::stoul(argv[++i]);
        else if (a == "--one" && i + 2 < argc) {
            one = argv[++i];
            one_blobs = std::stoul(argv[++i]);
        }
        else if (a.rfind("-", 0) == 0) {
            std::fprintf(stderr,
                         "usage: bench_tamrel [--rounds N] [--max-blobs N] [WORK_FOLDER]\n"
                         "       bench_tamrel --one pipeline|sampled|floor|startup N [WORK_FOLDER]\n");
            return a == "--help" || a == "-h" ? 0 : 2;
        }
        else
            folder = a;
    }
    std::filesystem::create_directories(folder);
    const std::string log = folder + "/runs.log";
    if (!one.empty()) {
        Host::start_probe_server();
    }
    Bench::load_plugins();
    Log::set_level(spdlog::level::err);
    if (!one.empty()) {
        // A profiler's runs come one after another on the same file, which
        // is kept for the next.
        return one_run(one, input_file(folder, one_blobs, log, true), one_blobs);
    }

    struct Row {
        size_t n;
        std::string file;
        std::vector<std::vector<double>> s;  // pipeline, with sampler, floor, start-up
        long peak_kb[4]{};
        bool sampled{true};
        std::string left_out{"over its target at 10^5 blobs"};
    };
    std::vector<Row> rows;
    for (int n : {10000, 100000, 1000000}) {
        if (static_cast<size_t>(n) > max_blobs) {
            continue;
        }
        rows.push_back({static_cast<size_t>(n), input_file(folder, n, log), {}, {}, true});
    }
    // A run in a process of its own, started afresh as a job is: a child
    // only forked would count none of the libraries' pages that this
    // process has touched until it touches them itself, and so make the
    // start-up look smaller than any job's. Its seconds, its peak kept per
    // row and kind.
    const std::string self = argv[0];
    auto run = [&](Row& row, int kind) {
        return [&row, kind, &log, &self, &folder] {
            const auto got = one_in_process(self, kind_names[kind], row.n, folder, log);
            row.peak_kb[kind] = std::max(row.peak_kb[kind], got.second);
            return got.first;
        };
    };
    // Each size's pipeline and floor run back to back, their ratio's two
    // runs meeting the same load; the sampled and start-up runs are groups
    // of their own.
    std::vector<std::vector<std::function<double()>>> groups;
    for (auto& row : rows) {
        // The sampler's points at 10^6 blobs would outgrow the machine
        // unless 10^5 stays within its target, and the machine, shared,
        // must have the room now: else the sampler is left out there.
        if (row.n >= 1000000 && rows.size() > 1) {
            Row& probe = rows[1];
            probe.s = Bench::rounds(1, {run(probe, 1), run(probe, 3)});
            const double kib = double(probe.peak_kb[1] - probe.peak_kb[3]) / probe.n;
            const double need_gb = 1.5 * kib * row.n / (1 << 20);
            row.sampled = kib <= 10 && need_gb < available_gb();
            if (kib <= 10 && !row.sampled) {
                row.left_out = "needs about " + std::to_string(int(need_gb + 1)) +
                               " GB, more than the machine has free now";
            }
        }
        groups.push_back({run(row, run_pipeline), run(row, run_floor)});
        if (row.sampled) {
            groups.push_back({run(row, run_sampled)});
        }
        groups.push_back({run(row, run_startup)});
    }
    const auto seconds = Bench::grouped_rounds(nrounds, groups);
    size_t at = 0;
    for (auto& row : rows) {
        row.s.assign(4, {});
        for (int kind : {run_pipeline, run_floor, run_sampled, run_startup}) {
            if (kind != run_sampled || row.sampled) {
                row.s[kind] = seconds[at++];
            }
        }
    }

    std::printf("%-9s %12s %12s %12s %16s %16s %14s %14s\n", "blobs", "us/blob", "sampled",
                "floor", "ours / floor", "sampled / floor", "KiB/blob", "sampled KiB");
    for (const auto& row : rows) {
        auto per_blob = [&](int kind) { return 1e6 * Bench::median(row.s[kind]) / row.n; };
        const Bench::Ratio r = Bench::ratio(row.s[0], row.s[2]);
        const double kib = double(row.peak_kb[0] - row.peak_kb[3]) / row.n;
        std::printf("%-9zu %12.3f ", row.n, per_blob(0));
        if (row.sampled) {
            const Bench::Ratio rs = Bench::ratio(row.s[1], row.s[2]);
            std::printf("%12.3f %12.3f %7.3f (%.3f) %7.3f (%.3f) %14.2f %14.2f\n", per_blob(1),
                        per_blob(2), r.median, r.min, rs.median, rs.min, kib,
                        double(row.peak_kb[1] - row.peak_kb[3]) / row.n);
        }
        else {
            std::printf("%12s %12.3f %7.3f (%.3f) %16s %14.2f %14s\n", "-", per_blob(2), r.median,
                        r.min, "-", kib, "left out");
        }
    }
    std::printf("start-up peak %.0f MB\n\n", rows.empty() ? 0.0 : rows[0].peak_kb[3] / 1024.0);

    // Flatness round by round, over the sizes the targets are for (10^5
    // blobs and up): our time per blob over the floor's, largest over
    // smallest. The floor's own time per blob falls with the size, as a
    // larger event of these shares its channels among more blobs; what is
    // ours must not grow against it (vectors doubling, caches, allocator
    // growth). Beside it the bare time per blob over every size, and the
    // 10^4 row, where a run's fixed costs weigh most, have no target.
    int flat = 0, nflat = 0;
    for (int round = 0; round < nrounds; ++round) {
        double lo = 1e300, hi = 0, raw_lo = 1e300, raw_hi = 0;
        for (const auto& row : rows) {
            const double p = row.s[0][round] / row.n;
            raw_lo = std::min(raw_lo, p);
            raw_hi = std::max(raw_hi, p);
            if (row.n >= 100000) {
                const double r = row.s[0][round] / row.s[2][round];
                lo = std::min(lo, r);
                hi = std::max(hi, r);
            }
        }
        if (hi > 0) {
            ++nflat;
            flat += hi / lo <= 1.5;
            std::printf("round %d: ours / floor per blob, largest / smallest from 10^5 blobs "
                        "%.3f; bare time per blob over every size %.3f\n",
                        round, hi / lo, raw_hi / raw_lo);
        }
    }
    for (const auto& row : rows) {
        const std::string at = " at " + std::to_string(row.n) + " blobs";
        if (row.n < 100000) {
            continue;
        }
        Bench::check("time per blob / floor" + at, Bench::ratio(row.s[0], row.s[2]), 1.6);
        Bench::check("KiB per blob above start-up" + at,
                     double(row.peak_kb[0] - row.peak_kb[3]) / row.n, 1.5);
        if (row.sampled) {
            Bench::check("KiB per blob above start-up with the sampler" + at,
                         double(row.peak_kb[1] - row.peak_kb[3]) / row.n, 10);
        }
        else {
            std::printf("target %-64s left out: %s\n",
                        ("KiB per blob with the sampler" + at).c_str(), row.left_out.c_str());
            Bench::targets_met() = false;
        }
    }
    if (nflat) {
        Bench::check("rounds whose time per blob against the floor is flat (<= 1.5) missed, of " +
                         std::to_string(nflat),
                     nflat - flat, 0);
    }
    for (const auto& row : rows) {
        std::remove(row.file.c_str());
    }
    return Bench::targets_met() ? 0 : 1;
}
