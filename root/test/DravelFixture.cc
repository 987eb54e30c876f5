/*
 * Writes small ROOT files holding one tree, Event/Sim, and reads single branches, names and counts
 * back out of them. The writer binds one set of local buffers to the branches, then copies each
 * event into them and fills. Readers open the file afresh through open_or_fail, find the tree with
 * tree_of and return copies, so nothing they hand back depends on the file staying open. A file
 * that cannot be opened, or that lacks the tree when it is read, ends in a std::runtime_error.
 */
#include "DravelFixture.h"

#include "VarnexUtil/PluginManager.h"

#include <TBranch.h>
#include <TClonesArray.h>
#include <TFile.h>
#include <TH1D.h>
#include <TH1F.h>
#include <TNamed.h>
#include <TTree.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace Varnex::Root::Test {

    namespace {

        std::unique_ptr<TFile> open_or_fail(const std::string& path, const char* mode)
        {
            std::unique_ptr<TFile> file(TFile::Open(path.c_str(), mode));
            // A failed open can show as a null pointer or as a zombie object, so both are tested.
            if (!file || file->IsZombie()) {
                throw std::runtime_error("fixture cannot open " + path);
            }
            return file;
        }

        // The tree belongs to the file.
        TTree* tree_of(TFile& file)
        {
            // The pointer dies with the file, so callers keep the file in a local for as long as
            // they use the tree.
            auto* tree = file.Get<TTree>("Event/Sim");
            if (!tree) {
                throw std::runtime_error("no Event/Sim in " + std::string(file.GetName()));
            }
            return tree;
        }

        template <class T>
        std::vector<T> read_list(const std::string& path, const std::string& branch, long entry)
        {
            auto file = open_or_fail(path, "READ");
            TTree* tree = tree_of(*file);
            std::vector<T> list;
            // ROOT wants the address of a pointer; aimed at the list, it makes ROOT fill this list
            // instead of allocating one.
            std::vector<T>* address = &list;
            // A negative code covers a missing branch, so GetBranch below cannot give null.
            if (tree->SetBranchAddress(branch.c_str(), &address) < 0) {
                throw std::runtime_error("cannot bind " + branch);
            }
            // Only this branch is read. An entry past the end reads nothing and leaves the list
            // empty.
            tree->GetBranch(branch.c_str())->GetEntry(entry);
            tree->ResetBranchAddresses();
            return list;
        }

    }  // namespace

    void write_fixture(const std::string& path, const std::vector<FixtureEvent>& events,
                       const FixtureOptions& options)
    {
        auto file = open_or_fail(path, "RECREATE");
        // Must come before the branches are made, since a branch takes its compression from the
        // file at creation. Zero counts as a setting too: no compression.
        if (options.compression >= 0) {
            file->SetCompressionSettings(options.compression);
        }
        TDirectory* dir = file->mkdir("Event");
        // Makes the directory current, so that the new tree attaches to it, and restores the
        // previous one on return.
        TDirectory::TContext here(dir);
        auto* tree = new TTree("Sim", "fixture written with ROOT alone");  // owned by dir

        int run = 0, subrun = 0, event = 0;
        float frun = 0;
        std::vector<int> channels, bad_channel, bad_begin, bad_end;
        std::vector<double> thresholds;
        // The tree keeps the addresses of these pointers, so they must live, like the buffers,
        // until the last Fill.
        auto* pchannels = &channels;
        auto* pbad_channel = &bad_channel;
        auto* pbad_begin = &bad_begin;
        auto* pbad_end = &bad_end;
        auto* pthresholds = &thresholds;
        TClonesArray waveforms(options.hist_class.c_str());
        auto* pwaveforms = &waveforms;
        // ROOT's fast member-wise streaming cannot write an empty slot.
        waveforms.BypassStreamer(options.member_wise);

        if (options.omit_branch != "runNo") {
            if (options.run_type == 'F') {
                tree->Branch("runNo", &frun, "runNo/F");
            }
            else {
                tree->Branch("runNo", &run, "runNo/I");
            }
        }
        if (options.omit_branch != "subRunNo") {
            tree->Branch("subRunNo", &subrun, "subRunNo/I");
        }
        if (options.omit_branch != "eventNo") {
            tree->Branch("eventNo", &event, "eventNo/I");
        }
        tree->Branch((options.base + "_channelId").c_str(), &pchannels);
        // Split level 0 keeps the array whole in one branch, instead of a sub-branch for each
        // histogram member.
        tree->Branch((options.base + "_wf").c_str(), &pwaveforms, 256000, 0);
        if (!options.threshold_branch.empty()) {
            tree->Branch(options.threshold_branch.c_str(), &pthresholds);
        }
        if (options.dead_lists) {
            tree->Branch("badChannel", &pbad_channel);
            tree->Branch("badBegin", &pbad_begin);
            tree->Branch("badEnd", &pbad_end);
        }

        // While this global flag is on, new histograms register with the current directory, which
        // would then own them beside the array. The old value is put back after the loop.
        const bool add = TH1::AddDirectoryStatus();
        TH1::AddDirectory(false);
        for (const auto& ev : events) {
            run = ev.run;
            frun = ev.run;
            subrun = ev.subrun;
            event = ev.event;
            channels = ev.channels;
            thresholds = ev.thresholds;
            bad_channel = ev.bad_channel;
            bad_begin = ev.bad_begin;
            bad_end = ev.bad_end;
            // Delete, not Clear: a histogram placed over one still alive
            // would leak the old one's bins and function list.
            waveforms.Delete();
            for (size_t k = 0; k < ev.bins.size(); ++k) {
                const auto& bins = ev.bins[k];
                // The slot number still advances: bins {{1, 2}, {}, {3}} fill slots 0 and 2 and
                // leave slot 1 null.
                if (bins.empty()) {
                    continue;
                }
                const int n = bins.size();
                TH1* hist = nullptr;
                // Placement into the array's slot; the array owns it.
                if (options.hist_class == "TH1D") {
                    hist = new (waveforms[k]) TH1D(Form("h%zu", k), "", n, 0, n);
                }
                else {
                    hist = new (waveforms[k]) TH1F(Form("h%zu", k), "", n, 0, n);
                }
                for (int b = 0; b < n; ++b) {
                    // Bin 0 is the underflow, so the values {5, 7} go into bins 1 and 2.
                    hist->SetBinContent(b + 1, bins[b]);
                }
            }
            tree->Fill();
        }
        TH1::AddDirectory(add);
        tree->ResetBranchAddresses();
        // Close writes no objects by itself, so the tree reaches the file only through one of
        // these two calls.
        if (options.unflushed) {
            dir->WriteTObject(tree);
        }
        else {
            file->Write();
        }
        file->Close();
    }

    void write_file_without_tree(const std::string& path)
    {
        auto file = open_or_fail(path, "RECREATE");
        TNamed note("note", "a ROOT file with no event tree");
        // Goes to the current directory, which is the file just opened.
        note.Write();
        file->Close();
    }

    std::vector<int> read_ints(const std::string& path, const std::string& branch, long entry)
    {
        return read_list<int>(path, branch, entry);
    }

    std::vector<double> read_doubles(const std::string& path, const std::string& branch, long entry)
    {
        return read_list<double>(path, branch, entry);
    }

    std::vector<HistView> read_waveforms(const std::string& path, const std::string& branch,
                                         long entry)
    {
        auto file = open_or_fail(path, "READ");
        TTree* tree = tree_of(*file);
        // Null makes ROOT create the array, with the histogram class recorded in the file.
        TClonesArray* array = nullptr;
        if (tree->SetBranchAddress(branch.c_str(), &array) < 0) {
            throw std::runtime_error("cannot bind " + branch);
        }
        tree->GetBranch(branch.c_str())->GetEntry(entry);
        // ROOT made the array for our pointer and leaves it to us; the tree
        // forgets the address before the array goes.
        std::unique_ptr<TClonesArray> owned(array);
        tree->ResetBranchAddresses();
        std::vector<HistView> out;
        // The count runs to the last used slot, so an empty slot before it is visited too: At
        // gives null and the cast check throws.
        for (int k = 0; k < array->GetEntriesFast(); ++k) {
            const auto* hist = dynamic_cast<const TH1*>(array->At(k));
            if (!hist) {
                throw std::runtime_error("not a histogram in " + branch);
            }
            HistView view{hist->GetName(),
                          hist->GetTitle(),
                          hist->ClassName(),
                          hist->GetNbinsX(),
                          hist->GetXaxis()->GetXmin(),
                          hist->GetXaxis()->GetXmax(),
                          {}};
            // Both ends are included: a histogram of 4 bins gives 6 values, the underflow first.
            for (int b = 0; b <= hist->GetNbinsX() + 1; ++b) {
                view.contents.push_back(hist->GetBinContent(b));
            }
            out.push_back(view);
        }
        return out;
    }

    std::vector<std::string> branch_names(const std::string& path)
    {
        auto file = open_or_fail(path, "READ");
        std::vector<std::string> names;
        for (const auto* obj : *tree_of(*file)->GetListOfBranches()) {
            names.push_back(obj->GetName());
        }
        return names;
    }

    BasketLayout basket_layout(const std::string& path, const std::string& branch)
    {
        auto file = open_or_fail(path, "READ");
        TBranch* br = tree_of(*file)->GetBranch(branch.c_str());
        if (!br) {
            throw std::runtime_error("no branch " + branch);
        }
        // The index of the basket being filled equals the number already written. Subtracting that
        // basket's first entry from the total leaves the entries still in memory: 10 entries with
        // basket 2 starting at 8 give {2, 2}.
        const int on_disk = br->GetWriteBasket();
        return {on_disk, static_cast<long>(br->GetEntries() - br->GetBasketEntry()[on_disk])};
    }

    long tree_entries(const std::string& path)
    {
        auto file = open_or_fail(path, "READ");
        return tree_of(*file)->GetEntries();
    }

}  // namespace Varnex::Root::Test
