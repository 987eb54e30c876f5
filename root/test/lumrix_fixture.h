// Test support for the viewer-format components: frames made to order, the
// sink and source got through the registries as the host gets them, and an
// input file for the sink (a Dravel event tree with run numbers, plus trees,
// histograms and other objects to copy) written with ROOT directly, as
// another program would write it.
#ifndef VARNEX_ROOT_TEST_LUMRIX_FIXTURE_H
#define VARNEX_ROOT_TEST_LUMRIX_FIXTURE_H

#include "PluginTest.h"

#include "VarnexAux/SimpleFrame.h"
#include "VarnexAux/SimpleTrace.h"
#include "VarnexIface/IAnodePlane.h"
#include "VarnexIface/IConfigurable.h"
#include "VarnexIface/IFrameFilter.h"
#include "VarnexIface/IFrameSource.h"
#include "VarnexUtil/NamedFactory.h"

#include <TDirectory.h>
#include <TFile.h>
#include <TH1F.h>
#include <TH2D.h>
#include <TNamed.h>
#include <TTree.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Varnex::Root::Test {

    struct TraceSpec {
        int channel, tbin;
        std::vector<float> charge;
    };

    struct TagSpec {
        std::vector<size_t> indices;
        std::vector<double> summary;
    };

    inline std::shared_ptr<Aux::SimpleFrame>
    make_frame(int ident, const std::vector<TraceSpec>& specs,
               const std::map<std::string, TagSpec>& tags = {},
               const Waveform::ChannelMaskMap& masks = {})
    {
        ITrace::vector traces;
        for (const auto& s : specs) {
            traces.push_back(std::make_shared<Aux::SimpleTrace>(s.channel, s.tbin, s.charge));
        }
        auto frame = std::make_shared<Aux::SimpleFrame>(ident, 0.0, traces, 500.0, masks);
        for (const auto& [tag, plan] : tags) {
            frame->tag_traces(tag, plan.indices, plan.summary);
        }
        return frame;
    }

    // The default anode: U 0-2399, V 2400-4799, W 4800-8255.
    inline void make_anode() { Factory::lookup_tn<IAnodePlane>("AnodePlane", true, false); }

    struct InputEvent {
        int event, run, subrun;
    };

    // What write_input() puts beside the event tree.
    struct InputObjects {
        // "Tcopy": 5 entries of an int, a float and a vector<double> branch.
        bool tree{true};
        // "hu_orig" (TH1F, 7 bins) and "h2copy" (TH2D, 4 x 3 bins).
        bool hists{true};
        // "Trun": the earlier job's run information, one entry of "eventNo" = 99.
        bool trun{true};
        // "note": a TNamed, neither tree nor histogram.
        bool other{true};
        bool event_tree{true};
    };

    inline void write_input(const std::string& path, const std::vector<InputEvent>& events,
                            const InputObjects& what = {})
    {
        TDirectory::TContext keep_current;
        std::unique_ptr<TFile> file(TFile::Open(path.c_str(), "RECREATE"));
        if (!file || file->IsZombie()) {
            throw std::runtime_error("cannot write " + path);
        }
        if (what.event_tree) {
            TDirectory* dir = file->mkdir("Event");
            dir->cd();
            // Owned by the directory.
            auto* sim = new TTree("Sim", "an earlier job's events");
            int ev = 0, run = 0, subrun = 0;
            sim->Branch("runNo", &run, "runNo/I");
            sim->Branch("subRunNo", &subrun, "subRunNo/I");
            sim->Branch("eventNo", &ev, "eventNo/I");
            for (const auto& e : events) {
                ev = e.event, run = e.run, subrun = e.subrun;
                sim->Fill();
            }
            sim->Write();
            sim->ResetBranchAddresses();
        }
        file->cd();
        if (what.tree) {
            // Owned by the file.
            auto* tree = new TTree("Tcopy", "to be copied");
            int n = 0;
            float x = 0;
            std::vector<double> v;
            tree->Branch("n", &n, "n/I");
            tree->Branch("x", &x, "x/F");
            tree->Branch("v", &v);
            for (int i = 0; i < 5; ++i) {
                n = 10 * i - 3;
                x = 0.25f * i;
                v.assign(i, 1.5 * i);
                tree->Fill();
            }
            tree->Write();
            tree->ResetBranchAddresses();
        }
        if (what.hists) {
            // Owned by the file.
            auto* h1 = new TH1F("hu_orig", "original u", 7, -0.5, 6.5);
            for (int i = 0; i < 9; ++i) {
                h1->SetBinContent(i, 0.5 * i * i - 3);
            }
            h1->SetEntries(42);
            auto* h2 = new TH2D("h2copy", "a 2-D original", 4, 0, 4, 3, -1, 2);
            for (int i = 0; i < 6 * 5; ++i) {
                h2->SetBinContent(i, 1.0 / (i + 1));
            }
            h1->Write();
            h2->Write();
        }
        if (what.trun) {
            // Owned by the file.
            auto* trun = new TTree("Trun", "Trun");
            int ev = 99;
            trun->Branch("eventNo", &ev, "eventNo/I");
            trun->Fill();
            trun->Write();
            trun->ResetBranchAddresses();
        }
        if (what.other) {
            TNamed("note", "neither a tree nor a histogram").Write();
        }
        file->Close();
    }

}  // namespace Varnex::Root::Test

#endif
