// What the checks that guard ROOT from damaged files cost, against ROOT's
// own read of the same file in the same run:
//  - the run-number lookup of LumrixSink ("runinfo" with "Dravel": 1) for
//    the last event of an uncompressed Dravel file of large events: bytes
//    read, against ROOT reading the event numbers up to that event and its
//    run numbers (target: at most 2 times);
//  - the prototype import (four blob sources and the cluster source) of a
//    file whose T_flash holds 200k flashes: wall time, against ROOT's three
//    passes over every branch of T_flash (target: at most 3 times).
// Ours and ROOT's run back to back, which one first turning from round to
// round (3 rounds unless --runs says more); each figure is the median, and
// the least, of the ratios round by round.
//
// usage: bench_checks [--runs N] [WORK_FOLDER]
#include "../root/test/TamrelWriter.h"
#include "BenchTools.h"

#include "VarnexAux/SimpleBlob.h"
#include "VarnexIface/IAnodePlane.h"
#include "VarnexIface/IBlobSetSource.h"
#include "VarnexIface/IBlobTensoring.h"
#include "VarnexIface/IFrameFilter.h"
#include "VarnexUtil/Logging.h"

#include <TBranch.h>
#include <TClonesArray.h>
#include <TFile.h>
#include <TH1F.h>
#include <TTree.h>

using namespace Varnex;
using Bench::seconds_since;
using Clock = std::chrono::steady_clock;

namespace {

    // Bytes the process has asked the kernel to read so far.
    long long bytes_read()
    {
        std::ifstream io("/proc/self/io");
        std::string field;
        long long value = 0;
        while (io >> field >> value) {
            if (field == "rchar:") {
                return value;
            }
        }
        return -1;
    }

    constexpr int dravel_events = 400;

    // Events of 200 channels of 1000-bin waveforms, about 0.8 MB each.
    void write_dravel(const std::string& path)
    {
        std::unique_ptr<TFile> file(TFile::Open(path.c_str(), "RECREATE"));
        file->SetCompressionSettings(0);
        TDirectory* dir = file->mkdir("Event");
        TDirectory::TContext here(dir);
        auto* tree = new TTree("Sim", "bench");  // owned by dir
        int run = 3, subrun = 0, event = 0;
        std::vector<int> channels;
        auto* pchannels = &channels;
        TClonesArray waveforms("TH1F");
        auto* pwaveforms = &waveforms;
        tree->Branch("runNo", &run, "runNo/I");
        tree->Branch("subRunNo", &subrun, "subRunNo/I");
        tree->Branch("eventNo", &event, "eventNo/I");
        tree->Branch("raw_channelId", &pchannels);
        tree->Branch("raw_wf", &pwaveforms, 256000, 0);
        TH1::AddDirectory(false);
        for (int e = 0; e < dravel_events; ++e) {
            event = 1000 + e;
            subrun = e % 7;
            channels.clear();
            waveforms.Delete();
            for (int ch = 0; ch < 200; ++ch) {
                channels.push_back(ch);
                auto* hist = new (waveforms[ch]) TH1F("", "", 1000, 0, 1000);
                for (int bin = 1; bin <= 1000; ++bin) {
                    hist->SetBinContent(bin, (bin * 7 + ch + e) % 13);
                }
            }
            tree->Fill();
        }
        // Every basket on disk, none kept inside the tree.
        tree->FlushBaskets();
        dir->WriteTObject(tree);
        tree->ResetBranchAddresses();
        file->Close();
    }

    long long lookup_floor(const std::string& path)
    {
        const long long before = bytes_read();
        std::unique_ptr<TFile> file(TFile::Open(path.c_str(), "READ"));
        auto* tree = file->Get<TTree>("Event/Sim");  // owned by the file
        int run = 0, subrun = 0, event = 0;
        tree->SetBranchAddress("runNo", &run);
        tree->SetBranchAddress("subRunNo", &subrun);
        tree->SetBranchAddress("eventNo", &event);
        const int want = 1000 + dravel_events - 1;
        for (Long64_t entry = 0; entry < tree->GetEntries(); ++entry) {
            tree->GetBranch("eventNo")->GetEntry(entry);
            if (event == want) {
                tree->GetBranch("runNo")->GetEntry(entry);
                tree->GetBranch("subRunNo")->GetEntry(entry);
                break;
            }
        }
        tree->ResetBranchAddresses();
        file.reset();
        return bytes_read() - before;
    }

