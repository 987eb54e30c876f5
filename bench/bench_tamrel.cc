// The prototype import on events of 10^4, 10^5 and 10^6 blobs: the four
// live blob sources, zipped, into the cluster source, against the floor:
// reading the same branches of the same entries as often (four sources
// and the cluster source's reread) with the least ROOT code.
//
// usage: bench_tamrel [--sampler] [--max-blobs N] [WORK_FOLDER]
//   Without --sampler the pipeline builds blob nodes without points; the
//   check is that the time per blob stays flat (largest over smallest at
//   most 1.5) and within 3 times the floor. With --sampler the blob
//   sampler runs as well and the figures are only reported.
#include "../root/test/TamrelWriter.h"
#include "BenchTools.h"

#include "VarnexAux/SimpleBlob.h"
#include "VarnexIface/IAnodePlane.h"
#include "VarnexIface/IBlobSampler.h"
#include "VarnexIface/IBlobSetSource.h"
#include "VarnexIface/IBlobTensoring.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexUtil/Logging.h"
#include "VarnexUtil/NamedFactory.h"

#include <TFile.h>
#include <TTree.h>

#include <algorithm>
#include <chrono>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace Varnex;
using Bench::seconds_since;
using Clock = std::chrono::steady_clock;

namespace {

    // Every branch the readers bind, read for the one entry, as often as
    // the pipeline reads it.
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
            int b[4];
            bad->SetBranchAddress("chid", &b[0]);
            bad->SetBranchAddress("plane", &b[1]);
            bad->SetBranchAddress("start_time", &b[2]);
            bad->SetBranchAddress("end_time", &b[3]);
            for (Long64_t e = 0; e < bad->GetEntries(); ++e)
                bad->GetEntry(e);
            trun->GetEntry(0);
            tc->GetEntry(0);
            total += tsid->size() + iv[0]->size() + wv[0]->size();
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
        Factory::lookup_tn<IAnodePlane>("AnodePlane");
        const auto t0 = Clock::now();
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
        if (sampler) {
            Factory::lookup<IConfigurable>("BlobSampler", tag)->configure(Configuration());
            c["sampler"] = "BlobSampler:" + tag;
        }
        ccfg->configure(c);
        auto cluster = Factory::lookup<IBlobTensoring>("TamrelClusterSource", tag);
        IBlobTensoring::output_queue outq;
        nblobs = 0;
        while (true) {
            IBlobSet::vector step;
            for (auto& s : sources) {
                IBlobSet::pointer bs;
                (*s)(bs);
                step.push_back(bs);
            }
            if (!step[0]) {
                (*cluster)(nullptr, outq);
                break;
            }
            auto merged = std::make_shared<Aux::SimpleBlobSet>(step[0]->ident(), step[0]->slice());
            for (const auto& bs : step) {
                for (const auto& b : bs->blobs())
                    merged->insert(b);
            }
            nblobs += merged->blobs().size();
            (*cluster)(merged, outq);
        }
        if (outq.size() != 2)
            std::cerr << "pipeline gave " << outq.size() << " outputs\n";
        return seconds_since(t0);
    }

}  // namespace

int main(int argc, char* argv[])
{
    bool sampler = false;
    // The sampler's points make a 10^6-blob event outgrow a 24 GB machine.
    size_t max_blobs = 1000000;
    std::string folder = (std::filesystem::temp_directory_path() / "varnex-bench-tamrel").string();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--sampler")
            sampler = true;
        else if (a == "--max-blobs" && i + 1 < argc)
            max_blobs = std::stoul(argv[++i]);
        else
            folder = a;
    }
    std::filesystem::create_directories(folder);
    Bench::load_plugins();
    Log::set_level(spdlog::level::err);

    struct Row {
        size_t n;
        double pipe, floor;
        long peak_mb;
    };
    std::vector<Row> rows;
    for (int n : {10000, 100000, 1000000}) {
        if (static_cast<size_t>(n) > max_blobs) {
            continue;
        }
        Root::Test::RealisticPlan plan;
        plan.nevents = 1;
        plan.blobs_per_cluster = 100;
        plan.nclusters = n / 100;
        const std::string file = folder + "/tamrel-" + std::to_string(n) + ".root";
        Root::Test::write_tamrel(file, Root::Test::realistic(plan));
        size_t nblobs = 0;
        const double fl = floor_run(file, 5);
        const double pipe = pipeline_run(file, sampler, nblobs);
        if (nblobs != static_cast<size_t>(n))
            std::cerr << "read " << nblobs << " blobs\n";
        struct rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        rows.push_back({static_cast<size_t>(n), pipe, fl, usage.ru_maxrss / 1024});
        std::remove(file.c_str());
    }
    std::printf("%-10s %14s %14s %8s %16s\n", "blobs", "pipeline us/blob", "floor us/blob", "ratio",
                "peak RSS so far");
    double lo = 1e300, hi = 0, worst = 0;
    for (const auto& r : rows) {
        const double p = 1e6 * r.pipe / r.n, f = 1e6 * r.floor / r.n;
        lo = std::min(lo, p);
        hi = std::max(hi, p);
        worst = std::max(worst, p / f);
        std::printf("%-10zu %14.3f %14.3f %8.2f %13ld MB\n", r.n, p, f, p / f, r.peak_mb);
    }
    std::printf("%s: per-blob time largest/smallest %.2f, worst pipeline/floor %.2f\n",
                sampler ? "with sampler" : "without sampler", hi / lo, worst);
    if (sampler)
        return 0;
    const bool ok = hi / lo <= 1.5 && worst <= 3.0;
    std::printf("%s\n", ok ? "PASS" : "FAIL (flat <= 1.5, <= 3 x floor)");
    return ok ? 0 : 1;
}
