// matrix_writer VARIANT OUT.root [PART]
//
// Writes one file of the Dravel, the viewer or the prototype layout with
// ROOT alone, in one of the ways a physicist's own producer writes it: split
// levels of the object branches, small baskets and auto-flush, every
// compression, UPDATE rewrites that leave several cycles, deleted objects
// whose space is reused, empty subdirectories, a writer that ends without
// closing the file and one killed in the middle of a record, and the
// histogram classes and fill buffers of other producers. The variant names
// are listed in variants(). The readers are judged against ROOT's own read
// of the file, so the contents only need to differ from entry to entry and
// cell to cell. The "-big" variants write files past 2 GiB. PART (0 when
// not given) numbers the prototype events of a file apart from those of the
// other files merged with it.
#include "TamrelWriter.h"

#include <Compression.h>
#include <TClonesArray.h>
#include <TFile.h>
#include <TH1F.h>
#include <TH2C.h>
#include <TH2D.h>
#include <TH2F.h>
#include <TH2I.h>
#include <TH2S.h>
#include <TProfile2D.h>
#include <TROOT.h>
#include <TTree.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

    std::unique_ptr<TFile> open(const std::string& path, const char* mode, int compression = -1)
    {
        std::unique_ptr<TFile> file(TFile::Open(path.c_str(), mode));
        if (!file || file->IsZombie()) {
            throw std::runtime_error("cannot open " + path + " in mode " + mode);
        }
        if (compression >= 0) {
            file->SetCompressionSettings(compression);
        }
        return file;
    }

    // Ends the process as a writer that never closes its file does: what
    // ROOT has written so far stays, nothing more is flushed.
    [[noreturn]] void quit_without_close()
    {
        std::cout.flush();
        ::_exit(0);
    }

    struct DravelShape {
        int split{0};
        int vector_split{99};
        int basket{32000};
        Long64_t auto_flush{0};  // 0: ROOT's default
        int events{3};
        int first_event{100};
        char event_type{'I'};
    };

    // An event tree of the Dravel layout in dir, filled and written there.
    void dravel_tree(TDirectory& dir, const DravelShape& shape)
    {
        TDirectory::TContext here(&dir);
        // Owned by dir.
        auto* tree = new TTree("Sim", "written by matrix_writer");
        if (shape.auto_flush != 0) {
            tree->SetAutoFlush(shape.auto_flush);
        }
        int run = 5, subrun = 0, event = 0;
        Long64_t event64 = 0;
        short event16 = 0;
        std::vector<int> channels, bad_channel, bad_begin, bad_end;
        std::vector<double> thresholds;
        auto* pchannels = &channels;
        auto* pbad_channel = &bad_channel;
        auto* pbad_begin = &bad_begin;
        auto* pbad_end = &bad_end;
        auto* pthresholds = &thresholds;
        TClonesArray waveforms("TH1F");
        auto* pwaveforms = &waveforms;
        tree->Branch("runNo", &run, "runNo/I", shape.basket);
        tree->Branch("subRunNo", &subrun, "subRunNo/I", shape.basket);
        if (shape.event_type == 'L') {
            tree->Branch("eventNo", &event64, "eventNo/L", shape.basket);
        }
        else if (shape.event_type == 'S') {
            tree->Branch("eventNo", &event16, "eventNo/S", shape.basket);
        }
        else {
            tree->Branch("eventNo", &event, "eventNo/I", shape.basket);
        }
        tree->Branch("raw_channelId", &pchannels, shape.basket, shape.vector_split);
        tree->Branch("raw_wf", &pwaveforms, shape.basket, shape.split);
        tree->Branch("channelThreshold", &pthresholds, shape.basket, shape.vector_split);
        tree->Branch("badChannel", &pbad_channel, shape.basket, shape.vector_split);
        tree->Branch("badBegin", &pbad_begin, shape.basket, shape.vector_split);
        tree->Branch("badEnd", &pbad_end, shape.basket, shape.vector_split);
        const bool add = TH1::AddDirectoryStatus();
        TH1::AddDirectory(false);
        for (int e = 0; e < shape.events; ++e) {
            event = event64 = event16 = shape.first_event + e;
            subrun = e % 3;
            const int nch = 3 + e % 3;
            channels.clear();
            thresholds.clear();
            waveforms.Delete();
            for (int ch = 0; ch < nch; ++ch) {
                channels.push_back(ch);
                thresholds.push_back(0.5 * ch + e);
                // The array owns its elements; placement into a slot is
                // how one is filled.
                auto* hist = new (waveforms[ch]) TH1F(Form("h%d", ch), "", 8, 0, 8);
                for (int bin = 1; bin <= 8; ++bin) {
                    hist->SetBinContent(bin, (e * 7 + ch * 3 + bin) % 11 - 2);
                }
            }
            bad_channel = {e % nch};
            bad_begin = {1 + e % 2};
            bad_end = {5 + e % 4};
            tree->Fill();
        }
        TH1::AddDirectory(add);
        tree->ResetBranchAddresses();
        // Written where it lives, whatever ROOT's current directory is.
        dir.WriteTObject(tree);
    }

    void dravel(const std::string& path, const DravelShape& shape, int compression = -1)
    {
        auto file = open(path, "RECREATE", compression);
        dravel_tree(*file->mkdir("Event"), shape);
        file->Close();
    }

    // A second run of the producer adds events to the tree and writes it
    // again: the file keeps the tree's first cycle beside the new one.
    void dravel_update(const std::string& path)
    {
        dravel(path, {});
        auto file = open(path, "UPDATE");
        auto* tree = file->Get<TTree>("Event/Sim");  // owned by the file
        int event = 0;
        tree->SetBranchAddress("eventNo", &event);
        tree->GetEntry(0);
        // Entries of the first run copied once more, numbered on.
        std::vector<int>* channels = nullptr;
        TClonesArray* waveforms = nullptr;
        std::vector<int>*bad_channel = nullptr, *bad_begin = nullptr, *bad_end = nullptr;
        std::vector<double>* thresholds = nullptr;
        tree->SetBranchAddress("raw_channelId", &channels);
        tree->SetBranchAddress("raw_wf", &waveforms);
        tree->SetBranchAddress("channelThreshold", &thresholds);
        tree->SetBranchAddress("badChannel", &bad_channel);
        tree->SetBranchAddress("badBegin", &bad_begin);
        tree->SetBranchAddress("badEnd", &bad_end);
        const Long64_t n = tree->GetEntries();
        for (Long64_t entry = 0; entry < n; ++entry) {
            tree->GetEntry(entry);
            event += 10;
            tree->Fill();
        }
        tree->GetDirectory()->WriteTObject(tree);
        tree->ResetBranchAddresses();
        // The tree made these for the null addresses and leaves them to us.
        delete channels;
        delete waveforms;
        delete bad_channel;
        delete bad_begin;
        delete bad_end;
        delete thresholds;
        file->Close();
    }

    // What a long run leaves before the layout's objects: 2.1 GB of an
    // uncompressed tree, so that every record the readers need lies past
    // 2 GiB, where ROOT writes keys and directories in its big-file format
    // with 64-bit seeks.
    void filler(TFile& file)
    {
        TDirectory::TContext here(&file);
        // Owned by the file.
        auto* tree = new TTree("filler", "written before the layout's objects");
        // No header saved on the way, whose freed space the layout's
        // records would take.
        tree->SetAutoSave(0);
        const int n = 1 << 18;  // a MiB of floats an entry
        std::vector<float> block(n);
        tree->Branch("block", block.data(), Form("block[%d]/F", n), 8 << 20);
        for (int entry = 0; entry < 2100; ++entry) {
            block[entry % n] = entry;
            tree->Fill();
        }
        tree->ResetBranchAddresses();
        file.WriteTObject(tree);
    }

    struct LumrixShape {
        std::string hist_class{"TH2F"};
        bool buffered{false};
        int event{1};
        int offset{0};
    };

    // The viewer layout: a frame histogram per plane, the run information
    // and one mask tree, all written by the caller's Write or Close.
    void lumrix_objects(TFile& file, const LumrixShape& shape)
    {
        TDirectory::TContext here(&file);
        const int nx[3] = {3, 2, 4};
        const int ny = 6;
        for (int plane = 0; plane < 3; ++plane) {
            const std::string name = std::string("h") + char('u' + plane) + "_raw";
            TH2* hist = nullptr;
            const char* n = name.c_str();
            const double x0 = -0.5, x1 = nx[plane] - 0.5;
            if (shape.hist_class == "TH2D") {
                hist = new TH2D(n, n, nx[plane], x0, x1, ny, 0, ny);
            }
            else if (shape.hist_class == "TH2I") {
                hist = new TH2I(n, n, nx[plane], x0, x1, ny, 0, ny);
            }
            else if (shape.hist_class == "TH2S") {
                hist = new TH2S(n, n, nx[plane], x0, x1, ny, 0, ny);
            }
            else if (shape.hist_class == "TH2C") {
                hist = new TH2C(n, n, nx[plane], x0, x1, ny, 0, ny);
            }
            else if (shape.hist_class == "TProfile2D") {
                hist = new TProfile2D(n, n, nx[plane], x0, x1, ny, 0, ny);
            }
            else {
                hist = new TH2F(n, n, nx[plane], x0, x1, ny, 0, ny);
            }
            // Owned by the file, which writes it.
            hist->SetDirectory(&file);
            if (shape.buffered) {
                hist->SetBuffer(1000);
            }
            for (int x = 0; x < nx[plane]; ++x) {
                for (int y = 0; y < ny; ++y) {
                    const double value = (plane * 31 + x * 7 + y * 3 + shape.offset) % 23 - 5;
                    if (auto* profile = dynamic_cast<TProfile2D*>(hist)) {
                        // A mean that differs from the sum of the fills.
                        profile->Fill(x, y + 0.5, value - 2);
                        profile->Fill(x, y + 0.5, value + 2);
                    }
                    else if (value != 0) {
                        hist->Fill(x, y + 0.5, value);
                    }
                }
            }
        }
        // Owned by the file.
        auto* trun = new TTree("Trun", "Trun");
        int event = shape.event, nticks = ny;
        trun->Branch("eventNo", &event, "eventNo/I");
        trun->Branch("total_time_bin", &nticks, "total_time_bin/I");
        trun->Fill();
        trun->ResetBranchAddresses();
        auto* bad = new TTree("T_bad", "T_bad");
        int chid = 0, plane = 0, start = 0, end = 0;
        bad->Branch("chid", &chid, "chid/I");
        bad->Branch("plane", &plane, "plane/I");
        bad->Branch("start_time", &start, "start_time/I");
        bad->Branch("end_time", &end, "end_time/I");
        for (int row = 0; row < 2 + shape.offset % 3; ++row) {
            chid = row + shape.offset;
            start = row;
            end = row + 3 + shape.offset;
            bad->Fill();
        }
        bad->ResetBranchAddresses();
    }

    void lumrix(const std::string& path, const LumrixShape& shape, int compression = -1)
    {
        auto file = open(path, "RECREATE", compression);
        lumrix_objects(*file, shape);
        file->Write();
        file->Close();
    }

    // The producer run twice on one file in UPDATE mode: every object has
    // a cycle of each run.
    void lumrix_update(const std::string& path)
    {
        lumrix(path, {});
        auto file = open(path, "UPDATE");
        lumrix_objects(*file, {"TH2F", false, 2, 5});
        file->Write();
        file->Close();
    }

    // A large object written, then deleted by a later run whose objects
    // take its space.
    void lumrix_deleted(const std::string& path)
    {
        {
            auto file = open(path, "RECREATE", 0);
            lumrix_objects(*file, {});
            TH2F big("junk", "junk", 300, 0, 300, 300, 0, 300);
            big.SetDirectory(nullptr);
            big.Fill(1.0, 1.0);
            file->WriteTObject(&big);
            file->Write();
            file->Close();
        }
        auto file = open(path, "UPDATE", 0);
        file->Delete("junk;*");
        file->Delete("hu_raw;*");
        file->Delete("Trun;*");
        lumrix_objects(*file, {"TH2F", false, 3, 7});
        file->Write();
        file->Close();
    }

    // A large histogram last, its record cut where the writer was killed;
    // everything before it is whole.
    void lumrix_killed(const std::string& path)
    {
        auto file = open(path, "RECREATE", 0);
        lumrix_objects(*file, {});
        // Each object written as it is done, no key list yet.
        for (TObject* obj : *file->GetList()) {
            file->WriteTObject(obj);
        }
        TH2F big("hbig", "hbig", 1000, 0, 1000, 1000, 0, 1000);
        big.SetDirectory(nullptr);
        for (int k = 0; k < 1000; ++k) {
            big.Fill(k, k, 1.0 + k);
        }
        const Long64_t before = file->GetEND();
        file->WriteTObject(&big);
        file->Flush();
        const Long64_t cut = before + (file->GetEND() - before) / 2;
        if (::truncate(path.c_str(), cut) != 0) {
            throw std::runtime_error("cannot cut " + path);
        }
        quit_without_close();
    }

    namespace Test = Varnex::Root::Test;

    // The part of a merge this file is (the third argument).
    int g_part = 0;

    using Test::TreeShape;

    Test::TamrelContent tamrel_content(int events)
    {
        Test::RealisticPlan plan;
        plan.nevents = events;
        plan.first_event = 7 + 500 * g_part;
        plan.seed = 1 + g_part;
        plan.nclusters = 4;
        plan.blobs_per_cluster = 3;
        return Test::realistic(plan);
    }

    void tamrel(const std::string& path, const TreeShape& shape, int compression = -1,
                int events = 3)
    {
        auto file = open(path, "RECREATE", compression);
        Test::fill_tamrel(*file, tamrel_content(events), shape);
        file->Write();
        file->Close();
    }

    // The trees of one entry per event, and those of all events that carry
    // event numbers.
    constexpr const char* tamrel_event_trees[] = {"Trun", "TC", "TDC", "T_flash", "T_match"};

    // The first n entries of the tree filled once more, their event number
    // (where the tree has one) moved on by shift: the next run of the
    // producer, read into ROOT's own buffers and filled from them.
    void append_copies(TTree& tree, Long64_t n, int shift)
    {
        int event = 0;
        if (tree.GetBranch("eventNo")) {
            tree.SetBranchAddress("eventNo", &event);
        }
        for (Long64_t entry = 0; entry < n; ++entry) {
            tree.GetEntry(entry);
            event += shift;
            tree.Fill();
        }
        tree.ResetBranchAddresses();
    }

    // Dead channels of a later run, in a tree of its own that takes the
    // name of the earlier one.
    void tamrel_bad_channels(TFile& file, int round)
    {
        TDirectory::TContext here(&file);
        // Owned by the file.
        auto* bad = new TTree("T_bad_ch", "T_bad_ch");
        int chid = 0, plane = 2, start = 0, end = 0;
        bad->Branch("chid", &chid, "chid/I");
        bad->Branch("plane", &plane, "plane/I");
        bad->Branch("start_time", &start, "start_time/I");
        bad->Branch("end_time", &end, "end_time/I");
        for (int row = 0; row < 2 + round; ++row) {
            chid = Test::channel_of(plane, 500 + 40 * round + row);
            start = 100 * row;
            end = 3000 + 100 * round;
            bad->Fill();
        }
        bad->ResetBranchAddresses();
    }

    // Two more runs of the producer on one file in UPDATE mode, each adding
    // the first run's events numbered on and replacing the dead channels:
    // every tree has three cycles, each newer one holding more.
    void tamrel_update(const std::string& path)
    {
        tamrel(path, {});
        for (int round = 1; round <= 2; ++round) {
            auto file = open(path, "UPDATE");
            for (const char* name : tamrel_event_trees) {
                auto* tree = file->Get<TTree>(name);  // owned by the file
                append_copies(*tree, tree->GetEntries() / round, 100 * round);
            }
            tamrel_bad_channels(*file, round);
            file->Write();
            file->Close();
        }
    }

    // A producer whose trees ROOT saved as they grew (AutoSave), killed
    // while the baskets of its next events were being written.
    void tamrel_killed(const std::string& path)
    {
        auto file = open(path, "RECREATE", 0);
        Test::fill_tamrel(*file, tamrel_content(3), {99, 2000});
        std::vector<TTree*> trees;
        for (const char* name : tamrel_event_trees) {
            trees.push_back(file->Get<TTree>(name));  // owned by the file
            trees.back()->AutoSave("SaveSelf");
        }
        for (TTree* tree : trees) {
            append_copies(*tree, tree->GetEntries(), 100);
        }
        const Long64_t before = file->GetEND();
        for (TTree* tree : trees) {
            tree->FlushBaskets();
        }
        const Long64_t cut = before + (file->GetEND() - before) / 2;
        if (::truncate(path.c_str(), cut) != 0) {
            throw std::runtime_error("cannot cut " + path);
        }
        quit_without_close();
    }

    using Writer = std::function<void(const std::string&)>;

    const std::map<std::string, Writer>& variants()
    {
        static const std::map<std::string, Writer> table = {
            {"dravel-split0", [](auto& p) { dravel(p, {0, 0}); }},
            {"dravel-split1", [](auto& p) { dravel(p, {1, 1}); }},
            {"dravel-split99", [](auto& p) { dravel(p, {99, 99}); }},
            {"dravel-small-baskets", [](auto& p) { dravel(p, {0, 99, 1000, 0, 40}); }},
            {"dravel-auto-flush", [](auto& p) { dravel(p, {99, 99, 32000, 3, 40}); }},
            {"dravel-many-events", [](auto& p) { dravel(p, {0, 99, 32000, 0, 3000}); }},
            {"dravel-none", [](auto& p) { dravel(p, {}, 0); }},
            {"dravel-zlib", [](auto& p) { dravel(p, {}, 101); }},
            {"dravel-lzma", [](auto& p) { dravel(p, {}, 207); }},
            {"dravel-lz4", [](auto& p) { dravel(p, {}, 404); }},
            {"dravel-zstd", [](auto& p) { dravel(p, {}, 505); }},
            {"dravel-update", dravel_update},
            {"dravel-empty-dir",
             [](auto& p) {
                 auto file = open(p, "RECREATE");
                 dravel_tree(*file->mkdir("Event"), {});
                 file->mkdir("Calib");
                 file->mkdir("Event/Extra");
                 file->Close();
             }},
            {"dravel-no-close",
             [](auto& p) {
                 auto file = open(p, "RECREATE");
                 dravel_tree(*file->mkdir("Event"), {});
                 file->mkdir("Empty");
                 file.release();
                 quit_without_close();
             }},
            {"dravel-big",
             [](auto& p) {
                 auto file = open(p, "RECREATE", 0);
                 filler(*file);
                 // Small baskets, each a record of its own past 2 GiB.
                 dravel_tree(*file->mkdir("Event"), {0, 99, 1000, 0, 40});
                 file->Close();
             }},
            {"dravel-event-long", [](auto& p) { dravel(p, {0, 99, 32000, 0, 3, 100, 'L'}); }},
            {"dravel-event-short", [](auto& p) { dravel(p, {0, 99, 32000, 0, 3, 100, 'S'}); }},
            {"lumrix-th2f", [](auto& p) { lumrix(p, {}); }},
            {"lumrix-th2d", [](auto& p) { lumrix(p, {"TH2D"}); }},
            {"lumrix-th2i", [](auto& p) { lumrix(p, {"TH2I"}); }},
            {"lumrix-th2s", [](auto& p) { lumrix(p, {"TH2S"}); }},
            {"lumrix-th2c", [](auto& p) { lumrix(p, {"TH2C"}); }},
            {"lumrix-profile2d", [](auto& p) { lumrix(p, {"TProfile2D"}); }},
            {"lumrix-buffered", [](auto& p) { lumrix(p, {"TH2F", true}); }},
            {"lumrix-buffered-th2d", [](auto& p) { lumrix(p, {"TH2D", true}); }},
            {"lumrix-none", [](auto& p) { lumrix(p, {}, 0); }},
            {"lumrix-zlib", [](auto& p) { lumrix(p, {}, 101); }},
            {"lumrix-lzma", [](auto& p) { lumrix(p, {}, 207); }},
            {"lumrix-lz4", [](auto& p) { lumrix(p, {}, 404); }},
            {"lumrix-zstd", [](auto& p) { lumrix(p, {}, 505); }},
            {"lumrix-update", lumrix_update},
            {"lumrix-deleted", lumrix_deleted},
            {"lumrix-empty-dir",
             [](auto& p) {
                 auto file = open(p, "RECREATE");
                 file->mkdir("Event");
                 lumrix_objects(*file, {});
                 file->Write();
                 file->Close();
             }},
            {"lumrix-no-close",
             [](auto& p) {
                 auto file = open(p, "RECREATE");
                 lumrix_objects(*file, {});
                 file->mkdir("Event");
                 file->Write();
                 file.release();
                 quit_without_close();
             }},
            {"lumrix-killed", lumrix_killed},
            {"lumrix-big",
             [](auto& p) {
                 auto file = open(p, "RECREATE", 0);
                 filler(*file);
                 lumrix_objects(*file, {});
                 file->Write();
                 file->Close();
             }},
            {"tamrel-split0", [](auto& p) { tamrel(p, {0}); }},
            {"tamrel-split1", [](auto& p) { tamrel(p, {1}); }},
            {"tamrel-split99", [](auto& p) { tamrel(p, {99}); }},
            {"tamrel-small-baskets", [](auto& p) { tamrel(p, {99, 1000}, -1, 40); }},
            {"tamrel-auto-flush", [](auto& p) { tamrel(p, {0, 32000, 3}, -1, 40); }},
            {"tamrel-many-events", [](auto& p) { tamrel(p, {}, -1, 100); }},
            {"tamrel-none", [](auto& p) { tamrel(p, {}, 0); }},
            {"tamrel-zlib", [](auto& p) { tamrel(p, {}, 101); }},
            {"tamrel-lzma", [](auto& p) { tamrel(p, {}, 207); }},
            {"tamrel-lz4", [](auto& p) { tamrel(p, {}, 404); }},
            {"tamrel-zstd", [](auto& p) { tamrel(p, {}, 505); }},
            {"tamrel-update", tamrel_update},
            {"tamrel-no-close",
             [](auto& p) {
                 auto file = open(p, "RECREATE");
                 Test::fill_tamrel(*file, tamrel_content(3));
                 file->Write();
                 file.release();
                 quit_without_close();
             }},
            {"tamrel-no-write",
             [](auto& p) {
                 auto file = open(p, "RECREATE");
                 Test::fill_tamrel(*file, tamrel_content(3));
                 file.release();
                 quit_without_close();
             }},
            {"tamrel-killed", tamrel_killed},
        };
        return table;
    }

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string(argv[1]) == "--list") {
        for (const auto& [name, writer] : variants()) {
            std::cout << name << "\n";
        }
        return 0;
    }
    if (argc < 3 || argc > 4 || !variants().count(argv[1])) {
        std::cerr << "usage: matrix_writer VARIANT OUT.root [PART] (matrix_writer --list names "
                     "them)\n";
        return 2;
    }
    if (argc == 4) {
        g_part = std::atoi(argv[3]);
    }
    try {
        variants().at(argv[1])(argv[2]);
    }
    catch (const std::exception& err) {
        std::cerr << "matrix_writer: " << err.what() << "\n";
        return 1;
    }
    return 0;
}