    long long lookup_run(const std::string& path)
    {
        static int serial = 0;
        const std::string name = "lookup" + std::to_string(serial++);
        auto cfg = Factory::lookup<IConfigurable>("LumrixSink", name);
        Configuration c = cfg->default_configuration();
        c["output_filename"] = "lookup-out.root";
        c["frames"].append("raw");
        c["input_filename"] = path;
        c["runinfo"]["eventNo"] = 1000 + dravel_events - 1;
        c["runinfo"]["Dravel"] = 1;
        cfg->configure(c);
        ITrace::vector traces{std::make_shared<Aux::SimpleTrace>(0, 0, ITrace::ChargeSequence{1})};
        auto frame = std::make_shared<Aux::SimpleFrame>(1, 0.0, traces, 500.0);
        frame->tag_traces("raw", {0});
        IFrame::pointer out;
        const long long before = bytes_read();
        (*Factory::lookup<IFrameFilter>("LumrixSink", name))(frame, out);
        return bytes_read() - before;
    }

    constexpr int nflashes = 200000;

    void write_tamrel(const std::string& path)
    {
        Root::Test::RealisticPlan plan;
        plan.nevents = 1;
        auto content = Root::Test::realistic(plan);
        const auto& ev = content.events.at(0);
        content.flashes.resize(nflashes);
        for (int k = 0; k < nflashes; ++k) {
            auto& f = content.flashes[k];
            f.run = ev.run;
            f.subrun = ev.subrun;
            f.event = ev.event;
            f.flash_id = k;
            f.type = k % 2;
            f.time = 0.1 * k;
            f.tmin = f.time - 1;
            f.tmax = f.time + 1;
            f.qtot = k % 100;
            f.pe.fill(0.5);
            f.pe_err.fill(0.1);
            f.fired = {k % 32};
        }
        Root::Test::write_tamrel(path, content);
    }

    // Every branch of T_flash, entry after entry, three times over.
    double flash_floor(const std::string& path)
    {
        const auto t0 = Clock::now();
        std::unique_ptr<TFile> file(TFile::Open(path.c_str(), "READ"));
        auto* tree = file->Get<TTree>("T_flash");  // owned by the file
        Long64_t bytes = 0;
        for (int pass = 0; pass < 3; ++pass) {
            for (Long64_t entry = 0; entry < tree->GetEntries(); ++entry) {
                bytes += tree->GetEntry(entry);
            }
        }
        if (bytes <= 0) {
            std::cerr << "the floor read nothing of T_flash\n";
        }
        return seconds_since(t0);
    }

    double flash_run(const std::string& path)
    {
        static int serial = 0;
        const std::string tag = "flash" + std::to_string(serial++);
        Factory::lookup_tn<IAnodePlane>("AnodePlane");
        const auto t0 = Clock::now();
        Configuration keys;
        keys["light"] = "light";
        keys["flash"] = "flash";
        keys["flashlight"] = "flashlight";
        IBlobTensoring::output_queue outq;
        Bench::prototype_job(path, tag, keys, outq);
        return seconds_since(t0);
    }


}  // namespace

int main(int argc, char* argv[])
{
    int runs = 3;
    const char* folder = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::max(3, std::atoi(argv[++i]));
        }
        else {
            folder = argv[i];
        }
    }
    Bench::enter_work_folder(folder, "varnex-bench-checks");
    Bench::load_plugins();
    Log::set_level(spdlog::level::err);
    Factory::lookup_tn<IAnodePlane>("AnodePlane");

    write_dravel("dravel.root");
    const auto b = Bench::grouped_rounds(
        runs, {{[] { return double(lookup_floor("dravel.root")); },
                [] { return double(lookup_run("dravel.root")); }}});
    const Bench::Ratio l = Bench::ratio(b[1], b[0]);
    std::printf("run lookup of event %d of %d (%.0f MB): %.0f bytes read, ROOT %.0f (medians); "
                "ratio median %.2f, least %.2f\n",
                dravel_events - 1, dravel_events, Bench::file_mb("dravel.root"),
                Bench::median(b[1]), Bench::median(b[0]), l.median, l.min);

    write_tamrel("tamrel.root");
    const auto t = Bench::grouped_rounds(runs, {{[] { return flash_floor("tamrel.root"); },
                                                 [] { return flash_run("tamrel.root"); }}});
    const Bench::Ratio f = Bench::ratio(t[1], t[0]);
    std::printf("prototype job, %d flashes: %.3f s, ROOT's three passes over T_flash %.3f s "
                "(medians); ratio median %.2f, least %.2f\n",
                nflashes, Bench::median(t[1]), Bench::median(t[0]), f.median, f.min);

    Bench::check("run lookup bytes read / ROOT's", l, 2);
    Bench::check("200k-flash prototype job / ROOT's 3 passes over T_flash", f, 3);
    return Bench::targets_met() ? 0 : 1;
}
